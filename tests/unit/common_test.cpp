#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/cancel_signal.h"
#include "common/header_map.h"
#include "common/ip_address.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf.h"

using namespace vyx;

TEST(HeaderKey, Canonicalises) {
  struct Case {
    const char* in;
    const char* out;
    bool alreadyCanonical;
  };
  for (auto c :
       {Case{"x-asset-tag", "X-Asset-Tag", false}, Case{"CONTENT-length", "Content-Length", false},
        Case{"te", "Te", false}, Case{"Trailer:foo", "Trailer:foo", true}, Case{"a b", "a b", true},
        Case{"-x", "-X", false}, Case{"X-Asset-Tag", "X-Asset-Tag", true}, Case{"Te", "Te", true},
        Case{"X-AssetTag", "X-Assettag", false}, Case{"Www-Authenticate", "Www-Authenticate", true},
        Case{"x-trailer:foo", "x-trailer:foo", true}, Case{"A--b", "A--B", false},
        Case{"X-1a", "X-1a", true}, Case{"X-1A", "X-1a", false}, Case{"", "", true}}) {
    EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
    EXPECT_EQ(isCanonicalHeaderKey(c.in), c.alreadyCanonical) << c.in;
  }
  // Every name up to four bytes long from letters of both cases, a dash, a digit and two bytes
  // that are no token bytes: canonical exactly when canonicalising leaves it as it is.
  const std::string_view alphabet = "aZ-1 :";
  std::vector<std::string> names{""};
  for (size_t start = 0, length = 0; length < 4; ++length) {
    const size_t end = names.size();
    for (size_t i = start; i < end; ++i)
      for (char c : alphabet) names.push_back(names[i] + c);
    start = end;
  }
  for (const std::string& name : names) {
    EXPECT_EQ(isCanonicalHeaderKey(name), canonicalHeaderKey(name) == name) << name;
    const bool tokensOnly =
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenChar(c); });
    EXPECT_EQ(headerNameShape(name).tokensOnly, tokensOnly) << name;
    EXPECT_EQ(headerNameShape(name).canonical, isCanonicalHeaderKey(name)) << name;
  }
}

TEST(HeaderMap, MatchesNamesWithoutCaseAndKeepsOrder) {
  HeaderMap h;
  h.add("x-asset-tag", "one");
  h.add("X-ASSET-TAG", "two");
  EXPECT_EQ(h.get("X-Asset-Tag"), "one");
  ASSERT_NE(h.values("x-asset-tag"), nullptr);
  EXPECT_EQ(h.values("x-asset-tag")->size(), 2u);
  EXPECT_EQ(h.get("missing"), "");
  h.del("X-asset-tag");
  EXPECT_FALSE(h.has("x-asset-tag"));
}

TEST(HeaderMap, CanonicalAndOtherNamesReachTheSameEntry) {
  HeaderMap h;
  h.set("Content-Type", "text/plain");
  h.add("content-type", "text/html");
  h.setValues("X-FORWARDED-FOR", {"a", "b"});
  h.addRaw("Trailer:foo", "t");
  h.addRaw("x-raw", "r");  // stored as given: only its exact name finds it
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& [name, values] : h)
    for (const auto& v : values) stored.emplace_back(name, v);
  EXPECT_EQ(stored,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                              {"Content-Type", "text/html"},
                                                              {"Trailer:foo", "t"},
                                                              {"X-Forwarded-For", "a"},
                                                              {"X-Forwarded-For", "b"},
                                                              {"x-raw", "r"}}));
  EXPECT_EQ(firstValue(h, "CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(firstValue(h, "X-Forwarded-For"), "a");
  EXPECT_EQ(firstValue(h, "Trailer:foo"), "t");
  EXPECT_EQ(firstValue(h, "Trailer:Foo"), "");
  EXPECT_EQ(firstValue(h, "X-Raw"), "");
  EXPECT_EQ(firstValue(h, "x-raw"), "r");
  EXPECT_EQ(firstValue(h, "Missing"), "");
  h.setValues("Empty", {});
  EXPECT_TRUE(h.has("empty"));
  EXPECT_EQ(firstValue(h, "Empty"), "");
  h.del("x-forwarded-for");
  h.del("Content-Type");
  h.del("Trailer:foo");
  h.del("Not-There");
  EXPECT_FALSE(h.has("X-Forwarded-For"));
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_FALSE(h.has("Trailer:foo"));
  EXPECT_EQ(h.size(), 2u);  // x-raw and Empty
}

// Lookups that miss are answered from a filter of the names stored; every name stored must still be
// found in any letter case, through every way of storing it, and after the map is copied or moved.
TEST(HeaderMap, EveryStoredNameIsFoundWhateverItsCase) {
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name = "x";
    for (int j = 0; j <= i % 23; ++j) name += static_cast<char>('a' + (i * 7 + j * 3) % 26);
    if (i % 3 == 0) name += "-" + std::to_string(i);
    names.push_back(name);
  }
  HeaderMap h;
  for (size_t i = 0; i < names.size(); ++i) {
    switch (i % 3) {
      case 0:
        h.add(names[i], "v");
        break;
      case 1:
        h.set(upper(names[i]), "v");
        break;
      default:
        h.setValues(canonicalHeaderKey(names[i]), {"v"});
        break;
    }
  }
  h.addRaw("raw name", "r");
  HeaderMap copy = h;
  HeaderMap moved = std::move(copy);
  for (const HeaderMap* map : {&h, &moved}) {
    for (const auto& name : names) {
      EXPECT_TRUE(map->has(name)) << name;
      EXPECT_TRUE(map->has(upper(name))) << name;
      EXPECT_EQ(firstValue(*map, canonicalHeaderKey(name)), "v") << name;
      EXPECT_FALSE(map->has(name + "q")) << name;
    }
    EXPECT_EQ(firstValue(*map, "raw name"), "r");
    EXPECT_FALSE(map->has("Raw name"));
  }

  // A removed name is gone for good; the same fields make equal maps however they were reached.
  h.del(names[5]);
  h.eraseIf([](std::string_view name) { return name == "raw name"; });
  EXPECT_FALSE(h.has(names[5]));
  EXPECT_FALSE(h.has("raw name"));
  HeaderMap rebuilt;
  for (size_t i = 0; i < names.size(); ++i)
    if (i != 5) rebuilt.add(names[i], "v");
  EXPECT_EQ(h, rebuilt);
  h.clear();
  EXPECT_FALSE(h.has(names[0]));
  h.add(names[0], "again");
  EXPECT_EQ(firstValue(h, upper(names[0])), "again");
}

