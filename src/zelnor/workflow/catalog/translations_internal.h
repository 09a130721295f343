// The helpers that the files of catalog and its tests share, kept out of its public header
// translations.h.
#pragma once

#include "zelnor/workflow/catalog/translations.h"

namespace zelnor::workflow {

// The JSON string form of text used by the source fingerprint: quotes and backslashes escaped,
// \n \r \t \b \f, other bytes below 0x20 as \u00xx (lower-case hex), <, > and & as \u003c, \u003e
// and \u0026, U+2028 and U+2029 as \u2028 and \u2029, each byte that is not valid UTF-8 as
// \ufffd, every other character as its UTF-8 bytes.
void appendWorkflowAppFingerprintString(std::string& out, std::string_view text);

// The public, undeleted app (FOR UPDATE when lock is set) and its published version, else its
// newest. A missing app or version: orm::ErrRecordNotFound. s is the store's session or a
// transaction.
Result<WorkflowAppTranslationSourceResult> readWorkflowAppTranslationSource(const orm::Session& s,
                                                                            const Context& ctx,
                                                                            int64_t app_id,
                                                                            bool lock);

}  // namespace zelnor::workflow
