/*
 * Connects the commands to the media transfers and turns upload failures into a JSON error
 * envelope. DefaultTransfers fills a Transfers with the plain operations; UseTransferClientOptions
 * can then overwrite four of its slots with versions that build a client from options(). A failed
 * upload or inspection comes back as an error holding a resourceUploadError; writeUploadError
 * finds it and passes stage, id and error chain to WriteEnvelope, which chooses code and message
 * and returns the exit code. For downloads, TargetOf narrows the record, the file is saved, and
 * SavedJSON renders the result or passes the error on.
 */
#include "zelnor/capabilitycli/transfer_services.h"

#include <map>
#include <memory>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/regex.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/transfer_internal.h"
#include "zelnor/capabilitycli/transfer_services_internal.h"
#include "zelnor/capabilitycli/transfer_upload.h"
#include "zelnor/capabilitycli/transfer_upload_internal.h"

namespace zelnor::capabilitycli {

// saveDownloadJSON through the given transfer client (its idle connections are closed afterwards).
Result<std::string> saveDownloadJSONWithClient(const Context& ctx,
                                               const capabilitycatalog::Download& download,
                                               std::string_view out_path, transferClient& client);

namespace {

// Printed for a size error at stage "file" under the 32 MiB limit. The figures are spelled out in
// the text (32 * 1024 * 1024 = 33554432), so a change of kMaxUploadBytes has to be repeated here.
constexpr std::string_view kTooLargeMessage =
    "The selected file exceeds Zelnor's 32 MiB (33554432 byte) upload limit; no upload was "
    "started. The host's chat attachment limit is separate. Choose a supported original file or "
    "explicitly request an alternative; do not silently compress or transcode.";
// The counterpart for kMaxInjectedUploadBytes: 50 * 1024 * 1024 = 52428800, again written into the
// text by hand.
constexpr std::string_view kPlomTooLargeMessage =
    "The selected original exceeds Plom's 50 MiB (52428800 byte) upload limit; no upload was "
    "started. Choose a supported original file or explicitly request an alternative; do not "
    "silently compress or transcode.";

// Tool failure codes that are printed in place of the stage's code.
bool PassedThroughCode(std::string_view code) {
  // The comparison is exact and case-sensitive. A code outside this list, such as RATE_LIMITED at
  // stage "begin", leaves the stage's own code UPLOAD_BEGIN_FAILED in place.
  return code == "NOT_FOUND" || code == "UNAUTHENTICATED" || code == "INVALID_ARGUMENT" ||
         code == "PERMISSION_DENIED" || code == "IDEMPOTENCY_CONFLICT" ||
         code == "DEPENDENCY_UNAVAILABLE";
}

// Changes ASCII letters only and ignores the locale, so the codes built from a stage come out the
// same on every machine.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The envelope of an upload failure at stage with upload_id; chain is where the cause's failure,
// size error, HTTP status and diagnostics are looked up.
int WriteEnvelope(const Writer& errOut, const std::string& stage, const std::string& upload_id,
                  const Error& chain) {
  // The values are finished JSON fragments: text has to go through json::Quote, while numbers are
  // stored as bare digits. Being a map, it yields its keys in sorted order whatever the order of
  // insertion below.
  std::map<std::string, std::string> body;
  std::string code = "UPLOAD_" + Upper(stage) + "_FAILED";
  // The tool failure is looked up at every stage, "file" included; a size error found further down
  // still replaces the code chosen here.
  if (const auto* failure = chain.As<capabilityimage::Failure>();
      failure != nullptr && PassedThroughCode(failure->Code)) {
    code = failure->Code;
  }
  std::string message =
      stage == "file" ? std::string(kUploadFileMessage)
                      : "Upload failed at " + stage + "; preserve the same request ID and file.";
  if (stage == "file") {
    // Size errors count only at stage "file". Without one, a failure of that stage keeps
    // kUploadFileMessage and has no size fields.
    if (const auto* size = chain.As<resourceUploadSizeError>()) {
      code = "UPLOAD_FILE_TOO_LARGE";
      body["size_bytes"] = std::to_string(size->size);
      // The limit stored in the error tells which upload path refused the file: 52428801 bytes
      // against a maximum of 52428800 gets the 50 MiB text, and a maximum other than
      // kMaxInjectedUploadBytes is reported with the 32 MiB figures.
      if (size->maximum == kMaxInjectedUploadBytes) {
        body["max_size_bytes"] = std::to_string(kMaxInjectedUploadBytes);
        message = kPlomTooLargeMessage;
      } else {
        body["max_size_bytes"] = std::to_string(kMaxUploadBytes);
        message = kTooLargeMessage;
      }
    }
  }
  body["code"] = json::Quote(code);
  body["message"] = json::Quote(message);
  body["stage"] = json::Quote(stage);
  // The id must match the pattern as a whole or the key is left out. "upl_1:a-b.c" is printed; an
  // empty id, one with a space or quote, and one of 129 characters are not.
  if (ProductInvocationID().FullMatch(upload_id)) body["upload_id"] = json::Quote(upload_id);
  // This status comes from the refused PUT itself and stands at the top level; the diagnostics
  // added next may carry an http_status of their own inside their object.
  if (const auto* http_error = chain.As<uploadHTTPError>()) {
    body["http_status"] = std::to_string(http_error->status);
  }
  AddErrorDiagnostics(body, chain);
  return FailWithBody(errOut, kExitTool, body);
}

}  // namespace

// The lookups start at ue.cause, below the upload error, so nothing wrapped around ue itself can
// reach the envelope.
int writeResourceUploadError(const Writer& errOut, const resourceUploadError& ue) {
  return WriteEnvelope(errOut, ue.stage, ue.uploadID, ue.cause);
}

std::optional<int> writeUploadError(const Writer& errOut, const Error& err) {
  const resourceUploadError* ue = err.As<resourceUploadError>();
  if (ue == nullptr) return std::nullopt;
  // Stage and id come from the upload error found, but the whole of err is passed on, so that
  // diagnostics attached outside the upload error are found too.
  return WriteEnvelope(errOut, ue->stage, ue->uploadID, err);
}

namespace {

DownloadTarget TargetOf(const capabilitycatalog::Download& download) {
  // Positional initialisation: the order must follow the fields of DownloadTarget, with the
  // resource id before the version id.
  return DownloadTarget{download.URL, download.ExpiresAt, download.Asset.ResourceID,
                        download.Asset.VersionID};
}

// A failure is handed on unchanged, so callers can still test it, for instance with
// Is(errDownloadExpired).
Result<std::string> SavedJSON(const Result<DownloadResult>& saved) {
  if (!saved) return Fail(saved.error());
  return json::Marshal(*saved, json::WriteOptions{.escape_html = true, .sort_keys = true});
}

}  // namespace

Result<std::string> saveDownloadJSON(const Context& ctx,
                                     const capabilitycatalog::Download& download,
                                     std::string_view out_path) {
  return SavedJSON(saveDownload(ctx, TargetOf(download), out_path));
}

Result<std::string> saveDownloadJSONWithClient(const Context& ctx,
                                               const capabilitycatalog::Download& download,
                                               std::string_view out_path, transferClient& client) {
  auto saved = saveDownloadWithClient(ctx, TargetOf(download), out_path, client);
  // Runs before the result is examined, so idle connections are closed after a failed save as well
  // as after a good one.
  client.CloseIdleConnections();
  return SavedJSON(saved);
}

Transfers DefaultTransfers() {
  Transfers t;
  // The upload functions also take a settings argument, as UseTransferClientOptions shows; the
  // lambda gives the slot a plain form without it.
  t.uploadResource = [](const Context& ctx, Session& session, std::string_view project,
                        std::string_view file, std::string_view request_id,
                        std::string_view content_type) {
    return uploadResource(ctx, session, project, file, request_id, content_type);
  };
  t.uploadInjectedResource = [](const Context& ctx, Session& session, std::string_view project,
                                std::string_view file, std::string_view request_id,
                                std::string_view content_type) {
    return uploadInjectedResource(ctx, session, project, file, request_id, content_type);
  };
  t.inspectInjectedResourceUploadFile = [](std::string_view file) -> Status {
    auto info = inspectInjectedResourceUploadFile(file);
    // The slot returns a Status, so the file's info is dropped. The wrapping at stage "file" is
    // what lets writeUploadError recognise the failure; the bare error would give nullopt. No
    // upload has begun, hence the empty id.
    if (!info) return NewResourceUploadError("file", "", info.error());
    return Ok();
  };
  t.uploadAsset = [](const Context& ctx, Session& session, std::string_view file,
                     std::string_view request_id, std::string_view content_type) {
    return uploadAsset(ctx, session, file, request_id, content_type);
  };
  t.saveDownload = saveDownloadJSON;
  t.writeUploadError = writeUploadError;
  return t;
}

void UseTransferClientOptions(Transfers& transfers,
                              std::function<TransferClientOptions()> options) {
  UploadSettings settings;
  // options is copied into this factory, and the factory into each upload slot through settings.
  // Whatever options refers to must therefore live as long as the slots do.
  settings.newClient = [options] { return std::make_unique<transferClient>(options()); };
  transfers.uploadResource = [settings](const Context& ctx, Session& session,
                                        std::string_view project, std::string_view file,
                                        std::string_view request_id,
                                        std::string_view content_type) {
    return uploadResource(ctx, session, project, file, request_id, content_type, settings);
  };
  transfers.uploadInjectedResource = [settings](const Context& ctx, Session& session,
                                                std::string_view project, std::string_view file,
                                                std::string_view request_id,
                                                std::string_view content_type) {
    return uploadInjectedResource(ctx, session, project, file, request_id, content_type, settings);
  };
  transfers.uploadAsset = [settings](const Context& ctx, Session& session, std::string_view file,
                                     std::string_view request_id, std::string_view content_type) {
    return uploadAsset(ctx, session, file, request_id, content_type, settings);
  };
  // Captures options rather than settings because the client is made here on the stack. It
  // outlives the save and is destroyed when the slot returns.
  transfers.saveDownload = [options](const Context& ctx,
                                     const capabilitycatalog::Download& download,
                                     std::string_view out_path) {
    transferClient client(options());
    return saveDownloadJSONWithClient(ctx, download, out_path, client);
  };
}

}  // namespace zelnor::capabilitycli
