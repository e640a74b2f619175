// Request admission and peer identification over fake platform calls: table bytes and path
// buffers in, process IDs, paths and refusals out.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "admission/handle_request.h"
#include "admission/peer.h"

using namespace vyx;
using platform::ProcessHandle;

namespace {

// One table entry in plain values, with ports in host order; makeTable turns it into the 24 bytes
// the lookup reads.
struct Row {
  uint32_t state;
  std::array<uint8_t, 4> localAddr;
  uint16_t localPort;
  std::array<uint8_t, 4> remoteAddr;
  uint16_t remotePort;
  uint32_t pid;
};

// Address bytes stand in the order they are written. lo1 and lo2 differ only in the last byte, so
// tests can keep the port equal and change just the host.
constexpr std::array<uint8_t, 4> lo1{127, 0, 0, 1};
constexpr std::array<uint8_t, 4> lo2{127, 0, 0, 2};
constexpr std::array<uint8_t, 4> any{0, 0, 0, 0};

// Shifting out one byte at a time gives little-endian order whatever the host's own order is: 5
// becomes 05 00 00 00.
void putLe32(std::vector<std::byte>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::byte>(v >> (8 * i));
}

// Ports are stored high byte first, unlike the other numbers in the row: 8443 is 0x20FB and
// becomes 20 FB.
void putPort(std::vector<std::byte>& out, size_t at, uint16_t port) {
  out[at] = static_cast<std::byte>(port >> 8);
  out[at + 1] = static_cast<std::byte>(port & 0xFF);
  // Windows leaves junk in the upper half of a port field; nothing may read it.
  out[at + 2] = std::byte{0xAB};
  out[at + 3] = std::byte{0xCD};
}

// A 4-byte row count, then 24 bytes per row: state at 0, local address at 4, local port at 8,
// remote address at 12, remote port at 16, owner at 20. Two rows make 52 bytes, and the second
// starts at 28.
std::vector<std::byte> makeTable(const std::vector<Row>& rows) {
  std::vector<std::byte> out(4 + 24 * rows.size());
  putLe32(out, 0, static_cast<uint32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t at = 4 + 24 * i;
    const Row& r = rows[i];
    putLe32(out, at, r.state);
    std::memcpy(&out[at + 4], r.localAddr.data(), 4);
    putPort(out, at + 8, r.localPort);
    std::memcpy(&out[at + 12], r.remoteAddr.data(), 4);
    putPort(out, at + 16, r.remotePort);
    putLe32(out, at + 20, r.pid);
  }
  return out;
}

// Answers the four calls from canned data and counts them.
class FakePlatform : public platform::PeerPlatform {
 public:
  std::vector<std::byte> table;
  std::optional<uint32_t> reportedSize;  // what the size query answers (default: table size)
  // A value other than 0 is returned by the filling call in place of any data.
  uint32_t fillResult = 0;
  // Empty means no shortcut, so the table is read. 0 is an answer of its own: the table stays
  // unread and no owner is found.
  std::optional<uint32_t> fastOwner;  // offered shortcut answer
  bool quick = true;                  // what lookupIsQuick answers
  int quickAsked = 0;

  // These three switches act in sequence: a failed open yields handle 0, and a throwing query
  // takes precedence over one that returns false.
  bool openSucceeds = true;
  bool querySucceeds = true;
  bool queryThrows = false;
  std::u16string pathBuffer;               // copied into the caller's buffer
  std::optional<uint32_t> reportedLength;  // default: pathBuffer.size()

  // Counts the size query and the filling call alike, so one full lookup adds 2.
  int tableCalls = 0;
  // Counts only opens that succeeded, so equal opens and closes mean that no handle was left open.
  int opens = 0;
  int closes = 0;
  uint32_t openedPid = 0;
  platform::TcpEndpoint shortcutLocal, shortcutRemote;

