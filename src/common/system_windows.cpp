#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include "common/system.h"
#include "common/utf.h"

namespace vyx {

void prepareProcess() {}

std::vector<std::string> commandLineArguments(int, char**) {
  // argv was decoded through the ANSI code page, which cannot hold every character a value may
  // have; the wide-character command line holds them all.
  int count = 0;
  LPWSTR* values = CommandLineToArgvW(GetCommandLineW(), &count);
  if (values == nullptr) return {};
  std::vector<std::string> out;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  for (int i = 1; i < count; ++i)
    out.push_back(utf16ToUtf8(reinterpret_cast<const char16_t*>(values[i])));
  LocalFree(values);
  return out;
}

std::optional<std::string> environmentVariable(const char* name) {
  std::wstring wideName(name, name + std::char_traits<char>::length(name));  // names are ASCII
  std::wstring value(64, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: the length asked for counts the terminating NUL.
    if (length >= value.size()) {
      value.resize(length);
      continue;
    }
    value.resize(length);
    return utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), length));
  }
}

void writeStandardError(std::string_view bytes) {
  // A windowless program has no console: the handle is whatever the parent passed (a pipe or a
  // file), or none at all.
  HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(stream, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

std::tm localTimeOf(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

}  // namespace vyx
