#include "forwarding/upstream_client.h"

#include "common/url.h"
#include "forwarding/http1_exchange.h"
#include "forwarding/outgoing_request.h"
#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_pool.h"

namespace vyx {

Error taggedError(std::string_view text) {
  return makeError(std::string(kClientErrorTag) + std::string(text));
}

struct UpstreamClient::Impl {
  Impl() : tls(makeUpstreamTlsContext()) {
    pool = std::make_shared<ConnPool>([this](ConnKey key, asio::any_io_executor executor) {
      return dial(std::move(key), executor);
    });
  }

  std::unique_ptr<asio::ssl::context> tls;
  std::shared_ptr<ConnPool> pool;
  DialLimits limits;

  // Application protocols offered to an https upstream. HTTP/2 joins this list when the client
  // can speak it.
  static std::vector<std::string> alpnFor(const ConnKey& key) {
    if (key.http1Only) return {};
    return {"http/1.1"};
  }

  // The route of the request as the key of its connections. Direct for now; a proxy from the
  // environment goes into the key's proxy field and changes how dial() connects.
  Result<ConnKey> chooseRoute(const OutgoingRequest& request) const {
    return ConnKey{"", request.scheme, canonicalAddr(request.scheme, request.host),
                   requiresHttp1(request.header)};
  }

  awaitable<Result<std::shared_ptr<UpstreamConn>>> dial(ConnKey key,
                                                        asio::any_io_executor executor) {
    std::string_view hostPart, portPart;
    splitHostPort(key.addr, hostPart, portPart);
    std::string host(hostPart), port(portPart);
    auto socket = co_await dialTcp(host, port, limits);
    if (!socket) co_return socket.takeError();
    auto conn = std::make_shared<UpstreamConn>(key, executor, std::move(*socket));
    if (key.scheme == "https") {
      auto status = co_await tlsHandshake(*conn, *tls, host, alpnFor(key), limits);
      if (!status) co_return status.takeError();
    }
    co_return conn;
  }
};

UpstreamClient::UpstreamClient() : impl_(std::make_unique<Impl>()) {}
UpstreamClient::~UpstreamClient() = default;

awaitable<Result<UpstreamResponse>> UpstreamClient::exchange(OutgoingRequest& request,
                                                             CancelSignal& cancel,
                                                             InterimCallback onInterim) {
  if (auto checked = checkOutgoingRequest(request); !checked) co_return checked.takeError();

  HeaderMap extra;
  bool addedGzip = shouldRequestGzip(request);
  if (addedGzip) extra.set("Accept-Encoding", "gzip");

  while (true) {
    if (cancel.raised()) co_return canceledError();
    auto key = impl_->chooseRoute(request);
    if (!key) co_return key.takeError();
    auto conn = co_await impl_->pool->get(*key, cancel);
    if (!conn) co_return conn.takeError();
    bool wasReused = (*conn)->reused;
    auto outcome = co_await runHttp1Exchange(std::move(*conn), impl_->pool, request, extra,
                                             addedGzip, cancel, onInterim);
    if (outcome.response) co_return std::move(*outcome.response);
    const Http1Failure& failure = outcome.failure;
    if (cancel.raised()) co_return canceledError();
    // A reused connection may have been closed by the upstream while idle: send again on another,
    // when nothing can have been half-done.
    bool retry = wasReused && ((failure.nothingWritten && !hasRequestBody(request)) ||
                               (failure.beforeResponse && isReplayable(request)));
    if (!retry) co_return failure.error;
  }
}

}  // namespace vyx
