#include "launch/launch_settings.h"

#include <cstdint>

#include "common/text.h"

namespace vyx {
namespace {

// Why a text is not a signed 64-bit integer, worded as strconv.ParseInt words it. Digits are read
// left to right and an overflow is reported as soon as the digits no longer fit, even when a bad
// character follows later.
std::string parseIntFailure(const std::string& text) {
  const std::string prefix = "strconv.ParseInt: parsing " + quote(text) + ": ";
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return prefix + "invalid syntax";
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return prefix + "invalid syntax";
    if (value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      return prefix + "value out of range";
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return prefix + "value out of range";
}

}  // namespace

Result<LaunchSettings> parseCommandLine(const std::vector<std::string>& args) {
  if (args.size() < 4) return makeError(usageText);
  LaunchSettings settings;
  settings.token = args[1];
  settings.port = args[2];
  long long pid = 0;
  if (!parseInt64(args[3], pid))
    return makeError("Invalid target PID: " + parseIntFailure(args[3]));
  settings.targetPid = pid;
  auto url = parseUrl(args[0]);
  if (!url) return makeError("Parse error: " + url.error().text);
  settings.upstream = std::move(url.value());
  return settings;
}

}  // namespace vyx
