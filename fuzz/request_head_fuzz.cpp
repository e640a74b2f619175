// libFuzzer target for the request head reader. Besides crashes and sanitizer reports it checks
// that feeding the bytes in pieces gives the same verdict as feeding them whole, that a head that
// passes holds only what the reader promises, that a Content-Length it accepts is the number its
// digits say, and that a head read, written back and read again is the same head.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "http1/field_lines.h"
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

// The head as a client would send it again: request line, Host, the framing, the other fields.
std::string writeBack(const RequestHead& h) {
  std::string out = h.method + " " + h.target + " HTTP/" + std::to_string(h.versionMajor) + "." +
                    std::to_string(h.versionMinor) + "\r\n";
  // A host that no Host field could hold came from an absolute target, which names it again.
  bool fits = true;
  for (unsigned char c : h.host) fits = fits && isHostValueByte(c);
  out += "Host: " + (fits ? h.host : std::string("elsewhere")) + "\r\n";
  if (h.chunked) out += "Transfer-Encoding: chunked\r\n";
  appendFieldLines(out, h.header);
  out += "\r\n";
  return out;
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

  // A length that was accepted is the number its digits say (and so below 2^63).
  if (!h.chunked && !h.http2Preface) {
    std::string text = h.header.get("Content-Length");
    if (h.header.has("Content-Length"))
      check(significantDigits(trimWhitespace(text)) == std::to_string(h.contentLength));
    else
      check(h.contentLength == 0);
  }

  // Written back and read again, the head is the same, values trimmed as the writer trims them.
  if (h.http2Preface) return 0;  // its bytes after the head are HTTP/2 framing
  std::string wire = writeBack(h);
  Outcome again = run(wire, wire.size(), false);
  check(again.status == HeadStatus::complete && again.used == wire.size());
  RequestHead expected = h;
  for (auto& [name, values] : expected.header)
    for (std::string& value : values) value = std::string(trimWhitespace(value));
  check(sameHead(again.head, expected));
  return 0;
}
