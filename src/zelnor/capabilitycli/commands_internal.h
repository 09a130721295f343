// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// commands.h.
#pragma once

#include "zelnor/capabilitycli/commands.h"

namespace zelnor::capabilitycli {

// The leaf command of that name (project.list, smoke, ...), or nullptr for a name the catalogue
// does not list.
std::unique_ptr<LeafCommand> newLeafCommand(std::string_view name);

}  // namespace zelnor::capabilitycli
