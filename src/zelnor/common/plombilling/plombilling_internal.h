// The helpers that the files of plombilling and its tests share, kept out of its public header
// plombilling.h.
#pragma once

#include "zelnor/common/plombilling/plombilling.h"

namespace zelnor::common::plombilling {

Labels observationLabels(std::string_view operation, std::string_view stage,
                         std::string_view reason, const Error& err);

// The process variable ENV as a label: "dev" when empty; "dev", "beta", "prod" kept; else
// "unknown".
std::string observationEnvironment();

// Writes one log line of a billing event ("plom_billing_contract" or "plom_credit_operation")
// through the process-wide logger: the labels, the scopes, the identifiers of the context's
// snapshot (or principal), the evidence, for credit operations the duration, and the context's
// log_id. Warning level for an error result, else info.
void writeObservation(const Context& ctx, std::string_view event, const Labels& labels,
                      double duration_seconds, const Evidence* evidence);

// The same fields, without writing (for tests and for callers that build their own entry).
obs::Fields observationFields(const Context& ctx, std::string_view event, const Labels& labels,
                              double duration_seconds, const Evidence* evidence);

// True when an identifier value may be logged: 1 to 160 bytes of ASCII letters, digits, "-", ".",
// "_" and ":", and not credential-like.
bool safeIdentifier(std::string_view value);

// Contains the personal-key prefix in any letter case, or is shaped like a signed web token (three
// non-empty runs of letters, digits, "-" and "_" joined by dots).
bool credentialLikeIdentifier(std::string_view value);

}  // namespace zelnor::common::plombilling
