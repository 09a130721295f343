// The first source of a unity batch: it includes what the second uses (tests/source_check).
#include "zelnor/base/error.h"

namespace zelnor::planted {

Status First() { return Ok(); }

}  // namespace zelnor::planted
