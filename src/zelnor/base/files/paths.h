// Lexical path helpers with the semantics of Go's path/filepath on POSIX ('/' is the only
// separator).
#pragma once

#include <string>
#include <string_view>

namespace zelnor::files {

// The shortest equivalent path: repeated separators collapse, "." elements go, ".." removes the
// element before it (or stays at the start of a relative path; ".." at the root is the root). "" is
// ".". A trailing separator is dropped except for the root.
std::string CleanPath(std::string_view path);
// The path without its last element, cleaned; "." when it has no separator.
std::string PathDir(std::string_view path);
// The last element after trailing separators are removed; "." for "", "/" for a path of separators.
std::string PathBase(std::string_view path);
// The elements joined with separators and cleaned; empty elements are skipped ("" when all are).
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace zelnor::files
