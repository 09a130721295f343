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
//   auto schemas = CanvasInputSchemas();                       // capabilitymcp/inputschemas
//   RegisterCanvas(server, gateway, principal, *schemas);      // the six tools + the middleware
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

// Registers zelnor_canvas_run, zelnor_canvas_run_cancel, zelnor_canvas_read,
// zelnor_canvas_commit, zelnor_canvas_timeline_read and zelnor_canvas_timeline_commit, in this
// order, each with schemas[its name] as its full input schema, then installs the embed-session
// middleware on the server. `schemas` has the type of capabilitymcp::InputSchemas.
void RegisterCanvas(mcp::Server& server, std::shared_ptr<capabilitycanvas::Gateway> gateway,
                    const capabilityauth::Principal& principal,
                    const std::map<std::string, json::Schema>& schemas);

}  // namespace zelnor::capabilitymcp
