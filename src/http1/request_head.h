#pragma once
// HTTP/1.x request heads: read from bytes by a server (the endpoint feeds what arrived and acts on
// the outcome), and written by a client (the upstream exchange). No I/O.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/header_map.h"
#include "http1/body_framing.h"
#include "http1/field_lines.h"

namespace vyx {

// Why a head cannot be served; each maps to one of the endpoint's own answers.
enum class HeadError {
  none,
  malformed,                    // 400 "400 Bad Request"
  missingHost,                  // 400 with "missing required Host header"
  malformedHost,                // 400 with "malformed Host header"
  invalidHeaderName,            // 400 with "invalid header name"
  unsupportedVersion,           // 505 with "unsupported protocol version"
  unsupportedTransferEncoding,  // 501 "Unsupported transfer encoding"
};

struct RequestHead {
  std::string method;
  std::string target;
  int versionMajor = 1;
  int versionMinor = 1;
  bool http2Preface = false;  // "PRI * HTTP/2.0": no body, connection closes after its reply
  HeaderMap header;           // Host and Transfer-Encoding removed (`chunked` tells the coding)
  std::string host;           // host of an absolute target, else the Host value
  int64_t contentLength = 0;  // -1 when chunked
  bool chunked = false;
  bool wantsClose = false;  // a Connection value holds the token "close", or the HTTP/2 preface
  bool wantsHttp10KeepAlive = false;  // HTTP/1.0 whose first Connection value holds "keep-alive"
};

enum class HeadStatus { needMore, complete, failed };

// Incremental reader: feed it the bytes as they arrive. It works line by line, so a malformed
// request line is reported as soon as that line is complete.
class RequestHeadReader {
 public:
  // After a POST, up to four CR or LF bytes in front of the request line are skipped.
  explicit RequestHeadReader(bool previousWasPost = false);

  struct Step {
    HeadStatus status = HeadStatus::needMore;
    size_t used = 0;  // bytes of `bytes` taken by the head; the rest is body or the next request
  };
  // Feed bytes that follow the ones fed before. After `complete` or `failed`, do not feed again.
  Step feed(std::string_view bytes);

  // The connection ended: a head cut off counts as malformed. Returns none when no byte of a
  // request arrived (the connection gets no answer then).
  HeadError endOfInput();

  bool started() const { return started_; }  // a byte of a request (not a skipped CR/LF) came
  const RequestHead& head() const { return head_; }
  RequestHead& head() { return head_; }
  HeadError error() const { return error_; }

 private:
  // True once the head is complete or failed. `next`: the byte after the line, if at hand.
  bool takeLine(std::string_view line, int next);
  bool readRequestLine(std::string_view line);
  void finishHead();

  RequestHead head_;
  HeadError error_ = HeadError::none;
  LineAssembler lines_;
  FieldLineReader fields_{kRequestFieldRules};
  std::string targetHost_;  // host named by an absolute (or CONNECT) target
  int skippableCrLf_ = 0;
  bool sawRequestLine_ = false;
  bool started_ = false;
  bool finished_ = false;
};

// The endpoint's own answer for a head error, byte for byte (always "HTTP/1.1", two fields,
// no Date, no Content-Length, body without a final line feed).
std::string ownAnswerFor(HeadError error);
// The 431 answer (143 bytes).
std::string requestHeaderFieldsTooLargeAnswer();

// ---- writing, as a client ----

// What a client's HTTP/1.1 request head is made of.
struct OutgoingHead {
  std::string_view method;            // "" is GET
  std::string_view target;            // as it goes on the request line
  std::string_view host;              // the Host value before hostLineValue
  const HeaderMap* header = nullptr;  // the request's own fields
  const HeaderMap* extra = nullptr;   // fields the client adds itself, written after the request's
  bool close = false;                 // ask the server to close after this exchange
  RequestFraming framing;
};

// The whole head, up to and including the empty line: request line, Host, User-Agent (none when
// its value is empty), Connection: close when asked, the framing field, the other fields sorted
// (never Host, User-Agent, Content-Length, Transfer-Encoding or Trailer from the map), `extra`.
std::string writeRequestHead(const OutgoingHead& head);

// The Host line's value: a name outside ASCII in its "xn--" form, without an IPv6 zone; a value
// that is not a valid host gives "".
std::string hostLineValue(std::string_view host);

}  // namespace vyx
