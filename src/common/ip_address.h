#pragma once
// IP addresses read from text by the same rules on every system. The systems' own parsers differ:
// Windows takes "010.1.2.3" for the octal 8.1.2.3 and "[::1]" or "1.2.3.4:80" for addresses.
#include <optional>
#include <string_view>

#include "common/asio.h"

namespace vyx {

// IPv4 as four decimal numbers up to 255 without leading zeros; IPv6 in the text form of RFC 4291
// (hexadecimal groups, at most one "::" standing for one or more zero groups, an optional IPv4
// tail). Nothing else: no brackets, zone or port.
std::optional<asio::ip::address> parseIpAddress(std::string_view text);

}  // namespace vyx
