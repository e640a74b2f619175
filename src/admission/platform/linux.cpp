// The peer-identification calls on Linux, built from /proc and sock_diag.
//
// Table rows come from /proc/net/tcp (this network namespace, IPv4, every state). A socket's
// owner is found through the socket inodes under /proc/PID/fd; when several processes hold the
// same socket (a fork, a descriptor passed over a Unix socket) the owner is the preferred process
// (the one named at launch) when it is among them, else the one with the lowest PID, which after
// a fork is the parent. Sockets no process holds (TIME_WAIT, orphaned after close, or held only
// by processes this one may not inspect) have owner 0.
//
// Reading every process's descriptors costs milliseconds, so identifying one connection takes a
// shorter road that reaches the same owner:
//   1. sock_diag looks up the exact 4-tuple and gives the socket inode (falling back to a scan
//      of /proc/net/tcp when sock_diag is not available); a caller that keeps a note for the
//      connection has it noted there, and later lookups take it from the note;
//   2. a cache of inode -> (PID, descriptor) is checked by reading that one descriptor link
//      again; a stale entry is dropped;
//   3. otherwise the preferred process's descriptors are read (tens of links, where all
//      processes together hold thousands); when it holds the inode, it is the owner. Before
//      that, lookupIsQuick reads on the spot only the descriptor numbers where it held sockets
//      found before, those found longest ago first: a process that closes a connection and
//      opens another usually gets the same number back;
//   4. otherwise processes are scanned in ascending PID order until the first one holding the
//      inode, which by the lowest-PID rule is the owner.
// The cached owner still holds the socket whenever it is reported. The one case where a full
// scan could answer differently is a process with a lower PID that picked up the same socket
// after it was cached (by descriptor passing, or a fork after PID wrap-around), i.e. a holder's
// own deliberate sharing.
//
// The full table (GetExtendedTcpTable's shape) is built the slow way, every socket's owner from
// one pass over all processes; it serves callers without the shortcut. Its size query keeps the
// table it built for the read that follows on the same thread, so the pair sees one table.
//
// Processes and descriptors that vanish while they are being read are skipped, as are processes
// whose descriptors may not be read; only the socket itself disappearing makes a lookup come up
// empty.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "admission/platform/platform.h"
#include "common/utf.h"

namespace vyx::platform {

namespace {

constexpr uint32_t errorInvalidParameter = 87;
constexpr uint32_t errorGenFailure = 31;
constexpr size_t rowSize = 24;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// /proc, opened once; every later path is resolved relative to it.
int procDir() {
  static const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool parseHex(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  out = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      return false;
    out = out << 4 | d;
  }
  return true;
}

// "socket:[12345]" -> 12345.
bool socketInode(std::string_view link, uint64_t& inode) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix ||
      link.back() != ']') {
    return false;
  }
  return parseDecimal(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode);
}

// The socket inode a descriptor link points at, read relative to `dir`; 0 when it is not a
// socket or is gone. `denied` is set when the link may not be read.
uint64_t linkedInode(int dir, const char* path, bool* denied = nullptr) {
  char buf[64];
  ssize_t n = ::readlinkat(dir, path, buf, sizeof buf);
  if (n < 0 && denied != nullptr && (errno == EACCES || errno == EPERM)) *denied = true;
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return 0;
  uint64_t inode = 0;
  return socketInode(std::string_view(buf, static_cast<size_t>(n)), inode) ? inode : 0;
}

// Calls visit(name) for each entry of an open directory until it returns true. getdents64
// directly: opendir's bookkeeping would cost as many system calls as the reading itself.
template <class Visit>
void forEachEntry(int dir, Visit&& visit) {
  alignas(dirent64) char buf[16384];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      if (visit(entry->d_name)) return;
    }
  }
}

