#include "seams.h"

namespace zelnor::cmd {

Context ApplyTransferSeams(const Context& ctx, capabilitycli::Services&) { return ctx; }

}  // namespace zelnor::cmd
