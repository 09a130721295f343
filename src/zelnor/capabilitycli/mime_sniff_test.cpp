/*
 * Checks the sniffer and the upload renaming with two tables of inputs and expected types. The
 * first table pairs samples that match a signature with near misses, such as a wrong brand, a
 * missing tag terminator or an unusable box length, which pin down where a match must stop.
 * Failures do not end the loops and print the row's name or input, so one run shows every row that
 * fails.
 */
#include "zelnor/capabilitycli/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace zelnor::capabilitycli {
namespace {

using namespace std::string_literals;

// 34 arbitrary bytes, then the "LP" magic of an embedded OpenType font.
std::string EmbeddedOpenType() {
  // The filler is 0x01 and not zero: the mask ignores the first 34 bytes, so the match has to rest
  // on the two at 34 and 35. As 0x01 also fails the text scan, a missed signature would show up as
  // application/octet-stream.
  std::string s(36, '\x01');
  s[34] = 'L';
  s[35] = 'P';
  return s;
}

// The MP4 rows trace the box rules. Length 0x1c (28) reads brands at 8, 16, 20 and 24, and finds
// "mp41" at 24. With length 16, the "mp42" at offset 12 sits in the skipped slot. Length 0x13 (19)
// is not a multiple of 4, and '@' makes the length 64 although only 16 bytes are given.
TEST(MimeSniff, Table) {
  struct Case {
    const char* name;
    // Filled from s literals, so zero bytes inside a sample count towards its length; taken from a
    // const char*, the icon sample would be empty.
    std::string data;
    const char* want;
  };
  // Some literals are split after a hex escape because the next character is itself a hex digit:
  // "\x00" followed by a separate "def" keeps the zero byte, while "\x00def" would be read as one
  // long escape.
  const Case cases[] = {
      {"png", "\x89PNG\x0d\x0a\x1a\x0a\x00\x00\x00\x0dIHDR"s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
      {"gif87", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89", "GIF89a\x01\x00"s, "image/gif"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"webp", "RIFF$\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"riff_webp_without_vp", "RIFF$\x00\x00\x00WEBPXX8 "s, "application/octet-stream"},
      {"wav", "RIFF$\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF$\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3_id3", "ID3\x03\x00\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00\x00"s, "application/ogg"},
      {"ogg_without_version", "OggS\x01"s, "application/octet-stream"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"au_not_sniffed", ".snd\x00\x00\x00\x18"s, "application/octet-stream"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4_brand_later",
       "\x00\x00\x00\x1c"
       "ftypisom\x00\x00\x02\x00isomiso2mp41"s,
       "video/mp4"},
      {"mp4_minor_version_ignored",
       "\x00\x00\x00\x10"
       "ftypisommp42"s,
       "application/octet-stream"},
      {"mp4_box_too_long", "\x00\x00\x00@ftypmp42\x00\x00\x00\x00"s, "application/octet-stream"},
      {"mp4_box_not_multiple_of_4",
       "\x00\x00\x00\x13"
       "ftypmp42\x00\x00\x00\x00mp4"s,
       "application/octet-stream"},
      {"webm",
       "\x1a"
       "E\xdf\xa3\x01\x00"s,
       "video/webm"},
      {"pdf", "%PDF-1.7\x0a"s, "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0"s, "application/postscript"},
      {"html_doctype", "<!DOCTYPE html><html>"s, "text/html; charset=utf-8"},
      {"html_leading_ws_lower", "\x0a\x09 <html>"s, "text/html; charset=utf-8"},
      {"html_comment", "<!-- x -->"s, "text/html; charset=utf-8"},
      {"html_p_space", "<p class=x>"s, "text/html; charset=utf-8"},
      {"html_tag_needs_terminator", "<pre>"s, "text/plain; charset=utf-8"},
      {"html_tag_at_end", "<html"s, "text/plain; charset=utf-8"},
      {"xml",
       "  <?xml version=\x22"
       "1.0\x22?>"s,
       "text/xml; charset=utf-8"},
      {"utf16be_bom",
       "\xfe\xff"
       "ab"s,
       "text/plain; charset=utf-16be"},
      {"utf16le_bom",
       "\xff\xfe"
       "ab"s,
       "text/plain; charset=utf-16le"},
      {"utf8_bom", "\xef\xbb\xbfhello"s, "text/plain; charset=utf-8"},
      {"plain_text", "hello, world\x0a"s, "text/plain; charset=utf-8"},
      {"text_with_escape", "colour \x1b[31mred"s, "text/plain; charset=utf-8"},
      {"text_with_nul",
       "abc\x00"
       "def"s,
       "application/octet-stream"},
      {"text_with_vertical_tab",
       "abc\x0b"
       "def"s,
       "application/octet-stream"},
      {"utf8_text", "h\xc3\xa9llo w\xc3\xb6rld"s, "text/plain; charset=utf-8"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"rar4", "Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"font_collection", "ttcf\x00\x01"s, "font/collection"},
      {"eot", EmbeddedOpenType(), "application/vnd.ms-fontobject"},
      {"random_binary", "\x01\x02\x03\x04\x05"s, "application/octet-stream"},
      {"zeros", std::string(16, '\0'), "application/octet-stream"},
      {"empty", ""s, "text/plain; charset=utf-8"},
      {"binary_after_512", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
      {"whitespace_only", " \x09\x0d\x0a"s, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The row binary_after_512 is 513 bytes long with its only binary byte at index 512, just past
    // the limit, so it still has to read as text.
    EXPECT_EQ(SniffContentType(c.data), c.want) << c.name;
  }
}

// Renaming compares the whole string exactly: other letter case or an added parameter leaves the
// type untouched, and an empty type stays empty.
TEST(MimeSniff, UploadTypesAreNormalised) {
  struct Case {
    const char* given;
    const char* want;
  };
  const Case cases[] = {
      {"audio/wave", "audio/wav"},  {"application/ogg", "audio/ogg"},
      {"audio/WAVE", "audio/WAVE"}, {"audio/wave; codecs=1", "audio/wave; codecs=1"},
      {"image/png", "image/png"},   {"", ""},
  };
  // The left side is a std::string, so EXPECT_EQ compares characters and not pointers.
  for (const Case& c : cases) EXPECT_EQ(NormalizeUploadContentType(c.given), c.want) << c.given;
}

}  // namespace
}  // namespace zelnor::capabilitycli
