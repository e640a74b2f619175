/*
 * Works out a response head from the handler's fields and the facts of the request, and writes it
 * as bytes. Composer takes its steps in a fixed order, each relying on what earlier ones left in
 * fields, own and close. The handler's map is not changed: FieldView only notes which names to
 * leave out, and OwnFields holds the endpoint's own values, written after the handler's.
 * closesBeforeDrain runs just the first two steps, so its answer comes from the same rules as the
 * full head.
 */
#include "endpoint/response_framing.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <span>

#include "endpoint/sniff.h"
#include "http1/field_lines.h"
#include "http1/status.h"

namespace vyx {
namespace {

// Put before a field name, as in "Trailer:X-Sum", it marks a trailer the handler need not have
// declared.
constexpr std::string_view kTrailerPrefix = "Trailer:";

// Fields a handler may not send as trailers: they frame, route or authorise the message.
bool allowedAsTrailer(std::string_view canonicalName) {
  static constexpr std::string_view kForbidden[] = {"Authorization",
                                                    "Cache-Control",
                                                    "Connection",
                                                    "Content-Encoding",
                                                    "Content-Length",
                                                    "Content-Range",
                                                    "Content-Type",
                                                    "Expect",
                                                    "Host",
                                                    "Keep-Alive",
                                                    "Max-Forwards",
                                                    "Pragma",
                                                    "Proxy-Authenticate",
                                                    "Proxy-Authorization",
                                                    "Proxy-Connection",
                                                    "Range",
                                                    "Realm",
                                                    "Te",
                                                    "Trailer",
                                                    "Transfer-Encoding",
                                                    "Www-Authenticate"};
  // An exact comparison, so the name has to be canonical already: "Te" is caught, "TE" is not.
  return std::find(std::begin(kForbidden), std::end(kForbidden), canonicalName) ==
         std::end(kForbidden);
}

bool isHttp11(const RequestFacts& r) {
  return r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1);
}

// The handler's map seen through the fields the endpoint has dropped from it. Names are given in
// canonical form.
class FieldView {
 public:
  explicit FieldView(const HeaderMap& header) : header_(header) {}

  bool has(std::string_view name) const { return !dropped(name) && header_.has(name); }
  std::string_view get(std::string_view name) const {
    return dropped(name) ? std::string_view() : firstValue(header_, name);
  }
  bool hasToken(std::string_view name, std::string_view token) const {
    return !dropped(name) && header_.hasToken(name, token);
  }
  void drop(std::string_view name) {
    // Transfer-Encoding can be dropped by both lengthAndClosing and contentType; the check keeps
    // one entry for it.
    if (!dropped(name)) removed_.push_back(name);
  }
  std::span<const std::string_view> removed() const { return removed_; }

 private:
  bool dropped(std::string_view name) const {
    return std::find(removed_.begin(), removed_.end(), name) != removed_.end();
  }

  const HeaderMap& header_;
  // At most the four fields the endpoint frames itself, named by literals.
  boost::container::small_vector<std::string_view, 4> removed_;
};

// Fields the endpoint writes itself, after the handler's, in this order.
struct OwnFields {
  std::string date, contentLength, contentType, connection, transferEncoding;

  void writeTo(std::string& out) const {
    auto line = [&out](std::string_view name, const std::string& value) {
      // An empty value means the field is not sent, so clearing a member withdraws it.
      if (value.empty()) return;
      out.append(name).append(": ").append(value).append("\r\n");
    };
    line("Date", date);
    line("Content-Length", contentLength);
    line("Content-Type", contentType);
    line("Connection", connection);
    line("Transfer-Encoding", transferEncoding);
  }
};

struct Composer {
  const ResponseHeadInput& in;
  FieldView fields;
  OwnFields own;
  bool isHead = false;
  bool http11 = true;
  bool statusHasBody = true;
  bool trailers = false;
  std::vector<std::string> declaredTrailers;
  int64_t knownLength = -1;  // the handler's valid Content-Length or the automatic one
  bool close = false;

  Composer(const ResponseHeadInput& input, const HeaderMap& header) : in(input), fields(header) {
    isHead = in.request.method == "HEAD";
    http11 = isHttp11(in.request);
    statusHasBody = bodyAllowedForStatus(in.status);
  }

  void trailerDeclarations(const HeaderMap& header) {
    for (const auto& [name, values] : header)
      if (name.starts_with(kTrailerPrefix)) trailers = true;
    const HeaderMap::Values* listed = header.values("Trailer");
    if (!listed) return;
    for (const std::string& value : *listed) {
      // Set even when no listed name is allowed, which rules out the automatic Content-Length.
      // "X-Sum, Content-Length" declares X-Sum alone.
      trailers = true;
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view element = trimWhitespace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (element.empty()) continue;
        std::string name = canonicalHeaderKey(element);
        if (allowedAsTrailer(name)) declaredTrailers.push_back(std::move(name));
      }
    }
  }

