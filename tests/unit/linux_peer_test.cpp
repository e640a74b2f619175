// The Linux platform calls against real loopback sockets and real processes.
#ifdef __linux__
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "admission/peer.h"

using namespace vyx;

namespace {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::pair<std::string, std::string> endpointOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return {ip, std::to_string(ntohs(a.sin_port))};
}

Socket listenOn(const char* ip, uint16_t port = 0) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = address(ip, port);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  EXPECT_EQ(::listen(s.get(), 64), 0);
  return s;
}

uint16_t portOf(const Socket& s) {
  return static_cast<uint16_t>(std::stoi(endpointOf(s.get(), false).second));
}

// A connection to `listener`, from `fromIp`:`fromPort` when given.
std::pair<Socket, Socket> connectTo(const Socket& listener, const char* fromIp = nullptr,
                                    uint16_t fromPort = 0) {
  Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fromIp != nullptr) {
    int one = 1;
    ::setsockopt(client.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto from = address(fromIp, fromPort);
    EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0)
        << strerror(errno);
  }
  auto to = address("127.0.0.1", portOf(listener));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
      << strerror(errno);
  Socket server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(server)};
}

// The lookup the admission handler makes for a connection, seen from its accepted socket.
struct Ends {
  std::pair<std::string, std::string> remote, local;
  ConnectionEnds view() const {
    return ConnectionEnds{remote.first, remote.second, local.first, local.second};
  }
};
Ends endsOf(const Socket& accepted) {
  return Ends{endpointOf(accepted.get(), true), endpointOf(accepted.get(), false)};
}

// The same platform without its shortcut: every lookup walks the full table.
class TableOnly : public platform::PeerPlatform {
 public:
  platform::PeerPlatform& os = platform::systemPeerPlatform();
  uint32_t getExtendedTcpTable(void* t, uint32_t* s, bool o, uint32_t f, uint32_t c,
                               uint32_t r) override {
    return os.getExtendedTcpTable(t, s, o, f, c, r);
  }
  platform::ProcessHandle openProcess(uint32_t a, bool i, uint32_t p) override {
    return os.openProcess(a, i, p);
  }
  bool queryFullProcessImageName(platform::ProcessHandle h, uint32_t f, char16_t* b,
                                 uint32_t* l) override {
    return os.queryFullProcessImageName(h, f, b, l);
  }
  void closeHandle(platform::ProcessHandle h) noexcept override { os.closeHandle(h); }
};

int64_t lookUp(const Socket& accepted) {
  Ends e = endsOf(accepted);
  int64_t fast = getPIDFromClientPort(e.view());
  TableOnly tableOnly;
  int64_t slow = getPIDFromClientPort(e.view(), tableOnly);
  EXPECT_EQ(fast, slow) << "shortcut and table walk disagree";
  return fast;
}

