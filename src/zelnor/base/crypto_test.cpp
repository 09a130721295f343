/*
 * Checks the hashing, hex, base64, comparison and random functions against fixed vectors and
 * against each other. The decoders are driven by tables that CheckDecode applies row by row, so
 * both the accepted inputs and the exact messages for refused ones are pinned. Other tests compare
 * two routes to one answer, such as incremental and one-shot hashing, or encoding followed by
 * decoding.
 */
#include "zelnor/base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

using namespace std::literals;

// An empty error means the input must decode to want; otherwise want is ignored and the message
// must equal error. Rows use the sv suffix because it keeps embedded NUL bytes, where a conversion
// from const char* would stop.
struct DecodeCase {
  std::string_view in, want, error;
};

void CheckDecode(const DecodeCase& c, const Result<std::string>& got) {
  if (c.error.empty()) {
    ZELNOR_ASSERT_OK(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  } else {
    // A fatal assertion leaves only this helper, so the caller's loop still reaches the later
    // rows. It must precede error(), which may not be read while the Result holds a value.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.error) << c.in;
  }
}

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The NUL must count as data: both sides hold three bytes, and the next check fails if hashing
  // stops after the first.
  EXPECT_EQ(Sha256Hex("a\0b"sv), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex("a\0b"sv), Sha256Hex("a"));
  Sha256Digest d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(DigestBytes(d).size(), 32u);
  EXPECT_EQ(HexEncode(DigestBytes(Sha1("abc"))), Sha1Hex("abc"));
}

TEST(DigestTest, IncrementalHasherMatchesOneShot) {
  Sha256Hasher h;
  EXPECT_EQ(h.HexDigest(), Sha256Hex(""));
  h.Update("ab");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("ab"));  // reading the digest does not end the hasher
  h.Update("c");
  EXPECT_EQ(h.Digest(), Sha256("abc"));
  // The bytes fed so far travel with the move, so the final digest covers abc and the thousand x
  // characters.
  Sha256Hasher moved = std::move(h);
  moved.Update(std::string(1000, 'x'));
  EXPECT_EQ(moved.HexDigest(), Sha256Hex("abc" + std::string(1000, 'x')));
}

TEST(HexTest, EncodeAndDecodeMatchGo) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode("\x00\xab\xff"sv), "00abff");
  // A bad digit is reported in preference to an odd length: abx names the x, while abc has only
  // its length at fault. The \xff literal is split from the 0 after it because a hex escape takes
  // in every hex digit that follows.
  const DecodeCase cases[] = {
      {""sv, ""sv, ""sv},
      {"00"sv, "\x00"sv, ""sv},
      {"aB0f"sv, "\xab\x0f"sv, ""sv},
      {"0"sv, ""sv, "encoding/hex: odd length hex string"sv},
      {"zz"sv, ""sv, "encoding/hex: invalid byte: U+007A 'z'"sv},
      {"0g"sv, ""sv, "encoding/hex: invalid byte: U+0067 'g'"sv},
      {"g"sv, ""sv, "encoding/hex: invalid byte: U+0067 'g'"sv},
      {"abc"sv, ""sv, "encoding/hex: odd length hex string"sv},
      {"ab\n"sv, ""sv, "encoding/hex: invalid byte: U+000A"sv},
      {"abx"sv, ""sv, "encoding/hex: invalid byte: U+0078 'x'"sv},
      {"\xff"
       "0"sv,
       ""sv, "encoding/hex: invalid byte: U+00FF 'ÿ'"sv},
      {"0\xe9"sv, ""sv, "encoding/hex: invalid byte: U+00E9 'é'"sv},
      {"0 "sv, ""sv, "encoding/hex: invalid byte: U+0020 ' '"sv},
      {"AbCdEf01"sv, "\xab\xcd\xef\x01"sv, ""sv},
  };
  for (const DecodeCase& c : cases) CheckDecode(c, HexDecode(c.in));
}

TEST(Base64Test, EncodingsMatchGo) {
  struct Case {
    std::string_view in, std, raw_url;
  };
  // The prefixes of foobar leave zero, one or two bytes after whole groups of three. The last two
  // rows reach the characters where the alphabets differ: ff fe fd splits into the 6-bit values
  // 63, 63, 59, 61, hence //79 or __79.
  const Case cases[] = {
      {""sv, ""sv, ""sv},
      {"f"sv, "Zg=="sv, "Zg"sv},
      {"fo"sv, "Zm8="sv, "Zm8"sv},
      {"foo"sv, "Zm9v"sv, "Zm9v"sv},
      {"foob"sv, "Zm9vYg=="sv, "Zm9vYg"sv},
      {"fooba"sv, "Zm9vYmE="sv, "Zm9vYmE"sv},
      {"foobar"sv, "Zm9vYmFy"sv, "Zm9vYmFy"sv},
      {"\xff\xfe\xfd"sv, "//79"sv, "__79"sv},
      {"\xfb\xff"sv, "+/8="sv, "-_8"sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.raw_url);
    // The fallback text matches no input in the table, so a failed decode cannot pass for the
    // empty string of the first row.
    EXPECT_EQ(Base64Decode(c.std).value_or("<error>"), c.in);
    EXPECT_EQ(Base64URLDecode(c.raw_url).value_or("<error>"), c.in);
  }
}

