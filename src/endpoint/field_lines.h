#pragma once
// Header field lines, read the way Go's textproto reads a MIME header: used for request heads and
// for the trailer section of a chunked body.
#include <string>
#include <string_view>

#include "common/header_map.h"

namespace vyx {

class FieldLineReader {
 public:
  enum class Outcome { more, end, malformed };

  // One line without its LF and the CR before it. A line starting with a space or tab continues
  // the previous field; an empty line ends the section.
  Outcome line(std::string_view line);

  HeaderMap& fields() { return fields_; }
  const std::string& errorText() const { return errorText_; }

 private:
  bool finishField();

  HeaderMap fields_;
  std::string field_;  // the field being read, continuation lines joined with one space
  bool haveField_ = false;
  std::string errorText_;
};

// A value byte that a field may hold: anything but control bytes, except horizontal tab.
inline bool isFieldValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

}  // namespace vyx
