/*
 * Makes, parses and prints 16-byte UUIDs. Both generators fill all 16 bytes first, from the kernel
 * or from a SHA-1 digest, and only then overwrite the version and variant bits, so that order must
 * stay. Printing and parsing share one table of byte offsets, which keeps the two in step. No
 * mutable state is held between calls.
 */
#include "zelnor/base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"

namespace zelnor {
namespace {

// IsCanonicalUUID spells out these same positions itself, so a change here must be made there too.
constexpr size_t kHyphens[] = {8, 13, 18, 23};
// The text offsets of the 16 bytes in the 36-character form.
constexpr size_t kByteOffsets[] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starting from all hyphens, the loop writes just the 32 digits and leaves the separators in
  // place: byte 3 fills offsets 6 and 7, byte 4 fills 9 and 10.
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kByteOffsets[i]] = kHex[bytes[i] >> 4];
    out[kByteOffsets[i] + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

UUID NewRandomUUID() {
  // Straight from the kernel's random source: setting up the crypto library's generator costs more
  // than the whole start-up of the command line, which draws an id at start.
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    // A call may deliver fewer bytes than asked: after 10 of 16, the next one asks for 6 at offset
    // 10.
    ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("zelnor: the secure random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low nibble and sets the high one to the version: 0xAB becomes 0x4B.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10, so the fourth group starts with 8, 9, a or b.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string NewUUIDv4() { return NewRandomUUID().String(); }

std::string UUIDv5(const UUID& name_space, std::string_view name) {
  // The raw bytes are hashed, not their text; the explicit length keeps zero bytes from ending the
  // string early.
  std::string data(reinterpret_cast<const char*>(name_space.bytes.data()), name_space.bytes.size());
  data.append(name);
  const Sha1Digest digest = Sha1(data);
  UUID u;
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = digest[i];
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u.String();
}

Result<std::string> UUIDv5(std::string_view name_space, std::string_view name) {
  // Parsing first means that different spellings of one name space give the same id.
  Result<UUID> ns = ParseUUID(name_space);
  if (!ns) return Fail(ns.error());
  return UUIDv5(*ns, name);
}

Result<UUID> ParseUUID(std::string_view s) {
  auto bad_format = [] { return Fail(Error::New("invalid UUID format")); };
  UUID u;
  // Length alone selects the form. The prefixed and braced forms are cut down to 36 characters and
  // join the plain one at the hyphen check below.
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {
      // "urn:uuid:" in any letter case.
      static constexpr std::string_view kUrn = "urn:uuid:";
      for (size_t i = 0; i < kUrn.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != kUrn[i]) return Fail(Error::New("invalid urn prefix: " + Quote(s.substr(0, 9))));
      }
      s.remove_prefix(9);
      break;
    }
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return bad_format();
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return bad_format();
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    default:
      return Fail(Error::New("invalid UUID length: " + std::to_string(s.size())));
  }
  for (size_t h : kHyphens) {
    if (s[h] != '-') return bad_format();
  }
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(s[kByteOffsets[i]]), lo = HexValue(s[kByteOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return bad_format();
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

// Stricter than ParseUUID, which also takes upper-case digits; the version and variant are not
// checked.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace zelnor
