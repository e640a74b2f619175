#pragma once
// Reading an HTTP/1.x response head from bytes as they arrive: the upstream's answers, and any
// other answer a client reads (a proxy's answer to CONNECT). No I/O.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/header_map.h"
#include "http1/field_lines.h"

namespace vyx {

inline constexpr size_t kMaxResponseHeadBytes = 10485760;

struct ParsedResponseHead {
  int status = 0;  // 100..999
  std::string reason;
  int versionMajor = 1;
  int versionMinor = 1;
  HeaderMap header;
};

// Reads one response head; `limit` bytes at most before it is complete.
class ResponseHeadReader {
 public:
  enum class State { needMore, complete, failed };
  struct Step {
    State state = State::needMore;
    size_t used = 0;  // bytes of the input that belong to the head
  };

  explicit ResponseHeadReader(size_t limit = kMaxResponseHeadBytes) : limit_(limit) {}

  // Feed bytes that follow those fed before. Do not feed again after complete or failed.
  Step feed(std::string_view bytes);
  // The connection ended before the head was complete: the error to report ("EOF" when nothing
  // of a response had come).
  Error endOfInput() const;
  // Ready for the next head on the same connection (after an interim response).
  void reset();

  bool started() const { return total_ > 0; }
  // The failure was the size limit: "server response headers exceeded %d bytes; aborted".
  bool exceededLimit() const { return exceededLimit_; }
  const ParsedResponseHead& head() const { return head_; }
  ParsedResponseHead& head() { return head_; }
  const Error& error() const { return error_; }

 private:
  // True once the head is complete or failed. `next`: the byte after the line, if at hand.
  bool takeLine(std::string_view line, int next);
  bool readStatusLine(std::string_view line);

  size_t limit_;
  size_t total_ = 0;  // bytes of this head taken so far
  LineAssembler lines_;
  FieldLineReader fields_{kResponseFieldRules};
  bool sawStatus_ = false;
  bool failed_ = false;
  bool exceededLimit_ = false;
  ParsedResponseHead head_;
  Error error_;
};

// `Pragma: no-cache` without Cache-Control gains `Cache-Control: no-cache`.
void fixPragmaCacheControl(HeaderMap& header);

// An HTTP/1.x status line for 408 ("HTTP/1.1 408"): what a server may send on a connection it is
// about to close for being idle.
bool is408Message(std::string_view bytes);

}  // namespace vyx
