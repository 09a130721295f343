// The helpers that the files of tools and its tests share, kept out of its public header canvas.h.
#pragma once

#include "zelnor/capabilitymcp/tools/canvas.h"

namespace zelnor::capabilitymcp {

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

// The receiving middleware that answers zelnor_canvas_embed_session itself and attaches sessions
// to plain reads of zelnor_canvas_read. It serves the one principal it is given.
mcp::Middleware canvasEmbedSessionMiddleware(json::Schema embed_schema,
                                             std::shared_ptr<capabilitycanvas::Gateway> gateway,
                                             const capabilityauth::Principal& principal);

}  // namespace zelnor::capabilitymcp
