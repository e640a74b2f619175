#pragma once
// Transparent gzip: the body the upstream sent compressed because the client asked for it is handed
// on decompressed, decoding as it is read.
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/streams.h"
#include "forwarding/upstream_client.h"

namespace vyx {

// gzip members one after the other (RFC 1952), without I/O.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  struct Step {
    size_t consumed = 0;
    size_t produced = 0;
  };
  // Decodes from `input` into `output`; an error is a corrupt stream.
  Result<Step> inflate(std::string_view input, std::span<char> output);
  // The input ended here: fine between members (or before any byte), else "unexpected EOF".
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads `inner` and gives its content decompressed. Closing closes `inner`.
std::unique_ptr<BodyReader> gunzipBody(std::unique_ptr<BodyReader> inner);

// Hands the response `body` on, decoded when the client added gzip to the request itself and the
// upstream answered with it: the encoding and the length then leave the head.
void attachResponseBody(UpstreamResponse& response, std::unique_ptr<BodyReader> body,
                        bool addedGzip);

}  // namespace vyx
