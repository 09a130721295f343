/*
 * Uploads a local file in three steps: a begin call that announces its name, type, size and hash,
 * a PUT of the bytes to the address in the answer, and a complete call that returns the stored
 * record. Resource uploads share one body that takes the size limit and the client as parameters;
 * asset uploads repeat the sequence with their own record types and leave errors unwrapped. A
 * begin answer that is already completed ends the upload before any client exists. Files above 32
 * MiB get there only through the injected path, which consults the tool listing first.
 */
#include "zelnor/capabilitycli/transfer_upload.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitycli/transfer_internal.h"
#include "zelnor/capabilitycli/transfer_upload_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {

// uploadResource with the 50 MiB limit and the given transfer client.
Result<capabilityresources::Resource> uploadPlomResource(
    const Context& ctx, Session& session, std::string_view project_id, std::string_view file,
    std::string_view request_id, std::string_view content_type, transferClient& client,
    const UploadSettings& settings = {});

namespace resources = capabilityresources;
namespace assets = capabilityassets;
using capabilitymcp::client::Diagnostics;
using capabilitymcp::client::ErrorDiagnostics;

namespace {

// Each call makes a new client that belongs to the caller, which also has to close its idle
// connections.
std::unique_ptr<transferClient> NewClient(const UploadSettings& settings) {
  return settings.newClient ? settings.newClient() : std::make_unique<transferClient>();
}

Time Now(const UploadSettings& settings) { return settings.now ? settings.now() : Time::Now(); }

// The upload instructions must name a PUT, an upload id, and an expiry still ahead.
bool UsableInstructions(std::string_view method, std::string_view upload_id, const Time& expires,
                        const UploadSettings& settings) {
  // The method is compared as exact text, so "put" is refused. The check runs before the PUT, so
  // stale or incomplete instructions cost no transfer.
  return method == "PUT" && !upload_id.empty() && Now(settings).Before(expires);
}

// Shape of the begin tool's input schema that the larger upload depends on.
struct SchemaProperty {
  std::string Type;
  // A bound missing from the schema stays 0, which matches neither required value, so leaving out
  // the minimum or the maximum has the same effect as declaring a wrong one.
  int64_t Minimum = 0;
  int64_t Maximum = 0;
  static const json::Record<SchemaProperty>& JsonRecord() {
    // Built once on first use and deliberately kept for the life of the process, so the returned
    // reference never dangles during static destruction.
    static const auto& r = *new auto(json::Record<SchemaProperty>("SchemaProperty")
                                         .Field("type", &SchemaProperty::Type)
                                         .Field("minimum", &SchemaProperty::Minimum)
                                         .Field("maximum", &SchemaProperty::Maximum));
    return r;
  }
};
struct ObjectSchema {
  std::string Type;
  std::map<std::string, SchemaProperty> Properties;
  static const json::Record<ObjectSchema>& JsonRecord() {
    static const auto& r = *new auto(json::Record<ObjectSchema>("ObjectSchema")
                                         .Field("type", &ObjectSchema::Type)
                                         .Field("properties", &ObjectSchema::Properties));
    return r;
  }
};

// The shared body of the resource uploads, with limit L. `given` is the transfer client to use, or
// null for a new one closed afterwards.
Result<resources::Resource> UploadResourceWithLimit(
    const Context& ctx, Session& session, std::string_view project_id, std::string_view path,
    std::string_view request_id, std::string_view content_type, int64_t limit, bool inspect_first,
    transferClient* given, const UploadSettings& settings) {
  // Taken before the file is opened, so the time given to a failure includes the work on the file
  // as well as the network steps.
  const auto start = std::chrono::steady_clock::now();
  // fail reads stage and upload_id by reference. Each must therefore be updated before the step it
  // describes, or an error would name the previous step.
  std::string stage = "file";
  std::string upload_id;
  // Stays null when the caller supplied a client, which is how the clean-up below knows to leave
  // that client alone.
  std::unique_ptr<transferClient> own;
  // Common exit for errors: adds diagnostics with a duration when the error has none, closes a
  // client made here, then wraps the result with the current stage and upload id. An error that
  // already has a duration keeps its own figures.
  auto fail = [&](Error err) -> Result<resources::Resource> {
    auto [diag, ok] = ErrorDiagnostics(err);
    if (!ok || !diag.DurationMS) err = transferFailure(err, diag, start);
    if (own) own->CloseIdleConnections();
    return Fail(NewResourceUploadError(stage, upload_id, err));
  };

  // The size rule of the injected path is checked ahead of opening, so its own error is the one
  // reported for an oversized file.
  if (inspect_first) {
    auto info = inspectInjectedResourceUploadFile(path);
    if (!info) return fail(info.error());
  }
  // Opening comes before the begin call because the request below needs the size and SHA-256 of
  // the content.
  auto file = OpenUploadFile(ctx, path, content_type, limit);
  if (!file) return fail(file.error());

  stage = "begin";
  resources::UploadRequest request;
  request.ProjectID = std::string(project_id);
  request.ClientRequestID = std::string(request_id);
  request.Filename = file->Filename();
  request.ContentType = file->ContentType();
  request.SizeBytes = file->Size();
  request.SHA256 = file->SHA256();
  auto upload = session.BeginResourceUpload(ctx, request);
  if (!upload) return fail(upload.error());
  // Must precede the instruction check: a completed answer need not hold a method, address or
  // expiry. No client has been made yet, so there is nothing to close.
  if (upload->Completed) return *upload->Completed;
  // Stored before the instructions are checked, so that even a rejected answer is reported with
  // its upload id.
  upload_id = upload->UploadID;
  if (!UsableInstructions(upload->UploadMethod, upload->UploadID, upload->ExpiresAt, settings)) {
    return fail(errInvalidUploadInstructions);
  }

  transferClient* client = given;
  if (client == nullptr) {
    own = NewClient(settings);
    client = own.get();
  }
  stage = "transfer";
  Status sent = putUpload(ctx, upload->UploadURL, upload->UploadHeaders, *file, *client);
  if (!sent) return fail(sent.error());

  stage = "complete";
  // Uses the id from the begin answer. A failure here comes after the bytes were sent, and the
  // stage "complete" tells the two apart.
  auto resource = session.CompleteResourceUpload(
      ctx, resources::UploadComplete{std::string(project_id), upload_id});
  if (!resource) return fail(resource.error());
  if (own) own->CloseIdleConnections();
  return *resource;
}

}  // namespace

