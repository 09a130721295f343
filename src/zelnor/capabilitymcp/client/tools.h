// The typed tool calls of the service, one method per tool, over any carrier of tools/call: the
// MCP session of this library (Client, session.h) and the command line's session (and the fakes its
// tests put in its place) all derive from Tools and supply Call.
//
//   Result<capabilityprojects::Page> page = tools.ListProjects(ctx, {.PageNumber = 1});
//   if (const auto* f = page.error().As<capabilityimage::Failure>()) ...   // the tool's envelope
//
// A result is parsed once: Call hands the structured content to the decoder as a json::Value, and
// the typed call decodes its record from that value (json::FromValue, unknown keys ignored).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capability/capabilityassets/records.h"
#include "zelnor/capability/capabilitycatalog/records.h"
#include "zelnor/capability/capabilityprojects/records.h"
#include "zelnor/capability/capabilityresources/records.h"
#include "zelnor/capability/taskrecords/records.h"

namespace zelnor::capabilitymcp::client {

// What zelnor_task_result answers: the task result and, for a Plom caller, the delivery assessment
// that the service writes after it, kept as it was sent (empty, and left out, for other callers).
struct TaskResultAnswer {
  capabilitytasks::Result Result;    // embedded
  json::RawJSON DeliveryAssessment;  // "delivery_assessment"

  static const json::Record<TaskResultAnswer>& JsonRecord();
  friend bool operator==(const TaskResultAnswer&, const TaskResultAnswer&) = default;
};

// Reads the structured content of a successful tool result.
using DecodeStructured = std::function<Status(const json::Value& structured)>;

class Tools {
 public:
  virtual ~Tools() = default;

  // One tools/call of `tool` with `arguments_json` (an encoded JSON object). A result flagged as an
  // error becomes the tool's Failure (found with As<capabilityimage::Failure>()) or "MCP tool
  // failed"; a successful result hands its structured content to `decode`, whose error is
  // returned. Every error carries the call's transport diagnostics when there are any.
  virtual Status Call(const Context& ctx, std::string_view tool, std::string arguments_json,
                      const DecodeStructured& decode) = 0;

  // ---- typed calls, one per tool ----
  Result<capabilityprojects::Project> GetProject(const Context& ctx,
                                                 const capabilityprojects::GetRequest& request);
  Result<capabilityprojects::Page> ListProjects(const Context& ctx,
                                                const capabilityprojects::ListRequest& request);
  // Sends the title alone. A project type other than "" or "workflow_canvas" sends nothing and
  // fails with the INVALID_ARGUMENT Failure.
  Result<capabilityprojects::Project> CreateProject(const Context& ctx, std::string_view title,
                                                    std::string_view project_type);
  Result<capabilityprojects::Project> UpdateProject(
      const Context& ctx, const capabilityprojects::UpdateRequest& request);
  Result<capabilityprojects::DeleteResult> DeleteProject(
      const Context& ctx, const capabilityprojects::DeleteRequest& request);
  Result<capabilityresources::Resource> GetResource(const Context& ctx,
                                                    const capabilityresources::GetRequest& request);
  Result<capabilityresources::Page> ListResources(const Context& ctx,
                                                  const capabilityresources::ListRequest& request);
  Result<capabilityresources::Download> DownloadResource(
      const Context& ctx, const capabilityresources::GetRequest& request);
  Result<capabilityresources::Upload> BeginResourceUpload(
      const Context& ctx, const capabilityresources::UploadRequest& request);
  Result<capabilityresources::Resource> CompleteResourceUpload(
      const Context& ctx, const capabilityresources::UploadComplete& request);
  Result<capabilitytasks::Task> StartTask(const Context& ctx,
                                          const capabilitytasks::StartRequest& request);
  Result<capabilitytasks::Task> TaskProgress(const Context& ctx,
                                             const capabilitytasks::GetRequest& request);
  Result<TaskResultAnswer> TaskResult(const Context& ctx,
                                      const capabilitytasks::GetRequest& request);
  Result<capabilitytasks::RespondReceipt> RespondTask(
      const Context& ctx, const capabilitytasks::RespondRequest& request);
  // The project the session is bound to (the project tool called with no arguments).
  Result<capabilitycatalog::Project> Project(const Context& ctx);
  Result<capabilitycatalog::Asset> Asset(const Context& ctx,
                                         const capabilitycatalog::AssetRequest& request);
  Result<capabilitycatalog::AssetPage> Assets(const Context& ctx,
                                              const capabilitycatalog::ListRequest& request);
  Result<capabilitycatalog::Download> Download(const Context& ctx,
                                               const capabilitycatalog::AssetRequest& request);
  Result<capabilityassets::Asset> CreateAsset(const Context& ctx,
                                              const capabilityassets::Mutation& request);
  Result<capabilityassets::Asset> UpdateAsset(const Context& ctx,
                                              const capabilityassets::Mutation& request);
  Result<capabilityassets::Asset> DeleteAsset(const Context& ctx,
                                              const capabilityassets::Mutation& request);
  Result<capabilityassets::Upload> BeginUpload(const Context& ctx,
                                               const capabilityassets::UploadRequest& request);
  Result<capabilityassets::Asset> CompleteUpload(const Context& ctx,
                                                 const capabilityassets::UploadComplete& request);
};

}  // namespace zelnor::capabilitymcp::client
