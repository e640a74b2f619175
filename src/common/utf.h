#pragma once
// UTF-8 and UTF-16, each into the other. Free of other libraries, so that the Windows platform
// code builds with it on its own.
#include <string>
#include <string_view>

namespace vyx {

// UTF-8 to UTF-16; each byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view bytes);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);

}  // namespace vyx
