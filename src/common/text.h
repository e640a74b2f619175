#pragma once
// Small text helpers shared across modules.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// A string in double quotes with escapes, as a %q placeholder prints it ("a\"b\n" ->
// "\"a\\\"b\\n\"").
std::string quote(std::string_view text);

// A list the way %q prints one: ["a" "b"].
std::string quoteList(std::span<const std::string> items);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view bytes);

// Parses a base-10 integer with an optional "+" or "-", no spaces; false when it does not fit.
bool parseInt64(std::string_view text, long long& out);

}  // namespace vyx
