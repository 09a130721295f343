/*
 * Implements time points, durations and their RFC 3339 and Go-style text forms. A Time holds Unix
 * seconds, nanoseconds and a fixed offset from UTC; the first two name the instant, and the offset
 * affects only calendar fields and output. Parsing and AddDate go through Date, which normalizes
 * fields and turns them into seconds, while the getters and Format add the offset and convert back
 * with CivilFromDays. Nanoseconds are kept from 0 to 999,999,999, also before 1970, and comparison
 * and arithmetic rely on that.
 */
#include "zelnor/base/time.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zelnor {
namespace {

// Days have a fixed length, so leap seconds have no place in this arithmetic, and the parser
// rejects a seconds value of 60.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds down where C++ division rounds towards zero. One second before 1970 gives -1 / 86400 = 0
// with a remainder, which is corrected to day -1; without this, times before 1970 would land on
// the wrong day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year. For 1970-01-01 this gives y = 1969, so era = 4 and yoe = 369.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months run from March = 0, and the formula gives the days before each: 0 for March, 31 for
  // April, 61 for May. For 1970-01-01 the month index is 10, so doy = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For that last date doe is 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, with the same years starting in March. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01 once the year is moved on by one for
// January and February.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. The last term keeps the final day
  // of the 400-year cycle from being counted as year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table. ParseRFC3339 checks the month before it
// calls this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's norm: moves whole multiples of base from lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    // The number of borrows is rounded up. With base 12, lo = -1 takes one unit from hi and
    // becomes 11, and lo = -12 also takes one and becomes 0.
    const int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    const int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

void AppendInt(std::string& out, int64_t v, int width) {
  // The magnitude is formed in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart. The sign does not count towards width, so -5 with width 4 gives "-0005".
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) out.push_back('-');
  char buf[24];
  int n = 0;
  do {
    // Digits come out lowest first, so they are collected in buf and then copied backwards.
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The quoting of Go's time package: double quotes, '"' and '\' escaped, bytes below 0x20 or above
// 0x7F as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Works on bytes and not on runes, so a two-byte "é" in the input appears as \xc3\xa9 in an
    // error message.
    if (c >= 0x80 || c < 0x20) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

int LocalOffsetAt(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm_buf;
  // The offset is the one in force at this very instant, daylight saving included. When the
  // conversion fails, the time is treated as UTC.
  if (localtime_r(&t, &tm_buf) == nullptr) return 0;
  return static_cast<int>(tm_buf.tm_gmtoff);
}

__int128 NanosSinceZero(int64_t sec, int32_t nsec, int64_t zero_unix) {
  // Seconds in 64 bits times a billion do not fit in 64 bits, hence the wider type.
  return (static_cast<__int128>(sec) - zero_unix) * kNanosPerSecond + nsec;
}

// ---- RFC 3339 parsing, following Go's generic layout parser for "2006-01-02T15:04:05Z07:00"

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// An index past the end counts as "not a digit", so callers can look ahead without checking the
// length first.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is changed. With fixed false, "7:" gives 7 and leaves ":", while
  // with fixed true it is refused.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Go's atoi: an optional sign and decimal digits only.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before the multiplication so that x * 10 cannot wrap around.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  out = static_cast<int64_t>(neg ? 0 - x : x);
  return true;
}

}  // namespace

// ---- construction

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // FromUnix gives a UTC time; Local then changes the offset alone, so the instant stays the same.
  return FromUnix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Brings nsec into 0 to 999,999,999 and carries whole seconds into sec. For sec = 0 and nsec =
  // -1 the division gives 0, so the second step borrows: the result is -1 second and 999,999,999
  // nanoseconds.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  return Time(sec, static_cast<int32_t>(nsec), 0);
}

