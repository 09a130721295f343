// The bridge server behind `mcp serve`.
#include "zelnor/capabilitycli/bridge/plugin_bridge_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zelnor/base/files/paths.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_notice.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_notice_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_poll_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_bridge_server_internal.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream.h"
#include "zelnor/capabilitycli/bridge/plugin_upstream_internal.h"
#include "zelnor/capabilitycli/core/managed_profile.h"
#include "zelnor/capabilitycli/update/update_check.h"
#include "zelnor/capabilitymcp/catalog/catalog.h"
#include "zelnor/capabilitymcp/client/private_files.h"
#include "zelnor/common/logging/logger.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/obs/log.h"

namespace zelnor::capabilitycli {

// The tools whose failed call may be sent again after a renewal (exact names).
bool isReadOnlyBridgeTool(std::string_view name);

// The error as above; in a result, every text of its content items, its structured content and
// its _meta (strings and member names), with isError kept.
Result<mcp::CallToolResult> redactBridgeToolOutcome(Result<mcp::CallToolResult> outcome,
                                                    std::string_view secret);

namespace client = capabilitymcp::client;

namespace {

constexpr std::string_view kPluginCatalogStagingPattern = ".catalog-*";
constexpr std::string_view kPluginCatalogStagedName = "catalog.json";

// The definition of a tool as it travels: the bytes received, else its fields.
std::string bridgeToolDefinition(const mcp::Tool& t) { return t.raw.empty() ? t.Encode() : t.raw; }
std::string bridgeResourceDefinition(const mcp::Resource& r) {
  return r.raw.empty() ? r.Encode() : r.raw;
}
std::string bridgeTemplateDefinition(const mcp::ResourceTemplate& t) {
  return t.raw.empty() ? t.Encode() : t.raw;
}

// One rule with three strengths: Serve refuses to start on a tool that fails it,
// decodePluginCatalog rejects the whole cache, and SyncCatalogIfNeeded just leaves that tool out.
bool usableTool(const mcp::Tool& t) { return !t.name.empty() && !t.input_schema.empty(); }

// A definition re-written on one line with its members in received order.
Result<json::Value> bridgeDefinitionValue(std::string_view raw) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return json::Parse(raw, options);
}

// ---- redaction helpers ------------------------------------------------------------------------

// Every string and member name of v; whether anything changed.
bool redactValue(json::Value& v, const std::vector<std::string>& forms) {
  bool changed = false;
  switch (v.kind()) {
    case json::Kind::kString: {
      std::string s = v.AsString();
      if (redactText(s, forms)) {
        v = json::Value::String(std::move(s));
        changed = true;
      }
      break;
    }
    case json::Kind::kArray:
      // The recursive call must stand before || changed: the other way round, the first change
      // would short-circuit the calls for the items after it and leave them unredacted.
      for (json::Value& item : v.MutableItems()) changed = redactValue(item, forms) || changed;
      break;
    case json::Kind::kObject:
      for (json::Member& m : v.MutableMembers()) {
        changed = redactText(m.key, forms) || changed;
        changed = redactValue(m.value, forms) || changed;
      }
      break;
    default:
      break;
  }
  return changed;
}

// Raw JSON (empty for none) with every string redacted; unchanged when it holds no form.
std::string redactRawJSON(const std::string& raw, const std::vector<std::string>& forms) {
  if (raw.empty()) return raw;
  Result<json::Value> v = bridgeDefinitionValue(raw);
  if (!v) return raw;
  // With no match the received text goes back as it came, with its spacing and number spelling,
  // instead of a rewritten copy.
  if (!redactValue(*v, forms)) return raw;
  json::WriteOptions w;
  w.sort_keys = false;
  return json::Write(*v, w);
}

// Whether a raw tool result can be passed on without reading it: no form of the secret appears in
// its bytes, and no escape could spell one (a \u escape; \/ when the secret has a slash; a secret
// with a character that JSON always escapes is never checked this way).
bool rawHoldsNoSecret(std::string_view raw, std::string_view secret,
                      const std::vector<std::string>& forms) {
  if (secret.empty()) return true;
  // JSON writes such a character escaped, so a secret of a, quote, b stands in the raw bytes as
  // a\"b and a plain search for it finds nothing. Answering false sends the result down the
  // decoding path, where strings are compared unescaped.
  for (unsigned char c : secret) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  if (raw.find("\\u") != std::string_view::npos) return false;
  if (secret.find('/') != std::string_view::npos && raw.find("\\/") != std::string_view::npos) {
    return false;
  }
  for (const std::string& f : forms) {
    if (raw.find(f) != std::string_view::npos) return false;
  }
  return true;
}

bool containsAny(std::string_view s, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& f) { return s.find(f) != std::string_view::npos; });
}

