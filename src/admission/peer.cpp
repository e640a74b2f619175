/*
 * Turns the text ends of an accepted connection into the PID that owns the client's socket, and a
 * PID into its executable path. parseTableEnds converts the ends once, and its result serves both
 * the quick-lookup test and the search. The search asks the platform for the exact connection
 * first and walks the full owner table only when that gives no answer. Failures come back as -1 or
 * empty text, and no state is kept here between calls.
 */
#include "admission/peer.h"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "common/utf.h"

namespace vyx {

namespace {

// Six 4-byte fields: state, local address, local port, remote address, remote port, PID. The
// offsets 4, 8, 12, 16 and 20 in walkTable follow from this.
constexpr size_t rowSize = 24;

// Base 10 with an optional sign, as Go's strconv.Atoi reads it.
bool parsePortNumber(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value cannot wrap. With the positive limit 9223372036854775807
    // and value 922337203685477580, a next digit 7 passes, but 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Negating while unsigned lets a magnitude of 2^63 become INT64_MIN without signed overflow.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

uint32_t readLe32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Port fields hold the port in network byte order in their first two bytes.
uint16_t readPort(const std::byte* p) {
  // Port 8080 is stored as 0x1F 0x90 and read as 0x1F << 8 | 0x90.
  return static_cast<uint16_t>(static_cast<unsigned>(p[0]) << 8 | static_cast<unsigned>(p[1]));
}

int64_t walkTable(std::span<const std::byte> table, const TableEnds& wanted) {
  if (table.size() < 4) return -1;
  uint64_t count = readLe32(table.data());
  // Dividing the bytes present, rather than multiplying the claimed count, bounds every row read
  // below. A 52-byte table holds (52 - 4) / 24 = 2 rows, so a count of 3 is malformed; spare bytes
  // after the rows are accepted.
  if (count > (table.size() - 4) / rowSize) return -1;
  if (!wanted.representable) return -1;
  for (uint64_t i = 0; i < count; ++i) {
    const std::byte* row = table.data() + 4 + rowSize * i;
    uint32_t pid = readLe32(row + 20);
    // Process 0 stands for "no owner" (TIME_WAIT rows, orphaned sockets); it is nobody's peer.
    if (pid == 0) continue;
    if (std::memcmp(row + 4, wanted.client.address, 4) != 0) continue;
    if (readPort(row + 8) != wanted.client.port) continue;
    if (std::memcmp(row + 12, wanted.server.address, 4) != 0) continue;
    if (readPort(row + 16) != wanted.server.port) continue;
    return pid;
  }
  return -1;
}

// Closes the handle on every way out of getProcessPath. Copying is deleted because a second copy
// would close the same handle again.
class HandleCloser {
 public:
  HandleCloser(platform::PeerPlatform& os, platform::ProcessHandle handle)
      : os_(os), handle_(handle) {}
  ~HandleCloser() { os_.closeHandle(handle_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  platform::PeerPlatform& os_;
  platform::ProcessHandle handle_;
};

}  // namespace

std::optional<platform::TcpEndpoint> parseIpv4(std::string_view host) {
  platform::TcpEndpoint out;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (host.empty() || host.front() != '.') return std::nullopt;
      host.remove_prefix(1);
    }
    size_t digits = 0;
    unsigned value = 0;
    // Stopping after four digits keeps value at 9999 or less however long the text is, while the
    // fourth digit still trips the length check below.
    while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(host[digits] - '0');
      ++digits;
    }
    // No leading zeros: "010" is ambiguous (octal to some parsers), so it is not an address.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host[0] == '0'))
      return std::nullopt;
    out.address[part] = static_cast<uint8_t>(value);
    host.remove_prefix(digits);
  }
  if (!host.empty()) return std::nullopt;
  return out;
}

std::optional<TableEnds> parseTableEnds(const ConnectionEnds& ends) {
  int64_t clientPort = 0;
  int64_t serverPort = 0;
  if (!parsePortNumber(ends.remotePort, clientPort)) return std::nullopt;
  if (!parsePortNumber(ends.localPort, serverPort)) return std::nullopt;
  TableEnds wanted;
  auto client = parseIpv4(ends.remoteHost);
  auto server = parseIpv4(ends.localHost);
  auto inRange = [](int64_t port) { return port >= 0 && port <= 65535; };
  // Port "70000" is a number, so it ends here with representable false, whereas "80a" has already
  // returned nullopt.
  if (!client || !server || !inRange(clientPort) || !inRange(serverPort)) return wanted;
  wanted.client = *client;
  wanted.client.port = static_cast<uint16_t>(clientPort);
  wanted.server = *server;
  wanted.server.port = static_cast<uint16_t>(serverPort);
  wanted.representable = true;
  return wanted;
}

int64_t findConnectionOwner(std::span<const std::byte> table, const ConnectionEnds& ends) {
  auto wanted = parseTableEnds(ends);
  if (!wanted) return -1;
  return walkTable(table, *wanted);
}

bool peerLookupIsQuick(const ConnectionEnds& ends, platform::PeerPlatform& os) {
  return peerLookupIsQuick(ends, parseTableEnds(ends), os);
}

bool peerLookupIsQuick(const ConnectionEnds& ends, const std::optional<TableEnds>& wanted,
                       platform::PeerPlatform& os) {
  // Ends that do not parse fail at once; ends the shortcut cannot take are rare enough (never on
  // the IPv4 loopback listener) to be read in place.
  if (!wanted || !wanted->representable) return true;
  return os.lookupIsQuick(wanted->client, wanted->server, ends.clientSocket);
}

int64_t getPIDFromClientPort(const ConnectionEnds& ends, platform::PeerPlatform& os) {
  return getPIDFromClientPort(ends, parseTableEnds(ends), os);
}

int64_t getPIDFromClientPort(const ConnectionEnds& ends, const std::optional<TableEnds>& wanted,
                             platform::PeerPlatform& os) {
  if (!wanted) return -1;
  if (wanted->representable) {
    // An owner of 0 is a final answer and becomes -1; only an empty result goes on to the table.
    if (auto owner = os.ownerOfConnection(wanted->client, wanted->server, ends.clientSocket)) {
      return *owner == 0 ? -1 : static_cast<int64_t>(*owner);
    }
  }
  // One attempt: learn the size, then read into exactly that much. A table that grew between the
  // two calls fails the second one.
  uint32_t size = 0;
  // The return value is ignored because a size query reports an error even when it works; the size
  // it leaves is what counts.
  os.getExtendedTcpTable(nullptr, &size, false, platform::afInet, platform::tcpTableOwnerPidAll, 0);
  if (size == 0) return -1;
  std::vector<std::byte> table(size);
  if (os.getExtendedTcpTable(table.data(), &size, false, platform::afInet,
                             platform::tcpTableOwnerPidAll, 0) != 0) {
    return -1;
  }
  return walkTable(table, *wanted);
}

std::string getProcessPath(int64_t pid, platform::PeerPlatform& os) {
  platform::ProcessHandle process =
      os.openProcess(platform::processQueryAccess, false, static_cast<uint32_t>(pid));
  if (process == 0) return {};
  HandleCloser closer(os, process);
  std::array<char16_t, 1024> buffer;  // read only as far as the call fills it
  uint32_t length = buffer.size();
  if (!os.queryFullProcessImageName(process, 0, buffer.data(), &length)) return {};
  // Clamping the reported length keeps the view inside the buffer, whose unfilled part is
  // uninitialized.
  std::u16string_view units(buffer.data(), std::min<size_t>(length, buffer.size()));
  if (size_t nul = units.find(u'\0'); nul != std::u16string_view::npos)
    units = units.substr(0, nul);
  return utf16ToUtf8(units);
}

}  // namespace vyx
