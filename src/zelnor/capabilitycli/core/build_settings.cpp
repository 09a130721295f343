// The only translation unit that sees the generated settings header, so that a changed setting
// recompiles this file alone.
#include "zelnor/capabilitycli/core/build_settings_values.h"
#include "zelnor/capabilitycli/core/environments.h"

namespace zelnor::capabilitycli {

const BuildSettings& CompiledBuildSettings() {
  namespace values = build_settings_values;
  static const BuildSettings& settings =
      *new BuildSettings{std::string(values::Version),
                         std::string(values::BuildVersion),
                         std::string(values::BuildRevision),
                         std::string(values::DefaultEnvironment),
                         std::string(values::ReleaseEnvironment),
                         std::string(values::EnvironmentConfigJSON),
                         std::string(values::ReleaseDownloadDevOrigin),
                         std::string(values::ReleaseDownloadProdOrigin)};
  return settings;
}

}  // namespace zelnor::capabilitycli
