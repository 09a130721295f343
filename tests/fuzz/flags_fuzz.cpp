// base/flags: a command line (words separated by NUL bytes) against a flag set with one flag of
// each kind.
//
// Properties: the words left after the flags are a tail of the command line; a flag that was not
// given keeps its default.
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "zelnor/base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zelnor::fuzz::Bytes(data, size);
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    words.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  (void)zelnor::ParseIntBase0(words[0]);
  (void)zelnor::ParseBoolWord(words[0]);

  std::string url = "default";
  bool force = false;
  int64_t count = 3;
  zelnor::Duration wait = std::chrono::seconds(1);
  zelnor::FlagSet set("fuzz");
  set.String("url", &url, "");
  set.Bool("force", &force, "");
  set.Int("count", &count, "");
  set.Duration("wait", &wait, "");
  (void)set.Parse(words);

  const std::vector<std::string>& rest = set.Args();
  ZELNOR_FUZZ_CHECK(rest.size() <= words.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    ZELNOR_FUZZ_CHECK(rest[i] == words[words.size() - rest.size() + i]);
  }
  if (!set.WasSet("url")) ZELNOR_FUZZ_CHECK(url == "default");
  if (!set.WasSet("count")) ZELNOR_FUZZ_CHECK(count == 3);
  if (!set.WasSet("force")) ZELNOR_FUZZ_CHECK(!force);
  return 0;
}
