// The JSON Schemas of the built-in node interfaces: the schema of each node's authored inputs
// (its input_refs object) and of its output. Every builder returns a new, independent document, so
// a caller may change what it gets; members, "required" and "enum" lists are in their published
// order, and every "additionalProperties" is the boolean false (a closed object).
#pragma once

#include <span>
#include <string_view>

#include "zelnor/base/json/value.h"

namespace zelnor::workflow {}  // namespace zelnor::workflow
