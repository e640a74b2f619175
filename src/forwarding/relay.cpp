#include "forwarding/relay.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/buffer_pool.h"
#include "common/log.h"
#include "common/text.h"
#include "forwarding/relay_rules.h"

// GCC 12 takes Asio's coroutine frame allocator (aligned_alloc released with free) for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vyx {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kCopyBufferSize = 32768;
using CopyBuffers = BufferPool<kCopyBufferSize>;

awaitable<void> proxyError(ResponseWriter& writer, const Error& error) {
  logLine("http: proxy error: " + error.text);
  co_await writer.writeStatus(502);
}

// Gives a stream up on every way out of the scope that uses it.
class CloseOnExit {
 public:
  explicit CloseOnExit(BodyReader* stream) : stream_(stream) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() {
    if (stream_) stream_->close();
  }

 private:
  BodyReader* stream_;
};

// Informational responses may be reported while the exchange runs; they go to the client only
// until the exchange has returned. Everything here runs on the request's executor, which
// serialises it with the relay itself.
struct InterimRelay {
  ResponseWriter* writer = nullptr;
  asio::any_io_executor executor;
  bool exchangeDone = false;
  bool busy = false;
  std::unique_ptr<asio::steady_timer> idle;  // made only when the relay has to wait for one

  // Marks the exchange returned; true when an informational response is still being written and
  // waitUntilIdle must be awaited.
  bool endExchange() {
    exchangeDone = true;
    return busy;
  }

  awaitable<void> waitUntilIdle() {
    idle = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    while (busy) {
      boost::system::error_code ignored;
      co_await idle->async_wait(asio::redirect_error(use_awaitable, ignored));
    }
  }
};

awaitable<void> relayInterimOnStrand(std::shared_ptr<InterimRelay> state, int status,
                                     HeaderMap header) {
  if (state->exchangeDone) co_return;
  state->busy = true;
  struct Release {
    InterimRelay& state;
    ~Release() {
      state.busy = false;
      if (state.idle) state.idle->cancel();
    }
  } release{*state};
  HeaderMap& out = state->writer->header();
  for (auto& [name, values] : header)
    for (auto& value : values) out.add(name, std::move(value));
  co_await state->writer->writeStatus(status);
  out.clear();
}

awaitable<void> relayInterim(std::shared_ptr<InterimRelay> state, int status, HeaderMap header) {
  asio::any_io_executor executor = state->executor;
  co_await asio::co_spawn(
      executor, relayInterimOnStrand(std::move(state), status, std::move(header)), use_awaitable);
}

// Streams the upstream body to the client. Read errors other than the cancellation are logged; any
// error ends the copy.
awaitable<Status> copyBody(ResponseWriter& writer, BodyReader& body, bool immediate) {
  auto buffer = CopyBuffers::instance().take();
  if (immediate) {
    // The head goes out before the first byte of a stream that may take its time.
    Status flushed = co_await writer.flush();
    if (!flushed) co_return flushed;
  }
  while (true) {
    // A small body is usually read and written without a coroutine on either side.
    std::span<char> space(buffer.get(), kCopyBufferSize);
    std::optional<Result<size_t>> got = body.readAtOnce(space);
    if (!got) got = co_await body.read(space);
    if (!*got) {
      if (got->error().kind != ErrorKind::canceled)
        logLine("httputil: ReverseProxy read error during body copy: " + got->error().text);
      co_return got->takeError();
    }
    size_t n = **got;
    if (n == 0) co_return Status{};
    std::span<const char> bytes(buffer.get(), n);
    std::optional<Result<size_t>> written = writer.writeAtOnce(bytes);
    if (!written) written = co_await writer.write(bytes);
    if (!*written) co_return written->takeError();
    if (**written != n) co_return makeError("short write");
    if (immediate) {
      Status flushed = co_await writer.flush();
      if (!flushed) co_return flushed;
    }
  }
}

// The two ends of a switched connection. Whatever ends a copy direction other than a clean
// half-close ends the whole switch: closing both streams wakes the other direction.
struct SwitchedPair {
  DuplexStream& client;
  DuplexStream& upstream;
  void closeBoth() {
    client.close();
    upstream.close();
  }
};

awaitable<void> copyDirection(DuplexStream& from, DuplexStream& to, SwitchedPair& pair) {
  auto buffer = CopyBuffers::instance().take();
  bool halfClosed = false;
  while (true) {
    Result<size_t> got = co_await from.read(std::span<char>(buffer.get(), kCopyBufferSize));
    if (!got) break;
    if (*got == 0) {
      if (to.canCloseWrite()) halfClosed = (co_await to.closeWrite()).ok();
      break;
    }
    if (!co_await to.writeAll(std::span<const char>(buffer.get(), *got))) break;
    if (!co_await to.flush()) break;
  }
  if (!halfClosed) pair.closeBoth();
}

