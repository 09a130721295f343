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
const Regex& remotionProjectPath();     // "^[a-zA-Z0-9_.-]+(?:/[a-zA-Z0-9_.-]+)*$"
const Regex& remotionCompositionID();   // "^[a-zA-Z0-9-]+$"
const Regex& remotionBuildConfig();     // "^(remotion|babel|webpack|vite)\.config\."
const Regex& remotionEntryExtension();  // "\.[jt]sx?$"
const Regex& inspectionSensitiveURL();  // "(?i)(?:https?://|data:)[^\s<>"']+"
void Init();
}  // namespace types

namespace guidanceconfig {
const Regex& semverValuePattern();
void Init();
}  // namespace guidanceconfig

namespace videoeditorbinding {
const Regex& namespacePattern();
const Regex& hostLabelPattern();
void Init();
}  // namespace videoeditorbinding

namespace s3 {
// A random (version 4) UUID in its 36-character form, drawn once per process.
const std::string& downloadWorkerIdentity();
void Init();
}  // namespace s3

namespace apclient {
// The 76 words that may name a location in a validation error of the agent platform.
const std::set<std::string>& validationLocationFields();
// The 34 error types of those validation errors.
const std::set<std::string>& validationErrorTypes();
void Init();
}  // namespace apclient

namespace playback {
const Regex& projectIDPattern();
const Regex& devLanePattern();
void Init();
}  // namespace playback

namespace youtubematerialize {
const Regex& providerIDPattern();
// One timing line of an SRT caption file.
const Regex& captionTiming();
const Regex& videoIDPattern();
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
// "material.standardize", "material.normalize_image", "material.normalize_video",
// "material.normalize_audio".
const std::set<std::string>& recoveryActions();
void Init();
}  // namespace gatewayretry

namespace localdconf {
const Regex& name();  // "^[a-zA-Z0-9_.-]+$"
void Init();
}  // namespace localdconf

}  // namespace zelnor::common::startup
