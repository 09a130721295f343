// The helpers that the files of configs and its tests share, kept out of its public header
// configs.h.
#pragma once

#include "zelnor/common/configs/configs.h"

namespace zelnor::common::configs {

// The start-up load of Config. Ends the process on failure (see env::Panic). Runs once,
// single-threaded, before any command.
void loadConfig(Configs* config);

// The name of a gallery pod: the service name, then the generated suffixes of its deployment.
//   "^(.+)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9-]+-[a-z0-9]{5}$"
const Regex& gallerySAEPod();

}  // namespace zelnor::common::configs
