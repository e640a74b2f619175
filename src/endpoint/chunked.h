#pragma once
// The chunked transfer coding (RFC 9112 section 7.1), without I/O.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/header_map.h"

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
  // `maxData` bytes. After `done`, trailers() holds any trailer fields (canonical names).
  Step decode(std::string_view input, size_t maxData = SIZE_MAX);

  const HeaderMap& trailers() const { return trailers_; }
  const std::string& errorText() const { return errorText_; }

 private:
  enum class Phase { size, sizeLineRest, data, dataCr, dataLf, trailer, done, failed };
  Phase phase_ = Phase::size;
  uint64_t remaining_ = 0;
  std::string line_;
  HeaderMap trailers_;
  std::string errorText_;
  int sizeDigits_ = 0;
};

// "1a\r\n" + bytes + "\r\n"; nothing for an empty run.
std::string chunkHeader(size_t size);
// "0\r\n" + trailer lines + "\r\n".
std::string lastChunk(const HeaderMap& trailers);

}  // namespace vyx
