// Values that service packages set once at start-up: compiled patterns, word sets and one process
// identity. The packages that read them belong to the host service; this system only sets them up,
// each package's step in its place in the start-up order (see Init functions), so that a process of
// this system starts the same way as every other process of the service.
//
// Each accessor returns the value its package set; the values never change afterwards, except the
// dynamic-configuration environment and namespace, which the host replaces whole.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "zelnor/base/regex.h"

namespace zelnor::common::startup {

namespace types {
void Init();
}  // namespace types

namespace guidanceconfig {
void Init();
}  // namespace guidanceconfig

namespace videoeditorbinding {
void Init();
}  // namespace videoeditorbinding

namespace s3 {
void Init();
}  // namespace s3

namespace apclient {
void Init();
}  // namespace apclient

namespace playback {
void Init();
}  // namespace playback

namespace youtubematerialize {
void Init();
}  // namespace youtubematerialize

namespace dconf {
// The dynamic-configuration environment and namespace: empty until the host sets them; each is
// replaced atomically as a whole value.
std::string Env();
void SetEnv(std::string value);
std::string Namespace();
void SetNamespace(std::string value);
void Init();
}  // namespace dconf

namespace gatewayretry {
void Init();
}  // namespace gatewayretry

namespace localdconf {
void Init();
}  // namespace localdconf

}  // namespace zelnor::common::startup
