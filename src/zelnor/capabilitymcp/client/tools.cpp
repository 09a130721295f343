/*
 * Forwards typed requests to the shared call template, which encodes the request as JSON, passes
 * it with a tool name to the virtual Call, and decodes the structured answer into the method's
 * result type. The methods keep no state of their own and differ only in tool name, request type
 * and result type, so a wrong tool name still compiles and shows only at run time. CreateProject
 * is the one method that checks its input before sending. An encoding error returns before Call
 * runs; an error from Call or the decoder is handed back to the caller.
 */
#include "zelnor/capabilitymcp/client/tools.h"

#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/client/tools_internal.h"

namespace zelnor::capabilitymcp::client {

// ---- typed calls --------------------------------------------------------------------------------

namespace {

// The create input of the project tool: the title alone.
struct createProjectInput {
  // Registered without kOmitEmpty, so an empty title still goes out as a key instead of vanishing
  // from the arguments.
  std::string Title;
  static const json::Record<createProjectInput>& JsonRecord() {
    // Built once on first use, even when threads race to it, and never deleted, so the reference
    // stays valid while other statics are being destroyed at exit.
    static const auto& r = *new auto(json::Record<createProjectInput>("createProjectInput")
                                         .Field("title", &createProjectInput::Title));
    return r;
  }
};

// The empty argument object.
struct emptyInput {
  // A record with no fields encodes as {}, which gives Project a real JSON object to send where
  // the tool takes no arguments.
  static const json::Record<emptyInput>& JsonRecord() {
    static const auto& r = *new auto(json::Record<emptyInput>("emptyInput"));
    return r;
  }
};

}  // namespace

// Shares its tool with Project below; here the request names the project, and the answer is
// decoded into the capabilityprojects record.
Result<capabilityprojects::Project> Tools::GetProject(
    const Context& ctx, const capabilityprojects::GetRequest& request) {
  return call<capabilityprojects::Project>(ctx, *this, toolnames::kProjectGet, request);
}

Result<capabilityprojects::Page> Tools::ListProjects(
    const Context& ctx, const capabilityprojects::ListRequest& request) {
  return call<capabilityprojects::Page>(ctx, *this, toolnames::kProjectsList, request);
}

Result<capabilityprojects::Project> Tools::CreateProject(const Context& ctx, std::string_view title,
                                                         std::string_view project_type) {
  // The match is exact and case-sensitive: "" and "workflow_canvas" pass, while "Workflow_Canvas"
  // is refused without a tool call.
  if (!project_type.empty() && project_type != "workflow_canvas") {
    capabilityimage::Failure failure;
    failure.Code = std::string(capabilityimage::kCodeInvalidArgument);
    failure.Message = "MCP project creation supports only workflow_canvas; omit the project type.";
    failure.RetryAction = std::string(capabilityimage::kRetryNone);
    // Wrapped as an error in the same Failure type a tool's own refusal has, so callers find both
    // with As<Failure>() and need no separate path for this local check.
    return Fail(failure.AsError());
  }
  // An accepted project type is dropped here: ("T", "workflow_canvas") and ("T", "") both send
  // {"title":"T"}. The title is copied because the input record owns its string.
  return call<capabilityprojects::Project>(ctx, *this, toolnames::kProjectCreate,
                                           createProjectInput{std::string(title)});
}

Result<capabilityprojects::Project> Tools::UpdateProject(
    const Context& ctx, const capabilityprojects::UpdateRequest& request) {
  return call<capabilityprojects::Project>(ctx, *this, toolnames::kProjectUpdate, request);
}

Result<capabilityprojects::DeleteResult> Tools::DeleteProject(
    const Context& ctx, const capabilityprojects::DeleteRequest& request) {
  return call<capabilityprojects::DeleteResult>(ctx, *this, toolnames::kProjectDelete, request);
}

Result<capabilityresources::Resource> Tools::GetResource(
    const Context& ctx, const capabilityresources::GetRequest& request) {
  return call<capabilityresources::Resource>(ctx, *this, toolnames::kResourceGet, request);
}

Result<capabilityresources::Page> Tools::ListResources(
    const Context& ctx, const capabilityresources::ListRequest& request) {
  return call<capabilityresources::Page>(ctx, *this, toolnames::kResourcesList, request);
}

// Takes the same request as GetResource, but the answer describes where to fetch the content; this
// method does not fetch the bytes itself.
Result<capabilityresources::Download> Tools::DownloadResource(
    const Context& ctx, const capabilityresources::GetRequest& request) {
  return call<capabilityresources::Download>(ctx, *this, toolnames::kResourceDownload, request);
}

// First half of a two-call upload. The answer carries the upload ID that CompleteResourceUpload
// needs; sending the file's bytes between the two calls is left to the caller.
Result<capabilityresources::Upload> Tools::BeginResourceUpload(
    const Context& ctx, const capabilityresources::UploadRequest& request) {
  return call<capabilityresources::Upload>(ctx, *this, toolnames::kResourceUploadBegin, request);
}

Result<capabilityresources::Resource> Tools::CompleteResourceUpload(
    const Context& ctx, const capabilityresources::UploadComplete& request) {
  return call<capabilityresources::Resource>(ctx, *this, toolnames::kResourceUploadComplete,
                                             request);
}

// Makes a single call and does not wait for the task to finish. The ID in the returned Task is
// what TaskProgress and TaskResult are asked about.
Result<capabilitytasks::Task> Tools::StartTask(const Context& ctx,
                                               const capabilitytasks::StartRequest& request) {
  return call<capabilitytasks::Task>(ctx, *this, toolnames::kTaskStart, request);
}

Result<capabilitytasks::Task> Tools::TaskProgress(const Context& ctx,
                                                  const capabilitytasks::GetRequest& request) {
  return call<capabilitytasks::Task>(ctx, *this, toolnames::kTaskProgress, request);
}

// Embed takes no key name, so the task result's fields are not nested under a "Result" key but sit
// beside delivery_assessment. That key is left out on encoding when empty, so an answer without it
// encodes back without it.
const json::Record<TaskResultAnswer>& TaskResultAnswer::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<TaskResultAnswer>("TaskResultAnswer")
          .Embed(&TaskResultAnswer::Result)
          .Field("delivery_assessment", &TaskResultAnswer::DeliveryAssessment, json::kOmitEmpty));
  return r;
}

