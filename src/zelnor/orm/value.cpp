/*
 * Turns the text of result cells into typed Values and Values into record fields, and holds the
 * time and bytea conversions both steps rest on. A result passes through CellValue, which picks a
 * decoder by column type, and then through one of the Scan functions, which converts to the
 * field's type or returns an error. Text that CellValue cannot read as an integer, float or time
 * stays a text Value, which leaves the decision to fail to the Scan step. BindUint and BindTime go
 * the other way, from field to parameter. Times are counted in microseconds since the Unix epoch,
 * and no function keeps state between calls.
 */
#include "zelnor/orm/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"

namespace zelnor::orm {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// Division rounding toward negative infinity, where C++ rounds toward zero. Instants before 1970
// need it: -1 / 86400 is 0 in C++ but -1 here, so the remainder taken from it stays in 0..86399.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The proleptic Gregorian date of a count of days since 1970-01-01.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths do not depend on the year. The 146097 days below are one 400-year cycle.
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;                                    // [0, 146096]
  // Takes out the leap days before dividing by 365. For 1970-01-01, doe is 135080 and yoe is
  // (135080 - 92 + 3 - 0) / 365 = 369, counted from the year 1600.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Months count from March = 0, and 153 is the length of five months from March on. Day 306 gives
  // mp 10, which is January; that month belongs to the next civil year, hence the 1 added to the
  // year.
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

// Writes v (>= 0) with at least width digits, zero-padded, backwards ending at end; returns the
// first character written.
char* PutDigits(char* end, int64_t v, int width) {
  char* p = end;
  // The body runs before the test so that 0 still yields one digit.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (end - p < width) *--p = '0';
  return p;
}

// Writes the two digits of v (0..99) at p.
void Put2(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// PostgreSQL's text form of a timestamptz in UTC; years before 1 are written with " BC". Written
// digit by digit: statements bind times often enough for a formatting library to show.
std::string FormatTimestamp(int64_t unix_micros, bool sqlite) {
  // Rounding down keeps frac in 0..999999 before the epoch too: -1 microsecond becomes second -1
  // with frac 999999, printed as 1969-12-31 23:59:59.999999.
  const int64_t seconds = FloorDiv(unix_micros, kMicrosPerSecond);
  const int64_t frac = unix_micros - seconds * kMicrosPerSecond;
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t of_day = seconds - days * 86400;
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  // Year 0 is 1 BC and year -43 is 44 BC, so the printed year is 1 - year.
  const bool bc = year <= 0;
  // Filled from the back because a year may have more than four digits; 24 bytes hold any int64_t.
  char year_buf[24];
  char* year_end = year_buf + sizeof year_buf;
  char* year_start = PutDigits(year_end, bc ? 1 - year : year, 4);
  // "-01-02 15:04:05.000000"
  char rest[22];
  rest[0] = '-';
  Put2(rest + 1, month);
  rest[3] = '-';
  Put2(rest + 4, day);
  rest[6] = ' ';
  Put2(rest + 7, of_day / 3600);
  rest[9] = ':';
  Put2(rest + 10, of_day / 60 % 60);
  rest[12] = ':';
  Put2(rest + 13, of_day % 60);
  rest[15] = '.';
  // Six digits end exactly at the end of rest, right after the point at index 15. The fixed width
  // is what lets stored texts sort by time.
  PutDigits(rest + 22, frac, 6);
  std::string out;
  // The 9 covers the longest tail, "+00:00" and " BC".
  out.reserve(static_cast<size_t>(year_end - year_start) + sizeof rest + 9);
  out.append(year_start, year_end);
  out.append(rest, sizeof rest);
  out.append(sqlite ? "+00:00" : "+00");
  if (bc) out.append(" BC");
  return out;
}

// A forward-only reader over borrowed text, used by ParseTimestamp. The viewed characters must
// outlive it. A failed Digits may already have moved the position, so a caller gives up after a
// failure instead of trying another form.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives '\0' at the end, so callers can test the next character without a bounds check.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly n digits (n > 0), or at least one and at most max when n == 0.
  bool Digits(size_t n, int64_t* out, size_t* count = nullptr, size_t max = 18) {
    size_t start = pos_;
    int64_t v = 0;
    // Stops at the limit even if more digits follow, and leaves those to the next step. The
    // default limit of 18 digits keeps v below 10^18, so it cannot overflow.
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9' &&
           (n == 0 ? pos_ - start < max : pos_ - start < n)) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    size_t got = pos_ - start;
    // The count is set even when the read fails; *out is set only on success.
    if (count != nullptr) *count = got;
    if (n == 0 ? got == 0 : got != n) return false;
    *out = v;
    return true;
  }
  void Skip() {
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Days from 1970-01-01 to the first of month m (1-12) of year y, proleptic Gregorian.
int64_t DaysToMonth(int64_t y, int64_t m) {
  // January and February count as the end of the previous year, as in CivilFromDays, whose inverse
  // this is. For January 1970, y is 1969, yoe 369, doy 306 and doe 135080, which gives day 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                            // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // [0, 146096]
  return era * 146097 + doe - 719468;
}

}  // namespace

// Reads by fixed positions instead of through a Cursor, and sets *micros only on success. A false
// result does not mean the text is malformed, only that it needs ParseTimestamp.
bool ReadPostgresTimestamp(std::string_view t, int64_t* micros) {
  auto digit = [&](size_t i) { return static_cast<unsigned>(t[i] - '0'); };
  // Does not check bounds, so each use must come after a size test.
  auto digits_at = [&](size_t i, size_t n) {
    for (size_t k = i; k < i + n; ++k) {
      if (t[k] < '0' || t[k] > '9') return false;
    }
    return true;
  };
  // The size test comes first because the rest indexes up to t[9].
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !digits_at(0, 4) || !digits_at(5, 2) ||
      !digits_at(8, 2)) {
    return false;
  }
  const int64_t year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
  const int64_t month = digit(5) * 10 + digit(6), day = digit(8) * 10 + digit(9);
  // The day is checked against 31 whatever the month. The sum below then counts on into the next
  // month: 2023-02-31 comes out as 2023-03-03.
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  int64_t hour = 0, minute = 0, second = 0, frac = 0, offset = 0;
  size_t i = 10;
  if (t.size() > 10) {
    // With anything after the date, the full time up to the seconds must be there, so lengths 11
    // to 18 are refused.
    if (t.size() < 19 || t[10] != ' ' || t[13] != ':' || t[16] != ':' || !digits_at(11, 2) ||
        !digits_at(14, 2) || !digits_at(17, 2)) {
      return false;
    }
    hour = digit(11) * 10 + digit(12);
    minute = digit(14) * 10 + digit(15);
    second = digit(17) * 10 + digit(18);
    // 24 and 60 are let through and carry over in the final sum: 24:00:00 is midnight of the next
    // day.
    if (hour > 24 || minute > 59 || second > 60) return false;
    i = 19;
    if (i < t.size() && t[i] == '.') {
      size_t n = 0;
      for (++i; i < t.size() && n < 6 && t[i] >= '0' && t[i] <= '9'; ++i, ++n) {
        frac = frac * 10 + (t[i] - '0');
      }
      // A seventh digit is left to ParseTimestamp, which truncates.
      if (n == 0 || (i < t.size() && t[i] >= '0' && t[i] <= '9')) return false;
      // Scales to microseconds: ".25" is read as 25 with n = 2 and becomes 250000.
      for (; n < 6; ++n) frac *= 10;
    }
    if (i < t.size()) {
      // Takes a sign and two hour digits only. "Z", " BC" and longer offsets, such as the "+00:00"
      // of FormatTimestampSqlite, go to ParseTimestamp.
      if (t.size() - i != 3 || (t[i] != '+' && t[i] != '-') || !digits_at(i + 1, 2)) return false;
      offset = (digit(i + 1) * 10 + digit(i + 2)) * 3600;
      if (t[i] == '-') offset = -offset;
      i = t.size();
    }
  }
  if (i != t.size()) return false;
  const int64_t days = DaysToMonth(year, month) + day - 1;
  *micros = (days * 86400 + hour * 3600 + minute * 60 + second - offset) * kMicrosPerSecond + frac;
  return true;
}

