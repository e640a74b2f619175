#include "http1/field_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace vyx {

std::optional<std::string_view> LineAssembler::next(std::string_view bytes, size_t& pos) {
  if (pendingUsed_) {
    pending_.clear();
    pendingUsed_ = false;
  }
  // Only the new bytes are searched, so a long line fed in pieces costs linear time.
  const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
  if (!nl) {
    pending_.append(bytes.substr(pos));
    pos = bytes.size();
    return std::nullopt;
  }
  size_t end = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
  std::string_view line = bytes.substr(pos, end - pos);
  pos = end + 1;
  if (!pending_.empty()) {
    pending_.append(line);
    line = pending_;
    pendingUsed_ = true;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

FieldLineReader::Outcome FieldLineReader::line(std::string_view line, int next) {
  if (line.empty()) return finishField() ? Outcome::end : Outcome::malformed;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!haveField_) {
      errorText_ = "malformed MIME header initial line: " + std::string(line);
      return Outcome::malformed;
    }
    field_ += ' ';
    field_.append(trimSpaceTab(line));
    return Outcome::more;
  }
  if (!finishField()) return Outcome::malformed;
  if (line.find(':') == std::string_view::npos) {
    errorText_ = "malformed MIME header: missing colon: " + quote(line);
    return Outcome::malformed;
  }
  std::string_view field = trimSpaceTab(line);
  // A malformed field is kept and reported with the next line, as when the bytes come in pieces.
  if (next != kNextUnknown && next != ' ' && next != '\t' && addField(field)) return Outcome::more;
  field_.assign(field);
  haveField_ = true;
  return Outcome::more;
}

bool FieldLineReader::finishField() {
  if (!haveField_) return true;
  haveField_ = false;
  return addField(field_);
}

bool FieldLineReader::addField(std::string_view kv) {
  size_t colon = kv.find(':');
  std::string_view name = kv.substr(0, colon);
  std::string_view value = kv.substr(colon + 1);
  const HeaderNameShape shape = headerNameShape(name);
  bool nameHasSpace = false;
  bool ok = !name.empty() || rules_.skipEmptyNames;
  if (!shape.tokensOnly) {
    for (unsigned char c : name) {
      if (c == ' ' && rules_.keepNamesWithSpaces)
        nameHasSpace = true;
      else if (!isTokenChar(c))
        ok = false;
    }
  }
  if (!allFieldValueBytes(value)) ok = false;
  if (!ok) {
    errorText_ = "malformed MIME header line: " + std::string(kv);
    return false;
  }
  if (name.empty()) return true;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A name with a space is kept as written so that the endpoint can refuse it by name; a
  // canonical one goes in as it is, without being checked again.
  if (nameHasSpace || shape.canonical)
    fields_.addRaw(name, std::string(value));
  else
    fields_.add(name, std::string(value));
  return true;
}

std::string cleanFieldValue(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(trimWhitespace(out));
}

namespace {

constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;

uint64_t loadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}
bool hasZeroByte(uint64_t word) {
  return ((word - ones) & ~word & highs) != 0;
}
// Whether a byte of the word is below n (n at most 0x80): without such a byte nothing borrows, so
// the answer is exact.
bool hasByteBelow(uint64_t word, uint8_t n) {
  return ((word - ones * n) & ~word & highs) != 0;
}

// Whether the text holds a CR or an LF, eight bytes at a time: nearly every value is checked on
// its way out and has neither.
bool hasLineBreak(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const uint64_t word = loadWord(text.data() + i);
    if (hasZeroByte(word ^ (ones * '\r')) || hasZeroByte(word ^ (ones * '\n'))) return true;
  }
  for (; i < text.size(); ++i)
    if (text[i] == '\r' || text[i] == '\n') return true;
  return false;
}

}  // namespace

// Eight bytes at a time while no byte is below a space or DEL; a word with one (a tab, say) is
// checked byte by byte.
bool allFieldValueBytes(std::string_view value) {
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    const uint64_t word = loadWord(value.data() + i);
    if (!hasByteBelow(word, 0x20) && !hasZeroByte(word ^ (ones * 0x7f))) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (!isFieldValueByte(static_cast<unsigned char>(value[k]))) return false;
  }
  for (; i < value.size(); ++i)
    if (!isFieldValueByte(static_cast<unsigned char>(value[i]))) return false;
  return true;
}

void appendCleanFieldValue(std::string& out, std::string_view trimmed) {
  if (!hasLineBreak(trimmed))
    out.append(trimmed);
  else
    out.append(cleanFieldValue(trimmed));
}

namespace {

template <class Skip>
void appendFields(std::string& out, const HeaderMap& header, const Skip& skip) {
  for (const auto& [name, values] : header) {
    if (!isToken(name)) continue;
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    for (const std::string& value : values) {
      std::string_view trimmed = trimWhitespace(value);
      if (hasLineBreak(trimmed)) {
        out.append(name).append(": ").append(cleanFieldValue(trimmed)).append("\r\n");
        continue;
      }
      // The whole line in one step rather than four appends.
      const size_t start = out.size();
      out.resize(start + name.size() + trimmed.size() + 4);
      char* at = out.data() + start;
      at = std::copy(name.begin(), name.end(), at);
      *at++ = ':';
      *at++ = ' ';
      at = std::copy(trimmed.begin(), trimmed.end(), at);
      *at++ = '\r';
      *at = '\n';
    }
  }
}

}  // namespace

void appendFieldLines(std::string& out, const HeaderMap& header,
                      std::initializer_list<std::string_view> skip) {
  appendFields(out, header, skip);
}

void appendFieldLines(std::string& out, const HeaderMap& header,
                      std::span<const std::string_view> skip) {
  appendFields(out, header, skip);
}

}  // namespace vyx