  // Plays both steps of the real call: a null buffer asks for the size, a second call with a
  // buffer gets the bytes.
  uint32_t getExtendedTcpTable(void* out, uint32_t* size, bool order, uint32_t family,
                               uint32_t tableClass, uint32_t reserved) override {
    ++tableCalls;
    // The arguments are pinned exactly. An unsorted table matters to the tests, since with
    // duplicate rows the first one decides.
    EXPECT_FALSE(order);
    EXPECT_EQ(family, 2u);
    EXPECT_EQ(tableClass, 5u);
    EXPECT_EQ(reserved, 0u);
    if (out == nullptr) {
      EXPECT_EQ(*size, 0u);
      *size = reportedSize.value_or(static_cast<uint32_t>(table.size()));
      return platform::errorInsufficientBuffer;
    }
    if (fillResult != 0) return fillResult;
    // Copies no more than either side holds, so a reported size may differ from the table's
    // without an overrun; what lies past the table keeps the caller's bytes.
    std::memcpy(out, table.data(), std::min<size_t>(*size, table.size()));
    return 0;
  }

  ProcessHandle openProcess(uint32_t access, bool inherit, uint32_t pid) override {
    EXPECT_EQ(access, 0x0410u);
    EXPECT_FALSE(inherit);
    // Recorded before the failure switch is looked at, so the requested PID is known even when the
    // open fails.
    openedPid = pid;
    if (!openSucceeds) return 0;
    ++opens;
    // A fixed made-up handle; the query and the close check that they are given this same value.
    return 0x1234;
  }

  bool queryFullProcessImageName(ProcessHandle process, uint32_t flags, char16_t* buffer,
                                 uint32_t* length) override {
    EXPECT_EQ(process, 0x1234u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(*length, 1024u);
    if (queryThrows) throw std::runtime_error("Failed to find procedure");
    if (!querySucceeds) return false;
    // The buffer's capacity is the 1024 units asserted above and nothing is cut here, so a test's
    // pathBuffer must not be longer than that.
    std::copy(pathBuffer.begin(), pathBuffer.end(), buffer);
    *length = reportedLength.value_or(static_cast<uint32_t>(pathBuffer.size()));
    return true;
  }

  void closeHandle(ProcessHandle process) noexcept override {
    EXPECT_EQ(process, 0x1234u);
    ++closes;
  }

  std::optional<uint32_t> ownerOfConnection(const platform::TcpEndpoint& local,
                                            const platform::TcpEndpoint& remote,
                                            uint64_t*) override {
    // Both ends are kept even when no shortcut is offered, so a test can check which end was
    // passed as local.
    shortcutLocal = local;
    shortcutRemote = remote;
    return fastOwner;
  }

  bool lookupIsQuick(const platform::TcpEndpoint&, const platform::TcpEndpoint&,
                     uint64_t*) override {
    ++quickAsked;
    return quick;
  }
};

ConnectionEnds ends(std::string_view remotePort, std::string_view remoteHost = "127.0.0.1",
                    std::string_view localPort = "8443", std::string_view localHost = "127.0.0.1") {
  return ConnectionEnds{remoteHost, remotePort, localHost, localPort};
}

}  // namespace

TEST(ParseIpv4, DottedQuadsOnly) {
  auto a = parseIpv4("127.0.0.2");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address[0], 127);
  EXPECT_EQ(a->address[3], 2);
  EXPECT_TRUE(parseIpv4("255.255.255.255"));
  EXPECT_TRUE(parseIpv4("0.0.0.0"));
  // The rejected texts cover a missing part, a trailing dot, a value over 255, a leading zero,
  // IPv6, a trailing space, letters, an empty part and a part of four digits.
  for (const char* bad : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.01", "::1",
                          "127.0.0.1 ", "a.b.c.d", "1..2.3", "1234.0.0.1"}) {
    EXPECT_FALSE(parseIpv4(bad)) << bad;
  }
}

TEST(PeerPid, PortTextThatIsNotANumberMakesNoTableCall) {
  for (const char* port : {"", "ab", "12a", "+", " 80", "99999999999999999999"}) {
    FakePlatform os;
    // The row's local port is 80, so a parser that skipped the space in " 80" would find owner 7
    // instead of giving -1.
    os.table = makeTable({{5, lo1, 80, lo1, 8443, 7}});
    EXPECT_EQ(getPIDFromClientPort(ends(port), os), -1) << port;
    EXPECT_EQ(os.tableCalls, 0) << port;
  }
}