bool AllowsInjectedUploadSize(std::string_view input_schema) {
  ObjectSchema schema;
  if (!json::Unmarshal(input_schema, &schema, json::kLenient)) return false;
  if (schema.Type != "object") return false;
  auto it = schema.Properties.find("size_bytes");
  if (it == schema.Properties.end()) return false;
  const SchemaProperty& size = it->second;
  // Both bounds must match exactly; a wider maximum such as 104857600 is refused just like a
  // narrower one.
  return size.Type == "integer" && size.Minimum == 1 && size.Maximum == kMaxInjectedUploadBytes;
}

Result<resources::Resource> uploadResource(const Context& ctx, Session& session,
                                           std::string_view project_id, std::string_view file,
                                           std::string_view request_id,
                                           std::string_view content_type,
                                           const UploadSettings& settings) {
  return UploadResourceWithLimit(ctx, session, project_id, file, request_id, content_type,
                                 kMaxUploadBytes, /*inspect_first=*/false, nullptr, settings);
}

Result<resources::Resource> uploadPlomResource(const Context& ctx, Session& session,
                                               std::string_view project_id, std::string_view file,
                                               std::string_view request_id,
                                               std::string_view content_type,
                                               transferClient& client,
                                               const UploadSettings& settings) {
  return UploadResourceWithLimit(ctx, session, project_id, file, request_id, content_type,
                                 kMaxInjectedUploadBytes, /*inspect_first=*/true, &client,
                                 settings);
}

