/*
 * Hashes, encodes, decodes and compares byte strings and draws random ones. Hashing and randomness
 * go through a table of function pointers that is bound to libcrypto on the first call and then
 * shared by the whole process; hex, base64 and the comparison are plain code that needs no
 * library. Both base64 variants run through one encoder and one decoder, which differ only in the
 * coding table passed in. Decoders and random functions report failure through Result, while the
 * digest functions have no error to return.
 */
#include "zelnor/base/crypto.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"

namespace zelnor {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// libcrypto is loaded on first use (dlopen), as libcurl is: its thousands of relocations are not
// paid by a command that hashes nothing. It is part of every system that has libcurl, so a library
// that cannot be loaded ends the process.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the loader names libcrypto.so.3");
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// Entry points resolved by LoadCrypto. decltype takes each signature from the OpenSSL headers
// without evaluating the name, so nothing here makes the linker require libcrypto.
struct CryptoApi {
  decltype(&EVP_Digest) digest;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_MD_fetch) md_fetch;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_MD_CTX_new) ctx_new;
  decltype(&EVP_MD_CTX_free) ctx_free;
  decltype(&EVP_MD_CTX_copy_ex) ctx_copy;
  decltype(&EVP_DigestInit_ex) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
  decltype(&RAND_bytes) rand_bytes;
};

// Being noreturn, it lets LoadCrypto go on after its checks without handling a null handle or
// symbol.
[[noreturn]] void CryptoUnavailable(const std::string& why) {
  std::fprintf(stderr, "fatal: %s\n", why.c_str());
  std::abort();
}

CryptoApi LoadCrypto() {
  // The handle is never closed, because the pointers taken from it must stay valid until the
  // process ends.
  void* handle = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    CryptoUnavailable(why != nullptr ? why : std::string("cannot load ") + kCryptoLibrary);
  }
  // Casts the symbol to the type of the field it fills. The compiler cannot check that the name
  // string belongs to that field, so a new entry needs both to agree.
  auto bind = [&](auto& fn, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) CryptoUnavailable(std::string(kCryptoLibrary) + " has no " + name);
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
  CryptoApi a{};
  bind(a.digest, "EVP_Digest");
  bind(a.sha256, "EVP_sha256");
  bind(a.md_fetch, "EVP_MD_fetch");
  bind(a.sha1, "EVP_sha1");
  bind(a.ctx_new, "EVP_MD_CTX_new");
  bind(a.ctx_free, "EVP_MD_CTX_free");
  bind(a.ctx_copy, "EVP_MD_CTX_copy_ex");
  bind(a.init, "EVP_DigestInit_ex");
  bind(a.update, "EVP_DigestUpdate");
  bind(a.final, "EVP_DigestFinal_ex");
  bind(a.rand_bytes, "RAND_bytes");
  return a;
}

// The function-local static makes the load happen once, even when several threads make the first
// call together.
const CryptoApi& Crypto() {
  static const CryptoApi api = LoadCrypto();
  return api;
}

// SHA-256 fetched from the default provider once: a digest set up with EVP_sha256() looks its
// implementation up again on every use. Held for the life of the process (the builtin method when
// the fetch fails).
const EVP_MD* Sha256Method() {
  static const EVP_MD* const md = [] {
    const CryptoApi& c = Crypto();
    const EVP_MD* fetched = c.md_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : c.sha256();
  }();
  return md;
}

// N must be at least the digest size of md: the library writes the full digest without being told
// how large out is.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure or a broken provider; the digest is then all zeros.
  Crypto().digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// ---- base64 in the manner of Go's encoding/base64

struct Base64Coding {
  const char* alphabet;
  bool padded;
  uint8_t decode[256];
};

