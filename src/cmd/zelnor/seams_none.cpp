/*
 * Leaves context and services unchanged; linking seams_testing.cpp as well would define
 * ApplyProcessSeams twice.
 */
#include "seams.h"

namespace zelnor::cmd {

Context ApplyProcessSeams(const Context& ctx, capabilitycli::Services&) { return ctx; }

}  // namespace zelnor::cmd
