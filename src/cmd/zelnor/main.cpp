// The zelnor executable. The command-line core is not in the tree yet: until it is, every invocation
// answers with one JSON error object and exit status 2.
#include <cstdio>

int main() {
  std::fputs(
      "{\"code\":\"NOT_AVAILABLE\",\"message\":\"This build of zelnor has no commands yet.\"}\n",
      stderr);
  return 2;
}
