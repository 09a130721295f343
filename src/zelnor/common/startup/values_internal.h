// The helpers that the files of startup and its tests share, kept out of its public header
// values.h.
#pragma once

#include "zelnor/common/startup/values.h"

namespace zelnor::common::startup::types {

const Regex& remotionProjectPath();  // "^[a-zA-Z0-9_.-]+(?:/[a-zA-Z0-9_.-]+)*$"

const Regex& remotionCompositionID();  // "^[a-zA-Z0-9-]+$"

const Regex& remotionBuildConfig();  // "^(remotion|babel|webpack|vite)\.config\."

const Regex& remotionEntryExtension();  // "\.[jt]sx?$"

const Regex& inspectionSensitiveURL();  // "(?i)(?:https?://|data:)[^\s<>"']+"

}  // namespace zelnor::common::startup::types

namespace zelnor::common::startup::guidanceconfig {

const Regex& semverValuePattern();

}  // namespace zelnor::common::startup::guidanceconfig

namespace zelnor::common::startup::videoeditorbinding {

const Regex& namespacePattern();

const Regex& hostLabelPattern();

}  // namespace zelnor::common::startup::videoeditorbinding

namespace zelnor::common::startup::s3 {

// A random (version 4) UUID in its 36-character form, drawn once per process.
const std::string& downloadWorkerIdentity();

}  // namespace zelnor::common::startup::s3

namespace zelnor::common::startup::apclient {

// The 76 words that may name a location in a validation error of the agent platform.
const std::set<std::string>& validationLocationFields();

// The 34 error types of those validation errors.
const std::set<std::string>& validationErrorTypes();

}  // namespace zelnor::common::startup::apclient

namespace zelnor::common::startup::playback {

const Regex& projectIDPattern();

const Regex& devLanePattern();

}  // namespace zelnor::common::startup::playback

namespace zelnor::common::startup::youtubematerialize {

const Regex& providerIDPattern();

// One timing line of an SRT caption file.
const Regex& captionTiming();

const Regex& videoIDPattern();

}  // namespace zelnor::common::startup::youtubematerialize

namespace zelnor::common::startup::gatewayretry {

// "material.standardize", "material.normalize_image", "material.normalize_video",
// "material.normalize_audio".
const std::set<std::string>& recoveryActions();

}  // namespace zelnor::common::startup::gatewayretry

namespace zelnor::common::startup::localdconf {

const Regex& name();  // "^[a-zA-Z0-9_.-]+$"

}  // namespace zelnor::common::startup::localdconf
