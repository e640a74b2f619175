#pragma once
// Lines of an HTTP/1 head and its header field lines, read and written. Request heads, response
// heads and the trailer section of a chunked body all go through these. No I/O.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/header_map.h"

namespace vyx {

// A value byte that a field may hold: anything but control bytes, except horizontal tab.
inline bool isFieldValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}
// Whether every byte of the value is one.
bool allFieldValueBytes(std::string_view value);

// Cuts bytes that arrive in pieces into lines that end in LF; a CR right before the LF is not part
// of the line.
class LineAssembler {
 public:
  // The next complete line of bytes[pos...], with pos moved past its LF. When the bytes end before
  // an LF, they are kept for the next call, pos moves to the end and the result is empty. A line
  // stays valid until the next call.
  std::optional<std::string_view> next(std::string_view bytes, size_t& pos);

 private:
  std::string pending_;  // the start of a line that arrived in an earlier piece
  bool pendingUsed_ = false;
};

// How names that no field should have are treated. Requests keep a name with a space so that the
// endpoint can refuse it by name and refuse an empty one; responses skip an empty name and refuse
// one with a space.
struct FieldRules {
  bool skipEmptyNames = false;
  bool keepNamesWithSpaces = false;
};
inline constexpr FieldRules kRequestFieldRules{false, true};
inline constexpr FieldRules kResponseFieldRules{true, false};

// Field lines read the way Go's textproto reads a MIME header: a line that starts with a space or
// tab continues the previous field (joined with one space); an empty line ends the section.
class FieldLineReader {
 public:
  enum class Outcome { more, end, malformed };

  explicit FieldLineReader(FieldRules rules = kRequestFieldRules) : rules_(rules) {}

  static constexpr int kNextUnknown = -1;

  // One line without its line ending. `next` is the byte after the line ending when the caller
  // has it at hand: a field line that no space or tab follows is complete and read in place,
  // without being kept for a continuation.
  Outcome line(std::string_view line, int next = kNextUnknown);

  HeaderMap& fields() { return fields_; }
  const std::string& errorText() const { return errorText_; }

 private:
  bool finishField();
  bool addField(std::string_view field);

  FieldRules rules_;
  HeaderMap fields_;
  std::string field_;  // the field being read, continuation lines joined with one space
  bool haveField_ = false;
  std::string errorText_;
};

// A value as it goes on the wire: CR and LF become spaces, white space is trimmed from both ends.
std::string cleanFieldValue(std::string_view value);
// Appends cleanFieldValue(value) for a value already trimmed; most need no cleaning and go on
// without a copy.
void appendCleanFieldValue(std::string& out, std::string_view trimmed);

// Appends "Name: value" CR LF for every value, in the map's order (by name), leaving out names
// that are not tokens ("Trailer:"-prefixed names among them) and the names in `skip` (canonical).
void appendFieldLines(std::string& out, const HeaderMap& header,
                      std::initializer_list<std::string_view> skip = {});
void appendFieldLines(std::string& out, const HeaderMap& header,
                      std::span<const std::string_view> skip);

}  // namespace vyx
