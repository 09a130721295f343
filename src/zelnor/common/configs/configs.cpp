/*
 * Fills one process-wide settings object at start-up. Init compiles the pod-name pattern and then
 * loads the object from either an env file or the environment, panicking on failure. Callers read
 * it through Config, which holds defaults until Init has run.
 */
#include "zelnor/common/configs/configs.h"

#include <optional>

#include "zelnor/common/configs/configs_internal.h"

namespace zelnor::common::configs {

Configs* Config() {
  static Configs* const config = new Configs();
  return config;
}

const env::EnvRecord<Configs>& Configs::EnvFields() {
  // Deployment endpoints carry this deployment's addresses; credentials have no built-in value.
  static const auto& record = *new auto([] {
    env::EnvRecord<Configs> fields;
// Each entry in the .def file expands to one Field call, binding the member to its tag under its
// own name.
#define ZELNOR_CONFIG(type, name, tag) fields.Field(#name, &Configs::name, tag);
#include "zelnor/common/configs/configs.def"
#undef ZELNOR_CONFIG
    return fields;
  }());
  return record;
}

Status LoadConfig(Configs* config, const env::Environment& environment) {
  std::optional<std::string> file = environment.lookup("RUNTIME_CONFIG_FILE");
  // An empty RUNTIME_CONFIG_FILE counts as unset.
  if (file && !file->empty()) {
    if (Status s = env::LoadConfigFromEnvFile(*file, config, environment); !s) {
      return Errorf("failed to load config from environment file: %v", s.error());
    }
  } else if (Status s = env::LoadConfigFromEnv(config, environment); !s) {
    return Errorf("failed to load config from environment: %v", s.error());
  }
  // Development processes without an explicit renderer talk to the development renderer; a variable
  // that is present, even empty, is kept.
  if (!environment.lookup("VIDEO_RENDERER_URL").has_value() && environment.lookup("ENV") == "dev") {
    config->VideoRendererURL = kDevelopmentVideoRendererURL;
  }
  return Ok();
}

void loadConfig(Configs* config) {
  if (Status s = LoadConfig(config); !s) env::Panic(s.error().Text());
}

// Group 1 captures what precedes the ID: "web-0a1b2c3d-12ab-34cd-56ef-7890-x1y2z" gives "web".
const Regex& gallerySAEPod() {
  static const Regex& pattern = *new Regex(
      Regex::MustCompile(R"(^(.+)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9-]+-[a-z0-9]{5}$)"));
  return pattern;
}

void Init() {
  // Called for its side effect: the pattern is compiled now, not on first use.
  gallerySAEPod();
  loadConfig(Config());
}

}  // namespace zelnor::common::configs
