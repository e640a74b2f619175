// libFuzzer target for the request head reader. Besides crashes and sanitizer reports it checks
// that feeding the bytes in pieces gives the same verdict as feeding them whole, and that a head
// that passes holds only what the reader promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http1/request_head.h"

using namespace vyx;

namespace {

struct Outcome {
  HeadStatus status = HeadStatus::needMore;
  HeadError error = HeadError::none;
  HeadError atEnd = HeadError::none;
  size_t used = 0;
  bool started = false;
  RequestHead head;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome run(std::string_view input, size_t piece, bool afterPost) {
  RequestHeadReader reader(afterPost);
  Outcome out;
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string_view chunk = input.substr(at, piece);
    auto step = reader.feed(chunk);
    check(step.used <= chunk.size());
    out.used = at + step.used;
    out.status = step.status;
    if (step.status == HeadStatus::needMore)
      check(step.used == chunk.size());
    else
      break;
  }
  out.started = reader.started();
  out.error = reader.error();
  if (out.status == HeadStatus::needMore) out.atEnd = reader.endOfInput();
  out.head = reader.head();
  return out;
}

bool sameHead(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.versionMajor == b.versionMajor &&
         a.versionMinor == b.versionMinor && a.http2Preface == b.http2Preface &&
         a.header == b.header && a.host == b.host && a.contentLength == b.contentLength &&
         a.chunked == b.chunked && a.wantsClose == b.wantsClose &&
         a.wantsHttp10KeepAlive == b.wantsHttp10KeepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size and whether a POST came before.
  bool afterPost = data[0] & 0x80;
  size_t piece = (data[0] & 0x7f) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole = run(input, input.empty() ? 1 : input.size(), afterPost);
  Outcome split = run(input, piece, afterPost);
  check(whole.status == split.status && whole.error == split.error && whole.used == split.used &&
        whole.atEnd == split.atEnd && whole.started == split.started);

  if (whole.status == HeadStatus::failed) {
    check(whole.error != HeadError::none);
    check(ownAnswerFor(whole.error).starts_with("HTTP/1.1 "));
  }
  if (whole.status == HeadStatus::needMore) check(whole.atEnd != HeadError::none || !whole.started);
  if (whole.status != HeadStatus::complete) return 0;

  check(sameHead(whole.head, split.head));
  const RequestHead& h = whole.head;
  check(h.versionMajor == 1 || h.http2Preface);
  check(isToken(h.method));
  check(!h.target.empty() || h.method == "CONNECT");  // "CONNECT  HTTP/1.1" passes, as in Go
  for (unsigned char c : h.target) check(c >= 0x20 && c != 0x7f);
  check(!h.header.has("Host") && !h.header.has("Transfer-Encoding"));
  check(h.chunked == (h.contentLength == -1));
  check(h.contentLength >= -1);
  for (const auto& [name, values] : h.header) {
    check(isToken(name));
    for (const std::string& value : values)
      for (unsigned char c : value) check(isFieldValueByte(c));
  }
  return 0;
}