TEST(PeerPid, MalformedOrFailedTables) {
  struct Case {
    const char* name;
    std::vector<std::byte> table;
    std::optional<uint32_t> reportedSize;
    uint32_t fillResult;
  };
  // The bytes hold one row, 28 in all, while the count claims two, which needs 52. That one row
  // matches the connection, so reading rows before checking the count would give 7.
  std::vector<std::byte> overCount = makeTable({{5, lo1, 50000, lo1, 8443, 7}});
  putLe32(overCount, 0, 2);
  std::vector<std::byte> hugeCount = makeTable({{5, lo1, 50000, lo1, 8443, 7}});
  putLe32(hugeCount, 0, 0xFFFFFFFF);  // 4 + 24 * count overflows 32 bits
  // The first case's 0 is a present value, so the size query really answers 0; std::nullopt leaves
  // the table's own size in place. In the second case a matching row exists but the filling call
  // fails, so its owner must not be reported.
  std::vector<Case> cases = {
      {"size query answers 0", makeTable({}), 0, 0},
      {"table grew before the read", makeTable({{5, lo1, 50000, lo1, 8443, 7}}), std::nullopt,
       platform::errorInsufficientBuffer},
      {"shorter than the count", {std::byte{0}, std::byte{0}, std::byte{0}}, std::nullopt, 0},
      {"count 0", makeTable({}), std::nullopt, 0},
      {"count beyond the bytes", overCount, std::nullopt, 0},
      {"count that overflows", hugeCount, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.table = c.table;
    os.reportedSize = c.reportedSize;
    os.fillResult = c.fillResult;
    EXPECT_EQ(getPIDFromClientPort(ends("50000"), os), -1) << c.name;
  }
}

TEST(PeerPid, MatchesTheWholeConnectionNotJustThePort) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    ConnectionEnds ends;
    // Wide enough for any 32-bit PID beside -1 for no owner; 0xFFFFFFFE in 32 signed bits would
    // turn into -2.
    int64_t pid;
  };
  // The first case also holds the server's own row, with the same two ends swapped and owner 1, so
  // a match on the ports in either direction would pick the wrong process. The out-of-range ports
  // are ones that wrap: 115536 - 65536 is 50000, and -1 cut to 16 bits is 65535, the local port of
  // the row in each case. A comparison after truncation would find 42.
  std::vector<Case> cases = {
      {"the client's row",
       {{2, lo1, 8443, any, 0, 1}, {5, lo1, 8443, lo1, 50000, 1}, {5, lo1, 50000, lo1, 8443, 42}},
       ends("50000"),
       42},
      // Another process's listener on 127.0.0.1:50000 comes first; the connection is from
      // 127.0.0.2:50000 and belongs to the impostor.
      {"impostor on another loopback address",
       {{2, lo1, 50000, any, 0, 42}, {5, lo2, 50000, lo1, 8443, 666}},
       ends("50000", "127.0.0.2"),
       666},
      {"same local end, other remote end", {{5, lo1, 50000, lo1, 9000, 42}}, ends("50000"), -1},
      {"a listener on the client's port", {{2, lo1, 50000, any, 0, 42}}, ends("50000"), -1},
      {"owner 0 is never the peer", {{11, lo1, 50000, lo1, 8443, 0}}, ends("50000"), -1},
      {"owner 0 skipped, the live row decides",
       {{11, lo1, 50000, lo1, 8443, 0}, {5, lo1, 50000, lo1, 8443, 42}},
       ends("50000"),
       42},
      {"duplicates: table order decides",
       {{5, lo1, 50000, lo1, 8443, 42}, {5, lo1, 50000, lo1, 8443, 43}},
       ends("50000"),
       42},
      {"signed port text", {{5, lo1, 50000, lo1, 8443, 42}}, ends("+50000"), 42},
      {"port above 65535", {{5, lo1, 50000, lo1, 8443, 42}}, ends("115536"), -1},
      {"negative port", {{5, lo1, 0, lo1, 8443, 42}}, ends("-0"), 42},
      {"port below 0", {{5, lo1, 65535, lo1, 8443, 42}}, ends("-1"), -1},
      {"a host that is not IPv4", {{5, lo1, 50000, lo1, 8443, 42}}, ends("50000", "::1"), -1},
      {"PID above 2^31 stays positive",
       {{5, lo1, 50000, lo1, 8443, 0xFFFFFFFE}},
       ends("50000"),
       int64_t{0xFFFFFFFE}},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.table = makeTable(c.rows);
    // fastOwner stays empty here, so the answer has to come from the table.
    EXPECT_EQ(getPIDFromClientPort(c.ends, os), c.pid) << c.name;
    // The pure walk over the same bytes agrees.
    EXPECT_EQ(findConnectionOwner(os.table, c.ends), c.pid) << c.name;
  }
}

