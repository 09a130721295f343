#include "seams.h"

namespace zelnor::cmd {

Context ApplyRefreshSeams(const Context& ctx, capabilitycli::Services&) { return ctx; }

}  // namespace zelnor::cmd
