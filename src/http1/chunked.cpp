#include "http1/chunked.h"

#include <algorithm>
#include <cstring>

namespace vyx {

namespace {

constexpr size_t kMaxSizeLine = 4096;      // a size line of this many bytes or more is refused
constexpr size_t kMaxTrailerBytes = 4096;  // the whole trailer section
constexpr int64_t kMaxExcess = 16 * 1024;

std::string_view trimTrailingWhitespace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::fail(std::string text, size_t consumed) {
  phase_ = Phase::failed;
  errorText_ = std::move(text);
  return {State::failed, consumed, {}};
}

// Reads the finished size line in line_ (with its CRLF).
bool ChunkedDecoder::takeSizeLine() {
  // A bare LF, or a CR inside the line, is where two parsers of one stream could disagree on
  // where a chunk ends, so both are refused.
  size_t cr = line_.find('\r');
  if (cr == std::string::npos) {
    errorText_ = "chunked line ends with bare LF";
    return false;
  }
  if (cr != line_.size() - 2) {
    errorText_ = "invalid CR in chunked line";
    return false;
  }
  excess_ += static_cast<int64_t>(line_.size());  // its CRLF stands for the one after the data
  std::string_view size = trimTrailingWhitespace(line_);
  size = trimTrailingWhitespace(size.substr(0, size.find(';')));  // extensions are ignored
  if (size.empty()) {
    errorText_ = "empty hex number for chunk length";
    return false;
  }
  uint64_t n = 0;
  for (size_t i = 0; i < size.size(); ++i) {
    char c = size[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else {
      errorText_ = "invalid byte in chunk length";
      return false;
    }
    if (i == 16) {
      errorText_ = "http chunk length too large";
      return false;
    }
    n = n << 4 | static_cast<uint64_t>(digit);
  }
  // Tiny chunks with long extensions would let a sender make us parse far more framing than data.
  // Allow 16 bytes of overhead per chunk plus twice its data.
  if (n >= static_cast<uint64_t>(kMaxExcess))
    excess_ = 0;
  else
    excess_ = std::max<int64_t>(excess_ - 16 - 2 * static_cast<int64_t>(n), 0);
  if (excess_ > kMaxExcess) {
    errorText_ = "chunked encoding contains too much non-data";
    return false;
  }
  remaining_ = n;
  phase_ = n == 0 ? Phase::trailer : Phase::data;
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input, size_t maxData) {
  size_t pos = 0;
  while (true) {
    switch (phase_) {
      case Phase::done:
        return {State::done, pos, {}};
      case Phase::failed:
        return {State::failed, pos, {}};

      case Phase::sizeLine: {
        if (pos == input.size()) return {State::needMore, pos, {}};
        const void* nl = std::memchr(input.data() + pos, '\n', input.size() - pos);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - input.data()) + 1
                        : input.size();
        // A failure takes the bytes up to the one that broke the limit, wherever the pieces of
        // the input happened to end.
        if (line_.size() + (end - pos) >= kMaxSizeLine)
          return fail("header line too long", pos + (kMaxSizeLine - line_.size()));
        line_.append(input.substr(pos, end - pos));
        pos = end;
        if (!nl) return {State::needMore, pos, {}};
        if (!takeSizeLine()) {
          phase_ = Phase::failed;
          return {State::failed, pos, {}};
        }
        line_.clear();
        break;
      }

      case Phase::data: {
        if (pos == input.size()) return {State::needMore, pos, {}};
        size_t n = std::min<uint64_t>({remaining_, input.size() - pos, maxData});
        Step step{State::data, pos + n, input.substr(pos, n)};
        remaining_ -= n;
        if (remaining_ == 0) {
          phase_ = Phase::dataEnd;
          dataEndSeen_ = 0;
        }
        return step;
      }

      case Phase::dataEnd:
        while (dataEndSeen_ < 2 && pos < input.size()) {
          if (input[pos] != (dataEndSeen_ == 0 ? '\r' : '\n'))
            return fail("malformed chunked encoding", pos);
          ++pos;
          ++dataEndSeen_;
        }
        if (dataEndSeen_ < 2) return {State::needMore, pos, {}};
        phase_ = Phase::sizeLine;
        break;

      case Phase::trailer: {
        if (pos == input.size()) return {State::needMore, pos, {}};
        const void* nl = std::memchr(input.data() + pos, '\n', input.size() - pos);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - input.data()) + 1
                        : input.size();
        if (trailerBytes_ + (end - pos) > kMaxTrailerBytes)
          return fail("http: suspiciously long trailer after chunked body",
                      pos + (kMaxTrailerBytes - trailerBytes_) + 1);
        trailerBytes_ += end - pos;
        line_.append(input.substr(pos, end - pos));
        pos = end;
        if (!nl) return {State::needMore, pos, {}};
        std::string_view line(line_);
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        FieldLineReader::Outcome outcome = trailerReader_.line(line);
        line_.clear();
        if (outcome == FieldLineReader::Outcome::malformed)
          return fail(trailerReader_.errorText(), pos);
        if (outcome == FieldLineReader::Outcome::end) {
          trailers_ = std::move(trailerReader_.fields());
          phase_ = Phase::done;
          return {State::done, pos, {}};
        }
        break;
      }
    }
  }
}

std::string chunkHeader(size_t size) {
  if (size == 0) return {};
  static const char digits[] = "0123456789abcdef";
  char buf[20];
  size_t i = sizeof buf;
  buf[--i] = '\n';
  buf[--i] = '\r';
  do {
    buf[--i] = digits[size & 15];
    size >>= 4;
  } while (size != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string lastChunk(const HeaderMap& trailers) {
  std::string out = "0\r\n";
  appendFieldLines(out, trailers);
  out += "\r\n";
  return out;
}

}  // namespace vyx
