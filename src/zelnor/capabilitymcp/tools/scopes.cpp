/*
 * Works out which scopes a product tool needs and writes them into the _meta object that its
 * definition publishes. One constant table ties a tool name to the source of its scopes: either a
 * named capability definition or one of two fixed task sets. ProductSecurityMeta looks the name up
 * through productScopes for the scopes and again for the artefact flag. The registration templates
 * call it once per tool while registering, so an inconsistency between the table and the
 * definitions ends the program then and not during a call.
 */
#include "zelnor/capabilitymcp/tools/scopes.h"

#include <array>
#include <string>

#include "zelnor/base/panic.h"
#include "zelnor/capability/toolnames/toolnames.h"

namespace zelnor::capabilitymcp {

// The scopes the tool needs; the empty set for a name the table does not list (exact match).
capabilityauth::ScopeSet productScopes(std::string_view name);

namespace {

// How a tool's scopes are found: a capability definition, or the fixed task scopes.
enum class ScopeSource : uint8_t { kDefinition, kTaskRead, kTaskExecute };

// One table row. The capability is read only for kDefinition, so the task rows leave it empty.
struct ToolScopes {
  std::string_view tool;
  ScopeSource source;
  std::string_view capability;  // kDefinition: the definition's name
  bool artifact;                // lists the artefact extension
};

namespace tn = toolnames;
// A tool without a row here still registers, but with an empty scope list and no extension, so a
// new tool needs its row. Rows may share a capability: the image, video and audio start tools all
// resolve to generation.start. The artefact flag belongs to the tool and not to the capability, as
// the two canvas.read rows show, one with true and one with false.
constexpr std::array kToolScopes = {
    ToolScopes{tn::kProjectsList, ScopeSource::kDefinition, "project.list", false},
    ToolScopes{tn::kProjectGet, ScopeSource::kDefinition, "project.get", false},
    ToolScopes{tn::kProjectCreate, ScopeSource::kDefinition, "project.create", false},
    ToolScopes{tn::kProjectUpdate, ScopeSource::kDefinition, "project.update", false},
    ToolScopes{tn::kProjectDelete, ScopeSource::kDefinition, "project.delete", false},
    ToolScopes{tn::kResourcesList, ScopeSource::kDefinition, "resource.list", false},
    ToolScopes{tn::kResourceGet, ScopeSource::kDefinition, "resource.get", false},
    ToolScopes{tn::kResourceDownload, ScopeSource::kDefinition, "resource.download", true},
    ToolScopes{tn::kResourceUploadBegin, ScopeSource::kDefinition, "resource.upload.begin", false},
    ToolScopes{tn::kResourceUploadComplete, ScopeSource::kDefinition, "resource.upload.complete",
               false},
    ToolScopes{tn::kTaskStart, ScopeSource::kTaskExecute, "", true},
    ToolScopes{tn::kTaskRespond, ScopeSource::kTaskExecute, "", false},
    ToolScopes{tn::kTaskProgress, ScopeSource::kTaskRead, "", false},
    ToolScopes{tn::kTaskResult, ScopeSource::kTaskRead, "", true},
    ToolScopes{tn::kTaskView, ScopeSource::kTaskRead, "", false},
    ToolScopes{tn::kGenerationQuote, ScopeSource::kDefinition, "generation.quote", false},
    ToolScopes{tn::kGenerationModelsList, ScopeSource::kDefinition, "generation.models", false},
    ToolScopes{tn::kGenerationImageStart, ScopeSource::kDefinition, "generation.start", true},
    ToolScopes{tn::kGenerationVideoStart, ScopeSource::kDefinition, "generation.start", true},
    ToolScopes{tn::kGenerationAudioStart, ScopeSource::kDefinition, "generation.start", true},
    ToolScopes{tn::kGenerationGet, ScopeSource::kDefinition, "generation.get", true},
    ToolScopes{tn::kGenerationRespond, ScopeSource::kDefinition, "generation.respond", false},
    ToolScopes{tn::kGenerationCancel, ScopeSource::kDefinition, "generation.cancel", false},
    ToolScopes{tn::kCanvasRead, ScopeSource::kDefinition, "canvas.read", true},
    ToolScopes{tn::kCanvasCommit, ScopeSource::kDefinition, "canvas.commit", false},
    ToolScopes{tn::kCanvasTimelineRead, ScopeSource::kDefinition, "canvas.timeline.read", false},
    ToolScopes{tn::kCanvasTimelineCommit, ScopeSource::kDefinition, "canvas.timeline.commit",
               false},
    ToolScopes{tn::kCanvasRun, ScopeSource::kDefinition, "canvas.run", true},
    ToolScopes{tn::kCanvasRunCancel, ScopeSource::kDefinition, "canvas.run.cancel", false},
    ToolScopes{tn::kCanvasEmbedSession, ScopeSource::kDefinition, "canvas.read", false},
};

// Exact, case-sensitive search in which the first match wins, so a second row for the same name
// would have no effect. The pointer refers to the constant table and stays valid for the whole
// run; it is null for an unlisted name.
const ToolScopes* findTool(std::string_view name) {
  for (const ToolScopes& t : kToolScopes) {
    if (t.tool == name) return &t;
  }
  return nullptr;
}

// Executing includes reading: true gives task:execute and task:read, false gives task:read alone.
capabilityauth::ScopeSet taskScopes(bool execute) {
  auto parsed = execute ? capabilityauth::ParseScopes({"task:execute", "task:read"})
                        : capabilityauth::ParseScopes({"task:read"});
  // The scope texts are literals, so a parse failure is a mistake in the code and no input can
  // cause it.
  if (!parsed) Panic("invalid code-defined capability scopes");
  return *parsed;
}

}  // namespace

capabilityauth::ScopeSet productScopes(std::string_view name) {
  const ToolScopes* tool = findTool(name);
  // An unlisted name is not an error here, unlike a listed one whose definition is missing, which
  // panics below.
  if (tool == nullptr) return {};
  switch (tool->source) {
    case ScopeSource::kTaskRead:
      return taskScopes(false);
    case ScopeSource::kTaskExecute:
      return taskScopes(true);
    case ScopeSource::kDefinition:
      // Leaves the switch for the definition search that follows.
      break;
  }
  for (const capabilityauth::CapabilityDefinition& d : capabilityauth::CapabilityDefinitions()) {
    // The capability text must equal a definition's name exactly. For example, the project get
    // tool takes the RequiredScopes of the definition named project.get.
    if (d.Name == tool->capability) return d.RequiredScopes;
  }
  Panic("unregistered code-defined capability");
}

json::Value ProductSecurityMeta(std::string_view name) {
  json::Value scopes = json::Value::Array();
  // With no scopes the array stays empty, and the oauth2 scheme is still published around it.
  for (std::string& scope : productScopes(name).Names()) {
    scopes.Push(json::Value::String(std::move(scope)));
  }
  json::Value scheme = json::Value::Object();
  scheme.Append("type", json::Value::String("oauth2"));
  scheme.Append("scopes", std::move(scopes));
  json::Value schemes = json::Value::Array();
  schemes.Push(std::move(scheme));
  json::Value meta = json::Value::Object();
  meta.Append("securitySchemes", std::move(schemes));
  // Looked up again because productScopes returns only the scopes. The member is left out entirely
  // when the flag is false, never written as an empty array.
  if (const ToolScopes* tool = findTool(name); tool != nullptr && tool->artifact) {
    json::Value extensions = json::Value::Array();
    extensions.Push(json::Value::String("ai.ostrande/artifact"));
    meta.Append("ai.ostrande/extensions", std::move(extensions));
  }
  return meta;
}

}  // namespace zelnor::capabilitymcp
