/*
 * Turns question calls into JSON for display: a call's metadata becomes a payload whose items and
 * options carry derived ids, and an approved answer is rewritten in terms of those ids.
 * FormatNativeProtocolApprovalViewQuestions drives both steps and builds the payload first,
 * because the answer is matched against it by question text and option label. The ids depend only
 * on the call id and on positions, so they need no storage, but reordering questions or options
 * changes what an id points to. A payload that cannot be built is an error, while an unusable
 * answer merely leaves the view's answer unset.
 */
#include "zelnor/database/native/nativeprotocol/question_display.h"

#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/native/nativeprotocol/question_display_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::database {

namespace {

// The NUL bytes keep the parts from running together: " call-1 " with "item" and 2 gives call-1,
// NUL, item, NUL, 2. Changing the trimming, the separators or the order changes every derived id.
std::string questionDisplayName(std::string_view id, std::string_view kind, size_t index) {
  std::string name(TrimSpace(id));
  name.push_back('\0');
  name.append(kind);
  name.push_back('\0');
  name.append(std::to_string(index));
  return name;
}

// The answer values of one item: a string counts as a list of one; otherwise a non-empty list of
// strings. False when the value is neither.
bool questionDisplayValues(const json::Value& v, std::vector<std::string>* out) {
  if (v.IsString()) {
    out->push_back(v.AsString());
    return true;
  }
  if (!v.IsArray() || v.Items().empty()) return false;
  for (const json::Value& item : v.Items()) {
    // Strings before the bad element are already in out, so the caller must discard out on false.
    if (!item.IsString()) return false;
    out->push_back(item.AsString());
  }
  return true;
}

}  // namespace

const json::Record<nativePauseQuestionOption>& nativePauseQuestionOption::JsonRecord() {
  using O = nativePauseQuestionOption;
  // Built once on first call and deliberately never deleted, so the returned reference stays valid
  // even while other statics are destroyed at exit.
  static const auto& r = *new auto(json::Record<O>("nativePauseQuestionOption")
                                       .Field("option_id", &O::OptionID)
                                       .Field("label", &O::Label)
                                       .Field("description", &O::Description, json::kOmitEmpty));
  return r;
}

const json::Record<nativePauseQuestionItem>& nativePauseQuestionItem::JsonRecord() {
  using I = nativePauseQuestionItem;
  static const auto& r = *new auto(json::Record<I>("nativePauseQuestionItem")
                                       .Field("question_item_id", &I::QuestionItemID)
                                       .Field("question", &I::Question)
                                       .Field("options", &I::Options)
                                       .Field("multi_select", &I::MultiSelect)
                                       .Field("allow_other", &I::AllowOther));
  return r;
}

const json::Record<nativePauseQuestionPayload>& nativePauseQuestionPayload::JsonRecord() {
  using P = nativePauseQuestionPayload;
  static const auto& r = *new auto(json::Record<P>("nativePauseQuestionPayload")
                                       .Field("questions", &P::Questions)
                                       .Field("allow_skip", &P::AllowSkip));
  return r;
}

const json::Record<nativePauseQuestionAnswerEntry>& nativePauseQuestionAnswerEntry::JsonRecord() {
  using E = nativePauseQuestionAnswerEntry;
  static const auto& r = *new auto(json::Record<E>("nativePauseQuestionAnswerEntry")
                                       .Field("question_item_id", &E::QuestionItemID)
                                       .Field("selected_option_ids", &E::SelectedOptionIDs)
                                       .Field("other_text", &E::OtherText));
  return r;
}

const json::Record<nativePauseQuestionAnswerPayload>&
nativePauseQuestionAnswerPayload::JsonRecord() {
  using A = nativePauseQuestionAnswerPayload;
  static const auto& r = *new auto(json::Record<A>("nativePauseQuestionAnswerPayload")
                                       .Field("answers", &A::Answers)
                                       .Field("skipped", &A::Skipped));
  return r;
}

std::string stableNativePauseQuestionItemID(std::string_view questionCallID, size_t index) {
  return "qitem_" + UUIDv5(kNamespaceOID, questionDisplayName(questionCallID, "item", index));
}

// The item id already depends on the call and the question's position, so option 0 of two
// questions gets two different ids.
std::string stableNativePauseQuestionOptionID(std::string_view questionItemID, size_t index) {
  return "qoption_" + UUIDv5(kNamespaceOID, questionDisplayName(questionItemID, "option", index));
}

