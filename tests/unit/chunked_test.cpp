#include "http1/chunked.h"

#include <gtest/gtest.h>

#include <string>

using namespace vyx;

namespace {

struct Decoded {
  ChunkedDecoder::State state = ChunkedDecoder::State::needMore;
  std::string body;
  std::string error;
  HeaderMap trailers;
  size_t consumed = 0;
  size_t runs = 0;
};

// Decodes `wire` as a connection would: bytes arrive `piece` at a time into a buffer, data runs
// are copied out before the buffer drops what the decoder consumed.
Decoded decodeAll(std::string_view wire, size_t piece = 0, size_t maxData = SIZE_MAX) {
  if (piece == 0) piece = wire.size() ? wire.size() : 1;
  ChunkedDecoder decoder;
  Decoded out;
  std::string buffer;
  size_t fed = 0;
  while (true) {
    auto step = decoder.decode(buffer, maxData);
    out.state = step.state;
    if (step.state == ChunkedDecoder::State::data) {
      EXPECT_LE(step.data.size(), maxData);
      EXPECT_GE(step.data.data(), buffer.data());  // a view into the input, not a copy
      EXPECT_LE(step.data.data() + step.data.size(), buffer.data() + buffer.size());
      out.body.append(step.data);
      ++out.runs;
    }
    buffer.erase(0, step.consumed);
    out.consumed += step.consumed;
    if (step.state == ChunkedDecoder::State::needMore) {
      EXPECT_TRUE(buffer.empty());
      if (fed == wire.size()) break;
      buffer.append(wire.substr(fed, piece));
      fed = std::min(wire.size(), fed + piece);
      continue;
    }
    if (step.state == ChunkedDecoder::State::done || step.state == ChunkedDecoder::State::failed)
      break;
  }
  out.error = decoder.errorText();
  out.trailers = decoder.trailers();
  return out;
}

}  // namespace

