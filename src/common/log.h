#pragma once
// The process-wide log: standard error only, "2024/03/05 14:07:09 " in front of the first line of
// each entry, a line feed added when missing, whole entries under one lock.
#include <chrono>
#include <string>
#include <string_view>

namespace vyx {

void logLine(std::string_view message);

// Logs the message and ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// The entry exactly as it would be written at the given local time (for tests).
std::string formatLogEntry(std::string_view message, const std::tm& localTime);

// A duration the way the log prints one: "5ms", "1s", "1.5s", "320ms", "0s".
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace vyx
