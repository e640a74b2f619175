#pragma once
// URL references parsed the way the launch URL and proxy values are read, and the escaping the
// upstream request line uses.
#include <string>
#include <string_view>

#include "common/error.h"

namespace vyx {

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;
  bool hasUser = false;
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  std::string host;     // host or host:port, as in the text ("[::1]:80" keeps its brackets)
  std::string path;     // decoded
  std::string rawPath;  // the escaped form when it differs from the default escaping of path
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;
  std::string
      rawFragment;        // the escaped form when it differs from the default escaping of fragment
  bool omitHost = false;  // "scheme:/path": an empty authority that was not written at all

  std::string hostname() const;  // host without port and brackets
  std::string port() const;      // "" when none
};

// Parses a URL reference. The error text is "parse " + quote(text with any password replaced by
// "xxxxx") + ": " + reason, e.g. parse "http://u:xxxxx@h:x/": invalid port ":x" after host.
Result<Url> parseUrl(std::string_view text);

// Parses a request target the way an HTTP server reads one: absolute, "/"-rooted or "*"; no
// fragment ("#" belongs to the path). Errors read as those of parseUrl.
Result<Url> parseRequestUri(std::string_view text);

// The URL as text, escaped the way it was parsed where that is still valid.
std::string urlString(const Url& url);

// The URL as text with the password replaced by "xxxxx".
std::string redactedUrl(const Url& url);

// The path as it goes on the wire: rawPath when it still decodes to path, else escapePath(path).
std::string escapedPath(const Url& url);

// Percent-escapes a decoded path for a request line: letters, digits and - . _ ~ $ & + , / : ; = @
// stay as they are.
std::string escapePath(std::string_view decodedPath);

// Splits "host:port" / "[v6]:port" the way Go's net.SplitHostPort does (the port may be empty,
// brackets are removed). False when there is no port part or the text is malformed; `reason` then
// receives the error text, e.g. "address example.com: missing port in address".
bool splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port,
                   std::string* reason = nullptr);

// Host and port as a URL's host field holds them ("h", "h:8080", "[::1]", "[::1]:8443"): a port
// only when digits alone follow the last colon outside brackets; brackets removed from the host.
void splitUrlHost(std::string_view hostPort, std::string_view& host, std::string_view& port);

}  // namespace vyx