Result<resources::Resource> uploadInjectedResource(
    const Context& ctx, Session& session, std::string_view project_id, std::string_view file,
    std::string_view request_id, std::string_view content_type, const UploadSettings& settings) {
  auto info = inspectInjectedResourceUploadFile(file);
  if (!info) return Fail(NewResourceUploadError("file", "", info.error()));
  // A file of exactly 33554432 bytes still takes this branch and needs no tool listing; one byte
  // more goes on to the schema check.
  if (info->Size <= kMaxUploadBytes) {
    return uploadResource(ctx, session, project_id, file, request_id, content_type, settings);
  }
  auto listed = session.ListTools(ctx);
  if (!listed) return Fail(NewResourceUploadError("begin", "", listed.error()));
  bool allowed = false;
  // A listing that is not an object, or has no tools array, leaves allowed false and ends in the
  // size error below.
  if (const json::Value* tools = listed->IsObject() ? listed->Find("tools") : nullptr;
      tools != nullptr && tools->IsArray()) {
    for (const json::Value& tool : tools->Items()) {
      if (!tool.IsObject()) continue;
      const json::Value* name = tool.Find("name");
      if (name == nullptr || !name->IsString() ||
          name->AsString() != toolnames::kResourceUploadBegin)
        continue;
      const json::Value* schema = tool.Find("inputSchema");
      allowed = schema != nullptr && AllowsInjectedUploadSize(json::Write(*schema));
      // The first entry with the begin tool's name decides, even if its schema is missing or
      // unsuitable; later duplicates are not looked at.
      break;
    }
  }
  if (!allowed) {
    // The maximum reported is 32 MiB, the limit that applies without the declaration: a 40 MiB
    // file gives size 41943040 against 33554432.
    return Fail(NewResourceUploadError("file", "",
                                       NewResourceUploadSizeError(info->Size, kMaxUploadBytes)));
  }
  std::unique_ptr<transferClient> client = NewClient(settings);
  auto result = uploadPlomResource(ctx, session, project_id, file, request_id, content_type,
                                   *client, settings);
  // The shared body closes only clients it made, so this one is closed here, after success and
  // failure alike.
  client->CloseIdleConnections();
  return result;
}

Result<assets::Asset> uploadAsset(const Context& ctx, Session& session, std::string_view path,
                                  std::string_view request_id, std::string_view content_type,
                                  const UploadSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  Diagnostics initial;
  // Used only for errors without diagnostics of their own. It is not advanced later, so a plain
  // begin or complete failure is also reported as "file".
  initial.TransferStage = "file";
  std::unique_ptr<transferClient> client;
  // Unlike the resource uploads, returns the error without a stage wrapper. The client is still
  // null for failures before the transfer, hence the check.
  auto fail = [&](Error err) -> Result<assets::Asset> {
    auto [diag, ok] = ErrorDiagnostics(err);
    Diagnostics d = ok ? diag : initial;
    if (!d.DurationMS) err = transferFailure(err, d, start);
    if (client) client->CloseIdleConnections();
    return Fail(err);
  };

  auto file = OpenUploadFile(ctx, path, content_type, kMaxUploadBytes);
  if (!file) return fail(file.error());

  assets::UploadRequest request;
  request.ClientRequestID = std::string(request_id);
  request.Filename = file->Filename();
  request.ContentType = file->ContentType();
  request.SizeBytes = file->Size();
  request.SHA256 = file->SHA256();
  auto upload = session.BeginUpload(ctx, request);
  if (!upload) return fail(upload.error());
  if (upload->Completed) return *upload->Completed;
  if (!UsableInstructions(upload->UploadMethod, upload->UploadID, upload->ExpiresAt, settings)) {
    return fail(errInvalidUploadInstructions);
  }

  client = NewClient(settings);
  // Upload headers are optional for assets; when absent, an empty map is passed.
  Status sent = putUpload(ctx, upload->UploadURL,
                          upload->UploadHeaders.value_or(std::map<std::string, std::string>{}),
                          *file, *client);
  if (!sent) return fail(sent.error());

  auto asset = session.CompleteUpload(ctx, assets::UploadComplete{upload->UploadID});
  if (!asset) return fail(asset.error());
  client->CloseIdleConnections();
  return *asset;
}

}  // namespace zelnor::capabilitycli
