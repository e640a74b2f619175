/*
 * Builds header fields from lines handed in one at a time, joining continuation lines and checking
 * each field before it is stored. A field waits in field_ until a later line shows it is complete,
 * so a bad name or value is reported only on that later call. An empty line finishes the last
 * field and ends the block.
 */
#include "endpoint/field_lines.h"

#include "common/text.h"

namespace vyx {

FieldLineReader::Outcome FieldLineReader::line(std::string_view line) {
  if (line.empty()) return finishField() ? Outcome::end : Outcome::malformed;
  if (line.front() == ' ' || line.front() == '\t') {
    if (!haveField_) {
      errorText_ = "malformed MIME header initial line: " + std::string(line);
      return Outcome::malformed;
    }
    // One space replaces the line break and indentation: "a: b" then "\t c" gives "a: b c".
    field_ += ' ';
    field_.append(trimSpaceTab(line));
    return Outcome::more;
  }
  if (!finishField()) return Outcome::malformed;
  if (line.find(':') == std::string_view::npos) {
    errorText_ = "malformed MIME header: missing colon: " + quote(line);
    return Outcome::malformed;
  }
  field_.assign(trimSpaceTab(line));
  haveField_ = true;
  return Outcome::more;
}

bool FieldLineReader::finishField() {
  if (!haveField_) return true;
  haveField_ = false;
  std::string_view kv = field_;
  // Always found, as line() refuses a field's first line without a colon. The first one splits:
  // "a:b:c" gives "a" and "b:c".
  size_t colon = kv.find(':');
  std::string_view name = kv.substr(0, colon);
  std::string_view value = kv.substr(colon + 1);
  bool nameHasSpace = false;
  bool ok = !name.empty();
  for (unsigned char c : name) {
    if (c == ' ')
      nameHasSpace = true;
    else if (!isTokenChar(c))
      ok = false;
  }
  for (unsigned char c : value)
    if (!isFieldValueByte(c)) ok = false;
  if (!ok) {
    errorText_ = "malformed MIME header line: " + field_;
    return false;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A name with a space is kept as written so that the endpoint can refuse it by name.
  if (nameHasSpace)
    fields_.addRaw(std::string(name), std::string(value));
  else
    fields_.add(name, std::string(value));
  return true;
}

}  // namespace vyx
