// The parts of a JSON number literal, shared by the number conversions and the schema validator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelnor::json::internal {

// The parts of a JSON number literal: sign, significant digits (no leading or trailing zeros) and
// the decimal exponent that applies to them. `zero` when every digit is zero.
struct Decimal {
  bool valid = false;
  bool negative = false;
  bool zero = true;
  std::string digits;
  int64_t exponent = 0;  // value = digits * 10^exponent; saturates far beyond any double
};

inline Decimal SplitNumber(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == int_start) return d;
  std::string_view int_part = s.substr(int_start, i - int_start);
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    size_t frac_start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == frac_start) return d;
    frac_part = s.substr(frac_start, i - frac_start);
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
    size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return d;
    if (exp_neg) exp = -exp;
  }
  if (i != s.size()) return d;
  d.valid = true;
  d.digits.reserve(int_part.size() + frac_part.size());
  d.digits.append(int_part);
  d.digits.append(frac_part);
  d.exponent = exp - static_cast<int64_t>(frac_part.size());
  size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) {
    d.digits.clear();
    d.exponent = 0;
    return d;
  }
  d.zero = false;
  d.digits.erase(0, first);
  size_t last = d.digits.find_last_not_of('0');
  d.exponent += static_cast<int64_t>(d.digits.size() - 1 - last);
  d.digits.resize(last + 1);
  return d;
}

}  // namespace zelnor::json::internal