Result<TaskResultAnswer> Tools::TaskResult(const Context& ctx,
                                           const capabilitytasks::GetRequest& request) {
  return call<TaskResultAnswer>(ctx, *this, toolnames::kTaskResult, request);
}

Result<capabilitytasks::RespondReceipt> Tools::RespondTask(
    const Context& ctx, const capabilitytasks::RespondRequest& request) {
  return call<capabilitytasks::RespondReceipt>(ctx, *this, toolnames::kTaskRespond, request);
}

// Decodes into the catalogue's own Project type, not the one GetProject returns, although both
// call the same tool.
Result<capabilitycatalog::Project> Tools::Project(const Context& ctx) {
  return call<capabilitycatalog::Project>(ctx, *this, toolnames::kProjectGet, emptyInput{});
}

Result<capabilitycatalog::Asset> Tools::Asset(const Context& ctx,
                                              const capabilitycatalog::AssetRequest& request) {
  return call<capabilitycatalog::Asset>(ctx, *this, toolnames::kAssetGet, request);
}

Result<capabilitycatalog::AssetPage> Tools::Assets(const Context& ctx,
                                                   const capabilitycatalog::ListRequest& request) {
  return call<capabilitycatalog::AssetPage>(ctx, *this, toolnames::kAssetsList, request);
}

Result<capabilitycatalog::Download> Tools::Download(
    const Context& ctx, const capabilitycatalog::AssetRequest& request) {
  return call<capabilitycatalog::Download>(ctx, *this, toolnames::kAssetDownload, request);
}

// Create, update and delete all take a Mutation, so the tool name alone tells the service which
// operation is meant. Swapping two of these constants would compile and change the wrong thing.
Result<capabilityassets::Asset> Tools::CreateAsset(const Context& ctx,
                                                   const capabilityassets::Mutation& request) {
  return call<capabilityassets::Asset>(ctx, *this, toolnames::kAssetCreate, request);
}

Result<capabilityassets::Asset> Tools::UpdateAsset(const Context& ctx,
                                                   const capabilityassets::Mutation& request) {
  return call<capabilityassets::Asset>(ctx, *this, toolnames::kAssetUpdate, request);
}

Result<capabilityassets::Asset> Tools::DeleteAsset(const Context& ctx,
                                                   const capabilityassets::Mutation& request) {
  return call<capabilityassets::Asset>(ctx, *this, toolnames::kAssetDelete, request);
}

// The asset counterpart of BeginResourceUpload: its upload ID goes into the UploadComplete passed
// to CompleteUpload, whose answer is the asset record.
Result<capabilityassets::Upload> Tools::BeginUpload(
    const Context& ctx, const capabilityassets::UploadRequest& request) {
  return call<capabilityassets::Upload>(ctx, *this, toolnames::kAssetUploadBegin, request);
}

Result<capabilityassets::Asset> Tools::CompleteUpload(
    const Context& ctx, const capabilityassets::UploadComplete& request) {
  return call<capabilityassets::Asset>(ctx, *this, toolnames::kAssetUploadComplete, request);
}

}  // namespace zelnor::capabilitymcp::client
