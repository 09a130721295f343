// Digests, hex and base64 codings, constant-time comparison and the secure random source (OpenSSL
// behind the scenes; no OpenSSL header is needed by callers).
//
// Byte strings are std::string / std::string_view holding arbitrary bytes.
//
//   Sha256Hex("abc")                      // "ba7816bf...15ad", 64 lower-case hex digits
//   Base64URLEncode(Sha256(verifier))     // 43 characters, no padding
//   Result<std::string> key = Base64URLDecode(text);   // strict: no padding, no stray bits
//   Result<std::string> state = RandomToken(32);       // 43 base64url characters
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor {

// ---- digests

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest Sha256(std::string_view data);
// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
Sha1Digest Sha1(std::string_view data);
// 40 lower-case hex digits.
std::string Sha1Hex(std::string_view data);

// SHA-256 over data fed in pieces (e.g. a stream).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything fed so far; the hasher can keep taking data afterwards.
  Sha256Digest Digest() const;
  std::string HexDigest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest as a byte string (32 / 20 bytes).
inline std::string DigestBytes(const Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
inline std::string DigestBytes(const Sha1Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// ---- hex

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Go's hex.DecodeString: upper- or lower-case digits. Errors: "encoding/hex: invalid byte: U+0067
// 'g'", "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

// ---- base64

// Standard alphabet with '=' padding (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view bytes);
// Go's base64.StdEncoding.Strict().DecodeString: padding required, stray bits in the last character
// refused. As in Go, '\r' and '\n' anywhere in the input are skipped. Errors:
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding (Go's base64.RawURLEncoding).
std::string Base64URLEncode(std::string_view bytes);
template <size_t N>
std::string Base64URLEncode(const std::array<uint8_t, N>& bytes) {
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Go's base64.RawURLEncoding.Strict().DecodeString: the URL-safe alphabet only, no '=' padding, no
// stray bits in the last character ('\r' and '\n' are skipped, as in Go). Errors: "illegal base64
// data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

// ---- comparison and randomness

// Compares secrets: false at once when the lengths differ, otherwise every byte is compared
// whatever the earlier bytes were, so the time taken does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the secure random source (OpenSSL RAND_bytes).
Result<std::string> RandomBytes(size_t n);
// n random bytes as unpadded base64url (32 bytes give 43 characters).
Result<std::string> RandomToken(size_t n);
// n random bytes as lower-case hex (2n characters).
Result<std::string> RandomHex(size_t n);

}  // namespace zelnor