TEST(Base64Test, StdDecodeMatchesGoStrict) {
  // In Zh== the h is 33, binary 100001; only its top two bits belong to the decoded byte, so the
  // low four must be zero, as in g (32). Text that lacks its padding reports the start of the
  // unfinished group (Zm9vY gives 4), while half-finished padding reports the end of the text (Zg=
  // gives 3).
  const DecodeCase cases[] = {
      {""sv, ""sv, ""sv},
      {"Zg=="sv, "f"sv, ""sv},
      {"Zm8="sv, "fo"sv, ""sv},
      {"Zm9v"sv, "foo"sv, ""sv},
      {"Zm9vYg=="sv, "foob"sv, ""sv},
      {"Zm9vYmE="sv, "fooba"sv, ""sv},
      {"Zm9vYmFy"sv, "foobar"sv, ""sv},
      {"Zh=="sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"Zm9="sv, ""sv, "illegal base64 data at input byte 3"sv},
      {"Zg="sv, ""sv, "illegal base64 data at input byte 3"sv},
      {"Zg"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Z"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zm9vY"sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zg==="sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zg==Zg=="sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zm9v\nYmFy"sv, "foobar"sv, ""sv},
      {"Zm9v\r\nYmFy\n"sv, "foobar"sv, ""sv},
      {"Zg=\n="sv, "f"sv, ""sv},
      {"Zg\n=="sv, "f"sv, ""sv},
      {"="sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"=="sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"===="sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zm=v"sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"Zm9v!mFy"sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zm9v-_=="sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"+/+/"sv, "\xfb\xff\xbf"sv, ""sv},
      {"Zg==\n"sv, "f"sv, ""sv},
      {"Zg==x"sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"\n"sv, ""sv, ""sv},
      {"Zm9vYg="sv, ""sv, "illegal base64 data at input byte 7"sv},
      {"Zm 9v"sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"AAAA\xff"sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zm8=\n\n"sv, "fo"sv, ""sv},
      {"Zm8=Zm8="sv, ""sv, "illegal base64 data at input byte 4"sv},
  };
  for (const DecodeCase& c : cases) CheckDecode(c, Base64Decode(c.in));
}

TEST(Base64Test, URLDecodeMatchesGoRawStrict) {
  // The long rows hold 32 bytes in 43 characters: the first 42 carry 252 bits, so the last has
  // four data bits and two that must be zero. E is 4, binary 000100, and makes the final byte 1; B
  // is 1, binary 000001, and is refused.
  const DecodeCase cases[] = {
      {""sv, ""sv, ""sv},
      {"Zg"sv, "f"sv, ""sv},
      {"Zm8"sv, "fo"sv, ""sv},
      {"Zm9v"sv, "foo"sv, ""sv},
      {"Zh"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zm9"sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"Z"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zg=="sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"Zm8="sv, ""sv, "illegal base64 data at input byte 3"sv},
      {"-_-_"sv, "\xfb\xff\xbf"sv, ""sv},
      {"+/+/"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zm9vY"sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zm9v\nYmFy"sv, "foobar"sv, ""sv},
      {"Zg\n"sv, "f"sv, ""sv},
      {"Zm9vYmFy="sv, ""sv, "illegal base64 data at input byte 8"sv},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv,
       ""sv},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB"sv, ""sv,
       "illegal base64 data at input byte 42"sv},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE"sv,
       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"sv,
       ""sv},
      {"Zm9v.mFy"sv, ""sv, "illegal base64 data at input byte 4"sv},
      {" Zg"sv, ""sv, "illegal base64 data at input byte 0"sv},
  };
  for (const DecodeCase& c : cases) CheckDecode(c, Base64URLDecode(c.in));
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::string bytes;
  // The checks run before the push, so they cover lengths 0 to 69 and every remainder modulo 3.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value_or("<error>"), bytes);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)).value_or("<error>"), bytes);
    // The values wrap modulo 256 (250, 31, 68 and so on) and none repeats, because 37 is odd and
    // only 70 are made.
    bytes.push_back(static_cast<char>(n * 37 + 250));
  }
}

// Only the answers are checked, not the time taken. Unequal pairs differ in the last byte, the
// first byte, the length, or after an embedded NUL.
TEST(ConstantTimeEqualTest, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("Secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_TRUE(ConstantTimeEqual("a\0b"sv, "a\0b"sv));
  EXPECT_FALSE(ConstantTimeEqual("a\0b"sv, "a\0c"sv));
}

TEST(RandomTest, SizesAndAlphabets) {
  // Zero is a legal size and must give an empty string, not an error.
  for (size_t n : {0u, 1u, 16u, 32u, 100u}) {
    Result<std::string> b = RandomBytes(n);
    ZELNOR_ASSERT_OK(b);
    EXPECT_EQ(b->size(), n);
  }
  Result<std::string> token = RandomToken(32);
  ZELNOR_ASSERT_OK(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(Base64URLDecode(*token).value_or("").size(), 32u);
  Result<std::string> hex = RandomHex(16);
  ZELNOR_ASSERT_OK(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Distinct draws (a collision of 128 random bits would mean a broken source).
  std::set<std::string> seen;
  // A set keeps one copy of equal strings, so a final size of 50 means no two draws matched.
  // value() throws if a draw failed.
  for (int i = 0; i < 50; ++i) seen.insert(RandomBytes(16).value());
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace zelnor
