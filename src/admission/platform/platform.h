#pragma once
// The operating-system calls behind peer identification, shaped after the Windows functions they
// stand for (GetExtendedTcpTable, OpenProcess, QueryFullProcessImageNameW, CloseHandle). Windows
// forwards them to the real functions; Linux builds the same answers from /proc and sock_diag.
//
// Kept free of Boost and of <windows.h> so the logic above it builds anywhere.
#include <cstdint>
#include <optional>

namespace vyx::platform {

// Windows' AF_INET and TCP_TABLE_OWNER_PID_ALL.
inline constexpr uint32_t afInet = 2;
inline constexpr uint32_t tcpTableOwnerPidAll = 5;
// PROCESS_QUERY_INFORMATION | PROCESS_VM_READ.
inline constexpr uint32_t processQueryAccess = 0x0410;
// What GetExtendedTcpTable answers when the buffer is missing or too small.
inline constexpr uint32_t errorInsufficientBuffer = 122;

// An open process; 0 means none.
using ProcessHandle = uintptr_t;

// One IPv4 TCP endpoint: the address as its four bytes in network order, the port as a number.
struct TcpEndpoint {
  uint8_t address[4] = {};
  uint16_t port = 0;
};

class PeerPlatform {
 public:
  virtual ~PeerPlatform() = default;

  // GetExtendedTcpTable(table, size, order, family, tableClass, reserved). With a null table the
  // needed size is stored in *size; with a large enough table it returns 0 and fills it with the
  // IPv4 owner-PID table (count, then 24-byte rows), all states, listeners included.
  virtual uint32_t getExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t family,
                                       uint32_t tableClass, uint32_t reserved) = 0;

  // OpenProcess(access, inherit, pid): a handle or 0.
  virtual ProcessHandle openProcess(uint32_t access, bool inherit, uint32_t pid) = 0;

  // QueryFullProcessImageNameW(process, flags, buffer, length): non-zero on success, with *length
  // set to the units written without the terminating NUL. *length goes in as the buffer's size.
  virtual bool queryFullProcessImageName(ProcessHandle process, uint32_t flags, char16_t* buffer,
                                         uint32_t* length) = 0;

  // Runs on every way out of a lookup, so it never throws.
  virtual void closeHandle(ProcessHandle process) noexcept = 0;

  // Optional shortcut: the owning process ID of the one table row whose local endpoint is `local`
  // and whose remote endpoint is `remote` (0 when there is no such row, no owner, or the lookup
  // failed). It must give what a walk of a freshly read table would give for that row. nullopt
  // means the platform has no shortcut, and the caller walks the table.
  // `clientSocket`, when given, is kept by the caller for the life of its end of the connection:
  // the platform notes there which socket it found (non-zero), and takes a note already there
  // for that socket instead of finding it again. While the caller's end is open no other socket
  // can take the connection's place.
  virtual std::optional<uint32_t> ownerOfConnection(const TcpEndpoint& local,
                                                    const TcpEndpoint& remote,
                                                    uint64_t* clientSocket) {
    (void)local;
    (void)remote;
    (void)clientSocket;
    return std::nullopt;
  }

  // The process connections are expected to come from (the one named at launch). A platform
  // that has to search for a socket's owner may look at this process first and, when it holds
  // the socket, report it as the owner even if other processes share that socket too. 0 clears
  // it. Platforms whose table names one owner per socket keep the default.
  virtual void preferOwner(uint32_t pid) { (void)pid; }

  // False when identifying the owner of this connection may take long (on Linux, a search of
  // every process's descriptors), so that a caller serving many connections on one thread can
  // run the lookup elsewhere. Answering may take the quick part of the lookup (a few calls) and
  // keep its result for the lookup that follows, noting the socket in `clientSocket` as
  // ownerOfConnection does. Platforms whose lookups are always quick keep the default.
  virtual bool lookupIsQuick(const TcpEndpoint& local, const TcpEndpoint& remote,
                             uint64_t* clientSocket) {
    (void)local;
    (void)remote;
    (void)clientSocket;
    return true;
  }
};

// The running system's implementation, shared by all callers and safe for concurrent use.
PeerPlatform& systemPeerPlatform();

}  // namespace vyx::platform