TEST(PeerPid, ReadsTheTableOnceWithExactlyTheReportedSize) {
  FakePlatform os;
  os.table = makeTable({{5, lo1, 50000, lo1, 8443, 42}});
  // Room for more rows than there are: the count decides, the rest of the buffer is ignored.
  os.reportedSize = static_cast<uint32_t>(os.table.size() + 24 * 3);
  // The size query answers 100 for a table of 28 bytes, and the fake fills only those 28.
  EXPECT_EQ(getPIDFromClientPort(ends("50000"), os), 42);
  // One size query and one filling call, with no retry.
  EXPECT_EQ(os.tableCalls, 2);
}

TEST(PeerPid, ShortcutWhenThePlatformOffersOne) {
  FakePlatform os;
  os.table = makeTable({{5, lo1, 50000, lo1, 8443, 42}});
  // Differs from the 42 in the table, so the result shows which source was used.
  os.fastOwner = 77;
  // Host and port differ between the two ends, so the checks below would catch swapped ends: the
  // client's must be passed as local and the server's as remote.
  EXPECT_EQ(getPIDFromClientPort(ends("50000", "127.0.0.2", "9443"), os), 77);
  EXPECT_EQ(os.tableCalls, 0);
  EXPECT_EQ(os.shortcutLocal.address[3], 2);
  EXPECT_EQ(os.shortcutLocal.port, 50000);
  EXPECT_EQ(os.shortcutRemote.address[3], 1);
  EXPECT_EQ(os.shortcutRemote.port, 9443);
  // An owner of 0 from the shortcut becomes -1, just like a table row with owner 0, and does not
  // fall back to the matching row with 42.
  os.fastOwner = 0;
  EXPECT_EQ(getPIDFromClientPort(ends("50000"), os), -1);
  EXPECT_EQ(os.tableCalls, 0);
}

TEST(ProcessPath, DecodesTheBuffer) {
  struct Case {
    const char* name;
    std::u16string buffer;
    std::optional<uint32_t> length;
    std::string path;
  };
  // With the NUL appended in its case this fills the 1024-unit buffer exactly.
  std::u16string longest(1023, u'a');
  // The explicit 13 keeps the embedded NUL and the four units after it, and decoding must stop at
  // the 8 units before it. A reported length of 5000 must be cut to the 1024 units the buffer has.
  // Each lone surrogate becomes U+FFFD, the bytes ef bf bd, while a proper pair gives one
  // four-byte character. The expected text is split before "b" because \xbd followed by b would
  // read as one longer hex escape.
  std::vector<Case> cases = {
      {"plain", u"C:\\Apps\\vyxassetdesk.exe", std::nullopt, "C:\\Apps\\vyxassetdesk.exe"},
      {"1023 units and a NUL", longest + u'\0', 1023, std::string(1023, 'a')},
      {"NUL before the length", std::u16string(u"C:\\a.exe\0junk", 13), 13, "C:\\a.exe"},
      {"length beyond the buffer", std::u16string(1024, u'b'), 5000, std::string(1024, 'b')},
      {"non-ASCII", u"C:\\\u00e9\u4e2d\\\U0001F600.exe", std::nullopt,
       "C:\\\xc3\xa9\xe4\xb8\xad\\\xf0\x9f\x98\x80.exe"},
      {"unpaired surrogates", std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)},
       std::nullopt,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"high surrogate at the end", std::u16string{u'a', char16_t(0xDBFF)}, std::nullopt,
       "a\xef\xbf\xbd"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, std::nullopt,
       "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    os.pathBuffer = c.buffer;
    os.reportedLength = c.length;
    EXPECT_EQ(getProcessPath(4321, os), c.path) << c.name;
    EXPECT_EQ(os.openedPid, 4321u);
    // Exactly one close per lookup: none would leak the handle, and two would close it again after
    // it was given back.
    EXPECT_EQ(os.closes, 1) << c.name;
  }
}

