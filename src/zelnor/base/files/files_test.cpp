/*
 * Pins down the path helpers and the errno errors with fixed inputs and expected results. The path
 * tests work on strings alone and the error tests on errno constants, so nothing here touches the
 * file system.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "zelnor/base/files/errors.h"
#include "zelnor/base/files/paths.h"

namespace zelnor::files {
namespace {

TEST(CleanPathTest, MatchesGoFilepathClean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The rows with ".." matter most: in a relative path, those with nothing left to remove stay at
  // the front, so "a/../.." gives "..", while at the root they vanish, so "/a/b/../../.." gives
  // "/".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/..", ".."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathDirTest, MatchesGoFilepathDir) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  };
  // Directory and base need not rebuild the input: for "a/b/c/" the trailing separator makes the
  // directory "a/b/c", while the base is still "c".
  const Case cases[] = {
      {"", ".", "."},        {"a", ".", "a"},          {"/", "/", "/"},      {"/a", "/", "a"},
      {"a/b/c", "a/b", "c"}, {"a/b/c/", "a/b/c", "c"}, {"/a//b", "/a", "b"}, {"..", ".", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathDir(c.in), c.dir) << c.in;
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
  }
}

TEST(JoinPathTest, CleansAndSkipsEmpty) {
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // An empty first element must not add a leading separator, or the relative "b" would turn into
  // "/b".
  EXPECT_EQ(JoinPath("", "b/"), "b");
  EXPECT_EQ(JoinPath("/tmp/", ".x-1"), "/tmp/.x-1");
  EXPECT_EQ(JoinPath("a/b", "../c"), "a/c");
}

TEST(FileErrorsTest, ErrnoErrorsMatchTheirKindAndReadLikeGo) {
  Error missing = PathErrorFromErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.Text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(missing.Is(ErrNotExist));
  EXPECT_FALSE(missing.Is(ErrExist));
  ASSERT_NE(missing.As<PathError>(), nullptr);
  EXPECT_EQ(missing.As<PathError>()->Errno, ENOENT);

  EXPECT_EQ(ErrnoError(EEXIST).Text(), "file exists");
  EXPECT_TRUE(ErrnoError(EEXIST).Is(ErrExist));
  EXPECT_TRUE(ErrnoError(ENOTEMPTY).Is(ErrExist));
  EXPECT_TRUE(ErrnoError(EACCES).Is(ErrPermission));
  EXPECT_TRUE(ErrnoError(EPERM).Is(ErrPermission));
  EXPECT_EQ(ErrnoError(ELOOP).Text(), "too many levels of symbolic links");
  // An errno outside the known kinds still has a text and simply gets no sentinel as a cause.
  EXPECT_EQ(ErrnoError(ELOOP).Causes().size(), 0u);
}

}  // namespace
}  // namespace zelnor::files
