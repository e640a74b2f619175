/*
 * Keeps header fields by name in two stores: a block of fixed slots, which takes new fields while
 * it has room, and fields_, which takes the rest. Reads go through findField, which consults
 * nameBits_, then tries the name as spelled and last its canonical key. Writes through entry end
 * at an existing field or at a new one under the canonical key, while addRaw stores the spelling
 * it was given. The free functions supply the name rules and the ASCII text and comma-list
 * handling.
 */
#include "common/header_map.h"

#include <array>
#include <bit>
#include <tuple>

namespace vyx {

namespace {

// The check walks a name with two states, at a word's start or inside one. Per state and byte:
// the next state, or one of the two ways the walk stops.
enum : unsigned char { kInside = 0, kAtStart = 1, kNotToken = 2, kWrongCase = 3 };

// In "Content-type" the dash leads to kAtStart, where the lowercase t gives kWrongCase. Digits
// have no case, so they pass in either state and lead to kInside.
constexpr std::array<std::array<unsigned char, 256>, 2> caseSteps = [] {
  std::array<std::array<unsigned char, 256>, 2> table{};
  for (int state : {kInside, kAtStart}) {
    for (int c = 0; c < 256; ++c) {
      const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
      if (!tokenChars[c])
        table[state][c] = kNotToken;
      else if (state == kAtStart ? lower : upper)
        table[state][c] = kWrongCase;
      else
        table[state][c] = c == '-' ? kAtStart : kInside;
    }
  }
  return table;
}();

}  // namespace

HeaderNameShape headerNameShape(std::string_view name) {
  unsigned char state = kAtStart;
  size_t i = 0;
  for (; i < name.size(); ++i) {
    state = caseSteps[state][static_cast<unsigned char>(name[i])];
    // Both stop codes are greater than the two states, so one comparison catches them before they
    // could index a row the table lacks.
    if (state > kAtStart) break;
  }
  // A name that is not all token bytes is kept as it is, which makes it canonical.
  if (state == kNotToken) return {false, true};
  // An empty name never enters the loop and comes out here as canonical.
  if (state != kWrongCase) return {true, true};
  // Wrong case counts only if the rest is token bytes too: "content type" stops at its c, but the
  // space found here means the name is kept as it is.
  for (++i; i < name.size(); ++i)
    if (!isTokenChar(static_cast<unsigned char>(name[i]))) return {false, true};
  return {true, false};
}

bool isCanonicalHeaderKey(std::string_view name) {
  return headerNameShape(name).canonical;
}

// Agrees with headerNameShape: a name with a non-token byte comes back unchanged, and
// "x-FORWARDED-for" becomes "X-Forwarded-For".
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

// Folds ASCII letters only, whatever the locale; bytes above 127 must match exactly.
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

// Whole elements are compared, so "keep-alive, Upgrade" holds "upgrade" but not "keep". Without a
// comma, substr takes all that is left, and that element is the last.
bool listHasToken(std::string_view list, std::string_view token) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view element = trimSpaceTab(list.substr(0, comma));
    if (equalsIgnoreCase(element, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Empty elements are dropped: "a, ,b" gives a and b. The views point into the caller's text, which
// must outlive them.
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

// Returns null when full. The caller must know the name is absent, as duplicates are not checked
// here. Fields stay in their slots; only the slot numbers in order are shifted to keep the names
// sorted.
HeaderMap::Field* HeaderMap::Block::insert(std::string_view name) {
  if (count == kSlots) return nullptr;
  // The lowest free slot: with used at binary 1011 this is 2. The count would not do, since erase
  // can leave gaps.
  const unsigned slot = static_cast<unsigned>(std::countr_one(used));
  Field* field = new (storage + slot * sizeof(Field))
      Field(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple());
  used |= static_cast<uint16_t>(1u << slot);
  unsigned position = count;
  for (; position > 0 && FieldNameOrder()(field->first, at(order[position - 1]).first); --position)
    order[position] = order[position - 1];
  order[position] = static_cast<uint8_t>(slot);
  ++count;
  return field;
}

// The field must live in this block, or the search through order has no end. With order 2, 0, 1,
// erasing slot 0 leaves 2, 1, and the other fields do not move.
void HeaderMap::Block::erase(const Field* field) {
  const auto slot =
      static_cast<unsigned>((reinterpret_cast<const std::byte*>(field) - storage) / sizeof(Field));
  unsigned position = 0;
  while (order[position] != slot) ++position;
  for (; position + 1 < count; ++position) order[position] = order[position + 1];
  --count;
  at(slot).~Field();
  used &= static_cast<uint16_t>(~(1u << slot));
}

HeaderMap::HeaderMap(const HeaderMap& other) : fields_(other.fields_), nameBits_(other.nameBits_) {
  if (!other.block_ || other.block_->count == 0) return;
  block_ = std::make_unique<Block>();
  // The same slots and order: the copy lists its fields exactly as the original does.
  for (unsigned i = 0; i < other.block_->count; ++i) {
    const unsigned slot = other.block_->order[i];
    new (block_->storage + slot * sizeof(Field)) Field(other.block_->at(slot));
    block_->order[i] = static_cast<uint8_t>(slot);
    // Count and used advance only after a field is built, so they never cover an unbuilt slot if a
    // copy throws.
    block_->count = static_cast<uint8_t>(i + 1);
    block_->used |= static_cast<uint16_t>(1u << slot);
  }
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  // The copy is complete before anything here is replaced, so a copy that throws leaves this map
  // unchanged.
  if (this != &other) *this = HeaderMap(other);
  return *this;
}

bool HeaderMap::operator==(const HeaderMap& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

// An absent field and an empty first value both give an empty string; has tells them apart.
std::string HeaderMap::get(std::string_view name) const {
  const Values* v = values(name);
  return v && !v->empty() ? v->front() : std::string();
}

HeaderMap::Field* HeaderMap::findExact(std::string_view name) {
  // Both stores must be searched even when the block has room, because a deletion can free a slot
  // while older fields remain in fields_.
  if (block_)
    if (Field* field = block_->find(name)) return field;
  if (fields_.empty()) return nullptr;
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &*it;
}

// Names are nearly always given in canonical form already (literals, names taken from another
// map): they are looked up as they are first, and the canonical key is built only for a name that
// is not found and is not canonical.
HeaderMap::Field* HeaderMap::findField(std::string_view name) {
  // A clear bit proves the name absent without a search; a set bit proves nothing. This relies on
  // nameBit giving the same bit for a name and its canonical key, since entry records the spelling
  // it was given.
  if ((nameBits_ & nameBit(name)) == 0) return nullptr;
  if (Field* field = findExact(name)) return field;
  if (isCanonicalHeaderKey(name)) return nullptr;
  return findExact(canonicalHeaderKey(name));
}

HeaderMap::Values& HeaderMap::insertNew(std::string_view name) {
  if (!block_) block_ = std::make_unique<Block>();
  if (Field* field = block_->insert(name)) return field->second;
  return fields_
      .emplace(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple())
      .first->second;
}

HeaderMap::Values& HeaderMap::entry(std::string_view name) {
  nameBits_ |= nameBit(name);
  // The given spelling comes first, so a field that addRaw stored under it is reused even if it is
  // not canonical.
  if (Field* field = findExact(name)) return field->second;
  if (isCanonicalHeaderKey(name)) return insertNew(name);
  std::string key = canonicalHeaderKey(name);
  if (Field* field = findExact(key)) return field->second;
  return insertNew(key);
}

const HeaderMap::Values* HeaderMap::values(std::string_view name) const {
  const Field* field = findField(name);
  return field ? &field->second : nullptr;
}

HeaderMap::Values* HeaderMap::values(std::string_view name) {
  Field* field = findField(name);
  return field ? &field->second : nullptr;
}

bool HeaderMap::has(std::string_view name) const {
  return findField(name) != nullptr;
}

void HeaderMap::set(std::string_view name, std::string value) {
  Values& values = entry(name);
  values.clear();
  values.push_back(std::move(value));
}

void HeaderMap::add(std::string_view name, std::string value) {
  entry(name).push_back(std::move(value));
}

// An empty list leaves the field present without values, which is why get and firstValue check for
// that.
void HeaderMap::setValues(std::string_view name, Values values) {
  entry(name) = std::move(values);
}

// The bit in nameBits_ stays set, which may cost a later lookup a search but cannot hide a field.
void HeaderMap::del(std::string_view name) {
  Field* field = findField(name);
  if (!field) return;
  if (block_ && block_->holds(field))
    block_->erase(field);
  else
    fields_.erase(fields_.find(field->first));
}

void HeaderMap::addRaw(std::string_view name, std::string value) {
  nameBits_ |= nameBit(name);
  // There is no second try under the canonical key, unlike in entry.
  if (Field* field = findExact(name))
    field->second.push_back(std::move(value));
  else
    insertNew(name).push_back(std::move(value));
}

// Every value of the field is searched, so a token is found whether the list came in one value or
// several.
bool HeaderMap::hasToken(std::string_view name, std::string_view token) const {
  const Values* v = values(name);
  if (!v) return false;
  for (const auto& value : *v)
    if (listHasToken(value, token)) return true;
  return false;
}

// Unlike get, this copies nothing: the view is good only while that value stays unchanged in the
// map.
std::string_view firstValue(const HeaderMap& header, std::string_view name) {
  const HeaderMap::Values* values = header.values(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

}  // namespace vyx
