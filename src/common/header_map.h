#pragma once
// Field name -> ordered values. Names are kept in canonical letter case ("X-Asset-Tag") and match
// without regard to case; iteration is sorted by name in byte order, which is the order heads are
// written in.
#include <algorithm>
#include <array>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

namespace detail {
// Letters, digits and the given bytes, as a table: looked up for every byte of every field name
// and Host value, inline where the bytes are scanned.
constexpr std::array<bool, 256> alphanumericsAnd(std::string_view others) {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (unsigned char c : others) table[c] = true;
  return table;
}
}  // namespace detail

inline constexpr std::array<bool, 256> tokenChars = detail::alphanumericsAnd("!#$%&'*+-.^_`|~");
inline constexpr std::array<bool, 256> hostValueBytes =
    detail::alphanumericsAnd("!$%&'()*+,-.:;=[]_~");

// RFC 9110 token characters.
inline bool isTokenChar(unsigned char c) {
  return tokenChars[c];
}
inline bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

// A byte that may stand in a Host field value: letters, digits and the bytes of a host name, an
// IP literal in brackets, a port and percent escapes.
inline bool isHostValueByte(unsigned char c) {
  return hostValueBytes[c];
}

// "x-asset-tag" -> "X-Asset-Tag". A name holding a byte that is not a token character is returned
// unchanged (so "Trailer:Foo" stays as it is).
std::string canonicalHeaderKey(std::string_view name);
// Whether canonicalHeaderKey(name) == name.
bool isCanonicalHeaderKey(std::string_view name);

// Whether a comma-separated list holds the token, compared without regard to ASCII case, with
// spaces and tabs beside each element ignored.
bool listHasToken(std::string_view list, std::string_view token);
// The elements of a comma-separated list, spaces and tabs around them removed, empty ones left out.
std::vector<std::string_view> listElements(std::string_view list);

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view text);
std::string_view trimSpaceTab(std::string_view text);
std::string_view trimWhitespace(std::string_view text);  // space, tab, CR, LF

// Byte order of names, as std::less<> gives it, compared eight bytes at a time: most lookups
// compare short names that differ early, and a call to memcmp for each costs more than the
// comparison itself.
struct FieldNameOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const size_t common = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= common; i += 8) {
      uint64_t x = orderedWord(a.data() + i), y = orderedWord(b.data() + i);
      if (x != y) return x < y;
    }
    for (; i < common; ++i) {
      auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }

 private:
  // Eight bytes as a number that orders like the bytes themselves.
  static uint64_t orderedWord(const char* bytes) noexcept {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
};

class HeaderMap {
 public:
  using Values = boost::container::small_vector<std::string, 1>;
  using Fields = std::map<std::string, Values, FieldNameOrder>;

  // First value, or the empty text when the field is absent.
  std::string get(std::string_view name) const;
  // All values, or nullptr when the field is absent (an entry may hold zero values).
  const Values* values(std::string_view name) const;
  Values* values(std::string_view name);
  bool has(std::string_view name) const;

  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void setValues(std::string_view name, Values values);
  void del(std::string_view name);

  // Stores under the name exactly as given, without canonicalising it.
  void addRaw(std::string name, std::string value);

  // Whether any value of the field holds the token (comma lists, case-insensitive).
  bool hasToken(std::string_view name, std::string_view token) const;

  // Removes every field whose stored name satisfies the predicate.
  template <typename Predicate>
  void eraseIf(Predicate predicate) {
    std::erase_if(fields_, [&predicate](const auto& field) { return predicate(field.first); });
  }

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() {
    fields_.clear();
    nameBits_ = 0;
  }
  Fields::const_iterator begin() const { return fields_.begin(); }
  Fields::const_iterator end() const { return fields_.end(); }
  Fields::iterator begin() { return fields_.begin(); }
  Fields::iterator end() { return fields_.end(); }

  bool operator==(const HeaderMap& other) const { return fields_ == other.fields_; }

 private:
  Fields::const_iterator find(std::string_view name) const;
  Fields::iterator find(std::string_view name);
  // The entry under the name, made empty when there is none.
  Values& entry(std::string_view name);

  // A bit picked by the name's length and its first and last bytes, the same for every letter case
  // of the name: most lookups are for fields the head does not have, and a clear bit answers them
  // without a search.
  static uint64_t nameBit(std::string_view name) noexcept {
    if (name.empty()) return 1;
    const unsigned first = static_cast<unsigned char>(name.front()) | 0x20u;
    const unsigned last = static_cast<unsigned char>(name.back()) | 0x20u;
    return uint64_t{1} << ((name.size() * 5 + first * 3 + last) & 63);
  }

  Fields fields_;
  // The bits of every name stored since the map was last empty; removals leave theirs set.
  uint64_t nameBits_ = 0;
};

// What get() gives, as a view into the map (valid while the field is left unchanged): for lookups
// that only read the value.
std::string_view firstValue(const HeaderMap& header, std::string_view name);

}  // namespace vyx
