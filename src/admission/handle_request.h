#pragma once
// The service's only request handler: admits a request when it carries the shared token and comes
// from the launch process, whose executable name must hold the allowed fragment.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.h"

namespace vyx {

// Compiled in from the ALLOWED_PROCESS_NAME build setting.
inline constexpr std::string_view allowedProcessName = VYX_ALLOWED_PROCESS_NAME;

struct AdmissionSettings {
  std::string token;
  int64_t targetPid = -1;
};

// Writes a refusal (status 403) or hands the request to `admitted` (the relay).
awaitable<void> handleRequest(const AdmissionSettings& settings, const RequestHandler& admitted,
                              ResponseWriter& writer, Request& request);

// The plain-text refusal: Content-Length removed, Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff, the status, then the message and a line feed.
awaitable<void> writePlainTextError(ResponseWriter& writer, std::string_view message, int status);

}  // namespace vyx
