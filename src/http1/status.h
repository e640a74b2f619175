#pragma once
// Status codes: their reason phrases, the status line a server writes, and which of them carry a
// body.
#include <string>
#include <string_view>

namespace vyx {

// "OK", "Not Found", ...; empty for a code without a reason phrase.
std::string_view reasonPhrase(int code);

// "HTTP/1.1 200 OK\r\n"; a code without phrase gives "HTTP/1.1 599 status code 599\r\n". The
// version is HTTP/1.0 when `http11` is false.
std::string statusLine(bool http11, int code);
// The same line appended to `out`.
void appendStatusLine(std::string& out, bool http11, int code);

// Statuses 100-199, 204 and 304 carry no body.
bool bodyAllowedForStatus(int code);

}  // namespace vyx
