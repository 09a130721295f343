/*
 * Builds the start-up values of several host packages, chiefly compiled patterns and word sets,
 * each behind an accessor that creates its value at the first call. The Init functions, apart from
 * the empty one of apclient, call the accessors early, so that this work is done at start-up; an
 * accessor called before its Init creates the same single object. The objects are never destroyed,
 * so references to them hold until the process ends. The two dconf texts can change later and are
 * swapped through atomic shared pointers.
 */
#include "zelnor/common/startup/values.h"

#include <atomic>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/common/startup/values_internal.h"

namespace zelnor::common::startup {

// Defines an accessor for one pattern. A function-local static is initialised once even when
// several threads make the first call together.
#define ZELNOR_PATTERN(name, text)                                       \
  const Regex& name() {                                                  \
    static const Regex& compiled = *new Regex(Regex::MustCompile(text)); \
    return compiled;                                                     \
  }

namespace types {
// Path segments may not be empty, so "src//index.tsx" and a leading or trailing slash fail. The
// build-config pattern is anchored only at the start and the extension pattern only at the end, so
// they match a file name by its beginning or ending.
ZELNOR_PATTERN(remotionProjectPath, R"(^[a-zA-Z0-9_.-]+(?:/[a-zA-Z0-9_.-]+)*$)")
ZELNOR_PATTERN(remotionCompositionID, R"(^[a-zA-Z0-9-]+$)")
ZELNOR_PATTERN(remotionBuildConfig, R"(^(remotion|babel|webpack|vite)\.config\.)")
ZELNOR_PATTERN(remotionEntryExtension, R"(\.[jt]sx?$)")
ZELNOR_PATTERN(inspectionSensitiveURL, R"((?i)(?:https?://|data:)[^\s<>"']+)")
void Init() {
  remotionProjectPath();
  remotionCompositionID();
  remotionBuildConfig();
  remotionEntryExtension();
  inspectionSensitiveURL();
}
}  // namespace types

namespace guidanceconfig {
// Each number is a single 0 or starts with 1 to 9, so "1.20.3-rc.1" matches and "01.2.3" does not.
// A "+" suffix is not accepted.
ZELNOR_PATTERN(semverValuePattern,
               R"(^(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)(?:-[A-Za-z0-9.-]+)?$)")
void Init() { semverValuePattern(); }
}  // namespace guidanceconfig

namespace videoeditorbinding {
// The namespace takes 1 to 128 characters. A host label takes 1 to 63 (1 + 61 + 1) and may not
// start or end with a hyphen.
ZELNOR_PATTERN(namespacePattern, R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$)")
ZELNOR_PATTERN(hostLabelPattern, R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)")
void Init() {
  namespacePattern();
  hostLabelPattern();
}
}  // namespace videoeditorbinding

namespace s3 {
// Drawn at the first call and the same for the rest of the process.
const std::string& downloadWorkerIdentity() {
  static const std::string& identity = *new std::string(NewUUIDv4());
  return identity;
}
void Init() { downloadWorkerIdentity(); }
}  // namespace s3

namespace apclient {
// Lookup is case-sensitive, which is why "Authorization" and "authorization" both appear. The
// tests expect 76 entries, so a change here needs one there.
const std::set<std::string>& validationLocationFields() {
  static const std::set<std::string>& words = *new std::set<std::string>{
      "body",
      "query",
      "path",
      "config_override",
      "extensions",
      "skills",
      "skill_keys",
      "skill_selector",
      "any_of",
      "all_of",
      "none_of",
      "match_unlabeled",
      "strict_dedup",
      "model_preset",
      "model",
      "family",
      "model_family",
      "model_name",
      "model_id",
      "forward",
      "gateway",
      "base_url",
      "api_token",
      "api_key",
      "headers",
      "Authorization",
      "authorization",
      "tenant_type",
      "biz_id",
      "output_spec",
      "revision_pins",
      "access_webhook",
      "url",
      "method",
      "timeout",
      "parameters",
      "kwargs",
      "extra",
      "max_tokens",
      "temperature",
      "stream",
      "thinking",
      "thinking_level",
      "thinking_enabled",
      "reasoning",
      "runtime_instructions",
      "inject_toolset_instructions",
      "input",
      "text",
      "content",
      "parts",
      "type",
      "project_ids",
      "project_id",
      "user_id",
      "tenant_id",
      "preset_id",
      "conversation_id",
      "request_id",
      "idempotency_key",
      "environment_mode",
      "sandbox_image",
      "sandbox_mounts",
      "server_addr",
      "mount_dir",
      "description",
      "transport",
      "shell_env",
      "request_metadata",
      "metadata",
      "labels",
      "limits",
      "timeout_seconds",
      "tools",
      "toolsets",
      "$replace",
  };
  return words;
}
const std::set<std::string>& validationErrorTypes() {
  static const std::set<std::string>& words = *new std::set<std::string>{
      "missing",
      "extra_forbidden",
      "literal_error",
      "value_error",
      "assertion_error",
      "string_type",
      "string_too_short",
      "string_too_long",
      "string_pattern_mismatch",
      "list_type",
      "tuple_type",
      "dict_type",
      "mapping_type",
      "bool_type",
      "bool_parsing",
      "int_type",
      "int_parsing",
      "int_from_float",
      "float_type",
      "float_parsing",
      "model_type",
      "model_attributes_type",
      "union_tag_invalid",
      "union_tag_not_found",
      "json_invalid",
      "json_type",
      "none_required",
      "finite_number",
      "greater_than",
      "greater_than_equal",
      "less_than",
      "less_than_equal",
      "too_short",
      "too_long",
  };
  return words;
}
// The word sets are built at their first use: building them cannot fail, and most commands never
// ask.
void Init() {}
}  // namespace apclient

namespace playback {
// A project id takes 1 to 128 characters; a lane takes 1 to 12 (1 + 10 + 1), with no hyphen at
// either end.
ZELNOR_PATTERN(projectIDPattern, R"(^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$)")
ZELNOR_PATTERN(devLanePattern, R"(^[a-z0-9](?:[a-z0-9-]{0,10}[a-z0-9])?$)")
void Init() {
  projectIDPattern();
  devLanePattern();
}
}  // namespace playback

namespace youtubematerialize {
// The caption pattern captures eight numbers: hours, minutes, seconds and milliseconds of the
// start, then of the end. It checks digit counts, not ranges.
ZELNOR_PATTERN(providerIDPattern, R"(^[A-Za-z0-9_-]{1,128}$)")
ZELNOR_PATTERN(
    captionTiming,
    R"(^(\d{1,3}):(\d{1,2}):(\d{1,2}),(\d{3}) --> (\d{1,3}):(\d{1,2}):(\d{1,2}),(\d{3})$)")
ZELNOR_PATTERN(videoIDPattern, R"(^[A-Za-z0-9_-]{11}$)")
void Init() {
  providerIDPattern();
  captionTiming();
  videoIDPattern();
}
}  // namespace youtubematerialize

namespace dconf {
namespace {
using Text = std::shared_ptr<const std::string>;
// Starts with a pointer to an empty string rather than null, so that Env can dereference it before
// the host sets anything.
std::atomic<Text>& EnvSlot() {
  static std::atomic<Text>& slot = *new std::atomic<Text>{std::make_shared<const std::string>()};
  return slot;
}
std::atomic<Text>& NamespaceSlot() {
  static std::atomic<Text>& slot = *new std::atomic<Text>{std::make_shared<const std::string>()};
  return slot;
}
}  // namespace
// The loaded pointer keeps the text alive while it is copied, even if SetEnv swaps in another
// meanwhile.
std::string Env() { return *EnvSlot().load(); }
void SetEnv(std::string value) {
  EnvSlot().store(std::make_shared<const std::string>(std::move(value)));
}
std::string Namespace() { return *NamespaceSlot().load(); }
// The two slots are stored separately, so a reader between SetEnv and SetNamespace can see the new
// environment with the old namespace.
void SetNamespace(std::string value) {
  NamespaceSlot().store(std::make_shared<const std::string>(std::move(value)));
}
void Init() {
  EnvSlot();
  NamespaceSlot();
}
}  // namespace dconf

namespace gatewayretry {
const std::set<std::string>& recoveryActions() {
  static const std::set<std::string>& actions =
      *new std::set<std::string>{"material.standardize", "material.normalize_image",
                                 "material.normalize_video", "material.normalize_audio"};
  return actions;
}
void Init() { recoveryActions(); }
}  // namespace gatewayretry

namespace localdconf {
ZELNOR_PATTERN(name, R"(^[a-zA-Z0-9_.-]+$)")
void Init() { name(); }
}  // namespace localdconf

#undef ZELNOR_PATTERN

}  // namespace zelnor::common::startup
