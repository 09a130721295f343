// The built-in public tool catalogue: the tool definitions that the service's tool server publishes
// to a caller who is nobody in particular, made without network or service.
//
//   Result<std::vector<mcp::Tool>> tools = DefaultPublicTools();
//
// Each call builds a complete tool server for the empty principal over offlineCatalogStub (every
// operation fails with DEPENDENCY_UNAVAILABLE), with every tool group and the input-schema
// middleware, serves it on a thread of its own over an in-memory transport pair, lists the tools
// through an MCP client ("zelnor-catalog-builder"/"1") and tears everything down before it returns:
// the serving thread is joined on every path, a failed connection included. The definitions are
// what a remote client receives (wire input schemas, in ascending name order). Calls share nothing
// and may run on several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/capability/capabilitycanvas/gateway.h"
#include "zelnor/capability/capabilitygeneration/gateway.h"
#include "zelnor/capability/capabilityprojects/gateway.h"
#include "zelnor/capability/capabilityresources/gateway.h"
#include "zelnor/capability/taskrecords/gateway.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::capabilitymcp {

// The catalogue: 31 definitions in the server's listing order.
Result<std::vector<mcp::Tool>> DefaultPublicTools();

// The most listing pages the catalogue reads; tools of later pages are left out.
inline constexpr int kCatalogMaxPages = 10;

// The arguments of zelnor_plugin_update_preference.
struct UpdatePreferenceRequest {
  std::string Action;                  // "action"
  std::optional<std::string> Version;  // "version"
  std::optional<bool> Enabled;         // "enabled"

  static const json::Record<UpdatePreferenceRequest>& JsonRecord();
  friend bool operator==(const UpdatePreferenceRequest&, const UpdatePreferenceRequest&) = default;
};

