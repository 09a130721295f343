// Deterministic stand-ins for what the host hands to the prepare operations and the approval
// views: prepare guards and a chat-retry approval policy that count their calls and answer as told,
// a settings projector with a fixed answer, and the admission facts the host's execution admission
// writes (no operation of ours writes them).
//
//   CountingPrepareGuard guard;                      // guard.Refuse(err) to make it fail
//   PrepareNativeProtocolInvocation(db, ctx, route, inv, members, options, {guard.Guard()});
//   EXPECT_EQ(guard.Calls(), 1);
//   WriteAdmissionFact(ctx, db, binding.Scope(), ref, "admitted");
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/scope.h"
#include "zelnor/nativeprotocol/store_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// A guard that counts its calls and fails with the error it was told to (none: it passes). Copies
// of Guard() share the count.
class CountingPrepareGuard {
 public:
  void Refuse(Error err) {
    std::lock_guard lock(state_->mu);
    state_->err = std::move(err);
  }
  int Calls() const { return state_->calls.load(); }
  database::NativeProtocolPrepareGuard Guard() const {
    return [state = state_](orm::Session&, const nativeprotocol::NativeProtocolBinding&) -> Status {
      ++state->calls;
      std::lock_guard lock(state->mu);
      if (state->err) return state->err;
      return Ok();
    };
  }

 private:
  struct State {
    std::atomic<int> calls{0};
    std::mutex mu;
    Error err;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A chat-retry policy that approves the members it was given (or fails with the error it was told
// to) and counts its calls.
class FixedChatRetryPolicy {
 public:
  explicit FixedChatRetryPolicy(std::vector<nativeprotocol::MemberRef> approve = {})
      : state_(std::make_shared<State>()) {
    state_->approve = std::move(approve);
  }
  void Refuse(Error err) { state_->err = std::move(err); }
  int Calls() const { return state_->calls.load(); }
  database::NativeChatRetryApprovalPolicy Policy() const {
    return [state = state_](
               orm::Session&, const nativeprotocol::NativeProtocolBinding&,
               const nativeprotocol::Request&) -> Result<std::vector<nativeprotocol::MemberRef>> {
      ++state->calls;
      if (state->err) return Fail(state->err);
      return state->approve;
    };
  }

 private:
  struct State {
    std::atomic<int> calls{0};
    std::vector<nativeprotocol::MemberRef> approve;
    Error err;
  };
  std::shared_ptr<State> state_;
};

// A settings projector that answers every member with the same settings, hashed as the
// member's config hash.
inline database::NativeProtocolApprovalSpecProjector FixedSettingsProjector(
    std::string mediaType = "image", std::string modelID = "model-1") {
  return [mediaType = std::move(mediaType), modelID = std::move(modelID)](
             const nativeprotocol::PreparedMember&, const nativeprotocol::MemberRef& ref)
             -> std::optional<database::NativeProtocolApprovalSpecView> {
    database::NativeProtocolApprovalSpecView v;
    v.SchemaVersion = 1;
    v.SpecHash = ref.ConfigHash;
    v.MediaType = mediaType;
    v.ModelID = modelID;
    v.OutputCount = 1;
    return v;
  };
}

// Writes the admission of a member attempt into the scope's admission facts, as the host's
// execution admission does: "admitted" carries the attempt's execution id, any other outcome none.
// Write-once: the same admission again is a replay, another one nativeprotocol::ErrConflict.
inline Status WriteAdmissionFact(const Context& ctx, const orm::Session& db,
                                 const nativeprotocol::Scope& scope,
                                 const nativeprotocol::MemberRef& member,
                                 std::string_view outcome = nativeprotocol::kAdmissionAdmitted) {
  Result<std::string> key = scope.key();
  if (!key) return Fail(key.error());
  nativeprotocol::Admission admission{member, std::string(outcome), ""};
  if (outcome == nativeprotocol::kAdmissionAdmitted) {
    admission.ExecutionID = nativeprotocol::MemberExecutionID(*key, member);
  }
  return nativeprotocol::putFact<nativeprotocol::NativeCoreAdmissionPO>(
      ctx, db, *key, nativeprotocol::AdmissionFactKey(*key, member), admission);
}

}  // namespace zelnor::testsupport
