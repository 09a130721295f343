/*
 * Hashes a compiled plan by its content rather than its text. The plan is encoded to JSON, parsed
 * back into a value tree, and written by a recursive walk into one string that tags each value
 * with its type; the SHA-256 of that string, behind a prefix, is the checksum. Numbers leave the
 * walk for nativeExactFraction, which bounds their length and exponent before any big-integer work
 * with OpenSSL. An error at any depth ends the walk and is passed up to the caller.
 */
#include "zelnor/workflow/native/plan_checksum.h"

#include <openssl/bn.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/workflow/native/plan_checksum_internal.h"

namespace zelnor::workflow {
namespace {

const Error& errNumberTooLarge() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const Error& e = *new Error(Error::New("native plan checksum: number too large"));
  return e;
}

Error checksumError(std::string_view what) {
  return Error::New("native plan checksum: " + std::string(what));
}

// With these deleters the OpenSSL objects are released on each of the early returns in
// nativeExactFraction.
struct BNFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BNCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BigNum = std::unique_ptr<BIGNUM, BNFree>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The literal split into its parts: sign, the digits of the integer and fraction parts run
// together, and the power of ten they are scaled by.
struct DecimalParts {
  bool negative = false;
  std::string digits;
  // Fraction digits lower it and the exponent is added to it: "12.5e-3" has digits "125" and scale
  // -1 - 3 = -4.
  int64_t scale = 0;
};

// Needs at least one digit before the point and, if there is a point, one after it, so ".5" and
// "1." fail. Leading zeros pass, a leading plus sign does not.
Result<DecimalParts> splitDecimal(std::string_view text) {
  DecimalParts parts;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    parts.negative = true;
    ++i;
  }
  const size_t intStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == intStart) return Fail(checksumError("invalid number"));
  parts.digits.assign(text.substr(intStart, i - intStart));
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t fracStart = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == fracStart) return Fail(checksumError("invalid number"));
    parts.digits.append(text.substr(fracStart, i - fracStart));
    parts.scale -= static_cast<int64_t>(i - fracStart);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    // std::from_chars reads a minus sign but no plus sign, so the plus is skipped by hand. Text
    // such as "1e+-5" would pass here, but checkExponent has refused it by then.
    if (begin != end && *begin == '+') ++begin;
    int exponent = 0;
    auto [ptr, ec] = std::from_chars(begin, end, exponent);
    if (ec != std::errc() || ptr != end) return Fail(checksumError("invalid number"));
    parts.scale += exponent;
    i = text.size();
  }
  if (i != text.size()) return Fail(checksumError("invalid number"));
  return parts;
}

// The exponent check, on the text after the first "e" or "E": a signed decimal integer within the
// limit.
Status checkExponent(std::string_view text) {
  size_t at = text.find_first_of("eE");
  if (at == std::string_view::npos) return Ok();
  std::string_view exponent = text.substr(at + 1);
  size_t i = 0;
  if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) ++i;
  // An exponent that is missing or only a sign gets the range error too, not the one for an
  // invalid number.
  if (i == exponent.size()) return checksumError("exponent out of range");
  int64_t magnitude = 0;
  for (; i < exponent.size(); ++i) {
    if (!isDigit(exponent[i])) return checksumError("exponent out of range");
    magnitude = magnitude * 10 + (exponent[i] - '0');
    // Testing after each digit keeps the sum from overflowing however long the exponent is: it
    // never goes beyond 10 * 1024 + 9. Leading zeros add nothing, so "0001024" passes.
    if (magnitude > kNativeChecksumMaxExponent) return checksumError("exponent out of range");
  }
  return Ok();
}