awaitable<void> switchProtocols(ResponseWriter& writer, Request& request,
                                const OutgoingRequest& outgoing, UpstreamResponse& response) {
  DuplexStream* upstream = response.switched.get();
  CloseOnExit closeUpstream(upstream);
  if (Status checked = checkProtocolSwitch(outgoing.header, response.header); !checked) {
    co_await proxyError(writer, checked.error());
    co_return;
  }
  if (!upstream) {
    co_await proxyError(
        writer,
        makeError("internal error: 101 switching protocols response with non-writable body"));
    co_return;
  }

  HeaderMap head = writer.header();
  for (const auto& [name, values] : response.header)
    for (const auto& value : values) head.add(name, value);

  Result<TakenOverConnection> taken = co_await writer.takeOver();
  if (!taken || !taken->stream) {
    std::string why = taken ? "no connection" : taken.error().text;
    co_await proxyError(writer, makeError("Hijack failed on protocol switch: " + why));
    co_return;
  }
  DuplexStream& client = *taken->stream;
  CloseOnExit closeClient(&client);
  // The upstream end goes when the client's request is cancelled, or when the switch ends.
  CancelSignal::Subscription watch = request.cancel->onRaise([upstream] { upstream->close(); });

  std::string status = switchingProtocolsHead(head);
  if (Status sent = co_await client.writeAll(status); !sent) {
    co_await proxyError(writer, makeError("response write: " + sent.error().text));
    co_return;
  }
  if (Status flushed = co_await client.flush(); !flushed) {
    co_await proxyError(writer, makeError("response flush: " + flushed.error().text));
    co_return;
  }

  SwitchedPair pair{client, *upstream};
  co_await (copyDirection(client, *upstream, pair) && copyDirection(*upstream, client, pair));
}

}  // namespace

Relay::Relay(Url upstream, UpstreamClient& client)
    : upstream_(std::move(upstream)), client_(client) {}

namespace {

// Adds every value of `from` to `to`, leaving `from` spent. The usual case, an empty `to` and
// canonical names that all hold values, comes out the same as adding value by value: the map
// itself moves then.
void moveFieldsInto(HeaderMap& to, HeaderMap& from) {
  bool wholeMap = to.empty();
  for (const auto& [name, values] : from)
    if (values.empty() || !isCanonicalHeaderKey(name)) wholeMap = false;
  if (wholeMap) {
    to = std::move(from);
    return;
  }
  for (auto& [name, values] : from)
    for (auto& value : values) to.add(name, std::move(value));
}

// Everything after a final status other than 101: the head, the body copy and the trailers.
// False when the body copy failed and the request is to be aborted.
awaitable<bool> relayResponse(ResponseWriter& writer, UpstreamResponse& response) {
  BodyReader& upstreamBody = *response.body;
  removeHopByHopHeaders(response.header);
  // Decided before the fields move on to the client's head.
  bool immediate = flushImmediately(response.header, response.contentLength);
  HeaderMap& clientHeader = writer.header();
  moveFieldsInto(clientHeader, response.header);

  const HeaderMap& trailers = *response.trailers;
  size_t announced = trailers.size();
  if (announced > 0) {
    std::string names;
    for (const auto& [name, values] : trailers) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    clientHeader.add("Trailer", std::move(names));
  }

  co_await writer.writeStatus(response.status);

  Status copied = co_await copyBody(writer, upstreamBody, immediate);
  // Completes the trailer map.
  if (!upstreamBody.closeWithoutWaiting()) co_await upstreamBody.closeAndWait();
  if (!copied) co_return false;

  if (trailers.empty()) co_return true;
  // Forces a chunked response, so that the trailers have somewhere to go.
  (void)co_await writer.flush();
  HeaderMap& trailerFields = writer.header();
  if (trailers.size() == announced) {
    for (const auto& [name, values] : trailers)
      for (const auto& value : values) trailerFields.add(name, value);
  } else {
    for (const auto& [name, values] : trailers)
      for (const auto& value : values) trailerFields.addRaw("Trailer:" + name, value);
  }
  co_return true;
}

}  // namespace

awaitable<void> Relay::serve(ResponseWriter& writer, Request& request) const {
  BodyReader* body = request.contentLength == 0 ? nullptr : request.body;
  CloseOnExit closeRequestBody(body);

  // Nothing looks at the incoming fields after this: they move into the outgoing request.
  Result<OutgoingRequest> prepared = prepareOutgoing(request, std::move(request.header), upstream_);
  if (!prepared) {
    co_await proxyError(writer, prepared.error());
    co_return;
  }
  OutgoingRequest& outgoing = *prepared;
  outgoing.body = body;
  // The body may still be on its way upstream while the answer comes back.
  if (body) writer.enableFullDuplex();

  auto interim = std::make_shared<InterimRelay>();
  interim->writer = &writer;
  interim->executor = co_await asio::this_coro::executor;
  InterimCallback onInterim = [interim](int status, const HeaderMap& header) {
    return relayInterim(interim, status, header);
  };

  Result<UpstreamResponse> exchanged =
      co_await client_.exchange(outgoing, *request.cancel, std::move(onInterim));
  if (interim->endExchange()) co_await interim->waitUntilIdle();
  if (!exchanged) {
    co_await proxyError(writer, exchanged.error());
    co_return;
  }
  UpstreamResponse& response = *exchanged;

  if (response.status == 101) {
    co_await switchProtocols(writer, request, outgoing, response);
    co_return;
  }

  if (!response.body) response.body = std::make_unique<EmptyBody>();
  if (!response.trailers) response.trailers = std::make_shared<HeaderMap>();
  // Outside input never reaches the writer's refusal of an impossible status.
  if (response.status < 100 || response.status > 999) {
    if (!response.body->closeWithoutWaiting()) co_await response.body->closeAndWait();
    Error malformed =
        makeError("malformed HTTP status code " + quote(std::to_string(response.status)));
    co_await proxyError(writer, malformed);
    co_return;
  }

  // Whatever happens, the upstream body is given up and what still sends the request has ended
  // before the request goes.
  std::exception_ptr thrown;
  bool completed = false;
  try {
    completed = co_await relayResponse(writer, response);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!response.body->closeWithoutWaiting()) co_await response.body->closeAndWait();
  if (thrown) std::rethrow_exception(thrown);
  if (!completed) throw AbortRequest{};
}

}  // namespace vyx
