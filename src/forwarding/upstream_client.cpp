#include "forwarding/upstream_client.h"

#include <atomic>
#include <mutex>

#include "common/url.h"
#include "forwarding/exchange_retry.h"
#include "forwarding/http1_exchange.h"
#include "forwarding/http2_pool.h"
#include "forwarding/outgoing_request.h"
#include "forwarding/proxy_handshake.h"
#include "forwarding/proxy_settings.h"
#include "forwarding/upstream_conn.h"
#include "forwarding/upstream_pool.h"
#include "http1/request_head.h"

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
  std::shared_ptr<Http2ConnMap> http2 = std::make_shared<Http2ConnMap>();
  DialLimits limits;
  std::atomic<bool> http2Enabled{false};

  // Application protocols offered to an https upstream: HTTP/2 first once it is enabled, nothing
  // for a connection that must stay HTTP/1.1 (a WebSocket upgrade).
  std::vector<std::string> alpnFor(const ConnKey& key) const {
    if (key.http1Only) return {};
    if (http2Enabled.load()) return {"h2", "http/1.1"};
    return {"http/1.1"};
  }

  // The proxy environment, read at the first exchange and kept for the life of the client.
  mutable std::once_flag proxyRead;
  mutable ProxySettings proxySettings;
  const ProxySettings& proxyEnvironment() const {
    std::call_once(proxyRead, [this] { proxySettings = proxySettingsFromEnvironment(); });
    return proxySettings;
  }

  // The route of the request as the key of its connections: the proxy, if any, is part of it.
  Result<ConnKey> chooseRoute(const OutgoingRequest& request) const {
    const bool http1Only = requiresHttp1(request.header);
    std::optional<Route> route = lastRouteFor(request.scheme, request.host, http1Only);
    if (!route) {
      ConnKey key{"", request.scheme, canonicalAddr(request.scheme, request.host), http1Only};
      std::string_view host, port;
      splitHostPort(key.addr, host, port);
      auto proxy = chooseProxy(proxyEnvironment(), request.scheme, host, port);
      if (!proxy) return proxy.takeError();
      if (*proxy) key.proxy = urlString(**proxy);
      route = Route{std::move(key), *proxy};
      std::lock_guard lock(routeMutex);
      lastRoute = RouteMemo{request.scheme, request.host, *route};
    }
    if (const Url* through = route->through) {
      // A proxy gets the Host value inside the absolute-form target: it must be a valid one.
      const std::string& hostValue = request.hostHeader.empty() ? request.host : request.hostHeader;
      if (sendsAbsoluteForm(*through, request.scheme) && !hostValue.empty() &&
          hostLineValue(hostValue).empty())
        return makeError("http: invalid Host header");
    }
    return std::move(route->key);
  }

  // The key and the proxy (null for the direct route) of a scheme and URL host. The relay sends
  // every request to the one upstream, so the route is nearly always the one before; keeping it
  // costs a lock and a comparison, working it out again some thousand instructions.
  struct Route {
    ConnKey key;
    const Url* through = nullptr;  // in the proxy environment, which lives as long as the client
  };
  struct RouteMemo {
    std::string scheme;
    std::string host;
    Route route;
  };
  mutable std::mutex routeMutex;
  mutable std::optional<RouteMemo> lastRoute;
  std::optional<Route> lastRouteFor(const std::string& scheme, const std::string& host,
                                    bool http1Only) const {
    std::lock_guard lock(routeMutex);
    if (!lastRoute || lastRoute->route.key.http1Only != http1Only || lastRoute->host != host ||
        lastRoute->scheme != scheme)
      return std::nullopt;
    return lastRoute->route;
  }

  // The proxy a key's connections go through; null for the direct route.
  const Url* proxyOf(const ConnKey& key) const {
    if (key.proxy.empty()) return nullptr;
    const ProxySettings& settings = proxyEnvironment();
    const auto& proxy = key.scheme == "https" ? settings.httpsProxy : settings.httpProxy;
    return proxy ? &*proxy : nullptr;
  }

  awaitable<Result<std::shared_ptr<UpstreamConn>>> dial(ConnKey key,
                                                        asio::any_io_executor executor) {
    const Url* proxy = proxyOf(key);
    // The TCP connection goes to the proxy when there is one.
    std::string target = proxy ? proxyAddr(*proxy) : key.addr;
    std::string_view hostPart, portPart;
    splitHostPort(target, hostPart, portPart);
    std::string host(hostPart), port(portPart);
    auto socket = co_await dialTcp(host, port, limits);
    if (!socket) {
      Error error = socket.takeError();
      if (proxy) error.text = "proxyconnect tcp: " + error.text;
      co_return error;
    }
    auto conn = std::make_shared<UpstreamConn>(key, executor, std::move(*socket));
    if (proxy) {
      auto routed = co_await openProxyRoute(*conn, *proxy, *tls, limits);
      if (!routed) co_return routed.takeError();
    }
    if (key.scheme == "https") {
      splitHostPort(key.addr, hostPart, portPart);
      host = std::string(hostPart);
      auto status = co_await tlsHandshake(*conn, *tls, host, alpnFor(key), limits);
      if (!status) co_return status.takeError();
      if (conn->alpnProtocol() == "h2") {
        conn->http2 = true;
        http2->adopt(conn, executor);
      }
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
  impl_->http2Enabled.store(true);

  // An HTTP/2 connection on the request's route that can take the request carries it. The route
  // is part of what such a connection is found by: a proxied one is never shared with a direct one.
  if (request.scheme == "https" && !requiresHttp1(request.header)) {
    if (auto route = impl_->chooseRoute(request)) {
      auto outcome = co_await impl_->http2->roundTrip(*route, request, cancel, onInterim);
      if (!outcome.noConnection) co_return std::move(outcome.result);
    }
  }

  HeaderMap extra;
  bool addedGzip = shouldRequestGzip(request);
  if (addedGzip) extra.set("Accept-Encoding", "gzip");

  while (true) {
    if (cancel.raised()) co_return canceledError();
    auto key = impl_->chooseRoute(request);
    if (!key) co_return key.takeError();
    // Usually an idle connection of this loop is there to take, without the wait get() may need.
    Result<std::shared_ptr<UpstreamConn>> conn =
        impl_->pool->takeIdleHere(*key, co_await asio::this_coro::executor);
    if (!*conn) conn = co_await impl_->pool->get(*key, cancel);
    if (!conn) co_return conn.takeError();
    if ((*conn)->http2) {
      // The new connection went to the HTTP/2 side; the request follows it there. When it cannot
      // take the request after all (the request is then untouched, body included), another
      // connection is opened.
      conn->reset();
      auto outcome = co_await impl_->http2->roundTrip(*key, request, cancel, onInterim);
      if (!outcome.noConnection) co_return std::move(outcome.result);
      continue;
    }
    bool wasReused = (*conn)->reused;
    auto outcome = co_await runHttp1Exchange(std::move(*conn), impl_->pool, request, extra,
                                             addedGzip, cancel, onInterim);
    if (outcome.response) co_return std::move(*outcome.response);
    const Http1Failure& failure = outcome.failure;
    if (cancel.raised()) co_return canceledError();
    // A reused connection may have been closed by the upstream while idle: send again on another,
    // when nothing can have been half-done.
    Http1RetryFacts facts{wasReused, failure.nothingWritten, failure.beforeResponse,
                          failure.serverClosedIdle};
    RetryRequestFacts requestFacts{hasRequestBody(request), isReplayable(request),
                                   failure.bodyRead};
    switch (decideHttp1Retry(facts, requestFacts)) {
      case RetryDecision::repeat:
        continue;
      case RetryDecision::cannotRewind:
        co_return cannotRewindError();
      case RetryDecision::fail:
        co_return failure.error;
    }
  }
}

}  // namespace vyx
