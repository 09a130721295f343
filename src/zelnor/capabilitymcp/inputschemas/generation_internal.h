// The helpers that the files of inputschemas and its tests share, kept out of its public header
// generation.h.
#pragma once

#include "zelnor/capabilitymcp/inputschemas/generation.h"

namespace zelnor::capabilitymcp {

// A new map of the seven properties every start schema has: client_request_id, project_id,
// approval_mode, model, catalog_version, prompt, output_name.
std::map<std::string, json::Value> generationCommonProperties();

// The quote schema, assembled from the image, video and audio start schemas of `schemas` (which
// stay unchanged): a oneOf of one branch per media type (a copy of the start schema, rules
// included, without the per-call members client_request_id, approval_mode, output_name and prompts,
// whose media_type admits only that type), and at the top the union of the branches' properties
// (the first branch that has one gives it), with the nine video and audio modes as "mode".
Result<json::Schema> generationQuoteInputSchema(const InputSchemas& schemas);

}  // namespace zelnor::capabilitymcp
