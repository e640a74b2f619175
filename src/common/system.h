#pragma once
// The few process-level services that differ between Windows and POSIX systems: start-up
// preparation, the command line, the standard error stream, the local time, and the names of the
// socket calls in error texts. One definition each in system_posix.cpp and system_windows.cpp;
// the build takes the one for its target.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

// Done first thing in main: on POSIX systems a vanished peer must show as a write error, not as a
// SIGPIPE that ends the process.
void prepareProcess();

// The values that follow the program name, as UTF-8. On Windows they come from the process's
// wide-character command line, split by the system's own rules, so that no value is bent by the
// ANSI code page; elsewhere they are argv's bytes unchanged.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The value of an environment variable as UTF-8; nothing when it is unset. On Windows from the
// wide-character environment, for the same reason as the command line.
std::optional<std::string> environmentVariable(const char* name);

// Writes the bytes whole to the standard error stream the parent gave the process (the only log
// sink). Failures are ignored: there is nowhere else to report them.
void writeStandardError(std::string_view bytes);

// `when` in the local time zone.
std::tm localTimeOf(std::time_t when);

// The system calls that failed accepts and connects are reported under ("accept tcp
// 127.0.0.1:8443: accept4: ...", "dial tcp 127.0.0.1:9: connectex: ...").
#ifdef _WIN32
inline constexpr std::string_view acceptCallName = "acceptex";
inline constexpr std::string_view connectCallName = "connectex";
#else
inline constexpr std::string_view acceptCallName = "accept4";
inline constexpr std::string_view connectCallName = "connect";
#endif

}  // namespace vyx
