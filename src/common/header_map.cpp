#include "common/header_map.h"

#include <array>

namespace vyx {

namespace {

// Per byte: whether it ends the check (not a token character), whether it is wrong at the start of
// a word (lower-case letter) or inside one (upper-case letter), and whether it starts a new word.
enum : unsigned char { kNotToken = 1, kWrongAtStart = 2, kWrongInside = 4, kWordBreak = 8 };

constexpr std::array<unsigned char, 256> caseClasses = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (!tokenChars[c])
      table[c] = kNotToken;
    else if (c >= 'a' && c <= 'z')
      table[c] = kWrongAtStart;
    else if (c >= 'A' && c <= 'Z')
      table[c] = kWrongInside;
    else if (c == '-')
      table[c] = kWordBreak;
  }
  return table;
}();

}  // namespace

bool isCanonicalHeaderKey(std::string_view name) {
  unsigned char wrong = 0;
  unsigned char atStart = 1;
  for (unsigned char c : name) {
    const unsigned char kind = caseClasses[c];
    if (kind & kNotToken) return true;  // kept as it is
    wrong |= kind & (atStart ? kWrongAtStart : kWrongInside);
    atStart = kind & kWordBreak;
  }
  return wrong == 0;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimSpaceTab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view trimWhitespace(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

bool listHasToken(std::string_view list, std::string_view token) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view element = trimSpaceTab(list.substr(0, comma));
    if (equalsIgnoreCase(element, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> listElements(std::string_view list) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = list.find(',');
    std::string_view element = trimSpaceTab(list.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::string HeaderMap::get(std::string_view name) const {
  const Values* v = values(name);
  return v && !v->empty() ? v->front() : std::string();
}

// Names are nearly always given in canonical form already (literals, names taken from another
// map): they are looked up as they are first, and the canonical key is built only for a name that
// is not found and is not canonical.
HeaderMap::Fields::const_iterator HeaderMap::find(std::string_view name) const {
  if ((nameBits_ & nameBit(name)) == 0) return fields_.end();
  auto it = fields_.find(name);
  if (it != fields_.end() || isCanonicalHeaderKey(name)) return it;
  return fields_.find(canonicalHeaderKey(name));
}

HeaderMap::Fields::iterator HeaderMap::find(std::string_view name) {
  if ((nameBits_ & nameBit(name)) == 0) return fields_.end();
  auto it = fields_.find(name);
  if (it != fields_.end() || isCanonicalHeaderKey(name)) return it;
  return fields_.find(canonicalHeaderKey(name));
}

HeaderMap::Values& HeaderMap::entry(std::string_view name) {
  // One search serves both the lookup and, for a new canonical name, the insertion.
  nameBits_ |= nameBit(name);
  auto it = fields_.lower_bound(name);
  if (it != fields_.end() && it->first == name) return it->second;
  if (isCanonicalHeaderKey(name))
    return fields_.emplace_hint(it, std::string(name), Values())->second;
  return fields_[canonicalHeaderKey(name)];
}

const HeaderMap::Values* HeaderMap::values(std::string_view name) const {
  auto it = find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

HeaderMap::Values* HeaderMap::values(std::string_view name) {
  auto it = find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

bool HeaderMap::has(std::string_view name) const {
  return values(name) != nullptr;
}

void HeaderMap::set(std::string_view name, std::string value) {
  entry(name) = Values{std::move(value)};
}

void HeaderMap::add(std::string_view name, std::string value) {
  entry(name).push_back(std::move(value));
}

void HeaderMap::setValues(std::string_view name, Values values) {
  entry(name) = std::move(values);
}

void HeaderMap::del(std::string_view name) {
  auto it = find(name);
  if (it != fields_.end()) fields_.erase(it);
}

void HeaderMap::addRaw(std::string name, std::string value) {
  nameBits_ |= nameBit(name);
  fields_[std::move(name)].push_back(std::move(value));
}

bool HeaderMap::hasToken(std::string_view name, std::string_view token) const {
  const Values* v = values(name);
  if (!v) return false;
  for (const auto& value : *v)
    if (listHasToken(value, token)) return true;
  return false;
}

std::string_view firstValue(const HeaderMap& header, std::string_view name) {
  const HeaderMap::Values* values = header.values(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

}  // namespace vyx