TEST(ProcessPath, FailuresGiveEmptyTextAndLeaveNoHandleOpen) {
  FakePlatform cannotOpen;
  cannotOpen.openSucceeds = false;
  EXPECT_EQ(getProcessPath(4, cannotOpen), "");
  // A failed open hands out no handle, so there is nothing to close.
  EXPECT_EQ(cannotOpen.closes, 0);

  FakePlatform cannotQuery;
  cannotQuery.querySucceeds = false;
  EXPECT_EQ(getProcessPath(4, cannotQuery), "");
  EXPECT_EQ(cannotQuery.opens, 1);
  EXPECT_EQ(cannotQuery.closes, 1);

  // A missing system function fails the request; the handle is closed on the way out anyway.
  FakePlatform throws;
  throws.queryThrows = true;
  // The exception must reach the caller rather than turn into an empty path, and the close below
  // shows that unwinding still released the handle.
  EXPECT_THROW(getProcessPath(4, throws), std::runtime_error);
  EXPECT_EQ(throws.closes, 1);
}

// ---- handleRequest

namespace {

// Keeps what a handler does to its response as a list of texts, so one comparison checks the
// calls, their order and their content.
class RecordingWriter : public ResponseWriter {
 public:
  HeaderMap fields;
  std::vector<std::string> events;
  // A copy taken when the status is written, because header fields changed after that point would
  // come too late for a response already begun.
  HeaderMap fieldsAtStatus;

