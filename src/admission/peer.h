#pragma once
// Which local process is at the other end of a loopback connection, and where its executable is.
// Pure logic over the platform calls of platform/platform.h; free of Boost so that it also builds
// for Windows on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admission/platform/platform.h"

namespace vyx {

// A dotted-quad IPv4 address ("127.0.0.1") into its four bytes; nullopt for anything else.
std::optional<platform::TcpEndpoint> parseIpv4(std::string_view host);

// The two ends of one accepted connection, as split from Request::remoteAddr and localAddr.
struct ConnectionEnds {
  std::string_view remoteHost;  // the client's end
  std::string_view remotePort;
  std::string_view localHost;  // this listener's end
  std::string_view localPort;
  // Kept for the life of the connection by whoever serves it, for the platform's note of the
  // client's socket (see PeerPlatform::ownerOfConnection); null when nobody keeps one.
  uint64_t* clientSocket = nullptr;
};

// The connection's ends in the form the table rows are compared against: the client's end is a
// row's local end. nullopt: a port text that is not a number. Ends that no row can hold (a port
// outside 0..65535, a host that is not an IPv4 address) leave `representable` false.
struct TableEnds {
  platform::TcpEndpoint client;  // the row's local end
  platform::TcpEndpoint server;  // the row's remote end
  bool representable = false;
};
std::optional<TableEnds> parseTableEnds(const ConnectionEnds& ends);

// The owning process ID of the first row whose local end is the connection's remote end and
// whose remote end is the connection's local end, skipping rows owned by process 0; -1 when no
// row matches or the table is malformed (too short, or a count the bytes do not hold).
int64_t findConnectionOwner(std::span<const std::byte> table, const ConnectionEnds& ends);

// The process that owns the client's end of the connection, or -1 ("Unknown Origin"): a port
// that is not a number, a table that cannot be read or changed size between its two reads, or no
// matching row.
int64_t getPIDFromClientPort(const ConnectionEnds& ends,
                             platform::PeerPlatform& os = platform::systemPeerPlatform());

// Whether getPIDFromClientPort for these ends answers without a long search.
bool peerLookupIsQuick(const ConnectionEnds& ends, platform::PeerPlatform& os);

// The same two, with the ends parsed once by the caller (parseTableEnds) for both.
bool peerLookupIsQuick(const ConnectionEnds& ends, const std::optional<TableEnds>& parsed,
                       platform::PeerPlatform& os);
int64_t getPIDFromClientPort(const ConnectionEnds& ends, const std::optional<TableEnds>& parsed,
                             platform::PeerPlatform& os);

// The full path of the process's executable as UTF-8, or the empty text on any failure.
std::string getProcessPath(int64_t pid,
                           platform::PeerPlatform& os = platform::systemPeerPlatform());

}  // namespace vyx
