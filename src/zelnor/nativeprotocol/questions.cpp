/*
 * Checks question metadata and ties each question to the approval call of the session that asks
 * it. ReadQuestionMetadataWithPolicy decodes and validates the text in a restricted or an
 * unrestricted form, and newQuestionCall builds on it to produce canonical metadata and a derived
 * id. RegisterQuestionCall and ReadCallBinding both run newQuestionCall again instead of relying
 * on the id and metadata they are given, so a change to its rules also affects bindings already
 * stored.
 */
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/canonical_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {

// The record is built on the first call and never destroyed, so the reference stays valid even
// while static objects are torn down at exit. The other JsonRecord functions follow the same
// pattern.
const json::Record<QuestionOption>& QuestionOption::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<QuestionOption>("QuestionOption")
                    .Field("label", &QuestionOption::Label)
                    .Field("description", &QuestionOption::Description, json::kOmitEmpty));
  return r;
}

const json::Record<QuestionItem>& QuestionItem::JsonRecord() {
  static const auto& r = *new auto(json::Record<QuestionItem>("QuestionItem")
                                       .Field("question", &QuestionItem::Question)
                                       .Field("options", &QuestionItem::Options, json::kOmitEmpty)
                                       .Field("multi_select", &QuestionItem::MultiSelect));
  return r;
}

const json::Record<QuestionMetadata>& QuestionMetadata::JsonRecord() {
  static const auto& r = *new auto(json::Record<QuestionMetadata>("QuestionMetadata")
                                       .Field("type", &QuestionMetadata::Type)
                                       .Field("questions", &QuestionMetadata::Questions));
  return r;
}

namespace {

// Wraps ErrInvalid through %w, so callers can test the kind of error with Is(ErrInvalid) whatever
// the text says.
Error questionInvalid(std::string_view what) {
  return Errorf("%w: question metadata: %s", ErrInvalid, what);
}

// True when the JSON text nests arrays and objects deeper than max (brackets inside strings do not
// count). Linear and without recursion, so it is safe on any input.
bool questionNestsDeeper(std::string_view text, int max) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string. After a
        // trailing backslash the index just passes the end and the loop stops.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The outermost container counts as level 1: with max 64, the 64th open bracket passes and
      // the 65th returns at once, leaving the rest unread.
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      // Brackets are counted, not matched: [} comes back to zero here, and refusing it is left to
      // the JSON parser.
      --depth;
    }
  }
  return false;
}

// The caps of the unrestricted form, where the restricted size rule does not apply.
Status checkUnrestrictedCaps(std::string_view metadata) {
  // The size comes first, so the scan below runs over a bounded text. A text of exactly the
  // maximum passes.
  if (metadata.size() > kMaxUnrestrictedMetadataBytes) {
    return questionInvalid("more than 33554432 bytes");
  }
  if (questionNestsDeeper(metadata, kMaxUnrestrictedMetadataDepth)) {
    return questionInvalid("nested more than 64 levels");
  }
  return Ok();
}

// Options given as plain strings become {"label": <string>}; the rest is written back as read.
std::string rewriteStringOptions(std::string_view metadata) {
  json::ReadOptions options;
  // A repeated key does not stop this parse; its last value stands and the earlier ones are
  // dropped from the rewritten text.
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> value = json::Parse(metadata, options);
  // Text that does not parse or is not an object goes back unchanged, so the caller's Unmarshal
  // reports the error.
  if (!value || !value->IsObject()) return std::string(metadata);
  json::Value* questions = value->Find("questions");
  if (questions != nullptr && questions->IsArray()) {
    for (json::Value& item : questions->MutableItems()) {
      // Values of an unexpected type are left as they are, for the decoder to judge.
      if (!item.IsObject()) continue;
      json::Value* opts = item.Find("options");
      if (opts == nullptr || !opts->IsArray()) continue;
      for (json::Value& opt : opts->MutableItems()) {
        if (!opt.IsString()) continue;
        // ["yes",{"label":"no"}] becomes [{"label":"yes"},{"label":"no"}]. The new object is
        // complete before it replaces opt, because its text is read out of opt.
        json::Value label = json::Value::Object();
        label.Set("label", json::Value::String(opt.AsString()));
        opt = std::move(label);
      }
    }
  }
  return json::Write(*value);
}

}  // namespace