  HeaderMap& header() override { return fields; }
  awaitable<void> writeStatus(int code, std::source_location) override {
    events.push_back("status " + std::to_string(code));
    fieldsAtStatus = fields;
    co_return;
  }
  awaitable<Result<size_t>> write(std::span<const char> bytes) override {
    events.push_back("write " + std::string(bytes.data(), bytes.size()));
    // Reports the whole text as written, so callers never see a short write or an error.
    co_return bytes.size();
  }
  awaitable<Status> flush() override {
    events.push_back("flush");
    co_return Status{};
  }
  awaitable<Result<TakenOverConnection>> takeOver() override {
    events.push_back("takeOver");
    // Fails, but only after the event is recorded, so an unexpected takeover shows up in the list.
    co_return makeError("not here");
  }
};

// Runs one coroutine to its end on a loop of its own. run() returns once no work is left, so what
// the coroutine refers to only has to outlive this call.
template <class Make>
void run(Make make) {
  asio::io_context io;
  asio::co_spawn(io, make(), [](std::exception_ptr e) {
    // Thrown from the completion handler, the exception comes out of io.run() and so reaches the
    // test instead of being lost.
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

struct Outcome {
  bool admitted = false;
  RecordingWriter writer;
};

Outcome serve(const AdmissionSettings& settings, Request& request, FakePlatform& os) {
  Outcome out;
  RequestHandler relay = [&](ResponseWriter& w, Request& r) -> awaitable<void> {
    // Compares addresses: the relay must get the very writer and request that came in, not copies.
    EXPECT_EQ(&w, &out.writer);
    EXPECT_EQ(&r, &request);
    out.admitted = true;
    co_return;
  };
  run([&] { return handleRequest(settings, relay, out.writer, request, os); });
  return out;
}

}  // namespace

TEST(PlainTextError, ReplacesTheTypeDropsTheLengthAndKeepsTheRest) {
  RecordingWriter w;
  // Content-Length and Content-Type have two values each, so a change that reached only the first
  // would leave 98 or text/css behind.
  w.fields.add("Content-Length", "99");
  w.fields.add("Content-Length", "98");
  w.fields.add("Content-Type", "text/html");
  w.fields.add("Content-Type", "text/css");
  w.fields.add("X-Other", "kept");
  run([&] { return writePlainTextError(w, "Unknown Origin", 403); });
  // The body gains a newline that the caller did not pass.
  ASSERT_EQ(w.events, (std::vector<std::string>{"status 403", "write Unknown Origin\n"}));
  HeaderMap expected;
  expected.add("Content-Type", "text/plain; charset=utf-8");
  expected.add("X-Content-Type-Options", "nosniff");
  expected.add("X-Other", "kept");
  // Compared as of the status, so the fields must be in place before it is written.
  EXPECT_EQ(w.fieldsAtStatus, expected);
}

TEST(HandleRequest, ChecksInOrderAndTheFirstFailureDecides) {
  const uint32_t launchPid = 4242;
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> tagHeaders;
    std::string remoteAddr;
    uint32_t owner;  // owner of the client's row; 0: no row
    std::u16string path;
    // Body text of the expected 403 without its newline; empty when the request must reach the
    // relay.
    std::optional<std::string> refusal;
    // The path is read only after the owner's PID has matched, so this is true just for admitted
    // requests and for those refused by name.
    bool pathLookedUp;
  };
  const std::u16string good = u"C:\\Program Files\\Vyx\\vyxassetdesk.exe";
  // The order is token, remote address, owner, PID, then executable name. The wrong-token case is
  // also broken in the later checks, so "Forbidden" proves that the token is judged first. A
  // missing header reads as empty text, which is why it equals an empty token. In the last case
  // the fragment stands only in the directory, which does not count.
  std::vector<Case> cases = {
      {"admitted",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}},
       "127.0.0.1:50000",
       launchPid,
       good,
       std::nullopt,
       true},
      {"wrong token decides before anything else",
       "s3cret",
       {{"X-Asset-Tag", "S3cret"}},
       "nonsense",
       0,
       u"",
       "Forbidden",
       false},
      {"missing header", "s3cret", {}, "127.0.0.1:50000", launchPid, good, "Forbidden", false},
      {"token with a trailing space",
       "s3cret",
       {{"X-Asset-Tag", "s3cret "}},
       "127.0.0.1:50000",
       launchPid,
       good,
       "Forbidden",
       false},
      {"token prefix",
       "s3cret",
       {{"X-Asset-Tag", "s3cre"}},
       "127.0.0.1:50000",
       launchPid,
       good,
       "Forbidden",
       false},
      {"empty token and no header pass the token check",
       "",
       {},
       "127.0.0.1:50000",
       launchPid,
       good,
       std::nullopt,
       true},
      {"header name in lower case",
       "s3cret",
       {{"x-asset-tag", "s3cret"}},
       "127.0.0.1:50000",
       launchPid,
       good,
       std::nullopt,
       true},
      {"first of two values counts",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}, {"X-Asset-Tag", "other"}},
       "127.0.0.1:50000",
       launchPid,
       good,
       std::nullopt,
       true},
      {"second of two values does not count",
       "s3cret",
       {{"X-Asset-Tag", "other"}, {"X-Asset-Tag", "s3cret"}},
       "127.0.0.1:50000",
       launchPid,
       good,
       "Forbidden",
       false},
      {"remote address without a port",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}},
       "127.0.0.1",
       launchPid,
       good,
       "Unknown Origin",
       false},
      {"no owner found",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}},
       "127.0.0.1:50000",
       0,
       good,
       "Unknown Origin",
       false},
      {"another process",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}},
       "127.0.0.1:50000",
       4243,
       good,
       "Unauthorized Process ID",
       false},
      {"path unreadable",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}},
       "127.0.0.1:50000",
       launchPid,
       u"",
       "Forbidden Process Name",
       true},
      {"name lacks the fragment",
       "s3cret",
       {{"X-Asset-Tag", "s3cret"}},
       "127.0.0.1:50000",
       launchPid,
       u"C:\\vyxassetdesk\\client.exe",
       "Forbidden Process Name",
       true},
  };
  // A lookup that may take long runs on another thread, with the same answers.
  for (bool quick : {true, false})
    for (const Case& c : cases) {
      // A new fake for each case, so the call counters start from 0.
      FakePlatform os;
      os.quick = quick;
      // The listener and the server's own side of the connection belong to PID 1. A lookup that
      // took one of them would give "Unauthorized Process ID" where no owner should be found.
      std::vector<Row> rows = {{2, lo1, 8443, any, 0, 1}, {5, lo1, 8443, lo1, 50000, 1}};
      // For 0 the row is left out altogether; a row with owner 0 is covered by the lookup tests.
      if (c.owner != 0) rows.push_back({5, lo1, 50000, lo1, 8443, c.owner});
      os.table = makeTable(rows);
      os.pathBuffer = c.path;
      // An empty path stands for a query that fails, not for one that succeeds with no text.
      os.querySucceeds = !c.path.empty();
      Request request;
      for (auto& [name, value] : c.tagHeaders) request.header.add(name, value);
      request.remoteAddr = c.remoteAddr;
      request.localAddr = "127.0.0.1:8443";
      Outcome out = serve(AdmissionSettings{c.token, launchPid}, request, os);
      if (c.refusal) {
        EXPECT_FALSE(out.admitted) << c.name;
        EXPECT_EQ(out.writer.events,
                  (std::vector<std::string>{"status 403", "write " + *c.refusal + "\n"}))
            << c.name;
      } else {
        EXPECT_TRUE(out.admitted) << c.name;
        // On admission the checks write nothing themselves, so the response is left entirely to
        // the relay.
        EXPECT_TRUE(out.writer.events.empty()) << c.name;
      }
      EXPECT_EQ(os.opens == 1, c.pathLookedUp) << c.name;
      // Holds for refusals too, including those decided after the process was opened.
      EXPECT_EQ(os.opens, os.closes) << c.name;
      // The token check costs nothing else.
      if (c.refusal == "Forbidden") {
        EXPECT_EQ(os.tableCalls, 0) << c.name;
        EXPECT_EQ(os.quickAsked, 0) << c.name;
      }
    }
}