std::string FormatTimestampPostgres(int64_t unix_micros) {
  return FormatTimestamp(unix_micros, false);
}
std::string FormatTimestampSqlite(int64_t unix_micros) {
  return FormatTimestamp(unix_micros, true);
}

Result<int64_t> ParseTimestamp(std::string_view text) {
  // PostgreSQL's usual form is settled here; the cursor below handles the rest.
  if (int64_t micros = 0; ReadPostgresTimestamp(text, &micros)) return micros;
  auto bad = [&]() { return Fail(Errorf("orm: cannot parse %q as a time", text)); };
  // These are valid in PostgreSQL but have no microsecond count, so they get their own message.
  if (text == "infinity" || text == "-infinity") {
    return Fail(Errorf("orm: the time %q has no finite value", text));
  }
  std::string_view body = text;
  // The era comes after the offset, so it is cut off first and the cursor can require that the
  // text ends.
  const bool bc = body.ends_with(" BC");
  if (bc) body.remove_suffix(3);
  Cursor c(body);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, frac = 0;
  size_t year_digits = 0;
  // At least four digits but possibly more, as PostgreSQL writes years after 9999 in full.
  if (!c.Digits(0, &year, &year_digits) || year_digits < 4) return bad();
  if (!c.Consume('-') || !c.Digits(2, &month) || !c.Consume('-') || !c.Digits(2, &day))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > 31) return bad();
  int64_t offset = 0;
  if (!c.AtEnd() && c.Peek() != ' ' && c.Peek() != 'T') return bad();
  if (c.Consume('T') || c.Consume(' ')) {
    if (!c.Digits(2, &hour) || !c.Consume(':') || !c.Digits(2, &minute) || !c.Consume(':') ||
        !c.Digits(2, &second)) {
      return bad();
    }
    if (hour > 24 || minute > 59 || second > 60) return bad();
    if (c.Consume('.') || c.Consume(',')) {
      size_t n = 0;
      int64_t digits = 0;
      if (!c.Digits(0, &digits, &n, 6)) return bad();
      // Pads to microseconds: ".5" has n = 1 and becomes 500000. With more than six digits the
      // first six count and Skip drops the others.
      for (size_t i = n; i < 6; ++i) digits *= 10;
      frac = digits;
      c.Skip();  // below a microsecond
    }
    if (c.Consume('Z') || c.Consume('z')) {
      offset = 0;
    } else if (c.Peek() == '+' || c.Peek() == '-') {
      const int64_t sign = c.Peek() == '-' ? -1 : 1;
      c.Consume(c.Peek());
      int64_t oh = 0, om = 0, os = 0;
      if (!c.Digits(2, &oh)) return bad();
      if (c.Consume(':')) {
        if (!c.Digits(2, &om)) return bad();
        if (c.Consume(':') && !c.Digits(2, &os)) return bad();
      } else if (!c.AtEnd() && c.Peek() != ' ') {
        if (!c.Digits(2, &om)) return bad();
      }
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (!c.AtEnd()) return bad();
  // The inverse of the step in FormatTimestamp: 1 BC is year 0.
  if (bc) year = 1 - year;
  // The fields are taken as UTC and the offset is subtracted afterwards: 05:06:07+01:00 gives
  // 04:06:07 UTC.
  const int64_t secs =
      Time::Date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                 static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second), 0, 0)
          .Unix() -
      offset;
  return secs * kMicrosPerSecond + frac;
}

