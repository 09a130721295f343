// Command regexcases prints, as C++ table rows, what Go's regexp package answers for the inputs of
// src/zelnor/base/regex_test.cpp, so the expectations there can be checked against Go:
//
//	go run tests/oracle/regexcases/main.go
package main

import (
	"fmt"
	"regexp"
	"strconv"
	"strings"
)

func q(s string) string { return strconv.Quote(s) }

func list(ss []string) string {
	out := make([]string, len(ss))
	for i, s := range ss {
		out[i] = q(s)
	}
	return "{" + strings.Join(out, ", ") + "}"
}

func main() {
	fmt.Println("// ReplaceAll: pattern, input, template, result, literal result")
	type rc struct{ pat, in, repl string }
	for _, c := range []rc{{"a(x*)b", "-ab-axxb-", "${1}W"}, {"a(x*)b", "-ab-axxb-", "$1W"},
		{"a(x*)b", "-ab-axxb-", "$$1"}, {"(?P<key>\\w+)=(?P<v>\\w+)", "a=1 b=2", "$v:$key"},
		{"(?P<key>\\w+)=(?P<v>\\w+)", "a=1 b=2", "${v}${missing}$9$"}, {"x*", "abc", "-"},
		{"a|", "baaac", "<$0>"}, {"b*", "abbbc", "X"}, {"", "héllo", "."}, {"\\b", "ab cd", "|"},
		{"^", "abc", ">"}, {"$", "abc", "<"}, {"(a)|b", "ab", "[$1]"}, {"a", "aaa", "$"},
		{"a", "aaa", "${"}, {"a", "aaa", "${1"}, {"(a)", "aaa", "$01"}, {"(a)", "aaa", "$1x"},
		{"é*", "aéb", "_"}} {
		re := regexp.MustCompile(c.pat)
		fmt.Printf("{%s, %s, %s, %s, %s},\n", q(c.pat), q(c.in), q(c.repl), q(re.ReplaceAllString(c.in, c.repl)),
			q(re.ReplaceAllLiteralString(c.in, c.repl)))
	}
	fmt.Println("// FindAll: pattern, input, n, result")
	type fc struct {
		pat, in string
		n       int
	}
	for _, c := range []fc{{"a*", "baaac", -1}, {"\\d+", "a1b22c333", -1}, {"\\d+", "a1b22c333", 2},
		{"", "abc", -1}, {"x*", "", -1}, {"b*", "abbbc", -1}, {"\\b", "ab cd", -1}, {"é|", "aé", -1}} {
		re := regexp.MustCompile(c.pat)
		fmt.Printf("{%s, %s, %d, %s},\n", q(c.pat), q(c.in), c.n, list(re.FindAllString(c.in, c.n)))
	}
	fmt.Println("// FindSubmatch")
	for _, c := range [][2]string{{"(\\w+)@(\\w+)?\\.com", "mail bob@.com now"}, {"(a)(b)?", "xa"},
		{"(?P<y>\\d{4})-(?P<m>\\d{2})", "on 2024-02-29"}, {"z", "abc"}, {"()", "abc"}} {
		re := regexp.MustCompile(c[0])
		fmt.Printf("{%s, %s, %s},\n", q(c[0]), q(c[1]), list(re.FindStringSubmatch(c[1])))
	}
}
