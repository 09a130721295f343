// The helpers that the files of guidance and its tests share, kept out of its public header
// guidance.h.
#pragma once

#include "zelnor/capabilitymcp/guidance/guidance.h"

namespace zelnor::capabilitymcp {

const guidanceTexts& fixedGuidanceTexts();

// The built-in guide of a topic: the compiled-in file "guides/<topic>.md", unchanged.
Result<std::string_view> builtinGuide(std::string_view topic);

// The guide of one topic for a caller (taskCard: the host renders the task and generation
// cards). A topic outside the five fails with the invalid-argument sentinel of capabilityimage.
Result<guideResult> assembleGuide(const guidanceConfig& config, bool taskCard,
                                  std::string_view topic);

// One call of the tool: the raw arguments must be one JSON object of at most 32,768 bytes of
// valid UTF-8 whose only member is a non-empty string `topic`, given once, with nothing after it;
// then the guide is assembled. Refusals are the invalid-argument sentinel of capabilityimage.
Result<guideResult> handleGuide(const guidanceConfig& config, bool taskCard,
                                std::string_view rawArguments, const guideInput& input);

}  // namespace zelnor::capabilitymcp
