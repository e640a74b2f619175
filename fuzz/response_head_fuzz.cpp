// libFuzzer target for the response head reader and the framing of the body after it. Besides
// crashes and sanitizer reports it checks that feeding the bytes in pieces gives the same outcome
// as feeding them whole, that a status that passes is one a server can answer with, that a
// Content-Length the framing accepts is the number its digits say, and that a head read, written
// back and read again is the same head.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "http1/body_framing.h"
#include "http1/field_lines.h"
#include "http1/response_head.h"

using namespace vyx;

namespace {

struct Outcome {
  ResponseHeadReader::State state = ResponseHeadReader::State::needMore;
  size_t used = 0;
  std::string error;
  bool exceededLimit = false;
  ParsedResponseHead head;
};

Outcome run(std::string_view input, size_t piece, size_t limit) {
  ResponseHeadReader reader(limit);
  Outcome out;
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string_view chunk = input.substr(at, piece);
    auto step = reader.feed(chunk);
    check(step.used <= chunk.size());
    out.used = at + step.used;
    out.state = step.state;
    if (step.state == ResponseHeadReader::State::needMore)
      check(step.used == chunk.size());
    else
      break;
  }
  out.error = out.state == ResponseHeadReader::State::needMore ? reader.endOfInput().text
                                                               : reader.error().text;
  out.exceededLimit = reader.exceededLimit();
  out.head = reader.head();
  return out;
}

bool sameHead(const ParsedResponseHead& a, const ParsedResponseHead& b) {
  return a.status == b.status && a.reason == b.reason && a.versionMajor == b.versionMajor &&
         a.versionMinor == b.versionMinor && a.header == b.header;
}

std::string writeBack(const ParsedResponseHead& h) {
  std::string out = "HTTP/" + std::to_string(h.versionMajor) + "." +
                    std::to_string(h.versionMinor) + " " + std::to_string(h.status);
  if (!h.reason.empty()) out += " " + h.reason;
  out += "\r\n";
  appendFieldLines(out, h.header);
  out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, the request method and a small or the real limit.
  size_t piece = (data[0] & 0x3f) + 1;
  bool headRequest = data[0] & 0x40;
  size_t limit = data[0] & 0x80 ? 256 : kMaxResponseHeadBytes;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole = run(input, input.empty() ? 1 : input.size(), limit);
  Outcome split = run(input, piece, limit);
  check(whole.state == split.state && whole.used == split.used && whole.error == split.error &&
        whole.exceededLimit == split.exceededLimit);
  if (whole.state == ResponseHeadReader::State::failed) check(!whole.error.empty());
  if (whole.exceededLimit) check(input.size() > limit);
  if (whole.state != ResponseHeadReader::State::complete) return 0;

  check(sameHead(whole.head, split.head));
  check(whole.used <= limit);
  const ParsedResponseHead& h = whole.head;
  check(h.status >= 100 && h.status <= 999);
  for (const auto& [name, values] : h.header) {
    check(isToken(name));
    for (const std::string& value : values)
      for (unsigned char c : value) check(isFieldValueByte(c));
  }

  // A length the framing accepts is the number its digits say (and so below 2^63).
  ParsedResponseHead framedHead = h;
  auto framed = frameResponse(headRequest ? "HEAD" : "GET", false, framedHead);
  if (framed) {
    check(framed->contentLength >= -1);
    check(!framedHead.header.has("Transfer-Encoding"));
    if (framed->kind == ResponseBodyKind::length) {
      check(framed->length > 0);
      check(significantDigits(trimWhitespace(framedHead.header.get("Content-Length"))) ==
            std::to_string(framed->length));
    }
    if (framed->kind == ResponseBodyKind::untilClose) check(framed->close);
  }

  // Written back and read again, the head is the same, values trimmed as the writer trims them
  // (a folded "no-cache " then becomes the "no-cache" that Cache-Control follows).
  std::string wire = writeBack(h);
  Outcome again = run(wire, wire.size(), kMaxResponseHeadBytes);
  check(again.state == ResponseHeadReader::State::complete && again.used == wire.size());
  ParsedResponseHead expected = h;
  for (auto& [name, values] : expected.header)
    for (std::string& value : values) value = std::string(trimWhitespace(value));
  fixPragmaCacheControl(expected.header);
  check(sameHead(again.head, expected));
  return 0;
}