// ---- the server state -------------------------------------------------------------------------

class pluginBridgeServer {
 public:
  // cfg, getenv, settings and options are kept as references, so the caller's objects must outlive
  // the server; servePluginMCPWithOptions meets this by keeping the server as a local of one call.
  pluginBridgeServer(const connection& cfg, const Getenv& getenv, const BuildSettings& settings,
                     const pluginBridgeServerOptions& options)
      : cfg_(cfg),
        getenv_(getenv),
        settings_(settings),
        options_(options),
        pool_(cfg, getenv, settings),
        throttler_(newBridgePollThrottler(options.poll)) {}

  Status Serve(const Context& ctx, mcp::Transport& transport);

 private:
  // How the probe ended when nothing was fatal: live set means a complete catalogue, acquireError
  // set means no session was had, and neither set means that a session was had but a listing
  // failed. Serve uses the fallback catalogue in the last two cases.
  struct probeOutcome {
    Error acquireError;
    std::optional<cachedPluginCatalog> live;
  };
  probeOutcome Probe(const Context& ctx, Error& fatal);

  Status RegisterTool(const mcp::Tool& tool);
  Status RegisterResource(const mcp::Resource& resource);
  Status RegisterTemplate(const mcp::ResourceTemplate& tmpl);
  mcp::ToolHandler ForwardingHandler(std::string name);
  mcp::ResourceHandler ReadHandler();

  void SyncCatalogIfNeeded(const Context& ctx, const pluginClient& upstream);
  Result<mcp::CallToolResult> ForwardTool(const Context& ctx, const std::string& name,
                                          const mcp::CallToolRequest& request);
  Result<mcp::ReadResourceResult> ForwardRead(const Context& ctx,
                                              const mcp::ReadResourceRequest& request);
  // After a failed call on got's session: whether it may be sent once more, and the session to
  // send it on (after one forced renewal of the profile).
  std::optional<pluginAcquisition> ReplaySession(const Context& ctx, const pluginAcquisition& got,
                                                 const Error& err);

  const connection& cfg_;
  const Getenv& getenv_;
  const BuildSettings& settings_;
  const pluginBridgeServerOptions& options_;
  pluginUpstreamPool pool_;
  std::shared_ptr<bridgePollThrottler> throttler_;
  // Null until Serve has probed upstream and creates it. The register methods and the late sync
  // use it without a check, and both run only after that.
  std::unique_ptr<mcp::Server> server_;

  std::mutex syncMu_;
  bool liveCatalogLoaded_ = false;  // guarded by syncMu_ once serving
};

pluginBridgeServer::probeOutcome pluginBridgeServer::Probe(const Context& ctx, Error& fatal) {
  probeOutcome out;
  auto [pctx, cancel] = WithTimeout(ctx, kPluginProbeTimeout);
  Result<pluginAcquisition> got = pool_.acquire(pctx);
  if (!got) {
    out.acquireError = got.error();
    cancel();
    return out;
  }
  mcp::Client& upstream = *got->client->Session;
  Result<std::vector<mcp::Tool>> tools = listAllPluginTools(pctx, upstream);
  // Each listing runs only if the one before it worked; otherwise the earlier error is handed on
  // as this result. That is why testing templates alone below is enough to know that all three
  // succeeded.
  Result<mcp::ListResourcesResult> resources =
      tools ? upstream.ListResources(pctx) : Result<mcp::ListResourcesResult>(Fail(tools.error()));
  Result<mcp::ListResourceTemplatesResult> templates =
      resources ? upstream.ListResourceTemplates(pctx)
                : Result<mcp::ListResourceTemplatesResult>(Fail(resources.error()));
  cancel();
  if (!templates) {
    // acquireError stays empty on this way out, so if the fallback fails too, Serve reports the
    // fallback's error. The session whose listing failed is given up.
    pool_.invalidate(got->client);
    return out;
  }
  // Only tools are read page by page. A next cursor here means that the mirror would lack some
  // resources or templates, so serving ends instead of showing the host a partial list.
  if (!resources->next_cursor.empty() || !templates->next_cursor.empty()) {
    fatal = Error::New("cannot safely mirror complete upstream resources");
    return out;
  }
  out.live = cachedPluginCatalog{std::move(*tools), std::move(resources->resources),
                                 std::move(templates->resource_templates)};
  return out;
}