Time Time::FromUnixNano(int64_t nsec) {
  // For negative input both the quotient and the remainder are zero or negative; FromUnix does the
  // borrowing.
  return FromUnix(nsec / kNanosPerSecond, nsec % kNanosPerSecond);
}
Time Time::FromUnixMicro(int64_t usec) {
  return FromUnix(usec / 1'000'000, (usec % 1'000'000) * 1000);
}
Time Time::FromUnixMilli(int64_t msec) { return FromUnix(msec / 1000, (msec % 1000) * 1'000'000); }

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec,
                int offset_seconds) {
  // The month becomes zero-based so that Norm can treat it like the other fields, and m + 1 below
  // undoes this.
  int64_t y = year, m = int64_t{month} - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  Norm(y, m, 12);
  // The smallest unit goes first, so that a carry can travel from nanoseconds up to days in one
  // pass.
  Norm(s, ns, kNanosPerSecond);
  Norm(mi, s, 60);
  Norm(h, mi, 60);
  Norm(d, h, 24);
  // The day is not normalized but counted on from the first of the month, so too large a day runs
  // into the next month. Month 14, day 31 of 2023 becomes February 1, 2024 plus 30 days, which is
  // March 2, 2024.
  const int64_t days = DaysFromCivil(y, m + 1, 1) + (d - 1);
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at an offset of
  // 3600 is 11:00 UTC.
  const int64_t unix_sec = days * kSecondsPerDay + h * 3600 + mi * 60 + s - offset_seconds;
  return Time(unix_sec, static_cast<int32_t>(ns), offset_seconds);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  // What has not been read yet. The steps below take text off its front from left to right, while
  // s stays whole for the error messages.
  std::string_view value = s;
  auto cannot_parse = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail(Error::New("parsing time " + TimeQuote(s) + " as " + TimeQuote(kRFC3339Layout) +
                           ": cannot parse " + TimeQuote(value_elem) + " as " +
                           TimeQuote(layout_elem)));
  };
  auto message = [&](std::string_view text) {
    return Fail(Error::New("parsing time " + TimeQuote(s) + std::string(text)));
  };
  // Takes c off the front only when it comes next; otherwise value is untouched and the error
  // shows the text from the mismatch on.
  auto skip = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  int64_t year = 0;
  int month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  int offset = 0;

  // Like Go, an element that fails after consuming part of the input reports the rest of the input
  // from that point (e.g. the text after the four year bytes).
  // 2006
  if (value.size() < 4 || !IsDigitAt(value, 0)) return cannot_parse(value, "2006");
  const std::string_view year_text = value.substr(0, 4);
  value.remove_prefix(4);
  // The first byte is known to be a digit, so a sign cannot pass here; the other three bytes are
  // checked by Atoi.
  if (!Atoi(year_text, year)) return cannot_parse(value, "2006");
  // -01
  if (!skip('-')) return cannot_parse(value, "-");
  std::string_view hold = value;
  if (!GetNum(value, true, month)) return cannot_parse(hold, "01");
  if (month <= 0 || month > 12) return message(": month out of range");
  // -02
  if (!skip('-')) return cannot_parse(value, "-");
  hold = value;
  if (!GetNum(value, true, day)) return cannot_parse(hold, "02");
  // T15
  if (!skip('T')) return cannot_parse(value, "T");
  hold = value;
  // The hour may have a single digit, so "T7:04:05Z" is accepted here. ParseRFC3339Strict refuses
  // it afterwards.
  if (!GetNum(value, false, hour)) return cannot_parse(hold, "15");
  if (hour >= 24) return message(": hour out of range");
  // :04
  if (!skip(':')) return cannot_parse(value, ":");
  hold = value;
  if (!GetNum(value, true, min)) return cannot_parse(hold, "04");
  if (min >= 60) return message(": minute out of range");
  // :05 and an optional fraction. Like Go's parser, a fraction right after the colon (":.5") stands
  // for zero seconds: reading the fraction clears the failure to read the seconds.
  if (!skip(':')) return cannot_parse(value, ":");
  // The failure is only noted, since a fraction may still follow. In that case sec keeps its
  // initial 0.
  bool seconds_ok = GetNum(value, true, sec);
  if (seconds_ok && sec >= 60) return message(": second out of range");
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
    size_t n = 2;
    while (IsDigitAt(value, n)) ++n;
    // n counts the point and the digits, so 10 means nine digits; further digits are consumed but
    // dropped without rounding. For ".5" the first loop gives 5 and the second multiplies by ten
    // eight times, which makes 500,000,000.
    const size_t used = n > 10 ? 10 : n;
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    value.remove_prefix(n);
    seconds_ok = true;
  }
  if (!seconds_ok) return cannot_parse(value, "05");
  // Z07:00. The hours and minutes of an offset are two characters each read as Go's atoi reads them
  // (so a sign is allowed: "+0"); they are not range-checked.
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    if (value.size() < 6 || value[3] != ':') return cannot_parse(value, "Z07:00");
    const char sign = value[0];
    const std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    // Removed before the digits are checked, so an error about them shows the text after the
    // offset.
    value.remove_prefix(6);
    int64_t oh = 0, om = 0;
    if (!Atoi(hh, oh) || !Atoi(mm, om) || (sign != '+' && sign != '-')) {
      return cannot_parse(value, "Z07:00");
    }
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
    offset = static_cast<int>((oh * 60 + om) * 60);
    if (sign == '-') offset = -offset;
  }
  if (!value.empty()) return message(": extra text: " + TimeQuote(value));
  // Checked last, so an error in the time or offset is reported before a bad day. The year matters
  // for February: day 29 passes in 2024 but not in 2023.
  if (day < 1 || day > DaysIn(month, year)) return message(": day out of range");
  return Date(static_cast<int>(year), month, day, hour, min, sec, nsec, offset);
}

