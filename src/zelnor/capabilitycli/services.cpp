#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitycli/transfer_upload.h"
#include "zelnor/capabilitycli/transfer_services.h"
#include "zelnor/capabilitycli/transfer.h"

#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/mcp_session.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"
#include "zelnor/capabilitymcp/client/private_files.h"

namespace zelnor::capabilitycli {

namespace client = capabilitymcp::client;

int notAvailable(const Writer& errOut, std::string_view feature) {
  return fail(errOut, kExitUsage, "NOT_AVAILABLE",
              std::string(feature) + " is not available in this build of zelnor");
}

Error redactTokenFromError(const Error& err, std::string_view token) {
  if (err.IsNil() || token.empty()) return err;
  auto contains = [token](std::string_view s) { return s.find(token) != std::string_view::npos; };
  bool changed = false;
  Error base = err;
  if (const auto* f = err.As<capabilityimage::Failure>()) {
    capabilityimage::Failure clean = *f;
    auto scrub = [&](std::string& s) {
      if (contains(s)) s.clear(), changed = true;
    };
    auto scrubOpt = [&](std::optional<std::string>& s) {
      if (s && contains(*s)) s.reset(), changed = true;
    };
    scrub(clean.Code);
    scrub(clean.Message);
    scrub(clean.RetryAction);
    scrubOpt(clean.InvocationID);
    scrubOpt(clean.ActiveTaskID);
    if (changed) base = clean.AsError();
  }
  auto [diag, ok] = client::ErrorDiagnostics(err);
  client::Diagnostics safe = diag.Safe({std::string(token)});
  if (ok && !(safe == diag)) changed = true;
  if (!changed) return err;
  return ok ? client::WithDiagnostics(base, safe) : base;
}

Services DefaultServices() {
  Services s;
  s.connect = ConnectMCP;
  s.configurationFailure = [](const Writer& w, const Error& err) {
    return fail(w, kExitUsage, "ENVIRONMENT_CONFIG_INVALID", err.Text());
  };
  s.versionInformation = [build = s.buildVersion](const connection& c) {
    return std::map<std::string, std::string>{{"name", "zelnor"},
                                              {"transport", "mcp"},
                                              {"version", build()},
                                              {"revision", ""},
                                              {"environment", c.environment}};
  };
  s.redactInjectedError = redactTokenFromError;
  s.readAccessToken = [](const Context& ctx, std::string_view path, std::string_view url) {
    return client::ReadAccessToken(ctx, path, url);
  };
  s.uploadResource = [](const Context& ctx, Session& session, std::string_view project,
                        std::string_view file, std::string_view request_id,
                        std::string_view content_type) {
    return uploadResource(ctx, session, project, file, request_id, content_type);
  };
  s.uploadInjectedResource = [](const Context& ctx, Session& session, std::string_view project,
                                std::string_view file, std::string_view request_id,
                                std::string_view content_type) {
    return uploadInjectedResource(ctx, session, project, file, request_id, content_type);
  };
  s.inspectInjectedResourceUploadFile = [](std::string_view file) -> Status {
    auto info = inspectInjectedResourceUploadFile(file);
    if (!info) return NewResourceUploadError("file", "", info.error());
    return Ok();
  };
  s.uploadAsset = [](const Context& ctx, Session& session, std::string_view file,
                     std::string_view request_id, std::string_view content_type) {
    return uploadAsset(ctx, session, file, request_id, content_type);
  };
  s.saveDownload = saveDownloadJSON;
  s.writeUploadError = writeUploadError;
  return s;
}

}  // namespace zelnor::capabilitycli