// The gateways of the catalogue: every operation fails with capabilityauth::ErrUnavailable and an
// empty result. It issues no embedded canvas sessions.
class offlineCatalogStub final : public capabilityprojects::Gateway,
                                 public capabilityresources::Gateway,
                                 public capabilityresources::UploadGateway,
                                 public capabilitytasks::Gateway,
                                 public capabilitygeneration::Gateway,
                                 public capabilitycanvas::Gateway {
 public:
  // projects
  zelnor::Result<capabilityprojects::Project> CreateProject(
      const Context&, const capabilityauth::Principal&,
      const capabilityprojects::CreateRequest&) override;
  zelnor::Result<capabilityprojects::DeleteResult> DeleteProject(
      const Context&, const capabilityauth::Principal&,
      const capabilityprojects::DeleteRequest&) override;
  zelnor::Result<capabilityprojects::Project> GetProject(
      const Context&, const capabilityauth::Principal&,
      const capabilityprojects::GetRequest&) override;
  zelnor::Result<capabilityprojects::Page> ListProjects(
      const Context&, const capabilityauth::Principal&,
      const capabilityprojects::ListRequest&) override;
  zelnor::Result<capabilityprojects::Project> UpdateProject(
      const Context&, const capabilityauth::Principal&,
      const capabilityprojects::UpdateRequest&) override;
  // resources and uploads
  zelnor::Result<capabilityresources::Download> DownloadResource(
      const Context&, const capabilityauth::Principal&,
      const capabilityresources::GetRequest&) override;
  zelnor::Result<capabilityresources::Resource> GetResource(
      const Context&, const capabilityauth::Principal&,
      const capabilityresources::GetRequest&) override;
  zelnor::Result<capabilityresources::Page> ListResources(
      const Context&, const capabilityauth::Principal&,
      const capabilityresources::ListRequest&) override;
  zelnor::Result<capabilityresources::Upload> BeginUpload(
      const Context&, const capabilityauth::Principal&,
      const capabilityresources::UploadRequest&) override;
  zelnor::Result<capabilityresources::Resource> CompleteUpload(
      const Context&, const capabilityauth::Principal&,
      const capabilityresources::UploadComplete&) override;
  // tasks
  zelnor::Result<capabilitytasks::CanvasView> GetTaskCanvasView(
      const Context&, const capabilityauth::Principal&,
      const capabilitytasks::GetRequest&) override;
  zelnor::Result<capabilitytasks::Task> GetTaskProgress(
      const Context&, const capabilityauth::Principal&,
      const capabilitytasks::GetRequest&) override;
  zelnor::Result<capabilitytasks::Result> GetTaskResult(
      const Context&, const capabilityauth::Principal&,
      const capabilitytasks::GetRequest&) override;
  zelnor::Result<capabilitytasks::RespondReceipt> RespondTask(
      const Context&, const capabilityauth::Principal&,
      const capabilitytasks::RespondRequest&) override;
  zelnor::Result<capabilitytasks::Task> StartTask(const Context&, const capabilityauth::Principal&,
                                                  const capabilitytasks::StartRequest&) override;
  // generation
  zelnor::Result<capabilitygeneration::View> Cancel(
      const Context&, const capabilityauth::Principal&,
      const capabilitygeneration::GetRequest&) override;
  zelnor::Result<capabilitygeneration::View> Get(const Context&, const capabilityauth::Principal&,
                                                 const capabilitygeneration::GetRequest&) override;
  zelnor::Result<json::RawJSON> ListModels(const Context&, const capabilityauth::Principal&,
                                           const capabilitygeneration::ModelsRequest&) override;
  zelnor::Result<capabilitygeneration::Quote> Quote(
      const Context&, const capabilityauth::Principal&,
      const capabilitygeneration::QuoteRequest&) override;
  zelnor::Result<capabilitygeneration::View> Respond(
      const Context&, const capabilityauth::Principal&,
      const capabilitygeneration::RespondRequest&) override;
  zelnor::Result<capabilitygeneration::View> StartAudio(
      const Context&, const capabilityauth::Principal&,
      const capabilitygeneration::AudioRequest&) override;
  zelnor::Result<capabilitygeneration::View> StartImage(
      const Context&, const capabilityauth::Principal&,
      const capabilitygeneration::ImageRequest&) override;
  zelnor::Result<capabilitygeneration::View> StartVideo(
      const Context&, const capabilityauth::Principal&,
      const capabilitygeneration::VideoRequest&) override;
  // canvas
  zelnor::Result<capabilitycanvas::RunResult> CancelRun(
      const Context&, const capabilityauth::Principal&,
      const capabilitycanvas::CancelRequest&) override;
  zelnor::Result<json::RawJSON> Commit(const Context&, const capabilityauth::Principal&,
                                       const capabilitycanvas::CommitRequest&) override;
  zelnor::Result<json::RawJSON> Read(const Context&, const capabilityauth::Principal&,
                                     const capabilitycanvas::ReadRequest&) override;
  zelnor::Result<capabilitycanvas::RunResult> Run(const Context&, const capabilityauth::Principal&,
                                                  const capabilitycanvas::RunRequest&) override;
  zelnor::Result<json::RawJSON> TimelineCommit(
      const Context&, const capabilityauth::Principal&,
      const capabilitycanvas::TimelineCommitRequest&) override;
  zelnor::Result<json::RawJSON> TimelineRead(const Context&, const capabilityauth::Principal&,
                                             const capabilitycanvas::TimelineReadRequest&) override;
  capabilitycanvas::EmbedSessionIssuer* AsEmbedSessionIssuer() override { return nullptr; }
};

namespace detail {
// How the catalogue connects its client to the in-memory server (tests replace it to fail).
using catalogConnect = std::function<Result<std::unique_ptr<mcp::Client>>(
    const Context&, std::unique_ptr<mcp::ClientConnection>, mcp::ClientOptions)>;
// DefaultPublicTools with the given way of connecting.
Result<std::vector<mcp::Tool>> defaultPublicTools(const catalogConnect& connect);
}  // namespace detail

}  // namespace zelnor::capabilitymcp
