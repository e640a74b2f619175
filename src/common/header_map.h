#pragma once
// Field name -> ordered values. Names are kept in canonical letter case ("X-Asset-Tag") and match
// without regard to case; iteration is sorted by name in byte order, which is the order heads are
// written in.
#include <algorithm>
#include <array>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
// Both facts a reader of names needs, in one pass: whether every byte is a token byte, and
// whether the name is canonical (as isCanonicalHeaderKey).
struct HeaderNameShape {
  bool tokensOnly;
  bool canonical;
};
HeaderNameShape headerNameShape(std::string_view name);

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
  using Field = std::pair<const std::string, Values>;
  // Where the fields go that do not fit the first block; also the plain form of a whole map.
  using Fields = std::map<std::string, Values, FieldNameOrder>;

  template <bool Const>
  class Iterator;
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  ~HeaderMap() = default;

  // First value, or the empty text when the field is absent.
  std::string get(std::string_view name) const;
  // All values, or nullptr when the field is absent (an entry may hold zero values). A field stays
  // where it is until it is removed, whatever else is added or removed, and when the map moves.
  const Values* values(std::string_view name) const;
  Values* values(std::string_view name);
  bool has(std::string_view name) const;

  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void setValues(std::string_view name, Values values);
  void del(std::string_view name);

  // Stores under the name exactly as given, without canonicalising it.
  void addRaw(std::string_view name, std::string value);

  // Whether any value of the field holds the token (comma lists, case-insensitive).
  bool hasToken(std::string_view name, std::string_view token) const;

  // Removes every field whose stored name satisfies the predicate.
  template <typename Predicate>
  void eraseIf(Predicate predicate) {
    if (block_) block_->eraseIf(predicate);
    std::erase_if(fields_, [&predicate](const auto& field) { return predicate(field.first); });
  }

  bool empty() const { return size() == 0; }
  size_t size() const { return (block_ ? block_->count : 0) + fields_.size(); }
  void clear() {
    block_.reset();
    fields_.clear();
    nameBits_ = 0;
  }

  // By name, in byte order.
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  bool operator==(const HeaderMap& other) const;

 private:
  // The first fields of a map, in one allocation instead of one node each: a head rarely has more.
  // Slots keep their fields in place; `order` lists the filled ones by name.
  struct Block {
    static constexpr unsigned kSlots = 10;

    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { clear(); }

    Field& at(unsigned slot) {
      return *std::launder(reinterpret_cast<Field*>(storage + slot * sizeof(Field)));
    }
    const Field& at(unsigned slot) const {
      return *std::launder(reinterpret_cast<const Field*>(storage + slot * sizeof(Field)));
    }
    Field* find(std::string_view name) {
      for (unsigned i = 0; i < count; ++i)
        if (Field& field = at(order[i]); field.first == name) return &field;
      return nullptr;
    }
    bool holds(const Field* field) const {
      const void* address = field;
      return !std::less<const void*>()(address, storage) &&
             std::less<const void*>()(address, storage + sizeof storage);
    }
    // A new field without values under the name (not yet present), or nullptr when every slot is
    // taken.
    Field* insert(std::string_view name);
    void erase(const Field* field);
    template <typename Predicate>
    void eraseIf(Predicate& predicate) {
      unsigned kept = 0;
      unsigned next = 0;
      // Closes the gap the removed fields left, also when the predicate throws part of the way.
      struct Compact {
        Block& block;
        unsigned& kept;
        unsigned& next;
        ~Compact() {
          while (next < block.count) block.order[kept++] = block.order[next++];
          block.count = static_cast<uint8_t>(kept);
        }
      } compact{*this, kept, next};
      for (; next < count; ++next) {
        const unsigned slot = order[next];
        if (predicate(at(slot).first)) {
          at(slot).~Field();
          used &= static_cast<uint16_t>(~(1u << slot));
        } else {
          order[kept++] = static_cast<uint8_t>(slot);
        }
      }
    }
    void clear() {
      for (unsigned i = 0; i < count; ++i) at(order[i]).~Field();
      used = 0;
      count = 0;
    }

    uint16_t used = 0;  // a bit per slot that holds a field
    uint8_t count = 0;  // fields held, the first `count` entries of `order`
    std::array<uint8_t, kSlots> order;
    alignas(Field) std::byte storage[kSlots * sizeof(Field)];
  };

  // The field stored under exactly this name.
  Field* findExact(std::string_view name);
  const Field* findExact(std::string_view name) const {
    return const_cast<HeaderMap*>(this)->findExact(name);
  }
  // The field for the name in any letter case.
  Field* findField(std::string_view name);
  const Field* findField(std::string_view name) const {
    return const_cast<HeaderMap*>(this)->findField(name);
  }
  // The entry under the name, made empty when there is none.
  Values& entry(std::string_view name);
  // A new field without values under a name not yet present, built in its place.
  Values& insertNew(std::string_view name);

  // A bit picked by the name's length and its first and last bytes, the same for every letter case
  // of the name: most lookups are for fields the head does not have, and a clear bit answers them
  // without a search.
  static uint64_t nameBit(std::string_view name) noexcept {
    if (name.empty()) return 1;
    const unsigned first = static_cast<unsigned char>(name.front()) | 0x20u;
    const unsigned last = static_cast<unsigned char>(name.back()) | 0x20u;
    return uint64_t{1} << ((name.size() * 5 + first * 3 + last) & 63);
  }

  std::unique_ptr<Block> block_;  // made on the first insertion; held by pointer so fields stay put
  Fields fields_;                 // the fields that found no free slot in the block
  // The bits of every name stored since the map was last empty; removals leave theirs set.
  uint64_t nameBits_ = 0;
};

