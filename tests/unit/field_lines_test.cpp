/*
 * Checks how HTTP/1 field sections are read, written and split into lines. FieldLineReader is fed
 * one line at a time until it reports the end or a malformed line, under rules that differ between
 * requests and responses. In the other direction, a HeaderMap is turned into text, with values
 * cleaned and unfit names left out. The byte check for values and the assembly of lines from
 * arbitrary pieces are tested on their own.
 */
#include "http1/field_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vyx;

TEST(FieldLines, ReadByTheRulesOfEachDirection) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the empty line that ends the section is added
    FieldRules rules;
    std::string error;  // "" when the section reads
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {"folded value",
       {"a: one ", " two", "\tthree"},
       kRequestFieldRules,
       "",
       {{"A", "one two three"}}},
      {"empty name, request", {": v"}, kRequestFieldRules, "malformed MIME header line: : v", {}},
      {"empty name, response", {": v", "b: 1"}, kResponseFieldRules, "", {{"B", "1"}}},
      {"name with a space, request", {"X Y: v"}, kRequestFieldRules, "", {{"X Y", "v"}}},
      {"name with a space, response",
       {"X Y: v"},
       kResponseFieldRules,
       "malformed MIME header line: X Y: v",
       {}},
      {"control byte in a value",
       {"a: \x01"},
       kResponseFieldRules,
       "malformed MIME header line: a: \x01",
       {}},
      {"no colon", {"a"}, kResponseFieldRules, "malformed MIME header: missing colon: \"a\"", {}},
      {"continuation first",
       {" a: 1"},
       kRequestFieldRules,
       "malformed MIME header initial line:  a: 1",
       {}},
  };
  for (const auto& c : cases) {
    FieldLineReader reader(c.rules);
    FieldLineReader::Outcome outcome = FieldLineReader::Outcome::more;
    std::vector<std::string> lines = c.lines;
    lines.emplace_back();
    // The first outcome other than "more" is final, so a malformed line ends the case before the
    // added empty line is reached.
    for (const std::string& line : lines) {
      outcome = reader.line(line);
      if (outcome != FieldLineReader::Outcome::more) break;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(outcome, FieldLineReader::Outcome::malformed) << c.name;
      EXPECT_EQ(reader.errorText(), c.error) << c.name;
      continue;
    }
    ASSERT_EQ(outcome, FieldLineReader::Outcome::end) << c.name << ": " << reader.errorText();
    // Flattened to one pair per value, so a name with several values would show up as several
    // pairs.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [name, values] : reader.fields())
      for (const auto& value : values) got.emplace_back(name, value);
    EXPECT_EQ(got, c.fields) << c.name;
  }
}

TEST(FieldLines, WrittenSortedCleanAndOnlyWithTokenNames) {
  HeaderMap header;
  header.add("Zeta", " two\r\nlines ");
  header.add("Accept", "*/*");
  header.add("Accept", "text/html");
  // Neither this entry nor the next may be written: a colon or a space cannot be part of a token.
  header.addRaw("Trailer:X-Sum", "1");  // a trailer, not a head field
  header.addRaw("Bad Name", "x");
  header.add("Content-Length", "5");
  std::string out;
  appendFieldLines(out, header, {"Content-Length"});
  // CR and LF each become one space and the ends are trimmed, so " two\r\nlines " turns into "two
  // lines" with two spaces.
  EXPECT_EQ(out, "Accept: */*\r\nAccept: text/html\r\nZeta: two  lines\r\n");
  EXPECT_EQ(cleanFieldValue("\t a\nb\r "), "a b");

  // Line breaks are found wherever they sit in a value; bytes next to CR and LF are left alone.
  HeaderMap breaks;
  breaks.add("A", "0123456789ab\ncd");
  breaks.add("B", "0123456\r89");
  // 0x8d and 0x8a are CR and LF with the top bit set, 0x2d and 0x2a with bit 0x20 set; a search
  // that tests several bytes at once must not mistake them.
  breaks.add("C", "\x0c\x0e\x8d\x8a\x2d\x2a 0123456789");
  breaks.add("D", "x\ry");
  out.clear();
  appendFieldLines(out, breaks);
  EXPECT_EQ(out,
            "A: 0123456789ab cd\r\nB: 0123456 89\r\nC: \x0c\x0e\x8d\x8a\x2d\x2a 0123456789\r\n"
            "D: x y\r\n");
}

// Every byte in every place of a value longer than two words decides alone, as the byte rule says:
// control bytes but tab, and DEL, are refused; tab, space and bytes above DEL are not.
TEST(FieldLines, ValueBytesCheckedInEveryPlace) {
  int refused = 0;
  for (int byte = 0; byte < 256; ++byte) {
    // With 8-byte words, 19 bytes make two full words and a tail of three, so each byte value is
    // tried in both.
    for (size_t place = 0; place < 19; ++place) {
      std::string value(19, 'a');
      value[place] = static_cast<char>(byte);
      const bool allowed = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
      EXPECT_EQ(allFieldValueBytes(value), allowed) << byte << " at " << place;
      if (!allowed) ++refused;
    }
  }
  // Counting guards the expectation itself: 32 control bytes less tab, plus DEL, make 32 refused
  // values in 19 places.
  EXPECT_EQ(refused, 32 * 19);  // 0x00-0x1f but tab, and 0x7f
  EXPECT_TRUE(allFieldValueBytes(""));
  EXPECT_TRUE(allFieldValueBytes("\t\t\t\t\t\t\t\t\xff\x80 ~"));
  // The allowed tabs, control bytes themselves, must not hide the refused byte behind them.
  EXPECT_FALSE(allFieldValueBytes("\t\t\t\t\t\t\t\x01"));
}

TEST(FieldLines, LinesAssembledAcrossPieces) {
  LineAssembler lines;
  std::vector<std::string> got;
  // The pieces split a line in its middle and between CR and LF, and end one line with a bare LF.
  // "rest" never gets a line end, so it is not returned.
  for (std::string_view piece : {"GET / HT", "TP/1.1\r", "\nHost: a\n", "\r\n", "rest"}) {
    size_t pos = 0;
    // A piece may complete no line or several; next() moves pos forward until the piece is used
    // up.
    while (pos < piece.size())
      if (auto line = lines.next(piece, pos)) got.emplace_back(*line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"GET / HTTP/1.1", "Host: a", ""}));
}
