// Admission checks per second on one core, with a few hundred processes on the machine.
//
//   admission-bench [--processes N] [--seconds S] [--connections C]
//
// Starts helper processes (each holding a dozen sockets, so that scanning them costs what real
// ones do) until N processes exist, then times the whole admission check of a request
// (token, peer lookup, launch PID, executable name) for the connections of a client process:
//   - kept-alive connections: the same connections asked about again and again;
//   - new connections: every check on a connection never asked about before;
//   - table walk: the platform-free table algorithm over the full owner table, for comparison.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "admission/handle_request.h"
#include "admission/peer.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {

size_t countProcesses() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

std::vector<pid_t> startHelpers(size_t count) {
  std::vector<pid_t> pids;
  for (size_t i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int k = 0; k < 6; ++k) {
        int pair[2];
        (void)!::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
      }
      for (;;) ::pause();
    }
    if (pid < 0) break;
    pids.push_back(pid);
  }
  return pids;
}

// The launch process: a child started after the helpers, so that it has the highest PID and a
// lookup of its sockets has the most processes to look through. It connects when told to.
class Client {
 public:
  Client(const sockaddr_in& to) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      serve(pair[1], to);
    }
    ::close(pair[1]);
    control_ = pair[0];
  }
  ~Client() {
    char q = 'q';
    (void)!::write(control_, &q, 1);
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // 'k': one more connection kept open; 'n': a new connection replacing the last new one.
  void connect(char how) {
    (void)!::write(control_, &how, 1);
    char ack;
    (void)!::read(control_, &ack, 1);
  }

 private:
  [[noreturn]] static void serve(int control, const sockaddr_in& to) {
    std::vector<int> kept;
    int last = -1;
    char how;
    while (::read(control, &how, 1) == 1 && how != 'q') {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) _exit(1);
      if (how == 'k') {
        kept.push_back(fd);
      } else {
        if (last >= 0) ::close(last);
        last = fd;
      }
      (void)!::write(control, &how, 1);
    }
    _exit(0);
  }

  pid_t pid_;
  int control_;
};

std::string endpointText(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

struct Accepted {
  int fd = -1;
  Request request;
};

Accepted acceptFrom(int listener) {
  Accepted a;
  a.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  a.request.header.set("X-Asset-Tag", "bench-token");
  a.request.remoteAddr = endpointText(a.fd, true);
  a.request.localAddr = endpointText(a.fd, false);
  return a;
}

// This thread's time on a core, system calls included: what a check costs one core, whatever
// else the machine is busy with.
double cpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Tally {
  size_t checks = 0;
  size_t admitted = 0;
  double seconds = 0;  // wall clock
  double cpu = 0;      // on the core

  template <class F>
  void time(F&& f) {
    double w = wallSeconds();
    double c = cpuSeconds();
    f();
    cpu += cpuSeconds() - c;
    seconds += wallSeconds() - w;
  }
};

void report(const char* what, const Tally& t) {
  std::printf(
      "%-22s %7zu checks: %9.0f checks/s on one core (%8.1f us each); "
      "%9.0f checks/s by the wall clock; %zu admitted\n",
      what, t.checks, t.checks / t.cpu, 1e6 * t.cpu / t.checks, t.checks / t.seconds, t.admitted);
}

}  // namespace

int main(int argc, char** argv) {
  size_t wantProcesses = 300;
  double seconds = 2;
  size_t connections = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--processes")
      wantProcesses = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--seconds")
      seconds = std::strtod(argv[i + 1], nullptr);
    else if (flag == "--connections")
      connections = std::strtoul(argv[i + 1], nullptr, 10);
  }

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ::sched_setaffinity(0, sizeof one, &one);

  size_t existing = countProcesses();
  std::vector<pid_t> helpers =
      startHelpers(wantProcesses > existing ? wantProcesses - existing : 0);
  std::printf("processes on the machine: %zu (%zu started here), one core\n", countProcesses(),
              helpers.size());

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    std::perror("listen");
    return 1;
  }

  Client client(at);
  AdmissionSettings settings{"bench-token", client.pid()};
  auto& os = platform::systemPeerPlatform();
  auto check = [&](const Request& r, Tally& t) {
    auto refusal = admissionRefusal(settings, r, os);
    ++t.checks;
    if (!refusal) ++t.admitted;
  };

  std::vector<Accepted> kept;
  for (size_t i = 0; i < connections; ++i) {
    client.connect('k');
    kept.push_back(acceptFrom(listener));
  }
  for (auto& c : kept) (void)admissionRefusal(settings, c.request, os);  // first sight

  Tally keptAlive;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    keptAlive.time([&] {
      for (auto& c : kept) check(c.request, keptAlive);
    });
  }
  report("kept-alive connections", keptAlive);

  Tally fresh;
  deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    client.connect('n');
    Accepted c = acceptFrom(listener);
    fresh.time([&] { check(c.request, fresh); });
    ::close(c.fd);
  }
  report("new connections", fresh);

  // The table algorithm alone: every check reads the whole owner table twice.
  Tally table;
  {
    struct TableOnly : platform::PeerPlatform {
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
    } tableOnly;
    deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      table.time([&] {
        if (!admissionRefusal(settings, kept[table.checks % kept.size()].request, tableOnly))
          ++table.admitted;
        ++table.checks;
      });
    }
  }
  report("full table walk", table);

  for (auto& c : kept) ::close(c.fd);
  ::close(listener);
  for (pid_t pid : helpers) ::kill(pid, SIGKILL);
  for (pid_t pid : helpers) ::waitpid(pid, nullptr, 0);
  bool ok = keptAlive.admitted == keptAlive.checks && fresh.admitted == fresh.checks &&
            table.admitted == table.checks;
  if (!ok) std::printf("some checks were refused\n");
  return ok ? 0 : 1;
}