  void lengthAndClosing() {
    // The endpoint alone frames the body.
    fields.drop("Transfer-Encoding");
    bool handlerLength = fields.has("Content-Length") && in.declaredLength >= 0;
    // A Content-Length that is no valid length must not reach the wire.
    if (fields.has("Content-Length") && !handlerLength) fields.drop("Content-Length");
    if (handlerLength) knownLength = in.declaredLength;

    // With the handler done, firstBlock is the whole body: "hello" gives Content-Length 5, an
    // empty one 0. For HEAD an empty block says nothing about the body a GET would have, so no
    // length is claimed. Trailers rule the automatic length out, since they need chunked framing.
    if (in.handlerDone && !trailers && statusHasBody && !handlerLength &&
        (!isHead || !in.firstBlock.empty())) {
      knownLength = static_cast<int64_t>(in.firstBlock.size());
      own.contentLength = std::to_string(knownLength);
    }

    close = in.closeAfterReply;
    const RequestFacts& r = in.request;
    // An HTTP/1.0 client can keep the connection only if it can tell where the response ends: no
    // body, or a known length. Otherwise the next branch closes, as HTTP/1.0 has no chunked
    // coding.
    if (r.wantsHttp10KeepAlive && (isHead || knownLength >= 0 || !statusHasBody)) {
      if (!fields.has("Connection")) own.connection = "keep-alive";
    } else if (!http11 || r.wantsClose) {
      close = true;
    }
    if (fields.get("Connection") == "close") close = true;
    // The client may send the body after all or skip it, so the bytes that come next could not be
    // told apart from a new request.
    if (r.expectContinueUnread) close = true;
  }

  // Comes after lengthAndClosing so that its "close" replaces a keep-alive chosen there as well as
  // the handler's Connection field.
  void drainOutcome() {
    if (!in.requestTooLarge) return;
    close = true;
    fields.drop("Connection");
    own.connection = "close";
  }

  void contentType() {
    if (statusHasBody) {
      // Encoded bytes would be sniffed as the coding and not the content, so a Content-Encoding
      // leaves the type out.
      if (!fields.has("Content-Type") && fields.get("Content-Encoding").empty() &&
          !in.firstBlock.empty())
        own.contentType = detectContentType(in.firstBlock);
      return;
    }
    // Of the statuses without a body only 304 loses the handler's Content-Type; all lose the
    // length.
    if (in.status == 304) fields.drop("Content-Type");
    fields.drop("Content-Length");
    fields.drop("Transfer-Encoding");
  }

  // Returns whether the body goes out chunked.
  bool framing() {
    // HEAD and bodiless statuses need no framing, so an HTTP/1.1 reply to HEAD with unknown length
    // carries neither a length nor "chunked".
    if (isHead || !statusHasBody) return false;
    if (knownLength >= 0) return false;
    if (http11) {
      own.transferEncoding = "chunked";
      fields.drop("Content-Length");
      return true;
    }
    close = true;  // the body ends with the connection
    return false;
  }

  // Runs after framing, which can still decide to close.
  void connectionField() {
    if (!close) return;
    // A 101 that really upgrades must keep its "Connection: upgrade"; replacing it with "close"
    // would break the switch.
    bool switching = in.status == 101 && !fields.get("Upgrade").empty() &&
                     fields.hasToken("Connection", "upgrade");
    if (switching || listHasToken(fields.get("Connection"), "close")) return;
    fields.drop("Connection");
    if (http11) {
      own.connection = "close";
    } else if (!in.requestTooLarge) {
      // An HTTP/1.0 client learns of the close from the connection itself; promising
      // keep-alive here would be false.
      own.connection.clear();
    }
  }
};

// The empty map is static because Composer keeps a reference to the result.
const HeaderMap& headerOf(const ResponseHeadInput& input) {
  static const HeaderMap kEmpty;
  return input.header ? *input.header : kEmpty;
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor, unlike a cast, also rounds times before 1970 down, so the clock part is never negative.
  auto secs = floor<seconds>(when);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss clock{secs - day};
  weekday wd{day};
  char buf[64];
  // Weekdays count from 0 for Sunday and months from 1, hence the - 1. The names are views of
  // whole literals, so data() ends in a NUL as %s needs.
  std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
      static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
      static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buf;
}

bool closesBeforeDrain(const ResponseHeadInput& input) {
  const HeaderMap& header = headerOf(input);
  Composer c(input, header);
  c.trailerDeclarations(header);
  c.lengthAndClosing();
  return c.close;
}

ResponseHead composeResponseHead(const ResponseHeadInput& input) {
  const HeaderMap& header = headerOf(input);
  Composer c(input, header);
  c.trailerDeclarations(header);
  c.lengthAndClosing();
  c.drainOutcome();
  c.contentType();
  if (!c.fields.has("Date")) c.own.date = httpDate(input.now);
  bool chunked = c.framing();
  c.connectionField();

  ResponseHead head;
  // Room for the status line, the endpoint's own fields and the handler's, so that the head is
  // built without growing.
  size_t size = 160;
  // Each line adds 4 bytes for ": " and CRLF.
  for (const auto& [name, values] : header)
    for (const std::string& value : values) size += name.size() + value.size() + 4;
  head.bytes.reserve(size);
  appendStatusLine(head.bytes, c.http11, input.status);
  appendFieldLines(head.bytes, header, c.fields.removed());
  c.own.writeTo(head.bytes);
  head.bytes += "\r\n";
  head.chunked = chunked;
  head.closeAfterReply = c.close;
  head.bodyAllowed = !c.isHead && c.statusHasBody;
  // A dropped Content-Length is reported as -1: a 304 with a valid length of 500 has knownLength
  // 500 but sends no such field.
  head.contentLength =
      c.fields.has("Content-Length") || !c.own.contentLength.empty() ? c.knownLength : -1;
  head.declaredTrailers = std::move(c.declaredTrailers);
  return head;
}

std::string interimHead(bool http11, int code, const HeaderMap& header) {
  std::string head = statusLine(http11, code);
  appendFieldLines(head, header, {"Content-Length", "Transfer-Encoding"});
  head += "\r\n";
  return head;
}

}  // namespace vyx