Base64Coding MakeCoding(const char* alphabet, bool padded) {
  Base64Coding c{alphabet, padded, {}};
  // 0xFF marks a character outside the alphabet, since real values stop at 63. Newlines and '='
  // keep that mark too, which is how DecodeQuantum gets to its special cases.
  for (uint8_t& v : c.decode) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    c.decode[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return c;
}

const Base64Coding& StdCoding() {
  static const Base64Coding c =
      MakeCoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
  return c;
}

const Base64Coding& RawURLCoding() {
  static const Base64Coding c =
      MakeCoding("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
  return c;
}

// Turns each 3 bytes into 4 characters of 6 bits, then handles a rest of 1 or 2 bytes. The single
// byte "A" (0x41) becomes 0x410000, whose top two groups are both 16, giving "QQ==" when padded
// and "QQ" when not.
std::string Encode(const Base64Coding& c, std::string_view src) {
  std::string out;
  out.reserve((src.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended over their
  // neighbours in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(src[k])); };
  for (; i + 3 <= src.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(c.alphabet[v >> 18 & 0x3F]);
    out.push_back(c.alphabet[v >> 12 & 0x3F]);
    out.push_back(c.alphabet[v >> 6 & 0x3F]);
    out.push_back(c.alphabet[v & 0x3F]);
  }
  const size_t rest = src.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out.push_back(c.alphabet[v >> 18 & 0x3F]);
  out.push_back(c.alphabet[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(c.alphabet[v >> 6 & 0x3F]);
    if (c.padded) out.push_back('=');
  } else if (c.padded) {
    out.append("==");
  }
  return out;
}

Error CorruptInput(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char ch) { return ch == '\n' || ch == '\r'; }

// Decodes one quantum (up to four characters, newlines skipped) starting at src[si], as Go's strict
// decodeQuantum does, appending its bytes and advancing si.
Error DecodeQuantum(const Base64Coding& c, std::string_view src, size_t& si, std::string& out) {
  // Slots left at zero add no bits to val, so the stray-bit checks below see only characters that
  // were really read.
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  // Set when input follows the padding; it is returned only after the quantum's own stray-bit
  // check, which therefore takes precedence.
  Error trailing;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Only newlines were left after the last full quantum, as in "QUJD\n", so this is a normal
      // end.
      if (j == 0) return Error();
      // One character holds 6 bits, too few for a byte, and a padded coding accepts no short
      // quantum: "QUI" is reported at byte 0.
      if (j == 1 || c.padded) return CorruptInput(si - j);
      dlen = j;
      break;
    }
    const char in = src[si];
    ++si;
    const uint8_t v = c.decode[static_cast<unsigned char>(in)];
    if (v != 0xFF) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      // Cancels the loop's increment so a newline uses up no slot. At j == 0 the unsigned value
      // wraps and the increment brings it back to 0.
      --j;
      continue;
    }
    if (!c.padded || in != '=') return CorruptInput(si - 1);
    // Padding: only after two or three characters of the quantum.
    if (j < 2) return CorruptInput(si - 1);
    // After two characters a second '=' is required, with newlines allowed between the two; after
    // three, one is enough.
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return CorruptInput(src.size());
      if (src[si] != '=') return CorruptInput(si - 1);
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    // Padding must end the input: "QQ==QQ==" fails at byte 4.
    if (si < src.size()) trailing = CorruptInput(si);
    dlen = j;
    break;
  }
  const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                       uint32_t{dbuf[3]};
  const auto b0 = static_cast<char>(val >> 16 & 0xFF);
  const auto b1 = static_cast<char>(val >> 8 & 0xFF);
  const auto b2 = static_cast<char>(val & 0xFF);
  // dlen is 2, 3 or 4 here and yields one byte less. "QQ" gives 0x410000 and so "A"; "QR" gives
  // 0x411000, whose second byte is not zero, and is refused.
  switch (dlen) {
    case 4:
      out.push_back(b0);
      out.push_back(b1);
      out.push_back(b2);
      break;
    case 3:
      if (b2 != 0) return CorruptInput(si - 1);  // stray bits in the last character
      out.push_back(b0);
      out.push_back(b1);
      break;
    case 2:
      if (b1 != 0 || b2 != 0) return CorruptInput(si - 2);  // stray bits
      out.push_back(b0);
      break;
  }
  return trailing;
}

Result<std::string> Decode(const Base64Coding& c, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // Each call consumes at least one character, so the loop ends. Bytes already decoded are
    // dropped on an error.
    if (Error err = DecodeQuantum(c, src, si, out)) return Fail(err);
  }
  return out;
}

}  // namespace

