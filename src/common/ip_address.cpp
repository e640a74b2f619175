/*
 * Turns address text into bytes, all or nothing: a colon anywhere sends the text to the IPv6
 * parser, otherwise it has to be IPv4. The IPv6 side collects the groups left and right of "::" as
 * byte pairs and places them at the two ends of a zeroed array. An IPv4 tail goes through the same
 * strict parser as a plain IPv4 address.
 */
#include "common/ip_address.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vyx {

namespace {

std::optional<asio::ip::address_v4::bytes_type> parseIpv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  size_t part = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    std::string_view digits = text.substr(start, end == std::string_view::npos ? end : end - start);
    // The count is checked before the store below, so a fifth number is refused instead of written
    // past the array. Three digits keep the value at 999 or less.
    if (part == bytes.size() || digits.empty() || digits.size() > 3 ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (part != bytes.size()) return std::nullopt;
  return bytes;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups separated by single colons, appended to `groups` as pairs of bytes; the last one of the
// whole address may be an IPv4 address (two groups). An empty text has no groups.
bool parseGroups(std::string_view text, bool mayEndInIpv4, std::vector<uint8_t>& groups) {
  if (text.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = text.find(':', start);
    std::string_view group = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos && mayEndInIpv4 &&
        group.find('.') != std::string_view::npos) {
      auto tail = parseIpv4(group);
      if (!tail) return false;
      groups.insert(groups.end(), tail->begin(), tail->end());
      return true;
    }
    // At most four digits, so the value fits the two bytes pushed below: "db8" gives 0x0d and
    // 0xb8. A stray colon, as in "1:", shows up as an empty group.
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int digit = hexDigit(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<uint8_t>(value >> 8));
    groups.push_back(static_cast<uint8_t>(value & 0xff));
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::optional<asio::ip::address_v6::bytes_type> parseIpv6(std::string_view text) {
  asio::ip::address_v6::bytes_type bytes{};
  size_t ellipsis = text.find("::");
  std::vector<uint8_t> head, tail;
  if (ellipsis == std::string_view::npos) {
    if (!parseGroups(text, true, head) || head.size() != bytes.size()) return std::nullopt;
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
  }
  std::string_view after = text.substr(ellipsis + 2);
  if (after.find("::") != std::string_view::npos) return std::nullopt;
  if (!parseGroups(text.substr(0, ellipsis), false, head) || !parseGroups(after, true, tail))
    return std::nullopt;
  // "::" stands for at least one zero group.
  if (head.size() + tail.size() > bytes.size() - 2) return std::nullopt;
  std::copy(head.begin(), head.end(), bytes.begin());
  // Aligned to the end: "1::2" fills bytes 0 and 1 from the head, 14 and 15 from the tail, and the
  // zeros between them stay.
  std::copy(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return bytes;
}

}  // namespace

std::optional<asio::ip::address> parseIpAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = parseIpv4(text)) return asio::ip::address(asio::ip::address_v4(*v4));
    return std::nullopt;
  }
  if (auto v6 = parseIpv6(text)) return asio::ip::address(asio::ip::address_v6(*v6));
  return std::nullopt;
}

}  // namespace vyx