namespace {

// The value of hex digit c (of any other byte: a value of no meaning), without a table or a
// branch: the digits' low four bits, plus 9 for the letters (whose bit 6 is set).
inline unsigned char hexNibble(unsigned char c) {
  // '7' is 0x37, giving 7 + 0; 'a' is 0x61 and 'A' is 0x41, both giving 1 + 9 = 10.
  return static_cast<unsigned char>((c & 0x0F) + 9 * (c >> 6));
}

// 0 when c is a hex digit, else 1; without a branch and in bytes, so that the loop over a large
// value runs 16 or more bytes a step.
inline unsigned char notHexDigit(unsigned char c) {
  // The unsigned subtraction wraps for characters below '0', so one comparison tests both ends of
  // the range. Setting bit 0x20 below folds upper case into lower case.
  const unsigned char digit = static_cast<unsigned char>(c - '0') < 10 ? 1 : 0;
  const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 6 ? 1 : 0;
  return static_cast<unsigned char>((digit | letter) ^ 1);
}

}  // namespace

bool HexByteaDecodes(std::string_view text) {
  if (!IsHexBytea(text)) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + 2;
  const size_t n = HexByteaSize(text) * 2;
  unsigned char bad = 0;
  // Gathers the faults with OR instead of leaving at the first one; an early exit would stop the
  // loop from being vectorised.
  for (size_t i = 0; i < n; ++i) bad |= notHexDigit(p[i]);
  return bad == 0;
}