namespace {

// True when s is in the strict RFC 3339 form: "2006-01-02T15:04:05" with two-digit fields, an
// optional
// '.' fraction, then "Z" or an offset "+hh:mm" with hh < 24 and mm < 60. (Field ranges are checked
// by the general parser before this is asked.)
bool IsStrictRFC3339Form(std::string_view s) {
  // A 'd' stands for a digit, and the other characters must match exactly.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // One more byte than the shape is needed, as at least a "Z" must follow.
  if (s.size() < kShape.size() + 1) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigitAt(s, i) : s[i] != kShape[i]) return false;
  }
  std::string_view rest = s.substr(kShape.size());
  if (rest.size() >= 2 && rest[0] == '.' && IsDigitAt(rest, 1)) {
    size_t n = 2;
    while (IsDigitAt(rest, n)) ++n;
    rest.remove_prefix(n);
  }
  if (rest == "Z") return true;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
  if (!IsDigitAt(rest, 1) || !IsDigitAt(rest, 2) || !IsDigitAt(rest, 4) || !IsDigitAt(rest, 5)) {
    return false;
  }
  return (rest[1] - '0') * 10 + (rest[2] - '0') < 24 && (rest[4] - '0') * 10 + (rest[5] - '0') < 60;
}

}  // namespace

Result<Time> Time::ParseRFC3339Strict(std::string_view s) {
  Result<Time> t = ParseRFC3339(s);
  // The general parser runs first, so its errors take precedence and the checks below can rely on
  // the layout it accepted. They only pick the message for an input that is valid there but not in
  // the strict form.
  if (!t || IsStrictRFC3339Form(s)) return t;
  const std::string quoted = TimeQuote(s);
  auto cannot_parse = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail(Error::New("parsing time " + quoted + " as " + TimeQuote(kRFC3339Layout) +
                           ": cannot parse " + TimeQuote(value_elem) + " as " +
                           TimeQuote(layout_elem)));
  };
  // Two characters read as two digits with byte arithmetic, as Go does (a sign gives a large
  // number).
  auto num2 = [](std::string_view b) {
    // For "+0" the sign gives 251 as a byte, 10 * 251 wraps to 206, and the result is far above
    // the limits of 24 and 60.
    return static_cast<uint8_t>(10 * static_cast<uint8_t>(b[0] - '0') +
                                static_cast<uint8_t>(b[1] - '0'));
  };
  // The general parser accepted s, so it is at least "2006-01-02T1:04:05Z" long.
  if (s[12] == ':') return cannot_parse(s.substr(11, 1), "15");
  // With a one-digit hour ruled out, s has at least 20 bytes, so index 19 exists. It is the place
  // right after two-digit seconds.
  if (s[19] == ',') return cannot_parse(",", ".");
  if (s.back() != 'Z') {
    // An accepted input that does not end in 'Z' ends in a sign and "hh:mm", so the hours begin
    // five bytes from the end and the minutes two.
    if (num2(s.substr(s.size() - 5)) >= 24) {
      return Fail(Error::New("parsing time " + quoted + ": timezone hour out of range"));
    }
    if (num2(s.substr(s.size() - 2)) >= 60) {
      return Fail(Error::New("parsing time " + quoted + ": timezone minute out of range"));
    }
  }
  // Reached by what is left, such as ":.5" in place of two-digit seconds.
  return cannot_parse(s, kRFC3339Layout);
}