// BN_bn2dec allocates the text it returns, which has to go back through OPENSSL_free, so it is
// copied first.
std::string bnDecimal(const BIGNUM* n) {
  char* text = BN_bn2dec(n);
  if (text == nullptr) return {};
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// The type tags keep values apart that would otherwise look alike: the string "2" becomes
// ["string","2"] and the number 2 becomes ["number","2"]. Recurses once per level of nesting.
// After an error `out` holds a partial text that must not be used.
Status appendNormalForm(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out += "[\"null\"]";
      return Ok();
    case json::Kind::kString:
      out += "[\"string\",";
      json::AppendString(out, value.AsString());
      out += ']';
      return Ok();
    case json::Kind::kBool:
      out += value.AsBool() ? "[\"bool\",true]" : "[\"bool\",false]";
      return Ok();
    case json::Kind::kNumber: {
      // Works on the number's own text, so nothing is rounded through a double: 1.0 and 10e-1 both
      // give ["number","1"].
      Result<std::string> fraction = nativeExactFraction(value.NumberText());
      if (!fraction) return Fail(fraction.error());
      out += "[\"number\",";
      json::AppendString(out, *fraction);
      out += ']';
      return Ok();
    }
    case json::Kind::kArray: {
      out += "[\"array\",[";
      bool first = true;
      for (const json::Value& item : value.Items()) {
        if (!first) out += ',';
        first = false;
        if (Status st = appendNormalForm(out, item); !st) return Fail(st.error());
      }
      out += "]]";
      return Ok();
    }
    case json::Kind::kObject: {
      std::vector<const json::Member*> members;
      members.reserve(value.Members().size());
      for (const json::Member& member : value.Members()) members.push_back(&member);
      // Sorting by key removes the effect of the order in the source. Only pointers are moved,
      // since the value is const, and equal keys keep their relative order.
      std::stable_sort(
          members.begin(), members.end(),
          [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += "[\"object\",{";
      bool first = true;
      for (const json::Member* member : members) {
        if (!first) out += ',';
        first = false;
        json::AppendString(out, member->key);
        out += ':';
        if (Status st = appendNormalForm(out, member->value); !st) return Fail(st.error());
      }
      out += "}]";
      return Ok();
    }
  }
  return checksumError("unsupported value");
}

}  // namespace

Result<std::string> nativeExactFraction(std::string_view text) {
  // The length is tested before anything scans the text, and the exponent before the split, which
  // decides the error reported: "1e1.5" fails for its exponent, not as an invalid number.
  if (text.size() > kNativeChecksumMaxNumberText) return Fail(errNumberTooLarge());
  if (Status st = checkExponent(text); !st) return Fail(st.error());
  Result<DecimalParts> parts = splitDecimal(text);
  if (!parts) return Fail(parts.error());

  std::unique_ptr<BN_CTX, BNCtxFree> ctx(BN_CTX_new());
  BigNum numerator(BN_new()), denominator(BN_new()), ten(BN_new()), power(BN_new()), gcd(BN_new()),
      remainder(BN_new());
  if (!ctx || !numerator || !denominator || !ten || !power || !gcd || !remainder) {
    return Fail(checksumError("invalid number"));
  }
  // BN_dec2bn fills an existing BIGNUM when the pointer it gets is not null, so `numerator`
  // remains the owner. The digits carry no sign; that is added at the end.
  BIGNUM* parsed = numerator.get();
  if (BN_dec2bn(&parsed, parts->digits.c_str()) == 0) return Fail(checksumError("invalid number"));
  BN_one(denominator.get());
  BN_set_word(ten.get(), 10);
  if (parts->scale != 0) {
    BigNum exponent(BN_new());
    if (!exponent) return Fail(checksumError("invalid number"));
    // The limits on text length and exponent keep this below 2,048, which bounds the size of the
    // power of ten.
    BN_set_word(exponent.get(),
                static_cast<BN_ULONG>(parts->scale < 0 ? -parts->scale : parts->scale));
    if (BN_exp(power.get(), ten.get(), exponent.get(), ctx.get()) == 0) {
      return Fail(checksumError("invalid number"));
    }
    // Both sides stay integers: "12.5e-3" is 125 over 10^4, and dividing by the common divisor 125
    // leaves 1/80.
    BIGNUM* scaled = parts->scale > 0 ? numerator.get() : denominator.get();
    if (BN_mul(scaled, scaled, power.get(), ctx.get()) == 0) {
      return Fail(checksumError("invalid number"));
    }
  }
  // Returns before the sign is looked at, so "-0.0" gives "0" just like "0".
  if (BN_is_zero(numerator.get())) return std::string("0");
  if (BN_gcd(gcd.get(), numerator.get(), denominator.get(), ctx.get()) == 0 ||
      BN_div(numerator.get(), remainder.get(), numerator.get(), gcd.get(), ctx.get()) == 0 ||
      BN_div(denominator.get(), remainder.get(), denominator.get(), gcd.get(), ctx.get()) == 0) {
    return Fail(checksumError("invalid number"));
  }
  std::string out = parts->negative ? "-" : "";
  out += bnDecimal(numerator.get());
  if (!BN_is_one(denominator.get())) {
    out += '/';
    out += bnDecimal(denominator.get());
  }
  return out;
}

Status nativePlanHashValue(std::string& out, const json::Value& value) {
  return appendNormalForm(out, value);
}

Result<std::string> NativeMemberPlanChecksum(const CompiledPlan* plan) {
  if (plan == nullptr) return Fail(checksumError("missing plan"));
  Result<std::string> encoded = EncodeCompiledPlan(*plan);
  if (!encoded) return Fail(encoded.error());
  json::ReadOptions read;
  // Input refs are raw JSON and may repeat a key; the last value then counts and the earlier ones
  // do not reach the hash.
  read.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> decoded = json::Parse(*encoded, read);
  if (!decoded) return Fail(decoded.error());
  std::string normal;
  normal.reserve(encoded->size() * 2);
  if (Status st = appendNormalForm(normal, *decoded); !st) return Fail(st.error());
  return std::string(kNativePlanChecksumPrefix) + Sha256Hex(normal);
}

}  // namespace zelnor::workflow
