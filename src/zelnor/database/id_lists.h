// Lists of ids from callers, on their way into statements: repeats and blank ids removed where a
// caller's list must not repeat rows or match empty columns, and every list sent whole as one
// parameter (orm/lists.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/orm/lists.h"

namespace zelnor::database {

// The ids without repeats, each where it was first seen.
std::vector<std::string> DistinctIDs(std::span<const std::string> ids);

// The ids that are not empty or white space only, in order. A blank id in a list compares equal to
// every row whose column is empty, rows of other owners included, so lists from callers drop them.
std::vector<std::string> WithoutBlankIDs(std::span<const std::string> ids);

// The one-parameter list conditions of the ORM (orm/lists.h), under the names the stores use.
using orm::IDIn;
using orm::IDNotIn;
using orm::IDValues;

}  // namespace zelnor::database