Status pluginBridgeServer::RegisterTool(const mcp::Tool& tool) {
  return server_->AddRawTool(bridgeToolDefinition(tool), ForwardingHandler(tool.name));
}

Status pluginBridgeServer::RegisterResource(const mcp::Resource& resource) {
  return server_->AddRawResource(bridgeResourceDefinition(resource), ReadHandler());
}

Status pluginBridgeServer::RegisterTemplate(const mcp::ResourceTemplate& tmpl) {
  return server_->AddRawResourceTemplate(bridgeTemplateDefinition(tmpl), ReadHandler());
}

mcp::ToolHandler pluginBridgeServer::ForwardingHandler(std::string name) {
  return [this, name = std::move(name)](const Context& ctx, const mcp::CallToolRequest& request) {
    return ForwardTool(ctx, name, request);
  };
}

mcp::ResourceHandler pluginBridgeServer::ReadHandler() {
  return [this](const Context& ctx, const mcp::ReadResourceRequest& request) {
    return ForwardRead(ctx, request);
  };
}

void pluginBridgeServer::SyncCatalogIfNeeded(const Context& ctx, const pluginClient& upstream) {
  {
    // The lock is released before the listings, which can take up to the late-sync timeout, so
    // calls are not queued behind a slow upstream. Several calls may list at the same time; the
    // second check below lets one of them register.
    std::lock_guard lock(syncMu_);
    if (liveCatalogLoaded_) return;
  }
  cachedPluginCatalog listed;
  {
    auto [sctx, cancel] = WithTimeout(ctx, kPluginLateSyncTimeout);
    Result<std::vector<mcp::Tool>> tools = listAllPluginTools(sctx, *upstream->Session);
    // A failed or incomplete listing leaves the flag unset and does not fail the forwarded call:
    // the sync gives nothing back, and the next forwarded call tries again.
    if (!tools) return;
    Result<mcp::ListResourcesResult> resources = upstream->Session->ListResources(sctx);
    if (!resources || !resources->next_cursor.empty()) return;
    Result<mcp::ListResourceTemplatesResult> templates =
        upstream->Session->ListResourceTemplates(sctx);
    if (!templates || !templates->next_cursor.empty()) return;
    cancel();
    listed = cachedPluginCatalog{std::move(*tools), std::move(resources->resources),
                                 std::move(templates->resource_templates)};
  }
  {
    std::lock_guard lock(syncMu_);
    if (liveCatalogLoaded_) return;
    liveCatalogLoaded_ = true;
    // One registration of all tools, so the host hears of them once; an existing name is
    // replaced, and nothing is removed.
    std::vector<std::pair<std::string, mcp::ToolHandler>> tools;
    for (const mcp::Tool& t : listed.Tools) {
      if (!usableTool(t)) continue;
      tools.emplace_back(bridgeToolDefinition(t), ForwardingHandler(t.name));
    }
    // The list is moved into the call and cannot be used again after a refusal, so the loop below
    // builds each definition anew from listed.Tools. The result of each single registration is
    // ignored: one bad tool does not cost the host the others.
    if (!tools.empty() && !server_->AddRawTools(std::move(tools))) {
      // A definition the registry refuses: register the rest one by one.
      for (const mcp::Tool& t : listed.Tools) {
        if (usableTool(t)) (void)RegisterTool(t);
      }
    }
    for (const mcp::Resource& r : listed.Resources) {
      if (!r.uri.empty()) (void)RegisterResource(r);
    }
    for (const mcp::ResourceTemplate& t : listed.ResourceTemplates) {
      if (!t.uri_template.empty()) (void)RegisterTemplate(t);
    }
  }
  savePluginCatalogCache(ctx, cfg_, listed);
}