// A child process that keeps its copies of the parent's descriptors until killed.
class Child {
 public:
  Child() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(LinuxPeer, FindsTheClientOfAConnection) {
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  EXPECT_EQ(lookUp(server), getpid());
  // Asked twice: the second answer comes from the checked cache.
  EXPECT_EQ(lookUp(server), getpid());
}

// A connection's note of its client socket stands for the socket from then on; its holders are
// still checked on every lookup.
TEST(LinuxPeer, ANotedClientSocketIsTakenFromTheNote) {
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  auto [otherClient, otherServer] = connectTo(listener);
  uint64_t noted = 0;
  Ends ends = endsOf(server);
  ConnectionEnds e = ends.view();
  e.clientSocket = &noted;
  EXPECT_EQ(getPIDFromClientPort(e), getpid());
  ASSERT_NE(noted, 0u);
  uint64_t first = noted;
  EXPECT_EQ(getPIDFromClientPort(e), getpid());
  EXPECT_EQ(noted, first);
  // The note, not the ends, names the socket: once nobody holds the noted socket, a lookup with
  // the note finds no owner, even with the ends of a connection whose socket is still held.
  client.reset();
  EXPECT_EQ(getPIDFromClientPort(e), -1);
  Ends otherEnds = endsOf(otherServer);
  ConnectionEnds other = otherEnds.view();
  EXPECT_EQ(getPIDFromClientPort(other), getpid());
  other.clientSocket = &noted;
  EXPECT_EQ(getPIDFromClientPort(other), -1);
}

TEST(LinuxPeer, AConnectionIsQuickToLookUpOnceIdentified) {
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  auto& os = platform::systemPeerPlatform();
  Ends e = endsOf(server);
  EXPECT_FALSE(peerLookupIsQuick(e.view(), os)) << "a new connection needs the search";
  EXPECT_EQ(lookUp(server), getpid());
  EXPECT_TRUE(peerLookupIsQuick(e.view(), os));
  // Another connection from the same process is still a new socket to find.
  auto [client2, server2] = connectTo(listener);
  EXPECT_FALSE(peerLookupIsQuick(endsOf(server2).view(), os));
}

// The launch process's new connection is quick to identify when its socket has a descriptor
// number where one of its identified sockets was before; elsewhere it still needs the search.
TEST(LinuxPeer, APreferredProcessReusingADescriptorIsQuickToLookUp) {
  auto& os = platform::systemPeerPlatform();
  os.preferOwner(static_cast<uint32_t>(getpid()));
  std::shared_ptr<void> noPreferenceAfter(nullptr, [&](void*) { os.preferOwner(0); });
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  int number = client.get();
  EXPECT_EQ(lookUp(server), getpid());
  client.reset();
  auto [again, againServer] = connectTo(listener);
  ASSERT_EQ(again.get(), number) << "the closed descriptor's number comes back";
  Ends e = endsOf(againServer);
  EXPECT_TRUE(peerLookupIsQuick(e.view(), os));
  EXPECT_EQ(lookUp(againServer), getpid());
  auto [other, otherServer] = connectTo(listener);  // a number not seen before
  EXPECT_FALSE(peerLookupIsQuick(endsOf(otherServer).view(), os));
  EXPECT_EQ(lookUp(otherServer), getpid());
}

TEST(LinuxPeer, TableHasEveryStateWithOwners) {
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  auto& os = platform::systemPeerPlatform();
  uint32_t size = 0;
  EXPECT_EQ(os.getExtendedTcpTable(nullptr, &size, false, 2, 5, 0),
            platform::errorInsufficientBuffer);
  ASSERT_GE(size, 4u + 3 * 24);
  std::vector<std::byte> table(size);
  ASSERT_EQ(os.getExtendedTcpTable(table.data(), &size, false, 2, 5, 0), 0u);
  uint32_t count;
  std::memcpy(&count, table.data(), 4);
  ASSERT_LE(4 + 24 * size_t{count}, table.size());
  uint16_t port = portOf(listener);
  bool sawListener = false;
  for (uint32_t i = 0; i < count; ++i) {
    const auto* row = reinterpret_cast<const uint8_t*>(table.data()) + 4 + 24 * i;
    uint32_t state, pid;
    std::memcpy(&state, row, 4);
    std::memcpy(&pid, row + 20, 4);
    uint16_t localPort = static_cast<uint16_t>(row[8] << 8 | row[9]);
    if (localPort == port && state == 2) {
      sawListener = true;
      EXPECT_EQ(row[4], 127);
      EXPECT_EQ(row[7], 1);
      EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    }
  }
  EXPECT_TRUE(sawListener);
  // The table finds the connection the same way the shortcut does.
  EXPECT_EQ(findConnectionOwner(table, endsOf(server).view()), getpid());
  // A buffer too small for the table is refused with the size it needs.
  uint32_t tiny = 4;
  std::byte small[4];
  EXPECT_EQ(os.getExtendedTcpTable(small, &tiny, false, 2, 5, 0),
            platform::errorInsufficientBuffer);
  EXPECT_GE(tiny, 4u + 3 * 24);
}

// Another local process binds 127.0.0.2:P, where P is a port the launch process listens on at
// 127.0.0.1, and connects from there. Only the exact connection identifies it.
TEST(LinuxPeer, AProcessBorrowingAnotherAddressWithTheSamePortIsItself) {
  Socket target = listenOn("127.0.0.1");
  Socket othersListener = listenOn("127.0.0.1");
  uint16_t borrowed = portOf(othersListener);
  std::unique_ptr<Child> other = std::make_unique<Child>();  // holds othersListener too
  othersListener.reset();
  auto [client, server] = connectTo(target, "127.0.0.2", borrowed);
  EXPECT_EQ(endsOf(server).remote.first, "127.0.0.2");
  EXPECT_EQ(lookUp(server), getpid());
  EXPECT_NE(lookUp(server), other->pid());
}

TEST(LinuxPeer, SharedSocketBelongsToTheLowestPidUntilItLetsGo) {
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  Child child;  // inherits the client socket
  EXPECT_EQ(lookUp(server), getpid());
  // The cached owner gives it up: the other holder is found.
  client.reset();
  EXPECT_EQ(lookUp(server), child.pid());
}

// The process named at launch owns a socket it shares with a process of lower PID; the full
// table agrees with the shortcut.
TEST(LinuxPeer, SharedSocketBelongsToThePreferredProcessWhenItHoldsIt) {
  struct Preference {
    explicit Preference(pid_t pid) { platform::systemPeerPlatform().preferOwner(pid); }
    ~Preference() { platform::systemPeerPlatform().preferOwner(0); }
  };
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  Child child;  // inherits the client socket
  {
    Preference prefer(child.pid());
    EXPECT_EQ(lookUp(server), child.pid());
  }
  EXPECT_EQ(lookUp(server), getpid());
  // A preferred process that does not hold the socket changes nothing.
  auto [otherClient, otherServer] = connectTo(listener);
  Preference prefer(child.pid());
  EXPECT_EQ(lookUp(otherServer), getpid());
}

TEST(LinuxPeer, ClosedOrForeignConnectionsHaveNoOwner) {
  Socket listener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  Ends e = endsOf(server);
  client.reset();  // orphaned in FIN_WAIT: no process holds it
  EXPECT_EQ(getPIDFromClientPort(e.view()), -1);
  TableOnly tableOnly;
  EXPECT_EQ(getPIDFromClientPort(e.view(), tableOnly), -1);
  Ends nobody{{"127.0.0.1", "1"}, {"127.0.0.1", "2"}};
  EXPECT_EQ(getPIDFromClientPort(nobody.view()), -1);
  EXPECT_EQ(getPIDFromClientPort(nobody.view(), tableOnly), -1);
}

// The launch process opening and closing connections all the time is never refused because of
// it: lookups of its live connection keep finding it.
TEST(LinuxPeer, ChurnNeverLosesALiveConnection) {
  Socket listener = listenOn("127.0.0.1");
  Socket churnListener = listenOn("127.0.0.1");
  auto [client, server] = connectTo(listener);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto pair = connectTo(churnListener);
      std::thread([c = std::move(pair.first)]() mutable { c.reset(); }).join();
    }
  });
  Ends e = endsOf(server);
  int wrong = 0;
  for (int i = 0; i < 2000; ++i) wrong += getPIDFromClientPort(e.view()) != getpid();
  TableOnly tableOnly;
  for (int i = 0; i < 20; ++i) wrong += getPIDFromClientPort(e.view(), tableOnly) != getpid();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong, 0);
}

