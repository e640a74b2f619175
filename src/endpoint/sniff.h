#pragma once
// Content sniffing after the WHATWG MIME Sniffing signatures, in the order browsers and Go's
// DetectContentType apply them: what a response body's first bytes look like when the handler
// named no Content-Type.
#include <string>
#include <string_view>

namespace vyx {

// "text/html; charset=utf-8", "image/png", ..., "text/plain; charset=utf-8" or
// "application/octet-stream", from at most the first 512 bytes.
std::string detectContentType(std::string_view firstBytes);

}  // namespace vyx
