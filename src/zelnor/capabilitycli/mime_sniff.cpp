/*
 * Guesses a content type from the first bytes of some data by walking one ordered table of
 * signatures until a row matches. SniffContentType cuts the data to the sniffing limit, finds the
 * first byte that is not whitespace once, and passes both to the matcher that the row's kind
 * selects. The text row accepts whatever holds no binary byte, so it has to stand last; data that
 * fails it too is reported as application/octet-stream. A separate step renames two of the audio
 * types for uploads.
 */
#include "zelnor/capabilitycli/mime_sniff.h"

#include <cstdint>

namespace zelnor::capabilitycli {
namespace {

using Bytes = std::string_view;

// Vertical tab is left out on purpose of the rule: MatchText counts it as a binary byte, so it
// must not be skipped here.
bool IsWhitespace(uint8_t b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A signature: the content type it gives for data, or "" when it does not match. `first_non_ws`
// is the index of the first byte that is not whitespace.
struct Signature {
  // kMp4 and kText carry their whole rule in code and leave pattern and mask empty; kHtml uses
  // only the pattern, as its tag.
  enum class Kind : uint8_t { kExact, kMasked, kHtml, kMp4, kText } kind;
  // Built from sv literals, whose length counts zero bytes. A view made from a plain C string
  // would end at the first zero, so the icon pattern would become empty and match all data.
  Bytes pattern;
  Bytes mask;
  bool skip_whitespace;
  const char* content_type;
};

constexpr Signature Exact(Bytes pattern, const char* ct) {
  return {Signature::Kind::kExact, pattern, {}, false, ct};
}
// The mask comes before the pattern here, the reverse of the member order. Both are string views,
// so swapped arguments would still compile.
constexpr Signature Masked(Bytes mask, Bytes pattern, const char* ct, bool skip_ws = false) {
  return {Signature::Kind::kMasked, pattern, mask, skip_ws, ct};
}
constexpr Signature Html(Bytes tag) {
  return {Signature::Kind::kHtml, tag, {}, true, "text/html; charset=utf-8"};
}

using namespace std::string_view_literals;

// The order matters: the first matching signature wins.
constexpr Signature kSignatures[] = {
    Html("<!DOCTYPE HTML"sv),
    Html("<HTML"sv),
    Html("<HEAD"sv),
    Html("<SCRIPT"sv),
    Html("<IFRAME"sv),
    Html("<H1"sv),
    Html("<DIV"sv),
    Html("<FONT"sv),
    Html("<TABLE"sv),
    Html("<A"sv),
    Html("<STYLE"sv),
    Html("<TITLE"sv),
    Html("<B"sv),
    Html("<BODY"sv),
    Html("<BR"sv),
    Html("<P"sv),
    Html("<!--"sv),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    Exact("%PDF-"sv, "application/pdf"),
    Exact("%!PS-Adobe-"sv, "application/postscript"),

    // Byte-order marks.
    Masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),

    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM"sv, "image/bmp"),
    Exact("GIF87a"sv, "image/gif"),
    Exact("GIF89a"sv, "image/gif"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    // Audio and video, in the order the standard prescribes.
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    Masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    Masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    Masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    Masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
    {Signature::Kind::kMp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // Fonts.
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO"sv, "font/otf"),
    Exact("ttcf"sv, "font/collection"),
    Exact("wOFF"sv, "font/woff"),
    Exact("wOF2"sv, "font/woff2"),

    // Archives.
    Exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    Exact("PK\x03\x04"sv, "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),

    {Signature::Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},  // last
};

// char may be signed; as an unsigned byte 0xC3 is 195, so the shifts in MatchMp4 and the range
// tests in MatchText never see a negative value.
uint8_t At(Bytes data, size_t i) { return static_cast<uint8_t>(data[i]); }

bool MatchMasked(const Signature& sig, Bytes data, size_t first_non_ws) {
  if (sig.skip_whitespace) data = data.substr(first_non_ws);
  // A pattern and mask of different lengths never match, which also keeps the loop inside all
  // three views.
  if (sig.pattern.size() != sig.mask.size() || data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    // Only the data is masked, so a pattern byte must be 0 wherever its mask byte is 0. In the
    // RIFF rows the four bytes after "RIFF" pass this way with any value.
    if ((At(data, i) & At(sig.mask, i)) != At(sig.pattern, i)) return false;
  }
  return true;
}

// A tag compared without regard to letter case, followed by a space or ">".
bool MatchHtml(const Signature& sig, Bytes data, size_t first_non_ws) {
  data = data.substr(first_non_ws);
  const Bytes tag = sig.pattern;
  // One byte beyond the tag is needed for the terminator, so "<html" at the very end of the data
  // does not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t b = At(tag, i);
    uint8_t d = At(data, i);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done only where the tag has a
    // letter, so '<', '!' and digits must match exactly, and tags in the table must be written in
    // upper case.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  const uint8_t next = At(data, tag.size());
  return next == ' ' || next == '>';
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool MatchMp4(Bytes data) {
  if (data.size() < 12) return false;
  // The big-endian length of the first box: bytes 00 00 00 18 give 24, and the loop below then
  // reads brands at offsets 8, 16 and 20.
  const uint32_t box_size = (uint32_t{At(data, 0)} << 24) | (uint32_t{At(data, 1)} << 16) |
                            (uint32_t{At(data, 2)} << 8) | At(data, 3);
  // The whole box must lie within the examined bytes, so one longer than the sniffing limit is
  // rejected. A length that is a multiple of 4 keeps each step on a complete four-byte brand.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the minor version of the major brand
    // Three of the four brand bytes are compared, so "mp41" and "mp42" both pass.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// No byte that only binary data holds.
bool MatchText(Bytes data, size_t first_non_ws) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass, as do bytes from 0x80 up,
  // so UTF-8 text needs no decoding. Empty or all-whitespace data leaves nothing to test and
  // counts as text.
  for (size_t i = first_non_ws; i < data.size(); ++i) {
    const uint8_t b = At(data, i);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffBytes) data = data.substr(0, kSniffBytes);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWhitespace(At(data, first_non_ws))) ++first_non_ws;
  for (const Signature& sig : kSignatures) {
    bool matched = false;
    switch (sig.kind) {
      case Signature::Kind::kExact:
        // Exact rows look at the data with its leading whitespace still in place, so " %PDF-" does
        // not match the PDF row.
        matched = data.starts_with(sig.pattern);
        break;
      case Signature::Kind::kMasked:
        matched = MatchMasked(sig, data, first_non_ws);
        break;
      case Signature::Kind::kHtml:
        matched = MatchHtml(sig, data, first_non_ws);
        break;
      case Signature::Kind::kMp4:
        matched = MatchMp4(data);
        break;
      case Signature::Kind::kText:
        matched = MatchText(data, first_non_ws);
        break;
    }
    if (matched) return sig.content_type;
  }
  return "application/octet-stream";
}

std::string NormalizeUploadContentType(std::string_view content_type) {
  if (content_type == "audio/wave") return "audio/wav";
  if (content_type == "application/ogg") return "audio/ogg";
  return std::string(content_type);
}

}  // namespace zelnor::capabilitycli
