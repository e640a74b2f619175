#pragma once
// The four command-line values, checked in the order start-up reports them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/url.h"

namespace vyx {

struct LaunchSettings {
  Url upstream;
  std::string token;
  std::string port;  // used unchanged in "127.0.0.1:" + port
  int64_t targetPid = -1;
};

inline constexpr const char* usageText = "Usage: ./proxy.exe \"<url>\" \"<token>\" <port> <target_pid>";

// `args` are the values after the program name; values after the fourth are ignored. The error
// text is the whole fatal log message ("Invalid target PID: ...", "Parse error: ...", or the usage).
Result<LaunchSettings> parseCommandLine(const std::vector<std::string>& args);

}  // namespace vyx