std::optional<pluginAcquisition> pluginBridgeServer::ReplaySession(const Context& ctx,
                                                                   const pluginAcquisition& got,
                                                                   const Error& err) {
  // A replay needs a reused session, no injected key, an unauthorized answer and a context that is
  // still alive. A reused session that fails for another reason is not replayed, because the step
  // below renews rejected credentials and nothing else.
  if (!got.reused || !cfg_.injectedKey.empty() || !IsHandshakeUnauthorized(err) || ctx.Done()) {
    return std::nullopt;
  }
  connection c = pool_.config();
  // Only this copy loses the token and workspace; got still holds the token its session was opened
  // with, which is passed on below as the rejected one.
  c.accessToken.clear();
  c.workspace.clear();
  auto [rctx, cancel] = WithTimeout(ctx, kPluginReplayRefreshTimeout);
  Status renewed = PrepareProfileWithRejectedToken(rctx, c, true, got.key.accessToken);
  cancel();
  if (!renewed) return std::nullopt;
  Result<pluginAcquisition> again = pool_.acquire(ctx);
  if (!again) return std::nullopt;
  return std::move(*again);
}

Result<mcp::CallToolResult> pluginBridgeServer::ForwardTool(const Context& ctx,
                                                            const std::string& name,
                                                            const mcp::CallToolRequest& request) {
  // The hold comes before a session is acquired, so a waiting poll does not occupy one. If the
  // context ends during the wait, the call fails here and nothing goes upstream.
  if (Status waited = throttler_->waitBeforeCall(ctx, name, request.arguments); !waited) {
    return Fail(waited.error());
  }
  Result<pluginAcquisition> got = pool_.acquire(ctx);
  if (!got) return Fail(pluginConnectionFailure(got.error(), cfg_.environment, settings_));
  SyncCatalogIfNeeded(ctx, got->client);

  mcp::CallToolParams params;
  params.name = name;
  params.arguments = request.arguments;
  params.meta = request.meta;
  const std::string encoded = params.Encode();
  pluginClient used = got->client;
  Result<std::string> raw = used->Session->Request(ctx, mcp::kMethodToolsCall, encoded);
  if (!raw) {
    pool_.invalidate(used);
    // A tool may have done its work upstream before the error came back, so sending it twice could
    // do the work twice. Only the names listed in isReadOnlyBridgeTool get a second attempt, and
    // at most one.
    if (isReadOnlyBridgeTool(name)) {
      if (std::optional<pluginAcquisition> again = ReplaySession(ctx, *got, raw.error())) {
        used = again->client;
        raw = used->Session->Request(ctx, mcp::kMethodToolsCall, encoded);
        if (!raw) pool_.invalidate(used);
      }
    }
  }
  if (!raw) return Fail(redactBridgeError(raw.error(), cfg_.injectedKey));
  // A result that needs no redaction and no reading by the poll throttle is passed on as its
  // bytes; the others are read (and redacted, and recorded).
  const bool polled = bridgePollTargetKey(name, request.arguments).has_value();
  const std::string_view trimmed = TrimSpace(*raw);
  if (!polled && trimmed.starts_with('{') &&
      rawHoldsNoSecret(*raw, cfg_.injectedKey, redactionForms(cfg_.injectedKey))) {
    mcp::CallToolResult passed;
    passed.passthrough = std::string(trimmed);
    return passed;
  }
  Result<mcp::CallToolResult> out = mcp::CallToolResult::Decode(*raw);
  if (!out) pool_.invalidate(used);  // an answer that is not a tool result fails like any other
  // Redaction runs before recording, so the throttler reads the same result that the host gets. An
  // error outcome is not recorded, which leaves the target's count as it was.
  out = redactBridgeToolOutcome(std::move(out), cfg_.injectedKey);
  if (out) throttler_->recordResult(name, request.arguments, &*out);
  return out;
}

Result<mcp::ReadResourceResult> pluginBridgeServer::ForwardRead(
    const Context& ctx, const mcp::ReadResourceRequest& request) {
  Result<pluginAcquisition> got = pool_.acquire(ctx);
  if (!got) return Fail(pluginConnectionFailure(got.error(), cfg_.environment, settings_));
  SyncCatalogIfNeeded(ctx, got->client);

  mcp::ReadResourceParams params;
  params.uri = request.uri;  // the URI alone: nothing else of the host's request goes upstream
  Result<mcp::ReadResourceResult> out = got->client->Session->ReadResource(ctx, params);
  if (!out) {
    pool_.invalidate(got->client);
    // Unlike a tool call, a read needs no check by name before it is sent again, since reading a
    // resource is not meant to change anything upstream.
    if (std::optional<pluginAcquisition> again = ReplaySession(ctx, *got, out.error())) {
      out = again->client->Session->ReadResource(ctx, params);
      if (!out) pool_.invalidate(again->client);
    }
  }
  return redactBridgeResourceOutcome(std::move(out), cfg_.injectedKey);
}

