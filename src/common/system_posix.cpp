/*
 * Gives the process-level services on POSIX systems through plain library calls. The functions do
 * not depend on each other; prepareProcess changes signal handling for the whole process.
 */
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "common/system.h"

namespace vyx {

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void writeStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only a part, so the loop goes on with the rest.
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm localTimeOf(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

}  // namespace vyx
