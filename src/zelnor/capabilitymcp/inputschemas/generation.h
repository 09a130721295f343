// The full input schemas of the generation tools.
//
// Every schema is an object schema that admits only its declared properties. Beside types and
// bounds, the video, audio and models-list schemas carry an "allOf" of if/then(/else) rules that
// tie the allowed properties to the chosen mode, and the quote schema is a "oneOf" of one branch
// per media type. Calls are validated against these full schemas; a tool publishes them without
// their top-level composition keywords, so the rules are enforced but not advertised.
#pragma once

#include <map>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"
#include "zelnor/capabilitymcp/inputschemas/builders.h"

namespace zelnor::capabilitymcp {

// The eight schemas, keyed "zelnor_generation_models_list", "zelnor_generation_image_start",
// "zelnor_generation_video_start", "zelnor_generation_audio_start", "zelnor_generation_quote",
// "zelnor_generation_get", "zelnor_generation_cancel" and "zelnor_generation_respond"; or the first
// error met. Every call builds new schemas; the caller owns the map and may add to it.
Result<InputSchemas> GenerationInputSchemas();

}  // namespace zelnor::capabilitymcp
