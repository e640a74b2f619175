/*
 * Runs a table of byte strings through detectContentType and compares the media type found for
 * each. The rows cover text, markup, images, audio, video, fonts and archives, and pin the edges:
 * which markers may follow white space, which must be at offset zero, and that only the first 512
 * bytes count. Data that matches no signature falls back to plain text or, if it holds binary
 * bytes, to the generic binary type.
 */
#include <gtest/gtest.h>

#include <string>

#include "endpoint/sniff.h"

using namespace vyx;
using namespace std::string_view_literals;

namespace {

struct SniffCase {
  const char* name;
  // Rows with NUL bytes need the sv suffix, since a view made from a plain literal ends at its
  // first NUL.
  std::string_view data;
  const char* type;
};

const char* kHtml = "text/html; charset=utf-8";
const char* kText = "text/plain; charset=utf-8";
const char* kBinary = "application/octet-stream";

}  // namespace

TEST(Sniff, DetectsTypeFromFirstBytes) {
  // 34 bytes of anything, then "LP".
  std::string eot(34, '\x01');
  eot += "LP";
  // The NUL sits at index 512, the first byte out of sight; in the next string it sits at 511, the
  // last one seen.
  std::string textThenNul(512, 'a');
  textThenNul += '\0';
  std::string shortTextThenNul(511, 'a');
  shortTextThenNul += '\0';
  std::string spacesThenHtml(512, ' ');
  spacesThenHtml += "<html>";

  // The mp4 literals are split before "ftyp" because f is a hex digit and would be drawn into the
  // escape. The first box declares 0x18 = 24 bytes and has them all; the second declares 64 with
  // 20 present, so it is not taken for mp4.
  const SniffCase cases[] = {
      {"empty", "", kText},
      {"plain text", "Plain text, with CR LF\r\n", kText},
      {"binary bytes", "\x01\x02\x03", kBinary},
      {"escape and form feed are text", "a\x1b[0m\x0c", kText},
      {"vertical tab is binary", "a\x0b", kBinary},

      {"html mixed case", "<HtMl><bOdY>blah</body></html>", kHtml},
      {"html after white space", " \t\r\n\x0c<html>", kHtml},
      {"doctype", "<!DOCTYPE html><p>x", kHtml},
      {"comment", "<!-- note -->", kHtml},
      {"anchor with space", "<a href=x>", kHtml},
      {"paragraph", "<p>hi", kHtml},
      {"tag needs a terminator", "<html", kText},
      {"tag prefix is not the tag", "<abbr>", kText},

      {"xml", "\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf only at offset zero", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},

      {"utf-16 be bom", "\xFE\xFF\0h\0i"sv, "text/plain; charset=utf-16be"},
      {"utf-16 le bom", "\xFF\xFEh\0i\0"sv, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", kText},

      {"ico", "\0\0\1\0\1\0"sv, "image/x-icon"},
      {"cursor", "\0\0\2\0\1\0"sv, "image/x-icon"},
      {"bmp", "BM\x36\x10\0\0"sv, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"sv, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"sv, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "sv, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0dIHDR"sv, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "image/jpeg"},

      {"aiff", "FORM\0\0\0\0AIFFCOMM"sv, "audio/aiff"},
      {"mp3", "ID3\x03\0\0"sv, "audio/mpeg"},
      {"ogg", "OggS\0\x02"sv, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"sv, "audio/midi"},
      {"avi", "RIFF,O\n\0AVI LIST"sv, "video/avi"},
      {"wave", "RIFF,\0\0\0WAVEfmt "sv, "audio/wave"},
      {"mp4",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom<\x06t\xbf"
       "mdat"sv,
       "video/mp4"},
      {"mp4 box longer than data",
       "\0\0\0\x40"
       "ftypmp42\0\0\0\0mp42"sv,
       kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x01\0"sv, "video/webm"},

      {"eot", eot, "application/vnd.ms-fontobject"},
      {"ttf", "\0\1\0\0\0\x10"sv, "font/ttf"},
      {"otf", "OTTO\0\x0a"sv, "font/otf"},
      {"ttc", "ttcf\0\1\0\0"sv, "font/collection"},
      {"woff", "wOFF\0\1\0\0"sv, "font/woff"},
      {"woff2", "wOF2\0\1\0\0"sv, "font/woff2"},

      {"gzip", "\x1F\x8B\x08\0"sv, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"sv, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"sv, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\1\0"sv, "application/x-rar-compressed"},
      {"wasm", "\0asm\1\0\0\0"sv, "application/wasm"},

      {"binary byte past 512 is not seen", textThenNul, kText},
      {"binary byte at 511 is seen", shortTextThenNul, kBinary},
      {"html marker past 512 is not seen", spacesThenHtml, kText},
      {"white space then binary", "  \x01", kBinary},
  };
  // The views in the table point into the strings built above, which must stay unchanged until
  // this loop ends.
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.name;
}