// Use *out only after Ok: it is cleared at the start, but a rule that fails after decoding leaves
// the decoded fields in it.
Status ReadQuestionMetadataWithPolicy(std::string_view metadata, bool unrestricted,
                                      QuestionMetadata* out) {
  *out = QuestionMetadata{};
  // Keeps the caller's text for the U+0000 check. The rewriting below drops earlier values of
  // repeated keys, so an escape in one of them would go unseen there.
  const std::string_view received = metadata;
  std::string rewritten;
  if (unrestricted) {
    // The caps must pass before rewriteStringOptions parses the text.
    if (Status st = checkUnrestrictedCaps(metadata); !st) return Fail(st.error());
    rewritten = rewriteStringOptions(metadata);
    // metadata now views rewritten, which is declared outside this block so that it outlives the
    // decoding.
    metadata = rewritten;
  } else if (metadata.size() > kMaxQuestionMetadataBytes) {
    return questionInvalid("more than 65536 bytes");
  }
  // In the restricted form, plain-string options fail here, since nothing has turned them into
  // objects.
  if (Status st = json::Unmarshal(metadata, out, json::kLenient); !st) {
    return Errorf("%w: question metadata: %v", ErrInvalid, st.error());
  }
  // Anywhere, not only in the fields read here: the pause activity shows the metadata as jsonb.
  if (holdsNulEscape(received)) return questionInvalid("holds U+0000, which cannot be shown");
  // Compared exactly: "Question" is refused.
  if (out->Type != "question") return questionInvalid("type is not \"question\"");
  if (out->Questions.empty()) return questionInvalid("no questions");
  if (!unrestricted && out->Questions.size() > 4) return questionInvalid("more than 4 questions");
  std::set<std::string> texts;
  for (const QuestionItem& item : out->Questions) {
    if (IsBlank(item.Question)) return questionInvalid("blank question");
    if (!unrestricted) {
      // Question texts are compared exactly and across the whole metadata, unlike option labels.
      if (!texts.insert(item.Question).second) return questionInvalid("question asked twice");
      // No options at all is accepted, and so are two or more; just the single option is refused.
      if (item.Options.size() == 1) return questionInvalid("a question with a single option");
    }
    // A new set for each question: "x" may be a label in two questions, but not twice in one.
    std::set<std::string> labels;
    for (const QuestionOption& option : item.Options) {
      if (IsBlank(option.Label)) return questionInvalid("blank option label");
      if (!unrestricted && !labels.insert(option.Label).second) {
        return questionInvalid("option label repeated");
      }
    }
  }
  return Ok();
}

// The metadata is not part of the digest, so a call keeps its question id even when its questions
// change. Comparing ids therefore says nothing about the metadata.
std::string questionID(const Session& session, std::string_view toolCallID) {
  return "question_" +
         FactDigest(std::vector<std::string>{session.ConversationID, session.ParentSessionID,
                                             std::string(toolCallID)});
}

Result<QuestionCall> newQuestionCall(const Session& session, const PendingCall& call,
                                     std::string_view metadata, bool unrestricted) {
  if (!session.valid() || !call.valid() || call.Kind != kCallKindApproval) {
    return Fail(Errorf("%w: a question call is an approval call of a valid session", ErrInvalid));
  }
  // Limits are applied to the raw text before CanonicalJSON works on it, so oversized input is
  // turned away early.
  if (unrestricted) {
    if (Status st = checkUnrestrictedCaps(metadata); !st) return Fail(st.error());
  } else if (metadata.size() > kMaxQuestionMetadataBytes) {
    return Fail(questionInvalid("more than 65536 bytes"));
  }
  Result<std::string> canonical = CanonicalJSON(metadata);
  if (!canonical) return Fail(canonical.error());
  QuestionMetadata decoded;
  // Reads the canonical text, so the limits apply a second time, to the bytes that will be kept.
  // The decoded form serves just as a check and is dropped.
  if (Status st = ReadQuestionMetadataWithPolicy(*canonical, unrestricted, &decoded); !st) {
    return Fail(st.error());
  }
  QuestionCall q;
  q.ID = questionID(session, call.ToolCallID);
  // String options stay strings here; their rewriting happens inside the reader and is not kept.
  q.Metadata.bytes = std::move(*canonical);
  q.Unrestricted = unrestricted;
  return q;
}

