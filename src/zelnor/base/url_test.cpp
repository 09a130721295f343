/*
 * Checks the URL splitter and the escape helpers with tables of inputs and expected results. The
 * split table compares the parts one by one, a second table puts host and port back together, and
 * the last two cover escape checking and decoding on their own. Rows are independent, so a new
 * case is one more row. Together they pin down which delimiter wins when one occurs twice and what
 * an empty part looks like.
 */
#include "zelnor/base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/status_matchers.h"

namespace zelnor {
namespace {

// Rows are filled by position, so a row that sets a late field must spell out the ones before it.
// The defaults describe an absent part, which lets a rejected URL be written as just its text and
// false.
struct SplitCase {
  std::string_view raw;
  bool ok;
  std::string_view scheme = "";
  bool user = false;
  std::string_view host = "";
  bool bracketed = false;
  bool has_port = false;
  std::string_view port = "";
  std::string_view path = "";
  std::string_view query = "";
  bool has_fragment = false;
  std::string_view fragment = "";
};

TEST(SplitURLTest, Parts) {
  const SplitCase cases[] = {
      // Plain hosts, ports and paths.
      {"https://example.com", true, "https", false, "example.com"},
      {"https://example.com/a/b", true, "https", false, "example.com", false, false, "", "/a/b"},
      {"HTTPS://Example.COM/", true, "HTTPS", false, "Example.COM", false, false, "", "/"},
      {"http://h:8080/p", true, "http", false, "h", false, true, "8080", "/p"},
      {"http://h:/p", true, "http", false, "h", false, true, "", "/p"},
      {"http://h:08x", false},
      {"http://h:-1", false},
      {"http://a:b:80", true, "http", false, "a:b", false, true, "80"},
      {"http://a:b", false},
      {"https:///path", true, "https", false, "", false, false, "", "/path"},
      {"https://:8443/", true, "https", false, "", false, true, "8443", "/"},
      {"s3+x.y-z://h", true, "s3+x.y-z", false, "h"},
      // IPv6 literals in brackets.
      {"http://[::1]/", true, "http", false, "::1", true, false, "", "/"},
      {"http://[::1]:8080", true, "http", false, "::1", true, true, "8080"},
      {"http://[::1]:", true, "http", false, "::1", true, true, ""},
      {"http://[]", true, "http", false, "", true},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://[::1]:8a", false},
      {"http://[a]b]", true, "http", false, "a]b", true},  // the last "]" closes
      {"http://[fe80::1%25en0]:80/", true, "http", false, "fe80::1%en0", true, true, "80", "/"},
      {"http://[fe80::1%25%41]", true, "http", false, "fe80::1%A", true},  // any escape in a zone
      {"http://[fe80::%41]", false},  // outside a zone an escape must be non-ASCII
      {"http://[fe80::1%25en 0]", false},
      // Escapes and bytes in names.
      {"http://caf%C3%A9.example", true, "http", false, "caf\xC3\xA9.example"},
      {"http://a%25b", true, "http", false, "a%b"},
      {"http://a%41", false},
      {"http://a%4", false},
      {"http://a%zz", false},
      {"http://a b", false},
      {"http://a{b", false},
      {"http://a<b>\"", true, "http", false, "a<b>\""},
      {"http://caf\xC3\xA9", true, "http", false, "caf\xC3\xA9"},
      // User information: the last "@" ends it.
      {"https://u@h/", true, "https", true, "h", false, false, "", "/"},
      {"https://u:p@w@h:1", true, "https", true, "h", false, true, "1"},
      {"https://h/a@b", true, "https", false, "h", false, false, "", "/a@b"},
      // Queries.
      {"https://h/p?a=b&c", true, "https", false, "h", false, false, "", "/p", "a=b&c"},
      {"https://h?x/y", true, "https", false, "h", false, false, "", "", "x/y"},
      {"https://h/?", true, "https", false, "h", false, false, "", "/", ""},
      {"https://h/?a?", true, "https", false, "h", false, false, "", "/", "a?"},
      {"https://h/??", true, "https", false, "h", false, false, "", "/", "?"},
      // Fragments: present even when empty; not checked for control bytes or escapes.
      {"https://h/#", true, "https", false, "h", false, false, "", "/", "", true, ""},
      {"https://h/p?q#f#g", true, "https", false, "h", false, false, "", "/p", "q", true, "f#g"},
      {"https://h#%zz\x01", true, "https", false, "h", false, false, "", "", "", true, "%zz\x01"},
      // Escapes in the path are left to the caller.
      {"https://h/%zz", true, "https", false, "h", false, false, "", "/%zz"},
      // Not absolute with an authority.
      {"", false},
      {"//h/p", false},
      {"/p", false},
      {":x//h", false},
      {"1http://h", false},
      {"ht tp://h", false},
      {"https:h", false},
      {"https:/h", false},
      {"https:?//h", false},
      {"https", false},
      {"https://h/\x01", false},
      {"https://h/\x7F", false},
      {"https://h/?\n", false},
  };
  for (const SplitCase& c : cases) {
    // The trace adds the URL to a failure message, since the checks below are the same lines for
    // all rows.
    SCOPED_TRACE(std::string(c.raw));
    std::optional<URLParts> u = SplitURL(c.raw);
    // A mismatch here ends the whole test, so the rows after it are not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_EQ(u.has_value(), c.ok);
    // A row that is meant to fail has no parts to compare, and u must not be dereferenced.
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_user_info, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->bracketed, c.bracketed);
    EXPECT_EQ(u->has_port, c.has_port);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->has_fragment, c.has_fragment);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

// HostPort returns the unescaped host, so the result is not always the input text: "a%25b:1" comes
// back as "a%b:1". The empty port of "h:" keeps its colon, and user info and path are gone.
TEST(SplitURLTest, HostPortRestoresBracketsAndPort) {
  const struct {
    std::string_view raw, want;
  } cases[] = {
      {"https://h/p", "h"},        {"https://u@h:8443/p", "h:8443"},
      {"https://h:/p", "h:"},      {"http://[::1]:80/", "[::1]:80"},
      {"http://[::1]", "[::1]"},   {"http://[fe80::1%25en0]", "[fe80::1%en0]"},
      {"http://a%25b:1", "a%b:1"}, {"https:///p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw));
    std::optional<URLParts> u = SplitURL(c.raw);
    // All rows here must split; stopping on a failure protects the access to u below.
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->HostPort(), c.want);
  }
}

// "%%41" is rejected although it contains a good escape, because the first "%" is followed by "%"
// and not by a digit. "/x%41%" shows that scanning continues after a good escape and finds the
// bare "%" at the end.
TEST(ValidURLEscapesTest, EveryPercentStartsTwoHexDigits) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"", true},      {"/a/b", true},    {"%41", true},    {"/%aF/%00", true},
      {"%", false},    {"%4", false},     {"a%4", false},   {"%g1", false},
      {"%%41", false}, {"/x%41%", false}, {"100%25", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidURLEscapes(c.text), c.want) << c.text;
  }
}

// "a+b%2B" becomes "a b+" with plus_is_space: the literal plus turns into a space, but the escaped
// one is decoded to a plus and stays. The "%00%ff" row gives its expected string a length of 2,
// since a plain C string would end at the NUL.
TEST(PercentDecodeTest, EscapesAndPlus) {
  const struct {
    std::string_view text;
    bool plus_is_space;
    std::optional<std::string> want;
  } cases[] = {
      {"", false, ""},
      {"a%41%2fb%2F", false, "aA/b/"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00%ff", false, std::string("\0\xff", 2)},
      {"%", false, std::nullopt},
      {"%4", true, std::nullopt},
      {"x%4g", false, std::nullopt},
      {"%%41", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.text, c.plus_is_space), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zelnor