// ---- digests

Sha256Digest Sha256(std::string_view data) { return Digest<32>(Sha256Method(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
Sha1Digest Sha1(std::string_view data) { return Digest<20>(Crypto().sha1(), data); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }

// Owns the running digest context, which stays null if it could not be allocated.
struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    if (ctx != nullptr) Crypto().ctx_free(ctx);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  const CryptoApi& c = Crypto();
  state_->ctx = c.ctx_new();
  if (state_->ctx != nullptr) c.init(state_->ctx, Sha256Method(), nullptr);
}
// Defaulted here, after State is complete, because destroying what state_ points to needs its
// destructor.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  // state_ is null in a moved-from hasher; data given to it is ignored.
  if (state_ && state_->ctx != nullptr) Crypto().update(state_->ctx, data.data(), data.size());
}

// Finalizes a copy, since finalizing ends a context. The hasher can thus go on: Update("ab"),
// Digest(), Update("c"), Digest() ends with the digest of "abc". Without a usable context the
// result is all zeros.
Sha256Digest Sha256Hasher::Digest() const {
  Sha256Digest out{};
  if (!state_ || state_->ctx == nullptr) return out;
  const CryptoApi& c = Crypto();
  EVP_MD_CTX* copy = c.ctx_new();
  if (copy == nullptr) return out;
  unsigned int len = 0;
  if (c.ctx_copy(copy, state_->ctx) == 1) c.final(copy, out.data(), &len);
  c.ctx_free(copy);
  return out;
}

std::string Sha256Hasher::HexDigest() const { return HexEncode(Digest()); }

// ---- hex

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto value = [](char ch) { return HexValue(ch); };
  auto invalid = [](char ch) {
    // Go's "%#U" of the byte as a rune: U+XXXX, then the character in quotes when printable.
    const auto r = static_cast<char32_t>(static_cast<unsigned char>(ch));
    char buf[16];
    std::snprintf(buf, sizeof(buf), "U+%04X", static_cast<unsigned>(r));
    std::string text = "encoding/hex: invalid byte: ";
    text.append(buf);
    if (IsPrint(r)) {
      text.append(" '");
      AppendRune(text, r);
      text.push_back('\'');
    }
    return Fail(Error::New(std::move(text)));
  };
  std::string out;
  out.reserve(text.size() / 2);
  // j points at the second digit of a pair, so a lone last digit never enters the loop.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int a = value(text[j - 1]);
    const int b = value(text[j]);
    if (a < 0) return invalid(text[j - 1]);
    if (b < 0) return invalid(text[j]);
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // A bad last character is reported ahead of the odd length. For "abc" the loop stops at j == 3
    // and text[2] is the one checked.
    if (value(text[j - 1]) < 0) return invalid(text[j - 1]);
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// ---- base64

std::string Base64Encode(std::string_view bytes) { return Encode(StdCoding(), bytes); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(StdCoding(), text); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(RawURLCoding(), bytes); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(RawURLCoding(), text); }

// ---- comparison and randomness

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were (no early exit on a difference).
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // OR keeps each difference once it is set: 0x41 against 0x43 leaves 0x02 whatever follows.
    // Since diff is volatile, each of these reads and writes must be carried out.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes its length as an int, so larger requests are split. For n == 0 the loop is
    // skipped and the result is empty.
    const size_t chunk = std::min<size_t>(n - done, INT_MAX);
    if (Crypto().rand_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                            static_cast<int>(chunk)) != 1) {
      return Fail(Error::New("crypto/rand: the secure random source failed"));
    }
    done += chunk;
  }
  return out;
}

// n counts random bytes, not characters: 32 bytes give 43 characters, without padding.
Result<std::string> RandomToken(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return Base64URLEncode(*bytes);
}

// The text is twice as long as n: 16 bytes give 32 digits.
Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace zelnor
