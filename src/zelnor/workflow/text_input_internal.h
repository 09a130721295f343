// The helpers that the files of workflow and its tests share, kept out of its public header
// text_input.h.
#pragma once

#include "zelnor/workflow/text_input.h"

namespace zelnor::workflow {

// The leaf text of each element of a list, one line each (empty lines kept); empty for any other
// value.
std::string workflowRichTextBody(const json::Value& value);

// An object's "text" when it is text; else the leaf texts of its "children" list, concatenated;
// else empty.
std::string workflowRichTextLeaf(const json::Value& value);

}  // namespace zelnor::workflow
