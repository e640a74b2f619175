#pragma once
// Host names in their ASCII form (IDNA, UTS #46 non-transitional lookup), the form connection keys,
// the no-proxy rules and the wire use.
#include <optional>
#include <string>
#include <string_view>

namespace vyx {

// An ASCII host comes back unchanged (letter case kept); any other host as its "xn--" form, mapped
// and lower-cased the way a lookup maps it. Nothing when the name has no ASCII form.
std::optional<std::string> asciiHostName(std::string_view host);

}  // namespace vyx