// ---- fields

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

// Unsigned arithmetic: out of range values wrap as in Go instead of overflowing.
int64_t Time::UnixMilli() const {
  // As nsec_ is not negative, the result rounds down: one nanosecond before 1970 is stored as -1
  // second and 999,999,999 nanoseconds, which gives -1000 + 999 = -1.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000 +
                              static_cast<uint64_t>(nsec_ / 1'000'000));
}
int64_t Time::UnixMicro() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000 +
                              static_cast<uint64_t>(nsec_ / 1000));
}
int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNanosPerSecond) +
                              static_cast<uint64_t>(nsec_));
}

int Time::Year() const {
  // The offset is added first, so the year is that of the local date, which can differ from the
  // UTC one near New Year.
  return static_cast<int>(CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).year);
}
int Time::Month() const { return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).month; }
int Time::Day() const { return CivilFromDays(FloorDiv(sec_ + offset_, kSecondsPerDay)).day; }
int Time::Hour() const {
  const int64_t local = sec_ + offset_;
  // Subtracting the start of the local day, rounded down, keeps the result within 0 to 23 before
  // 1970 too.
  return static_cast<int>((local - FloorDiv(local, kSecondsPerDay) * kSecondsPerDay) / 3600);
}
int Time::Minute() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>((local - FloorDiv(local, 3600) * 3600) / 60);
}
int Time::Second() const {
  const int64_t local = sec_ + offset_;
  return static_cast<int>(local - FloorDiv(local, 60) * 60);
}
int Time::Weekday() const {
  const int64_t days = FloorDiv(sec_ + offset_, kSecondsPerDay);
  // Sunday is 0, and day 0, 1970-01-01, was a Thursday, hence the 4. Adding 7 repairs the negative
  // remainder of earlier days: day -5 gives -1 and then 6, a Saturday.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}
int Time::YearDay() const {
  const int64_t days = FloorDiv(sec_ + offset_, kSecondsPerDay);
  return static_cast<int>(days - DaysFromCivil(CivilFromDays(days).year, 1, 1) + 1);
}

// Same instant, other wall clock. The offset is a plain number and not a zone, so later arithmetic
// keeps it even across a daylight saving change.
Time Time::In(int offset_seconds) const { return Time(sec_, nsec_, offset_seconds); }
Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

// ---- arithmetic

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  int64_t dsec = n / kNanosPerSecond;
  // The remainder has the sign of d, so the sum lies between -1 and 2 seconds, and a single carry
  // or borrow is enough.
  int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  int64_t sec;
  // Seconds out of range stop at the nearest limit instead of wrapping.
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    sec = dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Time(sec, static_cast<int32_t>(nsec), offset_);
}

Duration Time::Sub(const Time& u) const {
  // Calculated in 128 bits, since the distance between two times may be far longer than a Duration
  // can hold; it is then clamped to the largest or smallest one.
  const __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (d < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(d));
}

Time Time::AddDate(int years, int months, int days) const {
  // Works on the local fields and leaves overflow to Date, so a month added to January 31, 2023
  // means February 31 and becomes March 3.
  return Date(Year() + years, Month() + months, Day() + days, Hour(), Minute(), Second(), nsec_,
              offset_);
}

