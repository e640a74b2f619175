/*
 * Builds each log entry as one string, stamp first, and writes it to standard error under a
 * process-wide mutex, so that entries from several threads don't mix. The fatal form goes through
 * the same path before it ends the process. Durations are formatted separately, in the largest
 * unit that fits.
 */
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/system.h"

namespace vyx {
namespace {

std::mutex& logMutex() {
  // Made at the first call, so logging also works while other static objects are still being
  // constructed.
  static std::mutex mutex;
  return mutex;
}

std::string currentEntry(std::string_view message) {
  return formatLogEntry(message, localTimeOf(std::time(nullptr)));
}

}  // namespace

std::string formatLogEntry(std::string_view message, const std::tm& localTime) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", localTime.tm_year + 1900,
                localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                localTime.tm_sec);
  std::string entry = stamp;
  entry.append(message);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  return entry;
}

void logLine(std::string_view message) {
  // Formatted before the lock is taken, which then covers only the write.
  std::string entry = currentEntry(message);
  std::lock_guard lock(logMutex());
  writeStandardError(entry);
}

void logFatal(std::string_view message) {
  logLine(message);
  // Skips static destructors and exit handlers, which could otherwise pull objects from under
  // threads still running.
  std::_Exit(1);
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  long long ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-ns) : static_cast<unsigned long long>(ns);
  auto withFraction = [&](unsigned long long whole, unsigned long long frac, int digits,
                          const char* unit) {
    std::string out = sign + std::to_string(whole);
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros the number lost: 1,050,000 ns has the fraction 50000, padded to
      // "050000" and trimmed to give "1.05ms".
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return withFraction(u / 1000, u % 1000, 3, "µs");
  if (u < 1000000000ULL) return withFraction(u / 1000000, u % 1000000, 6, "ms");
  unsigned long long secs = u / 1000000000ULL;
  unsigned long long frac = u % 1000000000ULL;
  if (secs < 60) return withFraction(secs, frac, 9, "s");
  // Minutes and hours are never needed by the service's own entries beyond this simple form.
  unsigned long long h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are printed even when zero, so an hour reads "1h0m0s".
  out += std::to_string(m) + "m";
  std::string rest = withFraction(s, frac, 9, "s");
  return out + rest;
}

}  // namespace vyx
