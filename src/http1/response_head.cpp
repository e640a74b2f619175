/*
 * Turns response bytes that arrive in pieces into a ParsedResponseHead. feed cuts them into lines
 * and hands each to takeLine: the first is read as the status line, later ones go to the field
 * reader until it reports the end or a malformed line. The byte count and the status and failure
 * flags persist between calls, so one head may span several; reset clears them before the same
 * object reads another head.
 */
#include "http1/response_head.h"

#include "common/text.h"

namespace vyx {

namespace {

bool parseHttpVersion(std::string_view text, int& major, int& minor) {
  if (text == "HTTP/1.1") {
    major = 1, minor = 1;
    return true;
  }
  if (text == "HTTP/1.0") {
    major = 1, minor = 0;
    return true;
  }
  // The length test comes first, so the fixed indexes 5 to 7 stay in range; "HTTP/1.10" already
  // fails here.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[5]) || !digit(text[7])) return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

}  // namespace

ResponseHeadReader::Step ResponseHeadReader::feed(std::string_view bytes) {
  if (failed_) return {State::failed, 0};
  // Only what the limit still allows is read; a head that goes on beyond it fails.
  std::string_view allowed = bytes.substr(0, limit_ - total_);
  size_t pos = 0;
  while (pos < allowed.size()) {
    std::optional<std::string_view> line = lines_.next(allowed, pos);
    if (!line) break;
    // pos already stands past the line. The cast keeps bytes from 0x80 up from turning negative.
    const int next = pos < allowed.size() ? static_cast<unsigned char>(allowed[pos])
                                          : FieldLineReader::kNextUnknown;
    if (takeLine(*line, next)) {
      // Bytes from pos on are not part of the head and stay with the caller.
      total_ += pos;
      return {failed_ ? State::failed : State::complete, pos};
    }
  }
  total_ += pos;
  // With a limit of 100 and 90 bytes taken, 15 more without an end read 10 and fail; exactly 10
  // still ask for more.
  if (bytes.size() > allowed.size()) {
    failed_ = true;
    exceededLimit_ = true;
    error_ =
        makeError("server response headers exceeded " + std::to_string(limit_) + " bytes; aborted");
    return {State::failed, pos};
  }
  return {State::needMore, pos};
}

bool ResponseHeadReader::takeLine(std::string_view line, int next) {
  if (!sawStatus_) {
    sawStatus_ = true;
    // On failure readStatusLine has already set error_, so only the flag is raised below.
    if (readStatusLine(line)) return false;
    failed_ = true;
    return true;
  }
  switch (fields_.line(line, next)) {
    case FieldLineReader::Outcome::more:
      return false;
    case FieldLineReader::Outcome::malformed:
      failed_ = true;
      error_ = makeError(fields_.errorText());
      return true;
    case FieldLineReader::Outcome::end:
      head_.header = std::move(fields_.fields());
      fixPragmaCacheControl(head_.header);
      return true;
  }
  return true;
}

bool ResponseHeadReader::readStatusLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    error_ = makeError("malformed HTTP response " + quote(line));
    return false;
  }
  std::string_view proto = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // Without a second space codeEnd is npos and substr takes the rest, so "HTTP/1.1 200" passes
  // with an empty reason.
  size_t codeEnd = status.find(' ');
  std::string_view code = status.substr(0, codeEnd);
  long long value = 0;
  // Three digits from 100 up: no status below that exists, and none can be answered.
  if (code.size() != 3 || !parseInt64(code, value) || value < 100) {
    error_ = makeError("malformed HTTP status code " + quote(code));
    return false;
  }
  if (!parseHttpVersion(proto, head_.versionMajor, head_.versionMinor)) {
    error_ = makeError("malformed HTTP version " + quote(proto));
    return false;
  }
  head_.status = static_cast<int>(value);
  head_.reason =
      codeEnd == std::string_view::npos ? std::string() : std::string(status.substr(codeEnd + 1));
  return true;
}

Error ResponseHeadReader::endOfInput() const {
  if (!started()) return makeError("EOF");
  return unexpectedEofError();
}

void ResponseHeadReader::reset() {
  total_ = 0;
  lines_ = LineAssembler();
  fields_ = FieldLineReader(kResponseFieldRules);
  sawStatus_ = false;
  failed_ = false;
  exceededLimit_ = false;
  head_ = ParsedResponseHead{};
  error_ = Error{};
}

void fixPragmaCacheControl(HeaderMap& header) {
  const HeaderMap::Values* pragma = header.values("Pragma");
  if (pragma && !pragma->empty() && pragma->front() == "no-cache" && !header.has("Cache-Control"))
    header.set("Cache-Control", "no-cache");
}

bool is408Message(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  // Index 7 is skipped, so the minor version may be any byte.
  return bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
}

}  // namespace vyx
