// Command cryptocases prints, as C++ table rows, what Go's encoding/base64 and encoding/hex answer for
// the inputs of src/zelnor/base/crypto_test.cpp, so the expectations there can be checked against Go:
//
//	go run tests/oracle/cryptocases/main.go
package main

import (
	"encoding/base64"
	"encoding/hex"
	"fmt"
	"strconv"
)

func q(s string) string { return strconv.Quote(s) }

func row(in string, out []byte, err error) {
	if err != nil {
		fmt.Printf("{%s, \"\", %s},\n", q(in), q(err.Error()))
	} else {
		fmt.Printf("{%s, %s, \"\"},\n", q(in), q(string(out)))
	}
}

func main() {
	std := base64.StdEncoding.Strict()
	fmt.Println("// Base64Decode (StdEncoding.Strict)")
	for _, s := range []string{"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "Zh==", "Zm9=",
		"Zg=", "Zg", "Z", "Zm9vY", "Zg===", "Zg==Zg==", "Zm9v\nYmFy", "Zm9v\r\nYmFy\n", "Zg=\n=", "Zg\n==",
		"=", "==", "====", "Zm=v", "Zm9v!mFy", "Zm9v-_==", "+/+/", "Zg==\n", "Zg==x", "\n", "Zm9vYg=", "Zm 9v",
		"AAAA\xff", "Zm8=\n\n", "Zm8=Zm8="} {
		b, err := std.DecodeString(s)
		row(s, b, err)
	}
	raw := base64.RawURLEncoding.Strict()
	fmt.Println("// Base64URLDecode (RawURLEncoding.Strict)")
	for _, s := range []string{"", "Zg", "Zm8", "Zm9v", "Zh", "Zm9", "Z", "Zg==", "Zm8=", "-_-_", "+/+/",
		"Zm9vY", "Zm9v\nYmFy", "Zg\n", "Zm9vYmFy=", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
		"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE",
		"Zm9v.mFy", " Zg"} {
		b, err := raw.DecodeString(s)
		row(s, b, err)
	}
	fmt.Println("// HexDecode")
	for _, s := range []string{"", "00", "aB0f", "0", "zz", "0g", "g", "abc", "ab\n", "abx", "\xff0", "0\xe9",
		"0 ", "AbCdEf01"} {
		b, err := hex.DecodeString(s)
		row(s, b, err)
	}
	fmt.Println("// Encodings")
	for _, s := range []string{"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd", "\xfb\xff"} {
		fmt.Printf("{%s, %s, %s},\n", q(s), q(base64.StdEncoding.EncodeToString([]byte(s))),
			q(base64.RawURLEncoding.EncodeToString([]byte(s))))
	}
}