// text must satisfy IsHexBytea, since the size is computed by subtracting the two prefix
// characters. out needs room for HexByteaSize(text) bytes.
bool DecodeHexBytea(std::string_view text, unsigned char* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + 2;
  const size_t n = HexByteaSize(text);
  unsigned char bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char hi = p[2 * i], lo = p[2 * i + 1];
    bad |= static_cast<unsigned char>(notHexDigit(hi) | notHexDigit(lo));
    // Written before the verdict is known, so out counts only when the result is true.
    out[i] = static_cast<unsigned char>(hexNibble(hi) << 4 | hexNibble(lo));
  }
  return bad == 0;
}

namespace {

// bytea's text output: "\x" and hex digits (the default bytea_output), or the old escape form.
Result<std::string> DecodeBytea(std::string_view text) {
  if (IsHexBytea(text)) {
    std::string out(HexByteaSize(text), '\0');
    if (!DecodeHexBytea(text, reinterpret_cast<unsigned char*>(out.data()))) {
      return Fail(Errorf("orm: malformed bytea text"));
    }
    return out;
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      // The escape form doubles a backslash; the second one is stepped over here.
      out.push_back('\\');
      ++i;
    } else if (i + 3 < text.size()) {
      // Three octal digits make one byte: "\101" is 1 * 64 + 0 * 8 + 1 = 65, an 'A'.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    }
  }
  return out;
}

}  // namespace