// The first fields sit in a block of slots and the rest in a tree; whatever mix of insertions and
// removals fills them, the map must list its fields by name as a plain sorted map of the same
// operations does, and a field must stay where it is while it exists.
TEST(HeaderMap, FieldsStayInPlaceAndListInOrderThroughAnyMix) {
  using Model = std::map<std::string, std::vector<std::string>>;
  auto listed = [](const HeaderMap& h) {
    Model out;
    std::vector<std::string> order;
    for (const auto& [name, values] : h) {
      order.push_back(name);
      out[name].assign(values.begin(), values.end());
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << testing::PrintToString(order);
    EXPECT_EQ(order.size(), h.size());
    return out;
  };
  HeaderMap h;
  Model model;
  std::vector<std::pair<std::string, const HeaderMap::Values*>> pinned;
  for (int i = 0; i < 40; ++i) {
    std::string name = "F" + std::to_string((i * 17) % 40);
    std::string value = "v" + std::to_string(i);
    if (i % 5 == 4) {
      h.addRaw(name, value);  // canonical already: the same field as add would reach
    } else {
      h.add(name, value);
    }
    model[name].push_back(value);
    if (i % 7 == 0) pinned.emplace_back(name, h.values(name));
    if (i % 6 == 5) {  // frees a slot of the block or a node of the tree
      std::string gone = "F" + std::to_string(((i - 3) * 17) % 40);
      h.del(gone);
      model.erase(gone);
      std::erase_if(pinned, [&](const auto& pin) { return pin.first == gone; });
    }
    ASSERT_EQ(listed(h), model) << i;
  }
  h.eraseIf([](std::string_view name) { return name.ends_with('3'); });
  std::erase_if(model, [](const auto& field) { return field.first.ends_with('3'); });
  std::erase_if(pinned, [](const auto& pin) { return pin.first.ends_with('3'); });
  EXPECT_EQ(listed(h), model);

  HeaderMap copy = h;
  EXPECT_EQ(copy, h);
  EXPECT_EQ(listed(copy), model);
  HeaderMap moved = std::move(h);
  ASSERT_FALSE(pinned.empty());
  for (const auto& [name, values] : pinned) {
    EXPECT_EQ(moved.values(name), values) << name;
    EXPECT_NE(copy.values(name), values) << name;
  }
  copy.add("F1", "extra");
  EXPECT_FALSE(copy == moved);

  // A predicate that throws part of the way leaves the fields it had not reached yet, and none of
  // those it removed.
  HeaderMap partial;
  for (const char* name : {"A", "B", "C", "D"}) partial.add(name, "v");
  auto stopAtC = [](std::string_view name) {
    if (name == "C") throw std::runtime_error("stop");
    return name == "A";
  };
  EXPECT_THROW(partial.eraseIf(stopAtC), std::runtime_error);
  std::vector<std::string> left;
  for (const auto& [name, values] : partial) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"B", "C", "D"}));
}

