// The generation tools: estimate, discover models, start (image, video, audio), read, respond to
// and cancel one asynchronous media generation, each bound one to one to a generation gateway
// operation and called with the principal the tool server is built for.
//
//   auto schemas = GenerationInputSchemas();                    // the eight full input schemas
//   auto view = InlineObjectSchema<capabilitygeneration::View>();
//   RegisterGeneration(server, gateway, principal, *schemas, *view, /*ui=*/true);
//
// Every tool goes through the strict UI registration: arguments are validated against the tool's
// full input schema (taken from the map by tool name) and decoded strictly before the gateway is
// called. Only zelnor_generation_get does more than return what the gateway returned: a successful
// read passes the process-wide poll tracker, which raises poll_after_seconds and drops the prompt,
// output name and resolved parameters of a repeated unchanged read. Starts, responds and cancels
// are never paced and never recorded.
//
// The descriptions depend only on the UI flag, never on the caller: with it the three start tools
// carry the task card and the card sentences, and the get description the sentence telling the
// model that the card polls by itself.
#pragma once

#include <memory>

#include "zelnor/base/json/schema.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/capabilitygeneration/gateway.h"
#include "zelnor/capabilitymcp/inputschemas/builders.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

// Registers, in this order, zelnor_generation_quote, zelnor_generation_models_list,
// zelnor_generation_image_start, zelnor_generation_video_start, zelnor_generation_audio_start,
// zelnor_generation_get, zelnor_generation_respond and zelnor_generation_cancel.
//
// `schemas` maps each tool name to its full input schema and must hold all eight (a tool whose
// schema is missing refuses every call); `view_output_schema` is the output schema of the four
// tools that return the generation View; `ui` turns on the task card of the start tools and the
// card sentences of the descriptions.
void RegisterGeneration(mcp::Server& server, std::shared_ptr<capabilitygeneration::Gateway> gateway,
                        const capabilityauth::Principal& principal, const InputSchemas& schemas,
                        const json::Schema& view_output_schema, bool ui);

}  // namespace zelnor::capabilitymcp
