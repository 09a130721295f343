// The service configuration: one flat record of environment keys with their defaults, filled once
// at start-up from the process environment, or from the KEY=VALUE file named by RUNTIME_CONFIG_FILE
// laid over it. A malformed integer, flag or floating-point value (an empty one included) or an
// unreadable or malformed file ends the process with "panic: ..." and exit status 2 before any
// command runs.
#pragma once

#include <cstdint>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/regex.h"
#include "zelnor/common/env/env.h"

namespace zelnor::common::configs {

struct Configs {
#define ZELNOR_CONFIG(type, name, tag) type name{};
#include "zelnor/common/configs/configs.def"
#undef ZELNOR_CONFIG

  static const env::EnvRecord<Configs>& EnvFields();
};

// The process's configuration: every field empty, zero or false until Init() fills it. Read-only
// after start-up.
Configs* Config();

// The address of the development video renderer, used when ENV is "dev" and VIDEO_RENDERER_URL is
// not set at all.
inline constexpr const char kDevelopmentVideoRendererURL[] = "https://renderer-dev.zelnor.app";

// The start-up load, without ending the process: the file named by RUNTIME_CONFIG_FILE (when set
// and not empty) laid over the environment, or the environment alone, then the development renderer
// address. The error text is the one the process would end with, without "panic: ".
Status LoadConfig(Configs* config, const env::Environment& environment = env::ProcessEnvironment());

// The package's start-up step: compiles its pattern, then loadConfig(Config).
void Init();

}  // namespace zelnor::common::configs