Status pluginBridgeServer::Serve(const Context& ctx, mcp::Transport& transport) {
  // The pool is closed on every way out (its session closes once no call holds it).
  struct closer {
    // The guard is declared before the first return, so its destructor also runs when the probe is
    // fatal or the catalogue is refused; on the normal way it runs after Run has returned.
    pluginUpstreamPool& pool;
    ~closer() { pool.close(); }
  } closePool{pool_};

  Error fatal;
  probeOutcome probe = Probe(ctx, fatal);
  if (fatal) return fatal;
  cachedPluginCatalog catalog;
  const bool live = probe.live.has_value();
  if (live) {
    catalog = std::move(*probe.live);
    // Set without the lock, because no handler runs before Run and so no other thread uses the
    // flag yet. It turns the late sync off: a live catalogue is not listed again.
    liveCatalogLoaded_ = true;
    savePluginCatalogCache(ctx, cfg_, catalog);
  } else {
    Result<cachedPluginCatalog> fallback = loadFallbackPluginCatalog(ctx, cfg_, options_.builtin);
    if (!fallback) {
      // When both fail, the host hears why no session could be had, not that the fallback was
      // missing.
      if (probe.acquireError) return probe.acquireError;
      return Fail(fallback.error());
    }
    catalog = std::move(*fallback);
  }

  // A host that closes the input is gone: calls still running are cancelled, upstream included,
  // so that serving ends at once instead of when upstream answers.
  mcp::ServerOptions serverOptions;
  serverOptions.cancel_at_end_of_input = true;
  server_ = std::make_unique<mcp::Server>(
      mcp::Implementation{std::string(kPluginBridgeServerName),
                          EffectiveInstalledVersion(ctx, cfg_, getenv_, settings_), ""},
      serverOptions);
  for (const mcp::Tool& t : catalog.Tools) {
    if (!usableTool(t) || !RegisterTool(t)) return Error::New("invalid upstream tool metadata");
  }
  server_->AddMiddleware(bridgeUpdateNoticeMiddleware(cfg_, getenv_, ctx, &settings_));
  for (const mcp::Resource& r : catalog.Resources) {
    if (r.uri.empty() || !RegisterResource(r)) {
      return Error::New("invalid upstream resource metadata");
    }
  }
  for (const mcp::ResourceTemplate& t : catalog.ResourceTemplates) {
    if (t.uri_template.empty() || !RegisterTemplate(t)) {
      return Error::New("invalid upstream template metadata");
    }
  }
  // Without resources or templates in the fallback, the host would have nothing to read through
  // until the late sync. This template gives it the read handler from the start. The built-in
  // catalogue fills in tools only, so it takes this way; a cache with even one resource does not.
  if (!live && catalog.Resources.empty() && catalog.ResourceTemplates.empty()) {
    if (Status st =
            server_->AddRawResourceTemplate(std::string(kPluginFallbackTemplate), ReadHandler());
        !st) {
      return Fail(st.error());
    }
  }
  // Run ends every request it took before it returns (at the end of the input by cancelling it):
  // no forwarding handler (and no late sync, which runs inside one) outlives it.
  return server_->Run(ctx, transport);
}

}  // namespace

// ---- listing ------------------------------------------------------------------------------------

Result<std::vector<mcp::Tool>> listAllPluginTools(const Context& ctx, mcp::Client& upstream) {
  std::vector<mcp::Tool> all;
  std::string cursor;
  // Three limits end the loop: the number of tools, a cursor equal to the one just used, and the
  // number of pages. The last is needed for cursors that alternate, say A, B, A, B, where no two
  // neighbours are equal.
  for (int page = 0; page < kPluginToolPagesMax; ++page) {
    Result<mcp::ListToolsResult> got = upstream.ListTools(ctx, cursor);
    if (!got) return Fail(got.error());
    for (mcp::Tool& t : got->tools) all.push_back(std::move(t));
    if (all.size() > kPluginToolsMax) return Fail(Error::New("too many upstream tools"));
    if (got->next_cursor.empty()) return all;
    if (got->next_cursor == cursor) {
      return Fail(Error::New("upstream tool pagination did not advance"));
    }
    cursor = std::move(got->next_cursor);
  }
  return Fail(Error::New("upstream tool pagination exceeded limit"));
}