Result<nativePauseQuestionPayload> buildNativePauseQuestionDisplayPayload(
    const nativeprotocol::QuestionCall& call) {
  nativeprotocol::QuestionMetadata metadata;
  if (Status st = nativeprotocol::ReadQuestionMetadataWithPolicy(call.Metadata.bytes,
                                                                 call.Unrestricted, &metadata);
      !st) {
    return Fail(st.error());
  }
  nativePauseQuestionPayload payload;
  for (size_t i = 0; i < metadata.Questions.size(); ++i) {
    const nativeprotocol::QuestionItem& q = metadata.Questions[i];
    // AllowOther is not set here and keeps its default of true, as does AllowSkip on the payload.
    nativePauseQuestionItem item;
    item.QuestionItemID = stableNativePauseQuestionItemID(call.ID, i);
    item.Question = q.Question;
    item.MultiSelect = q.MultiSelect;
    for (size_t j = 0; j < q.Options.size(); ++j) {
      item.Options.push_back({stableNativePauseQuestionOptionID(item.QuestionItemID, j),
                              q.Options[j].Label, q.Options[j].Description});
    }
    payload.Questions.push_back(std::move(item));
  }
  return payload;
}

std::optional<std::string> buildNativePauseQuestionDisplayAnswer(
    const nativePauseQuestionPayload& payload, const nativeprotocol::Feedback& feedback) {
  // The size is checked before parsing, so oversized arguments cost no parse; exactly 65,536 bytes
  // still pass.
  if (!feedback.Approval || !feedback.Approval->Approved ||
      feedback.Approval->OverrideArgs.bytes.size() > kMaxQuestionDisplayAnswerBytes) {
    return std::nullopt;
  }
  Result<json::Value> args = json::Parse(feedback.Approval->OverrideArgs.bytes);
  if (!args || !args->IsObject()) return std::nullopt;
  const json::Value* answers = args->Find("answers");
  if (answers == nullptr || answers->IsNull() || !answers->IsObject()) return std::nullopt;
  nativePauseQuestionAnswerPayload out;
  // An approval with an empty "answers" object counts as a skip. Keys that match no question do
  // not: they yield Skipped false and no entries.
  out.Skipped = answers->size() == 0;
  for (const nativePauseQuestionItem& item : payload.Questions) {
    if (out.Skipped) break;
    // The lookup needs the exact question text, so two items with the same text both receive the
    // same answer. A question without an answer gets no entry.
    const json::Value* answer = answers->Find(item.Question);
    if (answer == nullptr) continue;
    std::vector<std::string> values;
    // One malformed answer discards the whole result, including entries already built, so a
    // partial answer is never shown.
    if (!questionDisplayValues(*answer, &values)) return std::nullopt;
    nativePauseQuestionAnswerEntry entry;
    entry.QuestionItemID = item.QuestionItemID;
    std::vector<std::string> other;
    for (const std::string& value : values) {
      bool matched = false;
      for (const nativePauseQuestionOption& option : item.Options) {
        // Labels are compared exactly and the first match wins. With options Red and Blue, the
        // values Blue, Green and Teal select the id of option 1 and leave "Green, Teal" as
        // OtherText.
        if (option.Label == value) {
          entry.SelectedOptionIDs.push_back(option.OptionID);
          matched = true;
          break;
        }
      }
      if (!matched) other.push_back(value);
    }
    entry.OtherText = Join(other, ", ");
    out.Answers.push_back(std::move(entry));
  }
  Result<std::string> text = json::Marshal(out);
  if (!text) return std::nullopt;
  return *text;
}

Status FormatNativeProtocolApprovalViewQuestions(NativeProtocolApprovalView* view) {
  if (view == nullptr) return Ok();
  for (NativeProtocolQuestionView& q : view->Questions) {
    // A view formatted earlier has lost its call, so a second pass leaves its payload and answer
    // as they are.
    if (!q.Call) continue;
    Result<nativePauseQuestionPayload> payload = buildNativePauseQuestionDisplayPayload(*q.Call);
    if (!payload) return Fail(payload.error());
    Result<std::string> text = json::Marshal(*payload);
    if (!text) return Fail(text.error());
    q.Payload = json::RawJSON{*text};
    if (q.Answered && q.Answers) {
      if (std::optional<std::string> answer =
              buildNativePauseQuestionDisplayAnswer(*payload, *q.Answers)) {
        q.Answer = json::RawJSON{*answer};
      }
    }
    // Dropped only now, since the payload and the answer are both read from them. After an early
    // error return this view still holds its call, while the views before it are already
    // converted.
    q.Call.reset();
    q.Answers.reset();
  }
  // History entries are views themselves, so the recursion also reaches any history nested in
  // them.
  for (NativeProtocolApprovalView& h : view->History) {
    if (Status st = FormatNativeProtocolApprovalViewQuestions(&h); !st) return Fail(st.error());
  }
  return Ok();
}

}  // namespace zelnor::database
