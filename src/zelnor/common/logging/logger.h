// The process-wide JSON logger: one JSON object per line on standard output, at Info and above,
// with the entry's time under "timestamp" (RFC 3339 with three digits of milliseconds), the level
// under "level" and the message under "message", then the entry's fields. Its level and output are
// fixed; they do not follow LOG_LEVEL or LOG_FILE.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zelnor/obs/log.h"

namespace zelnor::common::logger {

// The logger made by Init(); null before it.
std::shared_ptr<obs::StreamLogger> Log();

// CR LF and a lone LF each become the two characters \n, a lone CR becomes \r.
std::string ReplaceNewlines(std::string_view s);

// The package's start-up step: makes the JSON logger. Runs once, before the configuration load.
void Init();

// Moves the logger's lines to standard error (same format and level), for commands whose standard
// output carries a protocol stream. Call it before any other thread logs.
void UseStandardError();

}  // namespace zelnor::common::logger