TEST(HeaderMap, NameOrderIsByteOrder) {
  // Pairs around the eight-byte steps, shared prefixes and bytes above 0x7f, which must sort
  // after ASCII as unsigned bytes do.
  const std::vector<std::string> names = {"",
                                          "A",
                                          "a",
                                          "Accept",
                                          "Accept-Encoding",
                                          "Accept-Encodinh",
                                          "Content-",
                                          "Content-L",
                                          "Content-Length",
                                          "Content-Type",
                                          "Content-Lengt",
                                          "X-Asset-Tag",
                                          "X-Asset-Ta",
                                          "X-Asset-Tag-Long-Name",
                                          "\x80",
                                          "A\xff",
                                          "A\x7f",
                                          "Trailer:foo",
                                          "Te",
                                          "Te-Sixteen-Bytes",
                                          "Te-Sixteen-Bytez"};
  FieldNameOrder order;
  for (const auto& a : names)
    for (const auto& b : names) EXPECT_EQ(order(a, b), std::less<>()(a, b)) << a << " < " << b;
}

TEST(HeaderMap, TokenLists) {
  EXPECT_TRUE(listHasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(listHasToken(" close\t", "close"));
  EXPECT_FALSE(listHasToken("closed", "close"));
  EXPECT_FALSE(listHasToken("", "close"));
}

TEST(CancelSignal, RunsLiveSubscriptionsOnceInOrder) {
  std::string ran;
  CancelSignal signal;
  CancelSignal::Subscription first = signal.onRaise([&] { ran += '1'; });
  CancelSignal::Subscription dropped = signal.onRaise([&] { ran += 'x'; });
  CancelSignal::Subscription third = signal.onRaise([&] { ran += '3'; });
  CancelSignal::Subscription moved = signal.onRaise([&] { ran += '4'; });
  dropped.reset();
  CancelSignal::Subscription holder = std::move(moved);
  {
    CancelSignal::Subscription gone = signal.onRaise([&] { ran += 'y'; });
  }
  signal.raise();
  signal.raise();
  EXPECT_EQ(ran, "134");
  CancelSignal::Subscription late = signal.onRaise([&] { ran += 'L'; });
  EXPECT_EQ(ran, "134L");
}

TEST(Log, EntryFormat) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogEntry("hello", t), "2024/03/05 14:07:09 hello\n");
  EXPECT_EQ(formatLogEntry("two\nlines\n", t), "2024/03/05 14:07:09 two\nlines\n");
}

TEST(Log, Durations) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(milliseconds(5)), "5ms");
  EXPECT_EQ(formatDuration(milliseconds(640)), "640ms");
  EXPECT_EQ(formatDuration(seconds(1)), "1s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
}

TEST(Text, QuoteLikePercentQ) {
  EXPECT_EQ(quote("abc"), "\"abc\"");
  EXPECT_EQ(quote("a\"b\\"), "\"a\\\"b\\\\\"");
  EXPECT_EQ(quote("\r\n\t\x01\x7f"), "\"\\r\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(Text, Base64AndIntegers) {
  EXPECT_EQ(base64Encode(":"), "Og==");
  EXPECT_EQ(base64Encode("user:pass"), "dXNlcjpwYXNz");
  long long v = 0;
  EXPECT_TRUE(parseInt64("+42", v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  EXPECT_FALSE(parseInt64("9223372036854775808", v));
  EXPECT_FALSE(parseInt64(" 1", v));
  EXPECT_FALSE(parseInt64("", v));
  EXPECT_FALSE(parseInt64("-", v));
}

TEST(Text, QuoteList) {
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList(std::vector<std::string>{"gzip", "a\"b"}), "[\"gzip\" \"a\\\"b\"]");
}

TEST(Utf, EightToSixteenAndBack) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"ASCII", "vyxassetdesk.exe", u"vyxassetdesk.exe"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       u"\u00e9\u20ac\U0001F600"},
      {"ASCII runs between others", "C:\\\xc3\xa9\\x\xf0\x9f\x98\x80.exe",
       u"C:\\\u00e9\\x\U0001F600.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.name;
  }
  // Bytes that are not UTF-8 each become U+FFFD: a stray continuation byte, an overlong form, an
  // encoded surrogate, a sequence cut short.
  EXPECT_EQ(utf8ToUtf16("a\x80"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8ToUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("x\xe2\x82"), u"x\uFFFD\uFFFD");
  // A surrogate without its partner becomes U+FFFD, three bytes for one unit: the longest output.
  EXPECT_EQ(utf16ToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00)),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  std::string fiveReplacements;
  for (int i = 0; i < 5; ++i) fiveReplacements += "\xef\xbf\xbd";
  EXPECT_EQ(utf16ToUtf8(std::u16string(5, char16_t(0xD800))), fiveReplacements);
  EXPECT_EQ(utf16ToUtf8(u""), "");
  EXPECT_EQ(utf8ToUtf16(""), u"");
}

TEST(IpAddress, StrictTextForms) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: not an address
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.1.2.3", nullptr},  // a leading zero (octal to some parsers)
      {"256.1.2.3", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.4:80", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:8::", nullptr},  // "::" stands for at least one group
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"12345::1", nullptr},
      {"g::1", nullptr},
      {"1.2.3.4::", nullptr},
      {"::1.2.3", nullptr},
      {"::010.1.2.3", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[::1]:443", nullptr},
      {"fe80::1%1", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parseIpAddress(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, asio::ip::make_address(c.address)) << c.text;
    }
  }
}
