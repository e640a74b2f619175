// Windows has the conversion built in (IdnToAscii, kernel32 since Windows Vista); libidn2 is not
// part of the Windows build.
#include <windows.h>

#include "common/idna.h"
#include "common/utf.h"

namespace vyx {

std::optional<std::string> asciiHostName(std::string_view host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return std::string(host);
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  std::u16string wide = utf8ToUtf16(host);
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const auto* in = reinterpret_cast<const wchar_t*>(wide.data());
  int length = static_cast<int>(wide.size());
  int needed = IdnToAscii(0, in, length, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(needed), L'\0');
  if (IdnToAscii(0, in, length, out.data(), needed) != needed) return std::nullopt;
  std::string converted;
  for (wchar_t c : out) {
    if (c == 0 || c >= 0x80) return std::nullopt;
    // Lower case, as a lookup maps the name.
    converted.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return converted;
}

}  // namespace vyx