// NULL is decided before the type, so a null cell's text is never looked at. Malformed bytea is
// the one case that returns an error.
Result<Value> CellValue(const Cell& cell) {
  if (cell.null) return Value();
  const std::string_view text = cell.text;
  switch (cell.type) {
    case CellType::kBool:
      return Value::Bool(!text.empty() && text[0] == 't');
    case CellType::kInt: {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      // An integer too large for 64 bits, such as 9223372036854775808, keeps its digits as text
      // instead of being clipped.
      if (ec != std::errc() || p != text.data() + text.size())
        return Value::Text(std::string(text));
      return Value::Int(i);
    }
    case CellType::kFloat: {
      double d = 0;
      if (text == "NaN") return Value::Float(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return Value::Float(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return Value::Float(-std::numeric_limits<double>::infinity());
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (ec != std::errc()) return Value::Text(std::string(text));
      return Value::Float(d);
    }
    case CellType::kBytea: {
      Result<std::string> bytes = DecodeBytea(text);
      if (!bytes) return Fail(bytes.error());
      return Value::Bytes(std::move(*bytes));
    }
    case CellType::kJson:
      // JSON becomes kBytes, not kJson, so a Value read back does not equal one made with
      // Value::Json.
      return Value::Bytes(std::string(text));
    case CellType::kTime: {
      Result<int64_t> micros = ParseTimestamp(text);
      if (!micros) return Value::Text(std::string(text));  // infinity and other forms stay text
      return Value::Timestamp(*micros);
    }
    case CellType::kText:
      break;
  }
  return Value::Text(std::string(text));
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "NULL";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kBool:
      return "bool";
    case Kind::kText:
      return "text";
    case Kind::kBytes:
      return "bytes";
    case Kind::kJson:
      return "json";
    case Kind::kTime:
      return "time";
  }
  return "?";
}

// CannotScan puts this into its errors, so the whole value appears there, however long it is.
std::string Value::DebugString() const {
  switch (kind_) {
    case Kind::kNull:
      return "NULL";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kFloat:
      return fmt::format("{}", f_);
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kText:
    case Kind::kJson:
      return Sprintf("%q", s_);
    case Kind::kBytes: {
      std::string out = "\\x";
      for (unsigned char ch : s_) out += fmt::format("{:02x}", ch);
      return out;
    }
    case Kind::kTime:
      return FormatTimestampPostgres(i_);
  }
  return "?";
}

// Kinds must match before contents count: Int(1) differs from Bool(true), and Text differs from
// Bytes with the same characters.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kFloat:
      // i_ and f_ share storage, so the kind decides which to read. A NaN does not equal itself.
      return a.f_ == b.f_;
    case Value::Kind::kInt:
    case Value::Kind::kBool:
    case Value::Kind::kTime:
      return a.i_ == b.i_;
    default:
      // Text, bytes and JSON compare byte by byte, so JSON that differs only in spacing is
      // unequal.
      return a.s_ == b.s_;
  }
}

// ---- column scanning ----------------------------------------------------------------------------

namespace column_internal {

namespace {

Error CannotScan(const Value& v, std::string_view into) {
  return Errorf("orm: cannot scan %s value %s into %s", v.KindName(), v.DebugString(), into);
}

bool ParseInt64(std::string_view s, int64_t* out) {
  // std::from_chars takes a leading '-' but not a '+', so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

// min and max are the limits of the field's own type, so one function serves the narrower integers
// too. *out stays untouched on error. NULL reads as 0.
Status ScanInt(Value v, int64_t* out, int64_t min, int64_t max) {
  int64_t i = 0;
  switch (v.kind()) {
    case Value::Kind::kNull:
      i = 0;
      break;
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      i = v.int_value();
      break;
    case Value::Kind::kFloat: {
      double d = v.float_value();
      // Only whole numbers pass: 3.0 becomes 3, while 3.5 is refused rather than rounded.
      if (d != static_cast<double>(static_cast<int64_t>(d))) return CannotScan(v, "an integer");
      i = static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      if (!ParseInt64(v.text(), &i)) return CannotScan(v, "an integer");
      break;
    default:
      return CannotScan(v, "an integer");
  }
  if (i < min || i > max) return Errorf("orm: value %d out of range for the field's type", i);
  *out = i;
  return Ok();
}

// *out has a meaning only when the result is Ok, because the text case parses straight into it.
Status ScanUint(Value v, uint64_t* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      *out = 0;
      return Ok();
    case Value::Kind::kInt:
    case Value::Kind::kBool:
      if (v.int_value() < 0)
        return Errorf("orm: value %d out of range for the field's type", v.int_value());
      *out = static_cast<uint64_t>(v.int_value());
      return Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      std::string_view s = v.text();
      // Reads back what BindUint sent as text. For an unsigned target std::from_chars refuses a
      // minus sign, so "-1" is an error and does not wrap.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return Ok();
      return CannotScan(v, "an unsigned integer");
    }
    default:
      return CannotScan(v, "an unsigned integer");
  }
}

Value BindUint(uint64_t u) {
  // Value holds signed 64-bit integers, so anything above INT64_MAX travels as decimal text.
  if (u > static_cast<uint64_t>(INT64_MAX)) return Value::Text(std::to_string(u));
  return Value::Int(static_cast<int64_t>(u));
}

// NULL reads as 0. An integer beyond 2^53 may be rounded, since a double cannot hold each of them.
// As in ScanUint, *out counts only on success.
Status ScanDouble(Value v, double* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      *out = 0;
      return Ok();
    case Value::Kind::kFloat:
      *out = v.float_value();
      return Ok();
    case Value::Kind::kInt:
      *out = static_cast<double>(v.int_value());
      return Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      std::string_view s = v.text();
      if (s == "NaN") {
        *out = std::numeric_limits<double>::quiet_NaN();
        return Ok();
      }
      if (s == "Infinity" || s == "inf") {
        *out = std::numeric_limits<double>::infinity();
        return Ok();
      }
      if (s == "-Infinity" || s == "-inf") {
        *out = -std::numeric_limits<double>::infinity();
        return Ok();
      }
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return Ok();
      return CannotScan(v, "a float");
    }
    default:
      return CannotScan(v, "a float");
  }
}