// ---- the cache ----------------------------------------------------------------------------------

std::string pluginCatalogCachePath(const connection& cfg) {
  // An empty path means no cache: savePluginCatalogCache does nothing and
  // loadFallbackPluginCatalog goes straight to the built-in tools.
  if (cfg.profile.empty()) return "";
  return files::JoinPath(ProfileDirectory(cfg.profile), kPluginCatalogCacheName);
}

Result<std::string> encodePluginCatalog(const cachedPluginCatalog& catalog) {
  json::WriteOptions w;
  w.sort_keys = false;
  // Appends one member to the object being built. With one tool and no resources the text is
  // {"tools":[...]}: an empty list is left out unless always is set, and decodePluginCatalog
  // accepts the missing member.
  auto list = [&](std::string_view key, const std::vector<std::string>& raws, bool always,
                  std::string& out) -> Status {
    if (raws.empty() && !always) return Ok();
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out += ":[";
    for (size_t i = 0; i < raws.size(); ++i) {
      Result<json::Value> v = bridgeDefinitionValue(raws[i]);
      if (!v) return Fail(v.error());
      if (i > 0) out.push_back(',');
      json::AppendValue(out, *v, w);
    }
    out.push_back(']');
    return Ok();
  };
  std::vector<std::string> tools, resources, templates;
  for (const mcp::Tool& t : catalog.Tools) tools.push_back(bridgeToolDefinition(t));
  for (const mcp::Resource& r : catalog.Resources) resources.push_back(bridgeResourceDefinition(r));
  for (const mcp::ResourceTemplate& t : catalog.ResourceTemplates) {
    templates.push_back(bridgeTemplateDefinition(t));
  }
  std::string out = "{";
  if (Status st = list("tools", tools, true, out); !st) return Fail(st.error());
  if (Status st = list("resources", resources, false, out); !st) return Fail(st.error());
  if (Status st = list("resource_templates", templates, false, out); !st) {
    return Fail(st.error());
  }
  out += "}\n";
  return out;
}

Result<cachedPluginCatalog> decodePluginCatalog(std::string_view bytes) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> doc = json::Parse(bytes, options);
  if (!doc) return Fail(doc.error());
  if (!doc->IsObject()) return Fail(Error::New("catalogue cache is not an object"));
  json::WriteOptions w;
  w.sort_keys = false;
  const Error unusable = Error::New("catalogue cache without usable tools");
  cachedPluginCatalog out;
  const json::Value* tools = doc->Find("tools");
  // One error covers a missing, mistyped or empty list as well as a bad item. A single bad tool
  // rejects the whole file, so that loadFallbackPluginCatalog turns to the built-in tools instead
  // of serving a partial list.
  if (tools == nullptr || !tools->IsArray() || tools->Items().empty()) return Fail(unusable);
  for (const json::Value& item : tools->Items()) {
    if (!item.IsObject()) return Fail(unusable);
    Result<mcp::Tool> t = mcp::Tool::FromRaw(json::Write(item, w));
    if (!t || !usableTool(*t)) return Fail(unusable);
    out.Tools.push_back(std::move(*t));
  }
  // A missing or mistyped list is read as empty, because the encoder leaves empty lists out. An
  // item that FromRaw refuses still rejects the cache.
  if (const json::Value* resources = doc->Find("resources");
      resources != nullptr && resources->IsArray()) {
    for (const json::Value& item : resources->Items()) {
      Result<mcp::Resource> r = mcp::Resource::FromRaw(json::Write(item, w));
      if (!r) return Fail(r.error());
      out.Resources.push_back(std::move(*r));
    }
  }
  if (const json::Value* templates = doc->Find("resource_templates");
      templates != nullptr && templates->IsArray()) {
    for (const json::Value& item : templates->Items()) {
      Result<mcp::ResourceTemplate> t = mcp::ResourceTemplate::FromRaw(json::Write(item, w));
      if (!t) return Fail(t.error());
      out.ResourceTemplates.push_back(std::move(*t));
    }
  }
  return out;
}

