// The display of question calls: what the runtime asks (the display payload) and what the user
// answered (the display answer), with ids for every question item ("qitem_") and option
// ("qoption_") that stay the same at every rendering of the same question call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/nativeprotocol/records.h"

namespace zelnor::database {

struct nativePauseQuestionOption {
  std::string OptionID;
  std::string Label;
  std::string Description;  // left out when empty

  static const json::Record<nativePauseQuestionOption>& JsonRecord();
};

struct nativePauseQuestionItem {
  std::string QuestionItemID;
  std::string Question;
  std::vector<nativePauseQuestionOption> Options;  // [] when the question has none
  bool MultiSelect = false;
  bool AllowOther = true;

  static const json::Record<nativePauseQuestionItem>& JsonRecord();
};

struct nativePauseQuestionPayload {
  std::vector<nativePauseQuestionItem> Questions;
  bool AllowSkip = true;

  static const json::Record<nativePauseQuestionPayload>& JsonRecord();
};

struct nativePauseQuestionAnswerEntry {
  std::string QuestionItemID;
  std::vector<std::string> SelectedOptionIDs;
  std::string OtherText;  // always written

  static const json::Record<nativePauseQuestionAnswerEntry>& JsonRecord();
};

struct nativePauseQuestionAnswerPayload {
  std::vector<nativePauseQuestionAnswerEntry> Answers;
  bool Skipped = false;

  static const json::Record<nativePauseQuestionAnswerPayload>& JsonRecord();
};

// Override arguments above this size give no display answer.
inline constexpr size_t kMaxQuestionDisplayAnswerBytes = 65536;

// Fills "payload" (and "answer") of every question view that still carries its call, and drops
// the carried call and feedback, in the view and in its history; the first error is returned. A
// null view is no error.
Status FormatNativeProtocolApprovalViewQuestions(NativeProtocolApprovalView* view);

}  // namespace zelnor::database