TEST(HandleRequest, ChecksEveryRequestAgain) {
  FakePlatform os;
  os.table = makeTable({{5, lo1, 50000, lo1, 8443, 10}});
  os.pathBuffer = u"/opt/vyxassetdesk";
  Request request;
  request.header.set("X-Asset-Tag", "t");
  request.remoteAddr = "127.0.0.1:50000";
  request.localAddr = "127.0.0.1:8443";
  AdmissionSettings settings{"t", 10};
  EXPECT_TRUE(serve(settings, request, os).admitted);
  // The same connection now belongs to PID 11. An owner remembered from the first request would
  // still be 10 and would let the second one in.
  os.table = makeTable({{5, lo1, 50000, lo1, 8443, 11}});
  EXPECT_FALSE(serve(settings, request, os).admitted);
  // Two lookups of two calls each, so the second request did read the table again.
  EXPECT_EQ(os.tableCalls, 4);
}

TEST(ExecutableName, LastElementInLowerCaseHoldsTheFragment) {
  struct Case {
    const char* path;
    bool allowed;
  };
  // The fragment may stand anywhere in the last path element but must be unbroken, so
  // "vyxasset-desk" fails. The KELVIN SIGN takes three bytes in UTF-8 and lowers to the single
  // byte k, so lowering bytes alone would miss it and the lowered name is shorter than the
  // original.
  for (auto c :
       {Case{"C:\\Apps\\vyxassetdesk.exe", true}, Case{"C:\\Apps\\VyxAssetDesk.exe", true},
        Case{"C:\\Apps\\my-VYXASSETDESK-2.1.0.exe", true},
        Case{"/usr/local/bin/vyxassetdesk-curl", true},
        Case{"C:\\Apps\\vyxassetdesk\\", true},  // trailing separators ignored
        Case{"C:/Apps/vyxassetdesk//", true}, Case{"vyxassetdesk", true},
        Case{"C:\\Apps\\vyxassetdes\xe2\x84\xaa.exe", true},  // KELVIN SIGN lowers to k
        Case{"C:\\vyxassetdesk\\client.exe", false}, Case{"C:\\Apps\\vyxasset-desk.exe", false},
        Case{"C:\\Apps\\vyxassetdes", false}, Case{"", false}, Case{"\\", false}}) {
    EXPECT_EQ(executableNameAllowed(c.path, "vyxassetdesk"), c.allowed) << c.path;
  }
  // Names longer than the usual ones, the fragment at either end.
  const std::string longName(400, 'x');
  // Here the fragment starts 400 characters into the name, so lowering or searching only a short
  // first stretch would miss it.
  EXPECT_TRUE(executableNameAllowed("C:\\Apps\\" + longName + "VyxAssetDesk.exe", "vyxassetdesk"));
  EXPECT_TRUE(executableNameAllowed("C:\\Apps\\VYXASSETDESK" + longName, "vyxassetdesk"));
  // The name has all but the fragment's last letter and goes on with x, so a near match in a long
  // name is still refused.
  EXPECT_FALSE(executableNameAllowed("C:\\Apps\\vyxassetdes" + longName, "vyxassetdesk"));
}