Status Store::RegisterQuestionCall(const Context& ctx, const Scope& scope, const Session& session,
                                   const CallBinding& binding) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!binding.Question || !binding.RequestID.empty() || binding.InvalidRequest ||
      binding.ExecutionRejected) {
    return Errorf("%w: a question binding holds a question and nothing else", ErrInvalid);
  }
  // Deriving again proves that the id belongs to this session and call and that the metadata
  // passes the rules of its form.
  Result<QuestionCall> derived = newQuestionCall(
      session, binding.Call, binding.Question->Metadata.bytes, binding.Question->Unrestricted);
  if (!derived || derived->ID != binding.Question->ID) {
    return Errorf("%w: question call does not derive from its session and metadata", ErrInvalid);
  }
  CallBinding stored = binding;
  // Stores the derived question, so the metadata is canonical even if the caller's was spaced
  // differently.
  stored.Question = std::move(*derived);
  // The pause check, the feedback check and the write share one transaction, with the session
  // locked first.
  return db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
    if (Status st = lockSession(ctx, tx, *scopeKey, session); !st) return Fail(st.error());
    auto pause = readPauseCalls(ctx, tx, *scopeKey, session);
    if (!pause) return Fail(pause.error());
    // A session without a recorded pause gives the same conflict as a pause that lacks this call.
    if (!*pause || !pauseHolds(**pause, stored.Call)) {
      return Errorf("%w: question call %s is not in the confirmed pause", ErrConflict,
                    stored.Call.ToolCallID);
    }
    const std::string key = callKey(*scopeKey, session, stored.Call.ToolCallID);
    Feedback answer;
    Result<bool> answered = readFeedbackIfAny(ctx, tx, *scopeKey, key, &answer);
    if (!answered) return Fail(answered.error());
    // Feedback may already be there before the binding. It must then name this question, carry no
    // request id and belong to the same call.
    if (*answered && (answer.QuestionID != stored.Question->ID || !answer.RequestID.empty() ||
                      answer.Call != stored.Call)) {
      return Errorf("%w: feedback of call %s does not answer its question", ErrConflict,
                    stored.Call.ToolCallID);
    }
    return putFact<NativeCoreCallPO>(ctx, tx, *scopeKey, key, stored);
  });
}

Result<CallBinding> Store::ReadCallBinding(const Context& ctx, const Scope& scope,
                                           const Session& session, const PendingCall& call) const {
  Result<std::string> scopeKey = scope.key();
  if (!scopeKey) return Fail(scopeKey.error());
  if (!session.valid() || !call.valid()) {
    return Fail(Errorf("%w: session or call", ErrInvalid));
  }
  CallBinding binding;
  if (Status st = readFact<NativeCoreCallPO>(
          ctx, db_, *scopeKey, callKey(*scopeKey, session, call.ToolCallID), &binding);
      !st) {
    return Fail(st.error());
  }
  auto conflict = [&](std::string_view what) {
    return Fail(Errorf("%w: binding of call %s: %s", ErrConflict, call.ToolCallID, what));
  };
  // The key holds the tool call id but not the kind, so a call with the same id and another kind
  // is caught here.
  if (binding.Call != call) return conflict("another call");
  // An invalid approval that passes is not returned yet: it goes on to the request id check at the
  // end.
  if (binding.InvalidRequest && (binding.Call.Kind != kCallKindApproval || binding.Question)) {
    return conflict("invalid approval of the wrong shape");
  }
  if (binding.ExecutionRejected) {
    if (binding.Call.Kind != kCallKindCall || !binding.RequestID.empty() || binding.Question ||
        binding.InvalidRequest) {
      return conflict("rejected execution of the wrong shape");
    }
    return binding;
  }
  if (binding.Question) {
    if (!binding.RequestID.empty()) return conflict("question with a request id");
    Result<QuestionCall> again = newQuestionCall(session, call, binding.Question->Metadata.bytes,
                                                 binding.Question->Unrestricted);
    // The id does not cover the metadata; damaged metadata shows up through newQuestionCall
    // failing instead.
    if (!again || again->ID != binding.Question->ID) return conflict("question of another id");
    binding.Question->Metadata = std::move(again->Metadata);
    return binding;
  }
  // Just request calls and invalid approvals get this far, and both need a request id.
  if (!ValidProtocolID(binding.RequestID)) return conflict("request id");
  return binding;
}

}  // namespace zelnor::nativeprotocol
