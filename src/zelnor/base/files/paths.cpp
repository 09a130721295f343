/*
 * Rewrites paths as text, without looking at the file system, so symbolic links are not
 * considered. CleanPath does the real work; PathDir and JoinPath cut or join first and pass the
 * result through it, while PathBase only trims.
 */
#include "zelnor/base/files/paths.h"

#include <vector>

namespace zelnor::files {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements kept at the start of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only a real element may be removed, never a kept "..". For "a/../..", the first ".." pops
      // "a" and the second, finding nothing to pop, is kept.
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // Keeping the separator makes the directory of "/a" come out as "/" instead of ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above leaves one character at least, so "///" arrives here as "/".
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

}  // namespace zelnor::files
