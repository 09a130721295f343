// Command timecases prints, as C++ table rows, what Go's time package answers for the inputs of
// src/zelnor/base/time_test.cpp, so the expectations there can be checked against Go:
//
//	go run tests/oracle/timecases/main.go
package main

import (
	"fmt"
	"strconv"
	"time"
)

const millis = "2006-01-02T15:04:05.000Z07:00"

func q(s string) string { return strconv.Quote(s) }

func main() {
	fmt.Println("// FromUnix(sec, nsec) in UTC: RFC3339, RFC3339Nano, millis; Y M D h m s weekday yday")
	type un struct{ sec, nsec int64 }
	for _, c := range []un{{0, 0}, {-1, 0}, {-1, 999999999}, {0, -1}, {1709251199, 500000000},
		{951782400, 0}, {-62135596800, 0}, {253402300799, 999999999}, {-62135596801, 0},
		{253402300800, 0}, {1, 1}, {1, 120000000}, {1, 100}, {-86400 * 365 * 100, 10}, {4107542400, 0}} {
		t := time.Unix(c.sec, c.nsec).UTC()
		fmt.Printf("{%d, %d, %s, %s, %s, %d, %d, %d, %d, %d, %d, %d, %d},\n", c.sec, c.nsec,
			q(t.Format(time.RFC3339)), q(t.Format(time.RFC3339Nano)), q(t.Format(millis)), t.Year(),
			int(t.Month()), t.Day(), t.Hour(), t.Minute(), t.Second(), int(t.Weekday()), t.YearDay())
	}
	fmt.Println("// Offsets: unix sec, nsec, offset -> RFC3339Nano, millis")
	type off struct {
		sec, nsec int64
		off       int
	}
	for _, c := range []off{{0, 0, 3600}, {0, 0, -3600}, {0, 5e6, 19800}, {0, 0, -34200}, {0, 0, 45},
		{0, 0, -30}, {0, 0, -90}, {0, 0, 50400}, {1709251199, 0, -43200}, {-62135596800, 0, -3600}} {
		t := time.Unix(c.sec, c.nsec).In(time.FixedZone("", c.off))
		fmt.Printf("{%d, %d, %d, %s, %s},\n", c.sec, c.nsec, c.off, q(t.Format(time.RFC3339Nano)),
			q(t.Format(millis)))
	}
	fmt.Println("// Date normalisation: y mo d h mi s ns off -> RFC3339Nano")
	type dt struct{ y, mo, d, h, mi, s, ns, off int }
	for _, c := range []dt{{2023, 2, 29, 0, 0, 0, 0, 0}, {2024, 2, 29, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0, 0},
		{2024, 0, 1, 0, 0, 0, 0, 0}, {2024, 3, 0, 0, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0, 0},
		{2024, 1, 1, 0, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 0, -1, 0}, {2024, 1, 1, 0, 0, 0, 1500000000, 0},
		{2024, 1, 1, -1, -1, -1, 0, 0}, {1900, 2, 29, 0, 0, 0, 0, 0}, {2000, 2, 29, 0, 0, 0, 0, 0},
		{1, 1, 1, 0, 0, 0, 0, 0}, {9999, 12, 31, 23, 59, 59, 999999999, 0}, {0, 1, 1, 0, 0, 0, 0, 0},
		{-5, 3, 1, 0, 0, 0, 0, 0}, {10000, 1, 1, 0, 0, 0, 0, 0}, {-1000, 1, 1, 0, 0, 0, 0, 0},
		{2024, 6, 15, 12, 0, 0, 0, 7200}, {2024, -13, 1, 0, 0, 0, 0, 0}} {
		t := time.Date(c.y, time.Month(c.mo), c.d, c.h, c.mi, c.s, c.ns, time.FixedZone("", c.off))
		fmt.Printf("{%d, %d, %d, %d, %d, %d, %d, %d, %s, %d},\n", c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns,
			c.off, q(t.Format(time.RFC3339Nano)), t.Unix())
	}
	fmt.Println("// Parse RFC3339")
	for _, s := range []string{"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.5+01:00",
		"2024-02-29T23:59:59,25-02:30", "2024-01-01T00:00:00.1234567891234Z", "2024-01-01T00:00:00.000000000Z",
		"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
		"2024-01-01T1:02:03Z", "2024-01-01T00:00:00-00:00", "2024-01-01T00:00:00+23:59", "2024-01-01T00:00:00+24:00",
		"2024-01-01T00:00:00+99:99", "2024-01-01T00:00:00+0100",
		"x", "", "2024", "202", "+024-01-01T00:00:00Z", "-024-01-01T00:00:00Z", "2024-1-01T00:00:00Z",
		"2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z",
		"2024-01-00T00:00:00Z", "2024-01-32T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01t00:00:00Z",
		"2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00z",
		"2024-01-01T00:00:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.5", "2024-01-01T00:00:00Zjunk",
		"2024-01-01T00:00:00+01:00x", "2024-01-01T00:00:00 Z", "2024-01-01T00:00:0Z", "2024-01-01T00:0:00Z",
		"2024-01-01T00:00:00*01:00", "2024-01-01T00:00:00+1:00", "2024-01-01T00:00:00+01-00",
		"2024-01-01T00:00:00+01:0", "2024-01-01T00:00:00+a1:00", "2024-01-01T00:00:00\"Z", "2024-01-01T00:00:00é",
		"2024-01-01T00:00:00\x01Z", "2024-01-01T00:00:00.\tZ", "2024-01-01T99:00:00Z", "2024-01-01T5Z",
		"2024-01-01", "2024-01-01T", "20a4-01-01T00:00:00Z", "2024-01-01T00:00:00.123Z", "2024-01-01T00:00:00.5e",
		"2000-02-29T12:00:00,5-+0:00", "1999-12-31T23:59:.60Z", "2024-02-29T23:59:.9.1+05:30",
		"2020-02-29T12:00:00,5-00:+00", "2024-01-01T00:00:00--1:00"} {
		t, err := time.Parse(time.RFC3339, s)
		if err != nil {
			fmt.Printf("{%s, \"\", %s},\n", q(s), q(err.Error()))
		} else {
			_, off := t.Zone()
			fmt.Printf("{%s, %s, \"\"}, // unix %d nsec %d off %d\n", q(s), q(t.Format(time.RFC3339Nano)), t.Unix(), t.Nanosecond(), off)
		}
	}
	fmt.Println("// Truncate/Round: unix sec, nsec, d -> truncated, rounded (RFC3339Nano UTC)")
	type tr struct {
		sec, nsec int64
		d         time.Duration
	}
	for _, c := range []tr{{1709251199, 500000000, time.Second}, {1709251199, 499999999, time.Second},
		{1709251199, 123456789, time.Millisecond}, {1709251199, 123456789, time.Microsecond},
		{1709251199, 0, time.Hour}, {1709251199, 0, 24 * time.Hour}, {1709251199, 0, 7 * 24 * time.Hour},
		{-1, 500000000, time.Second}, {-1, 400000000, time.Second}, {-62135596800, 0, time.Hour},
		{-62135596801, 0, time.Hour}, {1709251199, 0, 0}, {1709251199, 0, -time.Second},
		{1709251199, 1500, time.Microsecond}, {1709251199, 0, 7 * time.Minute}} {
		t := time.Unix(c.sec, c.nsec).UTC()
		fmt.Printf("{%d, %d, %d, %s, %s},\n", c.sec, c.nsec, int64(c.d), q(t.Truncate(c.d).Format(time.RFC3339Nano)),
			q(t.Round(c.d).Format(time.RFC3339Nano)))
	}
	fmt.Println("// Duration.String")
	for _, d := range []time.Duration{0, 1, 999, 1000, 1500, 999999, 1000000, 1500000, 500 * time.Millisecond,
		time.Second, 1500 * time.Millisecond, 90 * time.Second, 2 * time.Hour, -90 * time.Second,
		time.Duration(1<<63 - 1), time.Duration(-1 << 63), 100*time.Hour + time.Nanosecond, -1, 61 * time.Minute,
		time.Hour + 30*time.Second} {
		fmt.Printf("{%d, %s},\n", int64(d), q(d.String()))
	}
	fmt.Println("// ParseDuration")
	for _, s := range []string{"0", "-0", "+0", "", "-", "1", "1x", "1s", "1.5s", "-1.5h", "2h45m", "300ms",
		"1us", "1µs", "1μs", "1ns", ".5s", "5.s", ".s", "-.s", "1.5.5s", "1h1h", "9223372036854775807ns",
		"9223372036854775808ns", "-9223372036854775808ns", "-9223372036854775809ns", "2562047h47m16.854775807s",
		"2562047h47m16.854775808s", "1.0000000000000000000000001s", "0.1ns", "1e3s", "1 s", " 1s", "1s ",
		"1S", "1sec", "1h-1m", "00001s", "3000000h", "0.333333333333333333333h", "1.00000000000000000001h",
		"1µ", "1é", "1ms2", "9223372036854775808s", "x1s", "1.", "+5m", "0s", "0.0s", "1\x00s"} {
		d, err := time.ParseDuration(s)
		if err != nil {
			fmt.Printf("{%s, 0, %s},\n", q(s), q(err.Error()))
		} else {
			fmt.Printf("{%s, %d, \"\"},\n", q(s), int64(d))
		}
	}
	fmt.Println("// Sub saturation")
	a := time.Date(1, 1, 1, 0, 0, 0, 0, time.UTC)
	b := time.Date(9999, 1, 1, 0, 0, 0, 0, time.UTC)
	fmt.Println(int64(b.Sub(a)), int64(a.Sub(b)))
	fmt.Println("// AddDate")
	t := time.Date(2024, 10, 31, 12, 0, 0, 0, time.UTC)
	fmt.Println(t.AddDate(0, 1, 0).Format(time.RFC3339), t.AddDate(0, -8, 0).Format(time.RFC3339), t.AddDate(-1, 0, -366).Format(time.RFC3339))
}