TEST(LinuxPeer, ProcessPath) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The first lookup may open what the platform keeps for the life of the process.
  ASSERT_EQ(getProcessPath(getpid()), self);
  size_t before = openDescriptors();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(getProcessPath(getpid()), self);
  int64_t gone;
  {
    Child child;
    gone = child.pid();
    EXPECT_EQ(getProcessPath(gone), self);
  }
  EXPECT_EQ(getProcessPath(gone), "");
  EXPECT_EQ(getProcessPath(0), "");
  EXPECT_EQ(openDescriptors(), before);
}

TEST(LinuxPeer, PathsLongerThanTheBufferFail) {
  auto& os = platform::systemPeerPlatform();
  platform::ProcessHandle h = os.openProcess(0x0410, false, static_cast<uint32_t>(getpid()));
  ASSERT_NE(h, 0u);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char16_t> buf(self.size() + 1);
  uint32_t length = static_cast<uint32_t>(self.size());  // one short: no room for the NUL
  EXPECT_FALSE(os.queryFullProcessImageName(h, 0, buf.data(), &length));
  length = static_cast<uint32_t>(self.size() + 1);
  EXPECT_TRUE(os.queryFullProcessImageName(h, 0, buf.data(), &length));
  EXPECT_EQ(length, self.size());
  EXPECT_EQ(buf[self.size()], u'\0');
  os.closeHandle(h);
}
#endif
