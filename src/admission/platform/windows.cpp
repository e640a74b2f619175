// The four Windows functions, resolved by name once for the life of the process. They are looked
// up at run time rather than linked so that a system without them fails only the requests that
// need them.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "admission/platform/platform.h"

namespace vyx::platform {

namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);
using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using QueryFullProcessImageNameWFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);

struct Functions {
  GetExtendedTcpTableFn getExtendedTcpTable = nullptr;
  OpenProcessFn openProcess = nullptr;
  QueryFullProcessImageNameWFn queryFullProcessImageNameW = nullptr;
  CloseHandleFn closeHandle = nullptr;
};

template <class Fn>
Fn lookUp(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // GetProcAddress hands back a generic FARPROC; the real signature is the one named above.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

Functions resolve() {
  // Only from the system directory, so that a DLL of the same name beside the program or in the
  // working directory is never loaded instead.
  HMODULE iphlpapi = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE kernel32 = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Functions f;
  f.getExtendedTcpTable = lookUp<GetExtendedTcpTableFn>(iphlpapi, "GetExtendedTcpTable");
  f.openProcess = lookUp<OpenProcessFn>(kernel32, "OpenProcess");
  f.queryFullProcessImageNameW =
      lookUp<QueryFullProcessImageNameWFn>(kernel32, "QueryFullProcessImageNameW");
  f.closeHandle = lookUp<CloseHandleFn>(kernel32, "CloseHandle");
  return f;
}

// Resolved on first use; racing first calls wait for the one resolution.
const Functions& functions() {
  static const Functions resolved = resolve();
  return resolved;
}

// A missing function fails the request that needed it; the endpoint logs it.
template <class Fn>
Fn require(Fn fn, const char* dll, const char* name) {
  if (fn == nullptr) {
    throw std::runtime_error(std::string("Failed to find ") + name + " procedure in " + dll);
  }
  return fn;
}

class WindowsPeerPlatform final : public PeerPlatform {
 public:
  uint32_t getExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t family,
                               uint32_t tableClass, uint32_t reserved) override {
    auto fn = require(functions().getExtendedTcpTable, "iphlpapi.dll", "GetExtendedTcpTable");
    DWORD dwSize = *size;
    DWORD rc =
        fn(table, &dwSize, order ? TRUE : FALSE, family, static_cast<int>(tableClass), reserved);
    *size = dwSize;
    return rc;
  }

  ProcessHandle openProcess(uint32_t access, bool inherit, uint32_t pid) override {
    auto fn = require(functions().openProcess, "kernel32.dll", "OpenProcess");
    // A handle must be closable before it is opened: closing runs on ways out that cannot throw.
    require(functions().closeHandle, "kernel32.dll", "CloseHandle");
    HANDLE h = fn(access, inherit ? TRUE : FALSE, pid);
    return reinterpret_cast<ProcessHandle>(h);
  }

  bool queryFullProcessImageName(ProcessHandle process, uint32_t flags, char16_t* buffer,
                                 uint32_t* length) override {
    auto fn = require(functions().queryFullProcessImageNameW, "kernel32.dll",
                      "QueryFullProcessImageNameW");
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    DWORD dwLength = *length;
    BOOL ok =
        fn(reinterpret_cast<HANDLE>(process), flags, reinterpret_cast<LPWSTR>(buffer), &dwLength);
    *length = dwLength;
    return ok != FALSE;
  }

  void closeHandle(ProcessHandle process) noexcept override {
    if (auto fn = functions().closeHandle) fn(reinterpret_cast<HANDLE>(process));
  }
};

}  // namespace

PeerPlatform& systemPeerPlatform() {
  static WindowsPeerPlatform platform;
  return platform;
}

}  // namespace vyx::platform
