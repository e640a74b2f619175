/*
 * Picks a MIME type for a body by comparing its first bytes with an ordered table of signatures;
 * the first entry that matches gives the answer. Every call makes two views of the same bytes, one
 * as received and one without leading white space, and the entry's kind decides which view and
 * which matcher apply. The table ends with a plain-text test, so the binary default is returned
 * only when that fails too. Nothing is kept between calls.
 */
#include "endpoint/sniff.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {
namespace {

constexpr size_t kSniffLength = 512;

// Vertical tab (0x0B) is not in this set: it stops the trimming and then counts as binary in
// matchText.
bool isSniffSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A byte that ends a tag name.
bool isTagEnd(unsigned char b) {
  return b == ' ' || b == '>';
}

// The cast keeps bytes from 0x80 up positive where char is signed, so range tests and shifts work.
// There is no bounds check; callers compare sizes first.
unsigned char at(std::string_view data, size_t i) {
  return static_cast<unsigned char>(data[i]);
}

enum class Kind { Html, Exact, Masked, Mp4, Text };

// The views point at string literals, so entries own nothing. Mp4 and Text entries leave the
// pattern empty because their matchers take only the data.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // Masked only; same length as the pattern
  bool skipSpace;         // Masked only: match after leading white space
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Tags must be given in upper case: matchHtml folds the input, never the tag.
constexpr Signature html(std::string_view tag) {
  return {Kind::Html, tag, {}, true, kHtml};
}
constexpr Signature exact(std::string_view sig, std::string_view type) {
  return {Kind::Exact, sig, {}, false, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skipSpace = false) {
  return {Kind::Masked, pattern, mask, skipSpace, type};
}

// The zero mask bytes accept anything in front, so only the final "LP" decides. The sv suffix
// matters: without it the view would stop at the first \0 and be empty, and an empty pattern
// matches all input.
constexpr std::string_view kEotPattern =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr std::string_view kEotMask =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;

// Order is part of the result. Text has to stay last, since a body starting with "%PDF-" can also
// pass the text test. "<B" may precede "<BODY" because the byte after the tag must end it: in
// "<BODY>" that byte is "O", so "<B" fails.
constexpr std::array kSignatures{
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8", true),
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),
    // Byte-order marks.
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"),
    // Images.
    exact("\0\0\1\0"sv, "image/x-icon"),
    exact("\0\0\2\0"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video, in the order the standard prescribes.
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"),
    masked("OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"),
    masked("MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Signature{Kind::Mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts.
    masked(kEotPattern, kEotMask, "application/vnd.ms-fontobject"),
    exact("\0\1\0\0"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),
    // Archives. RAR follows RAR Labs' own signatures (v1.5-4.0, then v5+), which the
    // standard's table gets wrong.
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\1\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
    Signature{Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// The extra byte is the tag's terminator, so "<br" alone fails while "<br>" matches.
bool matchHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = at(data, i);
    // Clearing bit 0x20 turns "b" (0x62) into "B" (0x42). It is done only where the tag has a
    // letter, so "<", "!" and the space in the doctype compare exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (got != want) return false;
  }
  return isTagEnd(at(data, tag.size()));
}

// Only the data is masked, so a pattern byte must be zero wherever its mask is zero, as in the
// four size bytes after "RIFF"; otherwise the entry could never match.
bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((at(data, i) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = (uint32_t{at(data, 0)} << 24) | (uint32_t{at(data, 1)} << 16) |
                     (uint32_t{at(data, 2)} << 8) | uint32_t{at(data, 3)};
  // The whole box must lie within the sniffed bytes, so one declaring more than 512 never matches.
  // With the multiple-of-4 rule this also keeps every brand read below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, from offset 8. A 24-byte box has them at 8, 16 and 20. A declared
  // size of 8 or less leaves the loop without a pass, hence no match.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Escape (0x1B) and all bytes from 0x20 up pass, so non-ASCII encodings count as text. Empty input
// passes too, which makes an empty or all-blank body text/plain.
bool matchText(std::string_view data) {
  for (unsigned char b : data)
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  return true;
}

}  // namespace

std::string detectContentType(std::string_view firstBytes) {
  // The cut comes before trimming, so white space uses up the limit: 512 spaces followed by
  // "<html>" leave nothing to match and give text/plain.
  std::string_view data = firstBytes.substr(0, kSniffLength);
  size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSniffSpace(at(data, firstNonSpace))) ++firstNonSpace;
  std::string_view trimmed = data.substr(firstNonSpace);

  for (const Signature& sig : kSignatures) {
    bool matched = false;
    switch (sig.kind) {
      case Kind::Html:
        matched = matchHtml(trimmed, sig.pattern);
        break;
      case Kind::Exact:
        // Untrimmed data is used here: a space before "%PDF-" prevents the PDF match.
        matched = data.starts_with(sig.pattern);
        break;
      case Kind::Masked:
        matched = matchMasked(sig.skipSpace ? trimmed : data, sig.pattern, sig.mask);
        break;
      case Kind::Mp4:
        matched = matchMp4(data);
        break;
      case Kind::Text:
        matched = matchText(trimmed);
        break;
    }
    if (matched) return std::string(sig.type);
  }
  return "application/octet-stream";
}

}  // namespace vyx
