// The helpers that the files of modelpricing and its tests share, kept out of its public header
// modelpricing.h.
#pragma once

#include "zelnor/common/modelpricing/modelpricing.h"

namespace zelnor::common::modelpricing {

// Decodes one JSON value strictly into a rule, campaign or audience. Failures: "JSON exceeds 8
// MiB", "JSON nesting exceeds limit", "duplicate or invalid JSON key", "trailing JSON", the
// reader's own syntax errors, and the decoder's errors (`json: unknown field "x"`, type errors); a
// campaign also refuses a null name with "campaign name must be a string, not null". A campaign
// target is written only after the whole decoding succeeded; a rule or audience target may be left
// partly filled.
Status strictDecode(std::string_view data, Rule* target);

Status strictDecode(std::string_view data, Campaign* target);

Status strictDecode(std::string_view data, Audience* target);

// "^(0|[1-9][0-9]*)(\.[0-9]+)?$": an unsigned decimal without leading zeros or exponent.
const Regex& decimalPattern();

// "^-?(0|[1-9][0-9]*)(\.[0-9]+)?$": the same with an optional minus sign.
const Regex& routingNumericPattern();

}  // namespace zelnor::common::modelpricing