TEST(Chunked, Decodes) {
  struct Case {
    const char* name;
    std::string wire;
    const char* body;
    const char* error;  // "" when the body ends cleanly
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd", ""},
      {"no data", "0\r\n\r\n", "", ""},
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", ""},
      {"extension", "5;name=\"v a\"\r\nhello\r\n0;x\r\n\r\n", "hello", ""},
      {"space before extension", "5 ;x\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"trailing space", "5 \t\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"data with CR LF inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", ""},
      {"bad hex", "5x\r\nhello\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {"negative size", "-1\r\n", "", "invalid byte in chunk length"},
      {"leading space", " 5\r\nhello\r\n", "", "invalid byte in chunk length"},
      {"empty size", "\r\n", "", "empty hex number for chunk length"},
      {"only extension", ";x\r\n", "", "empty hex number for chunk length"},
      {"size too large", "10000000000000000\r\n", "", "http chunk length too large"},
      {"bare LF size line", "5\nhello\r\n0\r\n\r\n", "", "chunked line ends with bare LF"},
      {"CR inside size line", "5\r;x\r\nhello\r\n", "", "invalid CR in chunked line"},
      {"data longer than size", "5\r\nhelloX\r\n0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"bare LF after data", "5\r\nhello\n0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"missing CRLF after data", "5\r\nhello0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"size line too long", "5;" + std::string(5000, 'x') + "\r\n", "", "header line too long"},
  };
  for (const auto& c : cases) {
    Decoded whole = decodeAll(c.wire);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      for (size_t maxData : {SIZE_MAX, size_t{1}, size_t{2}}) {
        Decoded d = decodeAll(c.wire, piece, maxData);
        std::string where = std::string(c.name) + " piece " + std::to_string(piece) + " maxData " +
                            std::to_string(maxData);
        EXPECT_EQ(d.body, c.body) << where;
        if (*c.error) {
          EXPECT_EQ(d.state, ChunkedDecoder::State::failed) << where;
          EXPECT_EQ(d.error, c.error) << where;
          // A failure stops at the same byte however the input arrived.
          EXPECT_EQ(d.consumed, whole.consumed) << where;
        } else {
          EXPECT_EQ(d.state, ChunkedDecoder::State::done) << where;
          EXPECT_EQ(d.consumed, c.wire.size()) << where;
        }
      }
    }
  }
}

TEST(Chunked, Trailers) {
  struct Case {
    const char* name;
    std::string wire;
    HeaderMap::Fields want;
    const char* error;
  };
  const Case cases[] = {
      {"none", "0\r\n\r\n", {}, ""},
      {"canonical names, trimmed values",
       "0\r\nx-sum: abc \r\nfoo-BAR:\t v\r\n\r\n",
       {{"Foo-Bar", {"v"}}, {"X-Sum", {"abc"}}},
       ""},
      {"repeated and folded", "0\r\nA: 1\r\nA: 2\r\n 3\r\n\r\n", {{"A", {"1", "2 3"}}}, ""},
      {"LF lines", "0\r\nA: 1\n\n", {{"A", {"1"}}}, ""},
      {"missing colon",
       "0\r\nnocolon\r\n\r\n",
       {},
       "malformed MIME header: missing colon: \"nocolon\""},
      {"starts with space", "0\r\n A: 1\r\n\r\n", {}, "malformed MIME header initial line:  A: 1"},
      {"control byte", "0\r\nA: \x01\r\n\r\n", {}, "malformed MIME header line: A: \x01"},
      {"too long",
       "0\r\nA: " + std::string(5000, 'v') + "\r\n\r\n",
       {},
       "http: suspiciously long trailer after chunked body"},
  };
  for (const auto& c : cases) {
    Decoded whole = decodeAll(c.wire);
    for (size_t piece : {size_t{0}, size_t{1}}) {
      Decoded d = decodeAll(c.wire, piece);
      if (*c.error) {
        EXPECT_EQ(d.state, ChunkedDecoder::State::failed) << c.name;
        EXPECT_EQ(d.error, c.error) << c.name;
        EXPECT_EQ(d.consumed, whole.consumed) << c.name;
        continue;
      }
      ASSERT_EQ(d.state, ChunkedDecoder::State::done) << c.name;
      HeaderMap want;
      for (const auto& [name, values] : c.want) want.setValues(name, values);
      EXPECT_TRUE(d.trailers == want) << c.name;
    }
  }
}

TEST(Chunked, StopsAtTheEndOfTheBody) {
  ChunkedDecoder decoder;
  std::string wire = "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  auto step = decoder.decode(wire);
  ASSERT_EQ(step.state, ChunkedDecoder::State::data);
  EXPECT_EQ(step.data, "hi");
  EXPECT_EQ(step.consumed, 5u);
  wire.erase(0, step.consumed);
  step = decoder.decode(wire);
  EXPECT_EQ(step.state, ChunkedDecoder::State::done);
  EXPECT_EQ(wire.substr(step.consumed), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(decoder.decode("more").state, ChunkedDecoder::State::done);
}

TEST(Chunked, ExtensionsCannotOutweighData) {
  // One data byte per chunk with a long extension: the framing overhead grows without bound.
  std::string chunk = "1;" + std::string(100, 'e') + "\r\nX\r\n";
  std::string wire;
  for (int i = 0; i < 400; ++i) wire += chunk;
  Decoded d = decodeAll(wire + "0\r\n\r\n");
  EXPECT_EQ(d.state, ChunkedDecoder::State::failed);
  EXPECT_EQ(d.error, "chunked encoding contains too much non-data");
  EXPECT_GT(d.body.size(), 100u);
  // Larger chunks justify the same extensions.
  std::string fair;
  for (int i = 0; i < 400; ++i)
    fair += "40;" + std::string(100, 'e') + "\r\n" + std::string(64, 'd') + "\r\n";
  EXPECT_EQ(decodeAll(fair + "0\r\n\r\n").state, ChunkedDecoder::State::done);
}

TEST(Chunked, HugeChunkStreamsInRuns) {
  ChunkedDecoder decoder;
  auto step = decoder.decode("ffffffffffffffff\r\nabc");
  ASSERT_EQ(step.state, ChunkedDecoder::State::data);
  EXPECT_EQ(step.data, "abc");
  EXPECT_EQ(decoder.decode("").state, ChunkedDecoder::State::needMore);
}

TEST(Chunked, Encoding) {
  EXPECT_EQ(chunkHeader(0), "");
  EXPECT_EQ(chunkHeader(1), "1\r\n");
  EXPECT_EQ(chunkHeader(26), "1a\r\n");
  EXPECT_EQ(chunkHeader(4096), "1000\r\n");
  EXPECT_EQ(chunkHeader(SIZE_MAX), "ffffffffffffffff\r\n");

  EXPECT_EQ(lastChunk(HeaderMap{}), "0\r\n\r\n");
  HeaderMap trailers;
  trailers.add("X-Sum", "abc");
  trailers.add("X-Sum", "  two\r\nInjected: yes ");
  trailers.add("Grpc-Status", "0");
  trailers.addRaw("Bad Name", "x");
  EXPECT_EQ(lastChunk(trailers),
            "0\r\nGrpc-Status: 0\r\nX-Sum: abc\r\nX-Sum: two  Injected: yes\r\n\r\n");

  std::string wire =
      chunkHeader(5) + "hello" + "\r\n" + chunkHeader(1) + "!\r\n" + lastChunk(trailers);
  Decoded d = decodeAll(wire);
  EXPECT_EQ(d.state, ChunkedDecoder::State::done);
  EXPECT_EQ(d.body, "hello!");
  EXPECT_EQ(d.trailers.get("Grpc-Status"), "0");
  EXPECT_EQ(d.trailers.values("X-Sum")->size(), 2u);
}
