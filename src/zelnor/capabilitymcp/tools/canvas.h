// The canvas tools and embedded canvas sessions.
//
// Six listed tools give a client direct access to the authored canvas of a project: run, run
// cancel, read, commit, timeline read and timeline commit. Each is registered through the strict
// UI registration against its full input schema (from the map the caller passes in, keyed by tool
// name) and calls one canvas gateway operation with the principal the server is built for. The
// raw results of reads and commits get their identifying members (project_id, and workflow_node_id
// for the timeline) added when the gateway left them out; a value the gateway gave is never
// replaced.
//
// Beside them, canvasEmbedSessionMiddleware serves the unlisted tool zelnor_canvas_embed_session
// and attaches an embedded session to the result of a plain whole-canvas read (a read naming only
// project_id, with or without include). Sessions come from the gateway's EmbedSessionIssuer face,
// asked for on every call; a gateway without it issues none.
//
// An embedded session carries a bearer credential. It reaches a client only in the result's
// _meta["zelnor/embedSession"]: the text and structured content of the embed tool hold the safe
// summary (project, workspace, canvas, thread, expiry, permissions), every failure is an envelope
// that holds nothing of the session, and nothing of a session is ever logged.
//
//   auto schemas = canvasInputSchemas();                       // capabilitymcp/inputschemas
//   registerCanvas(server, gateway, principal, *schemas);      // the six tools + the middleware
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/capabilitycanvas/gateway.h"
#include "zelnor/capability/capabilitycanvas/records.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

// The _meta key of a tool result that carries a whole embedded session.
inline constexpr std::string_view kEmbedSessionMetaKey = "zelnor/embedSession";

// raw with the given members added: a member is added, as a JSON string, only when its value is
// not empty and the object has no member of that name (whatever its value, null and "" included).
// raw comes back byte for byte when it is not a JSON object (null, an array, a string, invalid
// JSON) or when nothing was added; otherwise it is written again compactly with its keys in byte
// order, every other value kept as written apart from white space (number literals such as 1.0,
// 1e3 or 9007199254740993 stay as they are).
json::RawJSON injectJSONFields(const json::RawJSON& raw,
                               const std::map<std::string, std::string>& fields);

// The input schema of zelnor_canvas_embed_session: {project_id} only, project_id 1 to 128
// characters of [A-Za-z0-9_.:-]. Built afresh on each call.
json::Schema canvasEmbedSessionInputSchema();

// The safe summary of a session, the only part of it allowed outside _meta: {project_id,
// workspace_id, canvas_id, thread_id, expires_at, permissions}, in this order.
json::Value canvasEmbedSessionSummary(const capabilitycanvas::EmbedSessionResult& session);

// The receiving middleware that answers zelnor_canvas_embed_session itself and attaches sessions
// to plain reads of zelnor_canvas_read. It serves the one principal it is given.
mcp::Middleware canvasEmbedSessionMiddleware(json::Schema embed_schema,
                                             std::shared_ptr<capabilitycanvas::Gateway> gateway,
                                             const capabilityauth::Principal& principal);

// Registers zelnor_canvas_run, zelnor_canvas_run_cancel, zelnor_canvas_read,
// zelnor_canvas_commit, zelnor_canvas_timeline_read and zelnor_canvas_timeline_commit, in this
// order, each with schemas[its name] as its full input schema, then installs the embed-session
// middleware on the server. `schemas` has the type of capabilitymcp::InputSchemas.
void registerCanvas(mcp::Server& server, std::shared_ptr<capabilitycanvas::Gateway> gateway,
                    const capabilityauth::Principal& principal,
                    const std::map<std::string, json::Schema>& schemas);

}  // namespace zelnor::capabilitymcp
