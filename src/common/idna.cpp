/*
 * Passes an all-ASCII host through untouched and has libidn2 convert any other, copying the result
 * before the library's buffer is freed.
 */
#include "common/idna.h"

#include <idn2.h>

#include <cstdlib>

namespace vyx {

std::optional<std::string> asciiHostName(std::string_view host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return std::string(host);
  std::string input(host);
  // The library reads a C string, so an embedded NUL would cut the name short unnoticed.
  if (input.find('\0') != std::string::npos) return std::nullopt;
  char* output = nullptr;
  int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                     reinterpret_cast<uint8_t**>(&output), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !output) {
    idn2_free(output);
    return std::nullopt;
  }
  std::string converted(output);
  idn2_free(output);
  return converted;
}

}  // namespace vyx