void savePluginCatalogCache(const Context& ctx, const connection& cfg,
                            const cachedPluginCatalog& catalog) {
  const std::string target = pluginCatalogCachePath(cfg);
  // An empty tool list is not saved: the decoder would refuse it, and it would replace a cache
  // that may still be usable.
  if (target.empty() || catalog.Tools.empty()) return;
  Result<std::string> bytes = encodePluginCatalog(catalog);
  if (!bytes) return;
  const std::string folder = ProfileDirectory(cfg.profile);
  if (!client::EnsurePrivateDirectory(ctx, folder)) return;
  Result<std::string> staging =
      client::CreatePrivateTempDirectory(ctx, folder, kPluginCatalogStagingPattern);
  if (!staging) return;
  const std::string staged = files::JoinPath(*staging, kPluginCatalogStagedName);
  // The steps sit in a lambda so that each early return still reaches the two clean-up lines after
  // it. These need their order: rmdir removes only an empty directory, so the staged file goes
  // first. Errors are dropped throughout, since the cache is optional and serving goes on without
  // it.
  [&] {
    if (!client::EnsurePrivateDirectory(ctx, *staging)) return;
    Result<client::PrivateFile> file = client::CreatePrivateFile(ctx, staged);
    if (!file) return;
    const bool written = file->Write(ctx, *bytes).ok() && file->Sync(ctx).ok();
    // Close stands first in the condition so that it is called after a failed write too; its own
    // failure also stops the replacement.
    if (!file->Close() || !written) return;
    // An existing cache is replaced only when it is a private file within the cache's own cap.
    Result<bool> exists = PathExists(target);
    if (!exists) return;
    if (*exists && !client::ReadPrivateFileUpTo(ctx, target, kPluginCatalogCacheMaxBytes)) return;
    (void)client::ReplacePrivateFile(ctx, staged, target);
  }();
  (void)::unlink(staged.c_str());
  (void)::rmdir(staging->c_str());
}

Result<cachedPluginCatalog> loadFallbackPluginCatalog(const Context& ctx, const connection& cfg,
                                                      const pluginBuiltinCatalog& builtin) {
  if (const std::string path = pluginCatalogCachePath(cfg); !path.empty()) {
    if (Result<std::string> bytes =
            client::ReadPrivateFileUpTo(ctx, path, kPluginCatalogCacheMaxBytes)) {
      if (Result<cachedPluginCatalog> cached = decodePluginCatalog(*bytes)) return cached;
    }
  }
  Result<std::vector<mcp::Tool>> tools = builtin ? builtin() : capabilitymcp::DefaultPublicTools();
  if (!tools) return Fail(tools.error());
  cachedPluginCatalog out;
  out.Tools = std::move(*tools);
  return out;
}

bool isReadOnlyBridgeTool(std::string_view name) {
  // The count must match the list: with fewer than 14 names the rest of the array would be empty
  // views, and an empty name would then be found. A name belongs here only if running the tool
  // twice does no harm, because ForwardTool may send it again.
  static constexpr std::array<std::string_view, 14> kReadOnly = {
      "zelnor_guide",
      "zelnor_task_view",
      "zelnor_canvas_read",
      "zelnor_project_get",
      "zelnor_task_result",
      "zelnor_resource_get",
      "zelnor_projects_list",
      "zelnor_task_progress",
      "zelnor_generation_get",
      "zelnor_resources_list",
      "zelnor_generation_quote",
      "zelnor_resource_download",
      "zelnor_canvas_timeline_read",
      "zelnor_generation_models_list",
  };
  return std::find(kReadOnly.begin(), kReadOnly.end(), name) != kReadOnly.end();
}

// ---- redaction ----------------------------------------------------------------------------------

std::vector<std::string> redactionForms(std::string_view secret) {
  std::vector<std::string> forms;
  // With no secret there are no forms. An empty form must not get into the list, because
  // redactText would match it at every position and not come to an end.
  if (secret.empty()) return forms;
  // Equal forms are kept once, so abc, which needs no percent-encoding, gives one form, while a/b
  // gives three: a/b, a%2Fb and a%2fb.
  auto add = [&](std::string f) {
    if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
  };
  add(std::string(secret));
  for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
    std::string encoded;
    // The bytes are read as unsigned, because c >> 4 is used as an index and a negative char would
    // make it negative. The slash, 0x2F, gives the indexes 2 and 15, so it becomes %2F.
    for (unsigned char c : secret) {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
      if (unreserved) {
        encoded.push_back(static_cast<char>(c));
      } else {
        encoded.push_back('%');
        encoded.push_back(digits[c >> 4]);
        encoded.push_back(digits[c & 15]);
      }
    }
    add(std::move(encoded));
  }
  return forms;
}

