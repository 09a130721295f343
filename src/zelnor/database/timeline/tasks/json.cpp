/*
 * Compares JSON documents by meaning, either as written or as a jsonb column would give them back.
 * The stored comparison parses each side, rewrites its numbers in place into numeric's text form
 * and compares the canonical encodings. The number rewriting works on text alone, so no digit is
 * lost to floating point.
 */
#include "zelnor/database/timeline/tasks/json.h"

#include <algorithm>
#include <cstdint>

#include "zelnor/base/json/canonical.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/timeline/tasks/json_internal.h"

namespace zelnor::database {

Result<json::Value> AgentPlatformDecodeJSON(std::string_view raw) {
  json::ReadOptions options;
  // With a repeated key the last value counts, as in jsonb: {"a":1,"a":2} decodes to a = 2.
  options.duplicates = json::Duplicates::kLastWins;
  options.allow_trailing = true;
  Result<json::Value> v = json::Parse(raw, options);
  if (!v) return Fail(v.error());
  return v;
}

bool AgentPlatformJSONSemanticallyEqual(std::string_view left, std::string_view right) {
  return json::SemanticEqual(left, right);
}

namespace {

// numeric's limits: at most this many digits before the decimal point and after it.
constexpr int64_t kNumericMaxIntegerDigits = 131072;
constexpr int64_t kNumericMaxScale = 16383;

bool jsonDigit(char c) { return c >= '0' && c <= '9'; }

// Rewrites every number of v in its stored form.
void jsonNumbersAsStored(json::Value& v) {
  // Walks the tree depth first and replaces numbers where they stand. Strings, booleans and nulls
  // are left as they are, and so are member names.
  if (v.IsNumber()) {
    v = json::Value::NumberLiteral(agentPlatformJSONNumberAsStored(v.NumberText()));
  } else if (v.IsArray()) {
    for (json::Value& item : v.MutableItems()) jsonNumbersAsStored(item);
  } else if (v.IsObject()) {
    for (json::Member& m : v.MutableMembers()) jsonNumbersAsStored(m.value);
  }
}

// Differs from AgentPlatformDecodeJSON in replacing invalid UTF-8 and in giving every number its
// stored form.
Result<json::Value> jsonDecodeAsStored(std::string_view raw) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  options.allow_trailing = true;
  options.replace_invalid_utf8 = true;
  Result<json::Value> v = json::Parse(raw, options);
  if (!v) return Fail(v.error());
  jsonNumbersAsStored(*v);
  return v;
}

}  // namespace

std::string agentPlatformJSONNumberAsStored(std::string_view literal) {
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = 0;
  // The sign is set aside and added again only at the end, once it is known whether the value is
  // zero.
  const bool negative = i < literal.size() && literal[i] == '-';
  if (negative) ++i;
  const size_t intStart = i;
  while (i < literal.size() && jsonDigit(literal[i])) ++i;
  const std::string_view intDigits = literal.substr(intStart, i - intStart);
  // Rejects a missing integer part and leading zeros such as "01", which the JSON grammar does not
  // allow.
  if (intDigits.empty() || (intDigits.size() > 1 && intDigits[0] == '0')) {
    return std::string(literal);
  }
  std::string_view fracDigits;
  if (i < literal.size() && literal[i] == '.') {
    const size_t fracStart = ++i;
    while (i < literal.size() && jsonDigit(literal[i])) ++i;
    fracDigits = literal.substr(fracStart, i - fracStart);
    if (fracDigits.empty()) return std::string(literal);
  }
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      expNegative = literal[i] == '-';
      ++i;
    }
    const size_t expStart = i;
    while (i < literal.size() && jsonDigit(literal[i])) {
      // Past the limits below numeric refuses the value anyway; stop counting there.
      if (exponent <= kNumericMaxIntegerDigits + kNumericMaxScale) {
        // The guard lets the last step start from at most 147455, so the exponent never exceeds
        // 1474559 and can't overflow, however many digits follow.
        exponent = exponent * 10 + (literal[i] - '0');
      }
      ++i;
    }
    if (i == expStart) return std::string(literal);
    if (expNegative) exponent = -exponent;
  }
  // Characters left over mean that the text is not one complete number.
  if (i != literal.size()) return std::string(literal);

  // The digits with the decimal point after the first `point` of them (point may lie outside).
  const std::string digits = std::string(intDigits) + std::string(fracDigits);
  // For "1.5e1" the digits are "15", point is 1 + 1 = 2 and scale is 1 - 1 = 0. For "1E-2" the
  // digits are "1", point is 1 - 2 = -1 and scale is 0 + 2 = 2.
  const int64_t point = static_cast<int64_t>(intDigits.size()) + exponent;
  const int64_t scale = std::max<int64_t>(0, static_cast<int64_t>(fracDigits.size()) - exponent);
  // Must come before the strings are built, because it also bounds the zeros added below: a short
  // literal such as "1e999999" would otherwise expand to a huge text.
  if (point > kNumericMaxIntegerDigits || scale > kNumericMaxScale) {
    return std::string(literal);
  }
  std::string whole, fraction;
  // With "1E-2", point -1 puts one zero before the digit, so the fraction is "01" and the empty
  // whole part becomes "0", giving "0.01". With "1e2", point 3 exceeds the single digit and two
  // zeros are appended, giving "100".
  if (point <= 0) {
    fraction = std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int64_t>(digits.size())) {
    whole = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<size_t>(point));
    fraction = digits.substr(static_cast<size_t>(point));
  }
  // Shifting the point can leave zeros in front: "0.5e1" yields the whole part "05", which must
  // become "5".
  const size_t firstNonZero = whole.find_first_not_of('0');
  whole = firstNonZero == std::string::npos ? "0" : whole.substr(firstNonZero);
  fraction.resize(static_cast<size_t>(scale), '0');  // scale >= the fraction's length
  // numeric has no negative zero, so the sign is dropped, but the scale stays: "-0.0" becomes
  // "0.0".
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  std::string out = negative && !zero ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

bool AgentPlatformJSONStoredEqual(std::string_view left, std::string_view right) {
  Result<json::Value> a = jsonDecodeAsStored(left);
  if (!a) return false;
  Result<json::Value> b = jsonDecodeAsStored(right);
  if (!b) return false;
  // Canonical encoding removes differences in member order and spacing, so a plain string
  // comparison is enough.
  return json::CanonicalWrite(*a) == json::CanonicalWrite(*b);
}

}  // namespace zelnor::database
