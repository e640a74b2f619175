#pragma once
// The service's only request handler: admits a request when it carries the shared token and comes
// from the launch process, whose executable name must hold the allowed fragment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admission/platform/platform.h"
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
// The same against the given platform calls.
awaitable<void> handleRequest(const AdmissionSettings& settings, const RequestHandler& admitted,
                              ResponseWriter& writer, Request& request, platform::PeerPlatform& os);

// The refusal text for a request, or nullopt when it may pass. The checks run in their fixed
// order and the first that fails decides.
std::optional<std::string_view> admissionRefusal(const AdmissionSettings& settings,
                                                 const Request& request,
                                                 platform::PeerPlatform& os);

// Whether the last element of an executable path, in lower case, holds `fragment`.
bool executableNameAllowed(std::string_view path, std::string_view fragment = allowedProcessName);

// The plain-text refusal: Content-Length removed, Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options nosniff, the status, then the message and a line feed.
awaitable<void> writePlainTextError(ResponseWriter& writer, std::string_view message, int status);

}  // namespace vyx
