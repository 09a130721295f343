/*
 * Converts resume command payloads between their typed form and stored JSON, judges from the
 * delivery fields how far a post got, and writes a command row at most once. The writer inserts,
 * reads the row back by its id and compares it with what was asked for, all in the caller's
 * transaction. That comparison, not the insert's result, tells a replay from a conflict.
 */
#include "zelnor/database/native/nativeprotocol/resume_payload.h"

#include <string>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::database {

const json::Record<NativeProtocolDelivery>& NativeProtocolDelivery::JsonRecord() {
  using D = NativeProtocolDelivery;
  // The table is built on the first call and deliberately never freed, so references to it remain
  // valid even while other static objects are being destroyed.
  static const auto& r = *new auto(json::Record<D>("NativeProtocolDelivery")
                                       .Field("first_post_at", &D::FirstPostAt, json::kOmitEmpty)
                                       .Field("post_count", &D::PostCount, json::kOmitEmpty)
                                       .Field("receipt", &D::Receipt, json::kOmitEmpty)
                                       .Field("wire_digest", &D::WireDigest, json::kOmitEmpty));
  return r;
}

// Cross-checks the three fields and returns an empty string when they contradict each other. For
// example, PostCount 2 with a first post time and no receipt gives "acceptance_unknown", while
// PostCount 0 with a receipt, or PostCount 1 without a first post time, gives empty.
NativeProtocolDeliveryCertainty NativeProtocolDelivery::Certainty() const {
  // A time that is present but zero counts as no first post.
  const bool firstPost = FirstPostAt.has_value() && !FirstPostAt->IsZero();
  if (PostCount < 0 || PostCount > kMaxResumePosts) return {};
  if (PostCount == 0) {
    if (firstPost || Receipt.has_value()) return {};
    return std::string(kDeliveryNeverPosted);
  }
  if (!firstPost) return {};
  return std::string(Receipt.has_value() ? kDeliveryAccepted : kDeliveryAcceptanceUnknown);
}

const json::Record<NativeProtocolResumePayload>& NativeProtocolResumePayload::JsonRecord() {
  using P = NativeProtocolResumePayload;
  static const auto& r = *new auto(json::Record<P>("NativeProtocolResumePayload")
                                       .Field("stop_reason", &P::StopReason, json::kOmitEmpty)
                                       .Field("binding", &P::Binding)
                                       .Field("request", &P::Request)
                                       .Field("delivery", &P::Delivery));
  return r;
}

nativeprotocol::APIdentity NativeProtocolResumePayload::Identity() const {
  nativeprotocol::APIdentity id;
  id.Session.ConversationID = Request.Resume.ConversationID;
  id.Session.ParentSessionID = Request.Resume.ResumeFrom;
  id.TenantID = Binding.APTenantID;
  id.UserID = std::to_string(Binding.UserID);
  id.PresetID = Binding.APPresetID;
  id.UnrestrictedQuestions = false;
  return id;
}

Result<std::string> EncodeNativeProtocolResumePayload(const NativeProtocolResumePayload& payload) {
  return json::Marshal(payload);
}

// Clears out before decoding, so values from an earlier use cannot survive where the text leaves
// out a key.
Status decodeNativeProtocolResumePayload(std::string_view text, NativeProtocolResumePayload* out) {
  *out = NativeProtocolResumePayload{};
  return json::Unmarshal(text, out);
}

Status sameNativeProtocolJSON(std::string_view stored, std::string_view candidate) {
  Result<std::string> a = nativeprotocol::CanonicalJSON(stored);
  if (!a) return Fail(a.error());
  Result<std::string> b = nativeprotocol::CanonicalJSON(candidate);
  if (!b) return Fail(b.error());
  if (*a == *b) return Ok();
  // Reached only when the canonical bytes differ. A parse failure here is reported as a conflict,
  // not as a parse error.
  Result<json::Value> va = json::Parse(*a);
  Result<json::Value> vb = json::Parse(*b);
  if (va && vb && json::JsonEqual(*va, *vb)) return Ok();
  return nativeprotocol::ErrConflict;
}

Status writeNativeProtocolCommandOnce(const Context& ctx, const orm::Session& tx,
                                      AgentPlatformTaskCommandPO& row) {
  // The count is not looked at, because a skipped insert is an expected outcome. If the skip came
  // from a clash on something other than the command id, the read below finds no row and its error
  // is returned.
  Result<int64_t> inserted = tx.Model<AgentPlatformTaskCommandPO>()
                                 .OnConflict(orm::OnConflict::DoNothing())
                                 .Create(ctx, &row);
  if (!inserted) return Fail(inserted.error());
  AgentPlatformTaskCommandPO stored;
  if (Status st = tx.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ?", row.CommandID)
                      .First(ctx, &stored);
      !st) {
    return Fail(st.error());
  }
  // Status is not compared, so a replay still matches after the stored command has moved on, as
  // long as its payload is unchanged.
  if (stored.TaskID != row.TaskID || stored.CommandType != row.CommandType ||
      stored.IdempotencyKey != row.IdempotencyKey) {
    return Errorf("%w: command %s is stored for another task, type or key",
                  nativeprotocol::ErrConflict, row.CommandID);
  }
  // jsonb renders numbers anew: the same command compares equal by value.
  return sameNativeProtocolJSON(stored.PayloadJSON.text, row.PayloadJSON.text);
}

}  // namespace zelnor::database
