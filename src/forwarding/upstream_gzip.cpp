/*
 * Decompresses a gzip response body while it is being read. attachResponseBody wraps the body in a
 * GunzipBody, which pulls compressed bytes from the inner reader into a fixed buffer and passes
 * them to a GzipInflater built on zlib. The inflater remembers across calls whether it stands
 * between members, and once the inner reader runs dry finish() uses that to tell a complete body
 * from a truncated one.
 */
#include "forwarding/upstream_gzip.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace vyx {

struct GzipInflater::State {
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's default
  // allocator.
  z_stream stream{};
  bool atBoundary = true;  // between members: the input may end here
  bool ok = false;
};

GzipInflater::GzipInflater() : state_(std::make_unique<State>()) {
  // 16 + 15: gzip wrapper, largest window.
  state_->ok = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (state_->ok) inflateEnd(&state_->stream);
}

namespace {

// A null message counts as empty and gives plain "flate: corrupt input"; an unlisted one is
// appended in parentheses.
Error gzipError(const char* message) {
  std::string text = message ? message : "";
  if (text == "incorrect header check" || text == "unknown compression method" ||
      text == "unknown header flags set" || text == "invalid window size")
    return makeError("gzip: invalid header");
  if (text == "incorrect data check" || text == "incorrect length check")
    return makeError("gzip: invalid checksum");
  return makeError("flate: corrupt input" + (text.empty() ? std::string() : " (" + text + ")"));
}

}  // namespace

Result<GzipInflater::Step> GzipInflater::inflate(std::string_view input, std::span<char> output) {
  if (!state_->ok) return makeError("gzip: cannot start decoder");
  z_stream& z = state_->stream;
  Step step;
  while (true) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + step.consumed));
    z.avail_in = static_cast<uInt>(input.size() - step.consumed);
    z.next_out = reinterpret_cast<Bytef*>(output.data() + step.produced);
    z.avail_out = static_cast<uInt>(output.size() - step.produced);
    // Also the exit when a member ends exactly where the input does, after the reset below.
    if (z.avail_in == 0 || z.avail_out == 0) return step;
    uInt inBefore = z.avail_in, outBefore = z.avail_out;
    int rc = ::inflate(&z, Z_NO_FLUSH);
    size_t used = inBefore - z.avail_in;
    step.consumed += used;
    step.produced += outBefore - z.avail_out;
    // Must come before the Z_STREAM_END case, which sets the flag back when the same call finished
    // the member.
    if (used > 0) state_->atBoundary = false;
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      inflateReset(&z);
      state_->atBoundary = true;
      continue;
    }
    // The error replaces the step, so bytes decoded earlier in this call are not reported.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return gzipError(z.msg);
    if (rc == Z_MEM_ERROR) return makeError("gzip: out of memory");
    if (rc == Z_BUF_ERROR || used == 0) return step;
  }
}

Status GzipInflater::finish() const {
  if (state_->atBoundary) return {};
  return unexpectedEofError();
}

namespace {

class GunzipBody final : public BodyReader {
 public:
  explicit GunzipBody(std::unique_ptr<BodyReader> inner) : inner_(std::move(inner)) {}

  awaitable<Result<size_t>> read(std::span<char> buffer) override {
    if (failed_) co_return *failed_;
    // An empty buffer has to stop here: inflate() would make no progress on it and the loop below
    // would spin.
    if (ended_ || buffer.empty()) co_return size_t{0};
    while (true) {
      if (start_ < end_) {
        auto step =
            inflater_.inflate(std::string_view(input_.data() + start_, end_ - start_), buffer);
        if (!step) {
          failed_ = step.takeError();
          co_return *failed_;
        }
        start_ += step->consumed;
        // A result of 0 means the end of the body, so input that yields no output yet, such as a
        // gzip header, keeps the loop going.
        if (step->produced > 0) co_return step->produced;
        if (start_ < end_) continue;
      }
      start_ = end_ = 0;
      auto n = co_await inner_->read(std::span<char>(input_.data(), input_.size()));
      if (!n) {
        failed_ = n.takeError();
        co_return *failed_;
      }
      if (*n == 0) {
        // Input that stops inside a member becomes an error here instead of a short but normal
        // end.
        if (auto done = inflater_.finish(); !done) {
          failed_ = done.takeError();
          co_return *failed_;
        }
        ended_ = true;
        co_return size_t{0};
      }
      end_ = *n;
    }
  }

  void close() override { inner_->close(); }
  awaitable<void> closeAndWait() override { co_await inner_->closeAndWait(); }
  bool closeWithoutWaiting() override { return inner_->closeWithoutWaiting(); }

 private:
  std::unique_ptr<BodyReader> inner_;
  GzipInflater inflater_;
  std::array<char, 4096> input_{};
  size_t start_ = 0, end_ = 0;
  bool ended_ = false;
  std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<BodyReader> gunzipBody(std::unique_ptr<BodyReader> inner) {
  return std::make_unique<GunzipBody>(std::move(inner));
}

void attachResponseBody(UpstreamResponse& response, std::unique_ptr<BodyReader> body,
                        bool addedGzip) {
  if (addedGzip && equalsIgnoreCase(response.header.get("Content-Encoding"), "gzip")) {
    body = gunzipBody(std::move(body));
    response.header.del("Content-Encoding");
    // The length counted compressed bytes, and the decoded size is unknown until the end.
    response.header.del("Content-Length");
    response.contentLength = -1;
  }
  response.body = std::move(body);
}

}  // namespace vyx