// Walks the block's fields and the overflow map together, by name.
template <bool Const>
class HeaderMap::Iterator {
  using BlockPointer = std::conditional_t<Const, const Block*, Block*>;
  using MapIterator = std::conditional_t<Const, Fields::const_iterator, Fields::iterator>;

 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Field;
  using difference_type = std::ptrdiff_t;
  using reference = std::conditional_t<Const, const Field&, Field&>;
  using pointer = std::conditional_t<Const, const Field*, Field*>;

  Iterator() = default;
  Iterator(BlockPointer block, unsigned position, MapIterator next, MapIterator end)
      : block_(block), position_(position), next_(next), end_(end) {}

  reference operator*() const { return inBlock() ? block_->at(block_->order[position_]) : *next_; }
  pointer operator->() const { return &**this; }
  Iterator& operator++() {
    if (inBlock())
      ++position_;
    else
      ++next_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const Iterator& other) const {
    return position_ == other.position_ && next_ == other.next_;
  }

 private:
  bool inBlock() const {
    if (!block_ || position_ >= block_->count) return false;
    return next_ == end_ ||
           FieldNameOrder()(block_->at(block_->order[position_]).first, next_->first);
  }

  BlockPointer block_ = nullptr;
  unsigned position_ = 0;
  MapIterator next_{};
  MapIterator end_{};
};

inline HeaderMap::const_iterator HeaderMap::begin() const {
  return const_iterator(block_.get(), 0, fields_.begin(), fields_.end());
}
inline HeaderMap::const_iterator HeaderMap::end() const {
  return const_iterator(block_.get(), block_ ? block_->count : 0, fields_.end(), fields_.end());
}
inline HeaderMap::iterator HeaderMap::begin() {
  return iterator(block_.get(), 0, fields_.begin(), fields_.end());
}
inline HeaderMap::iterator HeaderMap::end() {
  return iterator(block_.get(), block_ ? block_->count : 0, fields_.end(), fields_.end());
}

// What get() gives, as a view into the map (valid while the field is left unchanged): for lookups
// that only read the value.
std::string_view firstValue(const HeaderMap& header, std::string_view name);

}  // namespace vyx
