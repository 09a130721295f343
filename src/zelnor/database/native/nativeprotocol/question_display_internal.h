// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// question_display.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/question_display.h"

namespace zelnor::database {

// "qitem_" + UUID v5 (OID name space) of the trimmed call id, NUL, "item", NUL, the index.
std::string stableNativePauseQuestionItemID(std::string_view questionCallID, size_t index);

// "qoption_" + UUID v5 of the trimmed item id, NUL, "option", NUL, the index.
std::string stableNativePauseQuestionOptionID(std::string_view questionItemID, size_t index);

// The display payload of a question call, read in the form the call was accepted in (its
// unrestricted flag; string options become labels). nativeprotocol::ErrInvalid for metadata that
// form refuses.
Result<nativePauseQuestionPayload> buildNativePauseQuestionDisplayPayload(
    const nativeprotocol::QuestionCall& call);

// The display answer of an approving feedback whose override arguments (at most 65,536 bytes)
// hold an "answers" object keyed by question text; none otherwise.
std::optional<std::string> buildNativePauseQuestionDisplayAnswer(
    const nativePauseQuestionPayload& payload, const nativeprotocol::Feedback& feedback);

}  // namespace zelnor::database