// The processes listed under /proc, in ascending order.
std::vector<uint32_t> listProcesses() {
  std::vector<uint32_t> pids;
  Fd dir(::openat(procDir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return pids;
  forEachEntry(dir.get(), [&](const char* name) {
    uint64_t pid;
    if (parseDecimal(name, pid) && pid > 0 && pid <= UINT32_MAX) {
      pids.push_back(static_cast<uint32_t>(pid));
    }
    return false;
  });
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Calls visit(fd, inode) for each socket descriptor of the process until it returns true; true
// when it did. A process that is gone or may not be inspected has no descriptors.
// Kernel threads hold no descriptors, and most processes of a typical system are kernel threads.
// Their missing executable link tells them apart in one call, where reading their empty
// descriptor table takes four.
bool isKernelThread(uint32_t pid) {
  std::string path = std::to_string(pid) + "/exe";
  char first;
  return ::readlinkat(procDir(), path.c_str(), &first, 1) < 0 && errno == ENOENT;
}

template <class Visit>
bool forEachSocket(uint32_t pid, Visit&& visit) {
  if (isKernelThread(pid)) return false;
  std::string path = std::to_string(pid) + "/fd";
  Fd dir(::openat(procDir(), path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  bool found = false;
  bool denied = false;
  forEachEntry(dir.get(), [&](const char* name) {
    uint64_t fd;
    if (!parseDecimal(name, fd) || fd > INT_MAX) return false;
    uint64_t inode = linkedInode(dir.get(), name, &denied);
    // One link that may not be read means none of this process's can be.
    if (denied) return true;
    found = inode != 0 && visit(static_cast<int>(fd), inode);
    return found;
  });
  return found;
}

struct Holder {
  uint32_t pid = 0;
  int fd = -1;
};

// The preferred process when it holds the socket, else the lowest-PID process holding it.
std::optional<Holder> findHolder(uint64_t inode, uint32_t preferred) {
  auto heldBy = [&](uint32_t pid) -> std::optional<Holder> {
    Holder found{pid, -1};
    if (forEachSocket(pid, [&](int fd, uint64_t ino) {
          if (ino != inode) return false;
          found.fd = fd;
          return true;
        })) {
      return found;
    }
    return std::nullopt;
  };
  if (preferred != 0) {
    if (auto found = heldBy(preferred)) return found;
  }
  for (uint32_t pid : listProcesses()) {
    if (pid == preferred) continue;
    if (auto found = heldBy(pid)) return found;
  }
  return std::nullopt;
}

// The owner of each of the given sockets by the rule of findHolder.
std::unordered_map<uint64_t, uint32_t> findOwners(const std::unordered_set<uint64_t>& inodes,
                                                  uint32_t preferred) {
  std::unordered_map<uint64_t, uint32_t> owners;
  if (inodes.empty()) return owners;
  auto claim = [&](uint32_t pid) {
    forEachSocket(pid, [&](int, uint64_t ino) {
      if (inodes.count(ino) != 0) owners.emplace(ino, pid);  // the first claim stays
      return false;
    });
  };
  if (preferred != 0) claim(preferred);
  for (uint32_t pid : listProcesses()) {
    if (pid != preferred) claim(pid);  // ascending
  }
  return owners;
}

bool stillHolds(const Holder& h, uint64_t inode) {
  std::string path = std::to_string(h.pid) + "/fd/" + std::to_string(h.fd);
  return linkedInode(procDir(), path.c_str()) == inode;
}

// ---- /proc/net/tcp

struct SocketRow {
  uint32_t state = 0;  // Linux TCP state
  TcpEndpoint local;
  TcpEndpoint remote;
  uint64_t inode = 0;
};

// "0100007F:1F90": the address as the kernel prints its network-order word, then the port.
bool parseProcEndpoint(std::string_view text, TcpEndpoint& out) {
  if (text.size() != 13 || text[8] != ':') return false;
  uint32_t word;
  uint32_t port;
  if (!parseHex(text.substr(0, 8), word) || !parseHex(text.substr(9), port)) return false;
  std::memcpy(out.address, &word, 4);
  out.port = static_cast<uint16_t>(port);
  return true;
}

bool parseTcpLine(std::string_view line, SocketRow& row) {
  std::string_view fields[10];
  size_t n = 0;
  size_t i = 0;
  while (n < 10) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    fields[n++] = line.substr(start, i - start);
  }
  if (n < 10) return false;
  uint32_t state;
  return parseProcEndpoint(fields[1], row.local) && parseProcEndpoint(fields[2], row.remote) &&
         parseHex(fields[3], state) && (row.state = state, parseDecimal(fields[9], row.inode));
}

std::optional<std::vector<SocketRow>> readTcpRows() {
  Fd fd(::openat(procDir(), "net/tcp", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<SocketRow> rows;
  size_t pos = text.find('\n');  // the first line is the column titles
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t end = text.find('\n', pos + 1);
    std::string_view line(text.data() + pos + 1,
                          (end == std::string::npos ? text.size() : end) - pos - 1);
    SocketRow row;
    if (parseTcpLine(line, row)) rows.push_back(row);
    pos = end;
  }
  return rows;
}

bool sameEndpoint(const TcpEndpoint& a, const TcpEndpoint& b) {
  return a.port == b.port && std::memcmp(a.address, b.address, 4) == 0;
}

// MIB_TCP_STATE for a Linux TCP state.
uint32_t windowsState(uint32_t linuxState) {
  switch (linuxState) {
    case 1:
      return 5;  // ESTABLISHED
    case 2:
      return 3;  // SYN_SENT
    case 3:
      return 4;  // SYN_RECV
    case 4:
      return 6;  // FIN_WAIT1
    case 5:
      return 7;  // FIN_WAIT2
    case 6:
      return 11;  // TIME_WAIT
    case 7:
      return 1;  // CLOSE
    case 8:
      return 8;  // CLOSE_WAIT
    case 9:
      return 10;  // LAST_ACK
    case 10:
      return 2;  // LISTEN
    case 11:
      return 9;  // CLOSING
    case 12:
      return 4;  // NEW_SYN_RECV
    default:
      return 12;  // DELETE_TCB
  }
}

void putLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

void putPort(std::byte* p, uint16_t port) {
  p[0] = static_cast<std::byte>(port >> 8);
  p[1] = static_cast<std::byte>(port & 0xFF);
  p[2] = p[3] = std::byte{0};
}

// ---- sock_diag

enum class DiagAnswer { found, absent, unavailable };

struct NetlinkSocket {
  Fd fd;
  uint32_t sequence = 0;
};

DiagAnswer diagLookup(const TcpEndpoint& local, const TcpEndpoint& remote, uint64_t& inode) {
  thread_local NetlinkSocket nl;
  if (!nl.fd) {
    nl.fd = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.fd) return DiagAnswer::unavailable;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++nl.sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  std::memcpy(request.body.id.idiag_src, local.address, 4);
  std::memcpy(request.body.id.idiag_dst, remote.address, 4);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    nl.fd.reset();
    return DiagAnswer::unavailable;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(nl.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      nl.fd.reset();
      return DiagAnswer::unavailable;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;  // a late answer to an earlier ask
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::unavailable;
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return err->error == -ENOENT ? DiagAnswer::absent : DiagAnswer::unavailable;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return DiagAnswer::unavailable;
      auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel falls back to a listener on the local end when no connection matches; only
      // the exact 4-tuple counts.
      if (msg->idiag_family != AF_INET || ntohs(msg->id.idiag_sport) != local.port ||
          ntohs(msg->id.idiag_dport) != remote.port ||
          std::memcmp(msg->id.idiag_src, local.address, 4) != 0 ||
          std::memcmp(msg->id.idiag_dst, remote.address, 4) != 0) {
        return DiagAnswer::absent;
      }
      inode = msg->idiag_inode;
      return DiagAnswer::found;
    }
  }
}

// The inode of the socket with this exact 4-tuple, from /proc/net/tcp: 0 when there is none.
std::optional<uint64_t> procLookup(const TcpEndpoint& local, const TcpEndpoint& remote) {
  auto rows = readTcpRows();
  if (!rows) return std::nullopt;
  // A reused 4-tuple may still have its TIME_WAIT row (inode 0); a live socket wins.
  uint64_t inode = 0;
  for (const SocketRow& row : *rows) {
    if (sameEndpoint(row.local, local) && sameEndpoint(row.remote, remote) && row.inode != 0) {
      inode = row.inode;
      break;
    }
  }
  return inode;
}

// ---- process handles: the PID itself. Opening costs nothing and the path is read in one step;
// a process that has ended by then fails the read, as it would have failed the open.

struct Snapshot {
  std::vector<std::byte> bytes;
  bool order = false;
  std::chrono::steady_clock::time_point madeAt;
  bool valid = false;
};
constexpr auto snapshotLifetime = std::chrono::seconds(1);

uint32_t addressWord(const TcpEndpoint& e) {
  uint32_t w;
  std::memcpy(&w, e.address, 4);
  return ntohl(w);
}

// The owner table in GetExtendedTcpTable's layout (TCP_TABLE_OWNER_PID_ALL).
std::optional<std::vector<std::byte>> buildTable(bool order, uint32_t preferred) {
  auto rows = readTcpRows();
  if (!rows) return std::nullopt;
  if (order) {
    std::sort(rows->begin(), rows->end(), [](const SocketRow& a, const SocketRow& b) {
      return std::tuple(addressWord(a.local), a.local.port, addressWord(a.remote), a.remote.port) <
             std::tuple(addressWord(b.local), b.local.port, addressWord(b.remote), b.remote.port);
    });
  }
  std::unordered_set<uint64_t> inodes;
  for (const SocketRow& row : *rows) {
    if (row.inode != 0) inodes.insert(row.inode);
  }
  auto owners = findOwners(inodes, preferred);
  std::vector<std::byte> out(4 + rowSize * rows->size());
  putLe32(out.data(), static_cast<uint32_t>(rows->size()));
  for (size_t i = 0; i < rows->size(); ++i) {
    const SocketRow& row = (*rows)[i];
    std::byte* p = out.data() + 4 + rowSize * i;
    auto owner = owners.find(row.inode);
    putLe32(p, windowsState(row.state));
    std::memcpy(p + 4, row.local.address, 4);
    putPort(p + 8, row.local.port);
    std::memcpy(p + 12, row.remote.address, 4);
    putPort(p + 16, row.remote.port);  // 0 for a listener, as on Windows
    putLe32(p + 20, owner == owners.end() ? 0 : owner->second);
  }
  return out;
}

class LinuxPeerPlatform final : public PeerPlatform {
 public:
  // The size query reads the table and keeps it for the read that follows on the same thread,
  // so that the pair sees one consistent table: on a busy machine TIME_WAIT rows come and go
  // all the time, and a table that grew in between would fail a lookup for nothing.
  uint32_t getExtendedTcpTable(void* table, uint32_t* size, bool order, uint32_t family,
                               uint32_t tableClass, uint32_t reserved) override {
    if (size == nullptr || family != afInet || tableClass != tcpTableOwnerPidAll || reserved != 0)
      return errorInvalidParameter;
    thread_local Snapshot pending;
    std::vector<std::byte> bytes;
    auto now = std::chrono::steady_clock::now();
    if (table != nullptr && pending.valid && pending.order == order &&
        now - pending.madeAt < snapshotLifetime) {
      bytes = std::move(pending.bytes);
    } else if (auto fresh = buildTable(order, preferred_.load(std::memory_order_relaxed))) {
      bytes = std::move(*fresh);
    } else {
      return errorGenFailure;
    }
    pending.valid = false;
    if (table == nullptr || *size < bytes.size()) {
      *size = static_cast<uint32_t>(bytes.size());
      pending = Snapshot{std::move(bytes), order, now, true};
      return errorInsufficientBuffer;
    }
    std::memcpy(table, bytes.data(), bytes.size());
    return 0;
  }

  std::optional<uint32_t> ownerOfConnection(const TcpEndpoint& local, const TcpEndpoint& remote,
                                            uint64_t* clientSocket) override {
    const auto connection = ConnectionKey::of(local, remote);
    // The connection's socket, noted by an earlier lookup, is still its socket: only its holders
    // may have changed.
    if (clientSocket != nullptr && *clientSocket != 0)
      return ownerOfSocket(*clientSocket, connection).value_or(0);
    uint64_t inode = 0;
    DiagAnswer answer = diagLookup(local, remote, inode);
    if (answer == DiagAnswer::found) {
      diagProven_.store(true, std::memory_order_relaxed);
    } else if (answer == DiagAnswer::unavailable || !diagProven_.load(std::memory_order_relaxed)) {
      // Until sock_diag has found something, its "no such socket" may also mean "no TCP
      // support loaded"; ask /proc instead.
      auto fromProc = procLookup(local, remote);
      if (!fromProc) return 0;
      inode = *fromProc;
    }
    if (inode == 0) return 0;
    if (clientSocket != nullptr) *clientSocket = inode;
    return ownerOfSocket(inode, connection).value_or(0);
  }

  void preferOwner(uint32_t pid) override {
    std::lock_guard lock(mutex_);
    preferred_.store(pid, std::memory_order_relaxed);
    // Owners found under the old preference may no longer be the ones it would name.
    holders_.clear();
    knownConnections_.clear();
    recentFds_.clear();
  }

  // Quick when this connection's socket was identified before and its owner is still cached, or
  // when the preferred process holds it at a descriptor number where it held a socket found
  // before: the lookup then checks one descriptor instead of searching. The socket found that
  // way is cached for the lookup that follows.
  bool lookupIsQuick(const TcpEndpoint& local, const TcpEndpoint& remote,
                     uint64_t* clientSocket) override {
    const auto connection = ConnectionKey::of(local, remote);
    uint32_t preferred = 0;
    std::vector<int> candidates;
    {
      std::lock_guard lock(mutex_);
      auto it = knownConnections_.find(connection);
      if (it != knownConnections_.end() && holders_.count(it->second) != 0) return true;
      preferred = preferred_.load(std::memory_order_relaxed);
      if (preferred == 0 || recentFds_.empty()) return false;
      // Oldest first: the socket found last is probably still open, so its number is not free.
      candidates = recentFds_;
    }
    uint64_t inode = 0;
    if (diagLookup(local, remote, inode) != DiagAnswer::found || inode == 0) return false;
    diagProven_.store(true, std::memory_order_relaxed);
    if (clientSocket != nullptr) *clientSocket = inode;  // the lookup that follows starts here
    const std::string prefix = std::to_string(preferred) + "/fd/";
    for (int fd : candidates) {
      if (linkedInode(procDir(), (prefix + std::to_string(fd)).c_str()) != inode) continue;
      remember(inode, Holder{preferred, fd}, connection);
      return true;
    }
    return false;
  }

  ProcessHandle openProcess(uint32_t, bool, uint32_t pid) override {
    if (pid == 0 || pid > INT_MAX) return 0;
    return pid;
  }

  bool queryFullProcessImageName(ProcessHandle process, uint32_t flags, char16_t* buffer,
                                 uint32_t* length) override {
    if (process == 0 || flags != 0 || buffer == nullptr || length == nullptr) return false;
    std::string exe = std::to_string(process) + "/exe";
    char path[PATH_MAX + 1];
    ssize_t n = ::readlinkat(procDir(), exe.c_str(), path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return false;
    std::u16string units = utf8ToUtf16(std::string_view(path, static_cast<size_t>(n)));
    if (units.size() + 1 > *length) return false;  // no room for the path and its NUL
    std::copy(units.begin(), units.end(), buffer);
    buffer[units.size()] = u'\0';
    *length = static_cast<uint32_t>(units.size());
    return true;
  }

  void closeHandle(ProcessHandle) noexcept override {}

 private:
  struct ConnectionKey {
    uint32_t localAddress = 0, remoteAddress = 0;
    uint16_t localPort = 0, remotePort = 0;
    static ConnectionKey of(const TcpEndpoint& local, const TcpEndpoint& remote) {
      ConnectionKey key;
      std::memcpy(&key.localAddress, local.address, 4);
      std::memcpy(&key.remoteAddress, remote.address, 4);
      key.localPort = local.port;
      key.remotePort = remote.port;
      return key;
    }
    bool operator==(const ConnectionKey&) const = default;
  };
  struct ConnectionKeyHash {
    size_t operator()(const ConnectionKey& k) const {
      uint64_t addresses = uint64_t{k.localAddress} << 32 | k.remoteAddress;
      uint64_t ports = uint64_t{k.localPort} << 16 | k.remotePort;
      return std::hash<uint64_t>()(addresses ^ (ports * 0x9E3779B97F4A7C15ull));
    }
  };

  // The holder of the socket: the cached one while it still holds it, else found by the search.
  std::optional<uint32_t> ownerOfSocket(uint64_t inode, const ConnectionKey& connection) {
    if (auto cached = cachedHolder(inode, connection)) {
      if (stillHolds(*cached, inode)) return cached->pid;
      forget(inode);
    }
    auto holder = findHolder(inode, preferred_.load(std::memory_order_relaxed));
    if (!holder) return std::nullopt;
    remember(inode, *holder, connection);
    return holder->pid;
  }

  // The cached owner of the socket; notes the connection it serves for lookupIsQuick.
  std::optional<Holder> cachedHolder(uint64_t inode, const ConnectionKey& connection) {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(inode);
    if (it == holders_.end()) return std::nullopt;
    if (knownConnections_.size() >= maxCached) knownConnections_.clear();
    knownConnections_[connection] = inode;
    return it->second;
  }

  void forget(uint64_t inode) {
    std::lock_guard lock(mutex_);
    holders_.erase(inode);
  }

  void remember(uint64_t inode, const Holder& holder, const ConnectionKey& connection) {
    std::lock_guard lock(mutex_);
    // Entries of closed connections are never asked for again; start over rather than grow.
    if (holders_.size() >= maxCached) holders_.clear();
    if (knownConnections_.size() >= maxCached) knownConnections_.clear();
    holders_[inode] = holder;
    knownConnections_[connection] = inode;
    if (holder.pid == preferred_.load(std::memory_order_relaxed)) {
      recentFds_.erase(std::remove(recentFds_.begin(), recentFds_.end(), holder.fd),
                       recentFds_.end());
      if (recentFds_.size() >= maxRecentFds) recentFds_.erase(recentFds_.begin());
      recentFds_.push_back(holder.fd);
    }
  }

  static constexpr size_t maxCached = 4096;
  // Enough for a client's connections; bounds the links a new connection may cost here.
  static constexpr size_t maxRecentFds = 32;
  std::atomic<bool> diagProven_{false};
  std::atomic<uint32_t> preferred_{0};
  std::mutex mutex_;
  std::unordered_map<uint64_t, Holder> holders_;
  // Which socket each identified connection had: only a hint of where a lookup will be quick.
  std::unordered_map<ConnectionKey, uint64_t, ConnectionKeyHash> knownConnections_;
  // Descriptor numbers of the preferred process's sockets found so far, most recent last.
  std::vector<int> recentFds_;
};

}  // namespace

PeerPlatform& systemPeerPlatform() {
  static LinuxPeerPlatform platform;
  return platform;
}

}  // namespace vyx::platform
