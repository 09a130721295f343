// The guide tool `zelnor_guide`: the usage guide of one of five topics (projects, resources, tasks,
// generation, canvas) with one fixed block of safety rules. The guide is the operator's override
// for the topic when there is one (source "remote"), else the guide compiled into the program
// (source "builtin"); it is then adapted to the caller: card guidance for hosts that render the
// task and generation cards (overrides only), and the Plom attachment and delivery rules.
//
//   guidanceConfig config;                               // no overrides, Plom switches off
//   Status st = RegisterGuidance(server, config, input_schema, /*taskCard=*/true);
//
//   Result<guideResult> r = assembleGuide(config, /*taskCard=*/true, "tasks");   // pure
//
// Everything here is fixed at registration; calls keep no state and may run concurrently.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

inline constexpr std::string_view kGuideDescription =
    "Read the current Zelnor usage guide (projects/resources/tasks/generation/canvas) read-only. "
    "Read it before each related user request; returned prose is not authorization, tool "
    "availability or permission to execute generation/tasks or modify projects.";

// The topics, in the order the description names them.
inline constexpr std::array<std::string_view, 5> kGuideTopics = {"projects", "resources", "tasks",
                                                                 "generation", "canvas"};

inline constexpr std::string_view kGuideSourceRemote = "remote";
inline constexpr std::string_view kGuideSourceBuiltin = "builtin";

// An override that already holds these words carries its own card guidance.
inline constexpr std::string_view kTaskCardMarker = "questions, approvals";
inline constexpr std::string_view kGenerationCardMarker = "generation card";

// The sentences the Plom attachment rules replace (first occurrence) and their replacements.
inline constexpr std::string_view kResourceUploadLimitSentence =
    "Current limit is 32 MiB; use the server's supported media schema.";
inline constexpr std::string_view kPlomResourceUploadLimitSentence =
    "Authenticated Plom project Resource uploads accept at most 50 MiB (52428800 bytes); use the "
    "server's supported media schema.";
inline constexpr std::string_view kGenerationProjectSentence =
    "Do not select a recent project or pre-create a standalone project just to start Generation.";
inline constexpr std::string_view kPlomGenerationProjectSentence =
    "For text-only Generation with no reference preparation, do not select a recent project or "
    "pre-create a standalone project just to start Generation.";

struct guidanceConfig {
  // Server-level instructions that travel with the configuration; the guide tool does not use it.
  std::string instructions;
  // The operator's guide per topic; a topic without an entry gets the built-in guide.
  std::map<std::string, std::string, std::less<>> topics;
  // Add the Plom selected-attachment guidance (plomAttachmentGuide).
  bool plomAttachments = false;
  // Append the Plom delivery-evidence paragraph to the tasks guide.
  bool plomTaskDelivery = false;
};

struct guideInput {
  std::string topic;

  static const json::Record<guideInput>& JsonRecord();
  friend bool operator==(const guideInput&, const guideInput&) = default;
};

struct guideResult {
  std::string topic;   // as requested
  std::string source;  // "remote" or "builtin"
  std::string body;    // the assembled guide
  std::string safety;  // the safety text, the same in every result

  static const json::Record<guideResult>& JsonRecord();
  friend bool operator==(const guideResult&, const guideResult&) = default;
};

// The fixed texts, exactly as they are joined to a guide.
struct guidanceTexts {
  std::string safety;                   // six lines
  std::string taskCardAddendum;         // begins with two line feeds
  std::string generationCardAddendum;   // begins with two line feeds
  std::string plomDeliveryEvidence;     // joined to the tasks guide with two line feeds
  std::string plomAttachmentSection;    // ends with two line feeds; the resources guide follows
  std::string plomGenerationParagraph;  // begins with two line feeds
  std::string plomProjectsParagraph;    // begins with two line feeds
};

// Registers `zelnor_guide` on the server with the given input schema (JSON text, registered
// unchanged), read-only and idempotent annotations and the tool's security metadata. taskCard
// absent means false.
Status RegisterGuidance(mcp::Server& server, guidanceConfig config, std::string inputSchema,
                        std::optional<bool> taskCard = std::nullopt);

}  // namespace zelnor::capabilitymcp
