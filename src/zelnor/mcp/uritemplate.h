// Matching URIs against RFC 6570 URI templates (the expression forms of levels 1 to 4 are
// recognised; values are not decoded). `ui://zelnor/{+path}` matches `ui://zelnor/task.html` and
// `ui://zelnor/a/b.html`; `file:///{name}` matches `file:///x` but not `file:///a/b`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"

namespace zelnor::mcp {

class UriTemplate {
 public:
  // Fails on an unclosed or empty expression, or an invalid variable name.
  static Result<UriTemplate> Parse(std::string_view text);

  const std::string& text() const { return text_; }
  // True when some expansion of the template could give exactly `uri`.
  bool Matches(std::string_view uri) const;

 private:
  struct Impl;
  std::string text_;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zelnor::mcp
