#include "admission/handle_request.h"

#include <openssl/crypto.h>

#include "admission/peer.h"
#include "common/url.h"

namespace vyx {

namespace {

constexpr std::string_view refusedToken = "Forbidden";
constexpr std::string_view unknownOrigin = "Unknown Origin";
constexpr std::string_view unauthorizedPid = "Unauthorized Process ID";
constexpr std::string_view forbiddenName = "Forbidden Process Name";

// Same answer as a byte-by-byte comparison, in time that does not depend on where the texts
// first differ.
bool tokenMatches(std::string_view given, std::string_view token) {
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), given.size()) == 0;
}

std::string_view lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Unicode lower case as far as it can matter for an ASCII fragment: the ASCII capitals, plus the
// two characters whose lower case is ASCII (KELVIN SIGN -> k, CAPITAL I WITH DOT ABOVE -> i).
// Other characters lower-case to non-ASCII ones, which no fragment byte can match, so they are
// kept as they are. Writes at most name.size() bytes to `out` and returns how many.
size_t lowerForMatch(std::string_view name, char* out) {
  size_t length = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '\xE2' && name.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 2;
    } else if (c == '\xC4' && name.substr(i, 2) == "\xC4\xB0") {
      c = 'i';
      i += 1;
    }
    out[length++] = c;
  }
  return length;
}

}  // namespace

bool executableNameAllowed(std::string_view path, std::string_view fragment) {
  std::string_view name = lastPathElement(path);
  // Checked on every request: a usual name is lowered on the stack.
  char onStack[256];
  std::string onHeap;
  char* lowered = onStack;
  if (name.size() > sizeof onStack) {
    onHeap.resize(name.size());
    lowered = onHeap.data();
  }
  return std::string_view(lowered, lowerForMatch(name, lowered)).find(fragment) !=
         std::string_view::npos;
}

namespace {

// The connection's two ends: the client's and the listener's own. With both, only the client's
// socket of this very connection matches.
bool splitEnds(const Request& request, ConnectionEnds& ends) {
  ends.clientSocket = request.clientSocket;
  return splitHostPort(request.remoteAddr, ends.remoteHost, ends.remotePort) &&
         splitHostPort(request.localAddr, ends.localHost, ends.localPort);
}

// The checks after the token and the ends: the owning process and its executable name.
std::optional<std::string_view> processRefusal(const AdmissionSettings& settings,
                                               const ConnectionEnds& ends,
                                               const std::optional<TableEnds>& parsed,
                                               platform::PeerPlatform& os) {
  int64_t pid = getPIDFromClientPort(ends, parsed, os);
  if (pid == -1) return unknownOrigin;
  if (pid != settings.targetPid) return unauthorizedPid;
  if (!executableNameAllowed(getProcessPath(pid, os))) return forbiddenName;
  return std::nullopt;
}

// Long peer lookups run here, so that the thread serving every connection never waits for one.
// Never shut down, like the service itself.
asio::thread_pool& lookupThread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

// A plain function rather than a lambda: GCC 12 mishandles the captures of a lambda coroutine
// handed to co_spawn. The ends point into the request, which waits for the answer.
awaitable<std::optional<std::string_view>> processRefusalOnLookupThread(
    const AdmissionSettings& settings, ConnectionEnds ends, std::optional<TableEnds> parsed,
    platform::PeerPlatform& os) {
  co_return processRefusal(settings, ends, parsed, os);
}

}  // namespace

std::optional<std::string_view> admissionRefusal(const AdmissionSettings& settings,
                                                 const Request& request,
                                                 platform::PeerPlatform& os) {
  if (!tokenMatches(firstValue(request.header, "X-Asset-Tag"), settings.token)) return refusedToken;
  ConnectionEnds ends;
  if (!splitEnds(request, ends)) return unknownOrigin;
  return processRefusal(settings, ends, parseTableEnds(ends), os);
}

awaitable<void> handleRequest(const AdmissionSettings& settings, const RequestHandler& admitted,
                              ResponseWriter& writer, Request& request,
                              platform::PeerPlatform& os) {
  // The same checks as admissionRefusal; only a peer lookup that may take long leaves this thread.
  std::optional<std::string_view> refusal;
  ConnectionEnds ends;
  if (!tokenMatches(firstValue(request.header, "X-Asset-Tag"), settings.token)) {
    refusal = refusedToken;
  } else if (!splitEnds(request, ends)) {
    refusal = unknownOrigin;
  } else if (auto parsed = parseTableEnds(ends); peerLookupIsQuick(ends, parsed, os)) {
    refusal = processRefusal(settings, ends, parsed, os);
  } else {
    refusal = co_await asio::co_spawn(
        lookupThread(), processRefusalOnLookupThread(settings, ends, parsed, os), use_awaitable);
  }
  if (refusal) {
    co_await writePlainTextError(writer, *refusal, 403);
    co_return;
  }
  co_await admitted(writer, request);
}

awaitable<void> handleRequest(const AdmissionSettings& settings, const RequestHandler& admitted,
                              ResponseWriter& writer, Request& request) {
  return handleRequest(settings, admitted, writer, request, platform::systemPeerPlatform());
}

awaitable<void> writePlainTextError(ResponseWriter& writer, std::string_view message, int status) {
  HeaderMap& header = writer.header();
  header.del("Content-Length");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  co_await writer.writeStatus(status);
  std::string body(message);
  body += '\n';
  // A failed write is the endpoint's to notice; the refusal has nothing more to do.
  (void)co_await writer.write(body);
}

}  // namespace vyx
