// Command stringcases prints, as C++ table rows, what Go's strings package answers for the inputs of
// src/zelnor/base/strings_test.cpp, so the expectations there can be checked against Go:
//
//	go run tests/oracle/stringcases/main.go
package main

import (
	"fmt"
	"strconv"
	"strings"
)

func q(s string) string { return strconv.Quote(s) }

func main() {
	foldPairs := [][2]string{
		{"Go", "GO"}, {"go", "goo"}, {"", ""}, {"a", ""}, {"K", "\u212A"}, {"k", "\u212A"},
		{"ß", "ẞ"}, {"ß", "ss"}, {"σ", "ς"}, {"Σ", "ς"}, {"ǅ", "ǆ"}, {"Ǆ", "ǅ"}, {"ſ", "S"},
		{"µ", "Μ"}, {"µ", "μ"}, {"Å", "\u212B"}, {"å", "\u212B"}, {"İ", "i"}, {"ı", "I"},
		{"\xff", "\xfe"}, {"\xff", "\uFFFD"}, {"\xff", "a"}, {"ÀB", "àb"}, {"Straße", "STRASSE"},
		{"ǰ", "J̌"}, {"ῼ", "ῳ"}, {"𐐀", "𐐨"}, {"@", "`"}, {"[", "{"},
	}
	fmt.Println("// EqualFold")
	for _, p := range foldPairs {
		fmt.Printf("{%s, %s, %v},\n", q(p[0]), q(p[1]), strings.EqualFold(p[0], p[1]))
	}
	caseInputs := []string{"", "Hello, World", "ÀÉÎÕÜ àéîõü", "İstanbul", "ǅungla", "ß ẞ", "Σίσυφος",
		"ſ K Å", "a\xffB", "\xe2\x82", "𐐀𐐨", "ǰ", "ΐ", "ﬀ", "ꟃ", "Ⓐⓐ"}
	fmt.Println("// ToLower, ToUpper")
	for _, s := range caseInputs {
		fmt.Printf("{%s, %s, %s},\n", q(s), q(strings.ToLower(s)), q(strings.ToUpper(s)))
	}
	spaceInputs := []string{"", " \t\n\v\f\r", "  a b  ", "\u00a0x\u0085", "\u3000x\u2028\u2029",
		"\u200bx\u200b", "\u180ex", "\u1680x\u202f\u205f", "\xffx\xff", "x\u2000\u200a", "\ufeffx"}
	fmt.Println("// TrimSpace")
	for _, s := range spaceInputs {
		fmt.Printf("{%s, %s},\n", q(s), q(strings.TrimSpace(s)))
	}
	fmt.Println("// Fields")
	for _, s := range []string{"", "  ", " a  b\tc\n", "a\u3000b\u00a0c", "\xff \xfe"} {
		fmt.Printf("{%s, %s},\n", q(s), strings.Join(quoteAll(strings.Fields(s)), ", "))
	}
	fmt.Println("// SplitN")
	type sp struct {
		s, sep string
		n      int
	}
	for _, c := range []sp{{"a,b,c", ",", -1}, {"", ",", -1}, {"a,", ",", -1}, {",", ",", -1},
		{"a,b,c", ",", 2}, {"a,b,c", ",", 0}, {"a,b,c", ",", 1}, {"abc", "", -1}, {"a\xffé", "", -1},
		{"abc", "", 2}, {"a--b--", "--", -1}, {"", "", -1}} {
		fmt.Printf("{%s, %s, %d, {%s}},\n", q(c.s), q(c.sep), c.n,
			strings.Join(quoteAll(strings.SplitN(c.s, c.sep, c.n)), ", "))
	}
	fmt.Println("// Trim")
	for _, c := range [][2]string{{"xxhixx", "x"}, {"  hi ", " "}, {"¡¡hi!!", "!¡"}, {"abc", ""},
		{"aaa", "a"}, {"\xffa\xff", "\xff"}, {"\xffa\xff", "\ufffd"}, {"é a é", "é "}} {
		fmt.Printf("{%s, %s, %s, %s, %s},\n", q(c[0]), q(c[1]), q(strings.Trim(c[0], c[1])),
			q(strings.TrimLeft(c[0], c[1])), q(strings.TrimRight(c[0], c[1])))
	}
	fmt.Println("// ReplaceAll")
	for _, c := range [][3]string{{"aaaa", "aa", "b"}, {"abc", "", "-"}, {"", "", "-"}, {"héé", "é", "e"},
		{"abc", "x", "y"}, {"a\xffb", "", "."}} {
		fmt.Printf("{%s, %s, %s, %s},\n", q(c[0]), q(c[1]), q(c[2]), q(strings.ReplaceAll(c[0], c[1], c[2])))
	}
}

func quoteAll(ss []string) []string {
	out := make([]string, len(ss))
	for i, s := range ss {
		out[i] = q(s)
	}
	return out
}