bool redactText(std::string& s, const std::vector<std::string>& forms) {
  bool changed = false;
  for (const std::string& f : forms) {
    size_t at = 0;
    while ((at = s.find(f, at)) != std::string::npos) {
      s.replace(at, f.size(), kRedacted);
      // The search goes on after the inserted text, so a form that occurs within kRedacted itself
      // is not found again and the loop ends.
      at += kRedacted.size();
      changed = true;
    }
  }
  return changed;
}

Error redactBridgeError(const Error& err, std::string_view secret) {
  if (secret.empty() || err.IsNil()) return err;
  const std::vector<std::string> forms = redactionForms(secret);
  if (const mcp::RpcError* rpc = mcp::AsRpcError(err)) {
    std::string message = rpc->message;
    redactText(message, forms);
    // The message is edited in place, but data that contains a form is dropped as a whole. The
    // code is kept, so the host can still tell the kind of error.
    std::string data = containsAny(rpc->data, forms) ? std::string() : rpc->data;
    return mcp::MakeRpcError(rpc->code, std::move(message), std::move(data));
  }
  std::string text = err.Text();
  // Without a match the original error goes back, so a later test of its kind still works; a
  // redacted one is a new error made from the text alone.
  if (!redactText(text, forms)) return err;
  return Error::New(std::move(text));
}

Result<mcp::CallToolResult> redactBridgeToolOutcome(Result<mcp::CallToolResult> outcome,
                                                    std::string_view secret) {
  if (secret.empty()) return outcome;
  if (!outcome) return Fail(redactBridgeError(outcome.error(), secret));
  const std::vector<std::string> forms = redactionForms(secret);
  mcp::CallToolResult& r = *outcome;
  for (json::Value& item : r.content) redactValue(item, forms);
  if (r.structured_content) redactValue(*r.structured_content, forms);
  if (r.meta) redactValue(*r.meta, forms);
  return outcome;
}

Result<mcp::ReadResourceResult> redactBridgeResourceOutcome(Result<mcp::ReadResourceResult> outcome,
                                                            std::string_view secret) {
  if (secret.empty()) return outcome;
  if (!outcome) return Fail(redactBridgeError(outcome.error(), secret));
  const std::vector<std::string> forms = redactionForms(secret);
  for (mcp::ResourceContents& c : outcome->contents) {
    if (c.text) redactText(*c.text, forms);
    c.meta = redactRawJSON(c.meta, forms);
  }
  outcome->meta = redactRawJSON(outcome->meta, forms);
  return outcome;
}

// ---- serving ------------------------------------------------------------------------------------

void routePluginLogsToStandardError() {
  // When the host talks to the server over standard input and output, a log line on standard
  // output would land between the protocol messages, so logging has to move before serving starts.
  common::logger::UseStandardError();
  // The facility's default logger writes to standard error; a process logger set elsewhere is
  // replaced by it.
  obs::SetGlobalLogger(nullptr);
}

Status servePluginMCPWithOptions(const Context& ctx, const connection& cfg,
                                 mcp::Transport& transport, const Getenv& getenv,
                                 const pluginBridgeServerOptions& options) {
  if (!cfg.pluginProfile) return Error::New("plugin profile required");
  // Without settings in the options the compiled ones are used. The reference stays valid until
  // Serve has returned, which the server needs because it keeps it.
  const BuildSettings& settings =
      options.settings != nullptr ? *options.settings : CompiledBuildSettings();
  pluginBridgeServer server(cfg, getenv, settings, options);
  return server.Serve(ctx, transport);
}

Status servePluginMCPWithEnv(const Context& ctx, const connection& cfg, mcp::Transport& transport,
                             const Getenv& getenv) {
  routePluginLogsToStandardError();
  return servePluginMCPWithOptions(ctx, cfg, transport, getenv, {});
}

}  // namespace zelnor::capabilitycli
