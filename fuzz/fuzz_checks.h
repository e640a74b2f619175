#pragma once
// What the fuzz targets check with: a failed check aborts, which libFuzzer reports as a finding.
#include <cstdlib>
#include <string>
#include <string_view>

namespace vyx {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The decimal digits without leading zeros ("0" for zero), or "" when `text` is not all digits:
// what an accepted length must print as.
inline std::string significantDigits(std::string_view text) {
  if (text.empty()) return {};
  for (char c : text)
    if (c < '0' || c > '9') return {};
  size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

}  // namespace vyx
