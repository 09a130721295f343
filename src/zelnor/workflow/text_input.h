// Text inputs written in the rich-text editor, reduced to plain text.
#pragma once

#include <string>

#include "zelnor/base/json/value.h"

namespace zelnor::workflow {

// `value` with every rich-text editor object replaced by {"kind": "text", "text": T} (plus its
// "node_id" when it has one). An editor object has a "kind" equal to "text" ignoring case and a
// "data" object holding "textContent", "content" or "text"; T is the rich-text body of
// "textContent" when present, else a non-empty "content", else "text". Lists and other objects are
// rebuilt with their elements normalised; other values are returned unchanged.
json::Value NormalizeWorkflowTextInputs(const json::Value& value);

}  // namespace zelnor::workflow