int Time::Compare(const Time& u) const {
  // The offset is ignored, so the same instant in two zones compares equal.
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from the zero time and not from 1970 or local midnight; the offset
  // plays no part.
  __int128 r = NanosSinceZero(sec_, nsec_, kZeroUnix) % d.count();
  // Before the zero time the remainder is negative; adding d makes Truncate go to the earlier
  // multiple there as well.
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 r = NanosSinceZero(sec_, nsec_, kZeroUnix) % d.count();
  if (r < 0) r += d.count();
  const int64_t rem = static_cast<int64_t>(r);
  // Halves go up: with d = 10 a remainder of 4 goes down by 4, while 5 goes up by 5. The sum is
  // unsigned because twice the remainder may exceed int64_t.
  if (static_cast<uint64_t>(rem) + static_cast<uint64_t>(rem) < static_cast<uint64_t>(d.count())) {
    return Add(Duration(-rem));
  }
  return Add(Duration(d.count() - rem));
}

// ---- formatting

std::string Time::Format(int frac_digits, bool trim) const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(40);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, secs / 3600, 2);
  out.push_back(':');
  AppendInt(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendInt(out, secs % 60, 2);
  if (frac_digits > 0) {
    // Holds the nanoseconds as nine digits with leading zeros, so frac_digits must not exceed 9.
    // Fewer digits cut the fraction and do not round it: 999,999,999 with three digits gives
    // ".999".
    char digits[9];
    int32_t ns = nsec_;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = frac_digits;
    if (trim) {
      while (n > 0 && digits[n - 1] == '0') --n;
    }
    // When trimming removes the whole fraction, the point is left out too.
    if (n > 0) {
      out.push_back('.');
      out.append(digits, static_cast<size_t>(n));
    }
  }
  // Only an offset of exactly zero is written as "Z"; one of 30 seconds becomes "+00:00".
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int zone = offset_ / 60;  // minutes, truncated towards zero as in Go
    if (zone < 0) {
      out.push_back('-');
      zone = -zone;
    } else {
      out.push_back('+');
    }
    AppendInt(out, zone / 60, 2);
    out.push_back(':');
    AppendInt(out, zone % 60, 2);
  }
  return out;
}

std::string Time::FormatRFC3339() const { return Format(0, false); }
std::string Time::FormatRFC3339Nano() const { return Format(9, true); }
std::string Time::FormatRFC3339Millis() const { return Format(3, false); }

// ---- durations

std::string FormatDuration(Duration d) {
  // Filled from the end towards the front, as digits come out lowest first; w is the index of the
  // first byte in use. The longest result, for the smallest Duration, takes 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned, so the smallest Duration gets its correct magnitude as well.
  if (neg) u = 0 - u;

  // Writes v / 10^prec's fraction (".123", trailing zeros and a zero fraction omitted) before w.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second a smaller unit is chosen so that the number has a nonzero integer part: 1500
  // ns is written as "1.5µs", with fmt_frac returning 1 for fmt_int.
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      // The two UTF-8 bytes are stored in reverse because the buffer fills backwards.
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Once a larger unit is needed, the smaller ones are written even when zero, so an hour is
    // "1h0m0s". Hours are the largest unit: a day is "24h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + TimeQuote(orig))); };
  // This is 2^63, one more than the largest Duration, because a negative value may reach it. The
  // positive case is checked at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign has already been removed, so "-0"
  // passes too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Each round reads one number with its unit and adds it to d, so "1h30m" takes two rounds. Units
  // may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Once f is full, further digits are still consumed but change neither f nor scale, so the
        // two stay in step.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) {
      return Fail(Error::New("time: missing unit in duration " + TimeQuote(orig)));
    }
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      // Both the micro sign U+00B5 and the Greek letter mu U+03BC are accepted, besides the plain
      // "u".
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = kNanosPerSecond;
    } else if (unit_text == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (unit_text == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return Fail(Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                             TimeQuote(orig)));
    }
    // Divides instead of multiplying, so the check itself cannot overflow.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A magnitude of 2^63 is valid here and becomes the smallest Duration.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

Clock SystemClock() {
  // The time is read at each call of the returned function, not when SystemClock is called.
  return [] { return Time::Now(); };
}

}  // namespace zelnor