// NULL reads as false and any non-zero integer as true. Text must match one of the listed
// spellings exactly, so "True" or "yes" is an error.
Status ScanBool(Value v, bool* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      *out = false;
      return Ok();
    case Value::Kind::kBool:
    case Value::Kind::kInt:
      *out = v.int_value() != 0;
      return Ok();
    case Value::Kind::kText: {
      std::string_view s = v.text();
      if (s == "t" || s == "true" || s == "TRUE" || s == "1") {
        *out = true;
        return Ok();
      }
      if (s == "f" || s == "false" || s == "FALSE" || s == "0") {
        *out = false;
        return Ok();
      }
      return CannotScan(v, "a bool");
    }
    default:
      return CannotScan(v, "a bool");
  }
}

Status ScanString(Value v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->clear();
      return Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kJson:
      *out = std::move(v).TakeText();
      return Ok();
    case Value::Kind::kInt:
      *out = std::to_string(v.int_value());
      return Ok();
    case Value::Kind::kFloat:
      *out = fmt::format("{}", v.float_value());
      return Ok();
    case Value::Kind::kBool:
      *out = v.bool_value() ? "true" : "false";
      return Ok();
    case Value::Kind::kTime:
      *out = Time::FromUnixMicro(v.time_micros()).FormatRFC3339Nano();
      return Ok();
  }
  return CannotScan(v, "a string");
}

// NULL empties the field, so afterwards it looks the same as a value of no bytes.
Status ScanBytes(Value v, Bytes* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->clear();
      return Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kJson:
      out->assign(v.text().begin(), v.text().end());
      return Ok();
    default:
      return CannotScan(v, "bytes");
  }
}

// The text is taken as it stands and not checked to be JSON. NULL leaves it empty.
Status ScanJson(Value v, Json* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->text.clear();
      return Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kJson:
      out->text = std::move(v).TakeText();
      return Ok();
    default:
      return CannotScan(v, "JSON");
  }
}

// Keeps the instant to the microsecond; finer parts and the time's own zone are not carried.
Value BindTime(const Time& t) { return Value::Timestamp(t.UnixMicro()); }

Status ScanTime(Value v, Time* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      *out = Time();
      return Ok();
    case Value::Kind::kTime:
      *out = Time::FromUnixMicro(v.time_micros());
      return Ok();
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      // Covers drivers or columns that deliver times as text. Text that CellValue kept because it
      // was "infinity" fails here, with the parser's message.
      Result<int64_t> micros = ParseTimestamp(v.text());
      if (!micros) return Fail(micros.error());
      *out = Time::FromUnixMicro(*micros);
      return Ok();
    }
    default:
      return CannotScan(v, "a time");
  }
}

}  // namespace column_internal

// Returns views of string literals, so the result stays valid after the Value is gone.
std::string_view GoTypeName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kInt:
      return "int64";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kTime:
      return "time.Time";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kBytes:
    case Value::Kind::kJson:
      return "[]uint8";
    case Value::Kind::kNull:
      break;
  }
  return "<nil>";
}

}  // namespace zelnor::orm
