// The command line's usage text, printed for --help by every command that takes it.
#pragma once

#include <string_view>

namespace zelnor::capabilitycli {

// The fixed usage text, ending with a line break.
std::string_view UsageText();

}  // namespace zelnor::capabilitycli
