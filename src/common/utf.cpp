#include "common/utf.h"

#include <cstdint>

namespace vyx {

// Both conversions write through a pointer into a string sized for the longest result and cut it
// to length at the end: appending unit by unit costs more than the conversion itself.

std::u16string utf8ToUtf16(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');  // never more units than bytes
  char16_t* next = out.data();
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, nearly every path, are copied unit for unit.
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
      *next++ = static_cast<char16_t>(bytes[i++]);
    if (i == bytes.size()) break;
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = 0xFFFD;
    size_t used = 1;
    if (len == 1) {
      cp = c;
    } else if (len != 0 && c < 0xF5 && i + len <= bytes.size()) {
      uint32_t v = c & (0xFFu >> (len + 1));
      bool ok = true;
      for (size_t k = 1; k < len && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
        ok = (cc & 0xC0) == 0x80;
        v = v << 6 | (cc & 0x3Fu);
      }
      static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= minimum[len] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        used = len;
      }
    }
    // Bytes that are not UTF-8 (Linux names are bytes) each become U+FFFD.
    if (cp >= 0x10000) {
      *next++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *next++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      *next++ = static_cast<char16_t>(cp);
    }
    i += used;
  }
  out.resize(static_cast<size_t>(next - out.data()));
  return out;
}

std::string utf16ToUtf8(std::u16string_view units) {
  std::string out(units.size() * 3, '\0');  // a unit gives at most three bytes, a pair four
  char* next = out.data();
  for (size_t i = 0; i < units.size(); ++i) {
    for (; i < units.size() && units[i] < 0x80; ++i) *next++ = static_cast<char>(units[i]);
    if (i == units.size()) break;
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      *next++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *next++ = static_cast<char>(0xC0 | c >> 6);
      *next++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *next++ = static_cast<char>(0xE0 | c >> 12);
      *next++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      *next++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *next++ = static_cast<char>(0xF0 | c >> 18);
      *next++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      *next++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      *next++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(next - out.data()));
  return out;
}

}  // namespace vyx
