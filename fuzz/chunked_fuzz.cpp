// libFuzzer target for the chunked decoder: arbitrary input must decode the same in pieces as
// whole, and any body framed with chunkHeader/lastChunk must decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "http1/chunked.h"

using namespace vyx;

namespace {

// What two runs over the same bytes must agree on; consumed adds up the wire bytes taken over all
// decode calls.
struct Outcome {
  ChunkedDecoder::State state = ChunkedDecoder::State::needMore;
  std::string body;
  std::string error;
  HeaderMap trailers;
  size_t consumed = 0;
};

// Needs a piece of at least 1, since 0 would never advance through a non-empty wire. The first
// decode call sees an empty buffer.
Outcome run(std::string_view wire, size_t piece, size_t maxData) {
  ChunkedDecoder decoder;
  Outcome out;
  std::string buffer;
  size_t fed = 0;
  while (true) {
    auto step = decoder.decode(buffer, maxData);
    check(step.consumed <= buffer.size());
    out.state = step.state;
    if (step.state == ChunkedDecoder::State::data) {
      // An empty data step is refused because it could repeat without progress.
      check(!step.data.empty() && step.data.size() <= maxData);
      // The data must be a view into the consumed part of the buffer, so it has to be copied out
      // before the erase below moves those bytes.
      check(step.data.data() >= buffer.data() &&
            step.data.data() + step.data.size() <= buffer.data() + step.consumed);
      out.body.append(step.data);
    }
    buffer.erase(0, step.consumed);
    out.consumed += step.consumed;
    if (step.state == ChunkedDecoder::State::needMore) {
      // A decoder asking for more must have taken everything, keeping any partial line in its own
      // state.
      check(buffer.empty());
      if (fed == wire.size()) break;
      buffer.append(wire.substr(fed, piece));
      fed += std::min(piece, wire.size() - fed);
    } else if (step.state != ChunkedDecoder::State::data) {
      // Done or failed: bytes after this point stay uncounted, so consumed tells where decoding
      // stopped.
      break;
    }
  }
  out.error = decoder.errorText();
  out.trailers = decoder.trailers();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The mask and the added 1 give 1 to 64: 0x00 becomes 1, 0xff becomes 64.
  size_t piece = (data[0] & 0x3f) + 1;
  size_t maxData = (data[1] & 0x3f) + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  Outcome whole = run(input, input.empty() ? 1 : input.size(), SIZE_MAX);
  Outcome split = run(input, piece, maxData);
  check(whole.state == split.state && whole.body == split.body && whole.error == split.error &&
        whole.consumed == split.consumed && whole.trailers == split.trailers);
  check((whole.state == ChunkedDecoder::State::failed) == !whole.error.empty());
  if (whole.state == ChunkedDecoder::State::needMore) check(whole.consumed == input.size());

  // Frame the input as a body in chunks of `piece` bytes and read it back.
  std::string wire;
  // With 10 bytes and a piece of 4 the chunks are 4, 4 and 2. Empty input writes none, as a
  // zero-size chunk would end the body.
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string_view chunk = input.substr(at, piece);
    wire += chunkHeader(chunk.size());
    wire.append(chunk);
    wire += "\r\n";
  }
  HeaderMap trailers;
  // Bit 0x40 lies outside the mask used for maxData, so trailers vary independently of it.
  if (data[1] & 0x40) trailers.add("X-Length", std::to_string(input.size()));
  wire += lastChunk(trailers);
  Outcome back = run(wire, maxData, maxData);
  check(back.state == ChunkedDecoder::State::done && back.body == input &&
        back.consumed == wire.size() && back.trailers == trailers);
  return 0;
}
