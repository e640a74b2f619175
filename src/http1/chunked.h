#pragma once
// The chunked transfer coding (RFC 9112 section 7.1), without I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/header_map.h"
#include "http1/field_lines.h"

namespace vyx {

class ChunkedDecoder {
 public:
  enum class State { needMore, data, done, failed };
  struct Step {
    State state = State::needMore;
    size_t consumed = 0;    // bytes of the input used by this step
    std::string_view data;  // for State::data: body bytes, pointing into the input
  };
  // Decodes from the front of `input`. Returns at most one run of body bytes per call, limited to
  // `maxData` bytes (give at least 1). `needMore` has taken all of `input` (a partial framing line
  // is kept inside); `done` leaves whatever follows the body unconsumed. After `done`, trailers()
  // holds any trailer fields (canonical names). A stream that ends before `done` is cut off.
  Step decode(std::string_view input, size_t maxData = SIZE_MAX);

  const HeaderMap& trailers() const { return trailers_; }
  const std::string& errorText() const { return errorText_; }

 private:
  enum class Phase { sizeLine, data, dataEnd, trailer, done, failed };
  Step fail(std::string text, size_t consumed);
  bool takeSizeLine();

  Phase phase_ = Phase::sizeLine;
  uint64_t remaining_ = 0;  // bytes left in the current chunk
  std::string line_;        // the size line or trailer line read so far
  size_t trailerBytes_ = 0;
  int dataEndSeen_ = 0;  // bytes of the CRLF after a chunk's data seen so far
  int64_t excess_ = 0;   // framing overhead beyond what the data sizes justify
  FieldLineReader trailerReader_;
  HeaderMap trailers_;
  std::string errorText_;
};

// The line in front of a chunk of `size` bytes ("1a\r\n"); the bytes and a CRLF follow. Nothing
// for 0, which would end the body.
std::string chunkHeader(size_t size);
// "0\r\n" + trailer lines + "\r\n", the lines written as appendFieldLines writes them.
std::string lastChunk(const HeaderMap& trailers);

}  // namespace vyx
