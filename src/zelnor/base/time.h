// Wall-clock instants and durations with the semantics and text forms of Go's time package.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) plus a fixed UTC offset in
// seconds that decides how it prints and what its calendar fields are. The default Time is Go's
// zero time, 0001-01-01T00:00:00Z. Comparisons (Before, After, Equal, Compare) look at the instant
// only; operator== also compares the offset (like Go's == on times with fixed zones).
//
//   Time t = Time::Date(2024, 2, 29, 23, 59, 59, 500'000'000, 0);
//   t.FormatRFC3339Nano()                 // "2024-02-29T23:59:59.5Z"
//   t.In(2 * 3600).FormatRFC3339()        // "2024-03-01T01:59:59+02:00"
//   Result<Time> p = Time::ParseRFC3339("2024-02-29T23:59:59.5+01:00");
//   FormatDuration(std::chrono::seconds(90))  // "1m30s"
//
// Code whose behaviour depends on the current time takes a Clock so tests can pin it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor {

// Go's time.Duration: a signed count of nanoseconds.
using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Go's zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current wall-clock time at the process's local UTC offset (as Go's time.Now).
  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z, in UTC. nsec may be
  // outside [0, 1e9); it is carried into the seconds. (Go's time.Unix gives local time: call
  // Local() for that.)
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t nsec);
  static Time FromUnixMicro(int64_t usec);
  static Time FromUnixMilli(int64_t msec);
  // Go's time.Date with a fixed zone of `offset_seconds` east of UTC: the given wall time at that
  // offset. Out-of-range fields are normalised as Go does (month 13 is January of the next year,
  // day 0 the last day of the previous month, second 60 the next minute, ...). month is 1-12.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   int offset_seconds);

  // Go's time.Parse(time.RFC3339, s): "2006-01-02T15:04:05Z07:00" with an optional fraction of any
  // length after the seconds ('.' or ','; digits past the ninth are dropped). The result keeps the
  // offset it was written with ('Z' is UTC). Errors have Go's texts, e.g.
  //   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
  //   parsing time "2024-13-01T00:00:00Z": month out of range
  static Result<Time> ParseRFC3339(std::string_view s);
  // ParseRFC3339 plus the checks Go (1.20 and later) applies when it decodes a time from JSON or
  // text: a one-digit hour, a ',' before the fraction, an offset hour of 24 or more or minute of 60
  // or more are refused ("parsing time "..." as "2006-01-02T15:04:05Z07:00": cannot parse "," as
  // ".""; "parsing time "...": timezone hour out of range").
  static Result<Time> ParseRFC3339Strict(std::string_view s);

  // True for the zero time's instant (whatever the offset).
  bool IsZero() const;

  // Seconds (nanoseconds, ...) since the Unix epoch, rounded towards the past. UnixNano of an
  // instant outside the years 1678-2262 does not fit in 64 bits and is undefined (it wraps), as in
  // Go.
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;
  // The nanoseconds within the second, [0, 999999999].
  int Nanosecond() const { return nsec_; }
  // The UTC offset in seconds east of UTC.
  int Offset() const { return offset_; }

  // Calendar fields at the time's offset.
  int Year() const;
  int Month() const;  // 1-12
  int Day() const;    // 1-31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1-366

  // The same instant at another offset.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;
  // The same instant at the process's local UTC offset for that instant (localtime_r).
  Time Local() const;

  // Go's Add, Sub, AddDate. Sub saturates at the smallest and largest Duration.
  Time Add(Duration d) const;
  Duration Sub(const Time& u) const;
  // The wall time moved by whole years, months and days at the time's own offset, normalised as
  // Date does (Oct 31 + 1 month is Dec 1).
  Time AddDate(int years, int months, int days) const;

  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  bool Equal(const Time& u) const { return Compare(u) == 0; }
  // -1, 0 or +1 as this instant is before, equal to or after u's.
  int Compare(const Time& u) const;
  // Same instant and same offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.offset_ == b.offset_;
  }

  // Go's Truncate and Round: the instant rounded down (to the nearest, halves up) to a multiple of
  // d since the zero time. d <= 0 returns the time unchanged.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // "2006-01-02T15:04:05Z07:00": no fraction; "Z" for offset 0, else "+hh:mm" / "-hh:mm".
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros, and only when
  // non-zero.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05.000Z07:00": always three digits of milliseconds (truncated).
  std::string FormatRFC3339Millis() const;

 private:
  Time(int64_t sec, int32_t nsec, int32_t offset) : sec_(sec), nsec_(nsec), offset_(offset) {}
  std::string Format(int frac_digits, bool trim) const;

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Go's Duration.String: "1h2m3.5s", "1.5s", "500ms", "1µs", "3ns", "0s", "-2m0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: a signed sequence of decimal numbers with optional fractions and units
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "300ms", "-1.5h", "2h45m". Errors have Go's
// texts:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Result<Duration> ParseDuration(std::string_view s);

// The source of "now" for code that must be testable without waiting: production code takes a Clock
// (defaulting to SystemClock()), tests pass a function returning a pinned or advancing time.
using Clock = std::function<Time()>;
// A Clock reading Time::Now().
Clock SystemClock();

}  // namespace zelnor
