/*
 * Runs one resume through the database's claim, prepare, receipt and complete operations, passing
 * the clock's current time where an operation takes one. A successful Claim fills claim_, which
 * the later steps present, and Prepare fills prepared_, which Post turns into JSON and keeps in
 * posted_. Complete and Retry leave claim_ in place, so a finished or outdated claim can be
 * presented again until another Claim succeeds or set_claim replaces it.
 */
#include "tests/support/nativedelivery/fake_delivery_worker.h"

#include <utility>

#include "zelnor/base/json/record.h"

namespace zelnor::testsupport {

namespace {

// A step called without a claim ends in this error before it reaches the database.
Error noClaimHeld() { return Errorf("fake delivery worker: no claim held"); }

}  // namespace

Result<std::vector<std::string>> FakeDeliveryWorker::List(int64_t limit,
                                                          const std::vector<std::string>& taskIDs) {
  return database::ListNativeProtocolResumeCommands(db_, ctx_, route_, clock_.Now(), limit,
                                                    taskIDs);
}

// False means the operation succeeded but gave no claim. In that case, as on an error, claim_ and
// prepared_ keep their earlier values, so a following step would still act for the previous id.
Result<bool> FakeDeliveryWorker::Claim(std::string_view commandID) {
  Result<std::optional<database::NativeProtocolResumeClaim>> got =
      database::ClaimNativeProtocolResume(db_, ctx_, commandID, route_, clock_.Now());
  if (!got) return Fail(got.error());
  if (!got->has_value()) return false;
  claim_ = std::move(**got);
  // A payload prepared under the previous claim must not be posted under the new one, so Post
  // fails until Prepare has succeeded again.
  prepared_.reset();
  return true;
}

Result<database::NativeProtocolResumePayload> FakeDeliveryWorker::Bind(
    std::string_view sourceContext, std::string_view metadata,
    const std::optional<nativeprotocol::APResumeEnvironment>& environment) {
  if (!claim_) return Fail(noClaimHeld());
  return database::BindNativeProtocolResumeContext(db_, ctx_, *claim_, sourceContext, metadata,
                                                   environment);
}

Result<bool> FakeDeliveryWorker::Prepare(std::string_view sessionSnapshot,
                                         std::string_view wireDigest) {
  if (!claim_) return Fail(noClaimHeld());
  Result<std::optional<database::NativeProtocolResumePayload>> got =
      database::PrepareNativeProtocolResumePostWithWireDigest(db_, ctx_, *claim_, sessionSnapshot,
                                                              clock_.Now(), wireDigest);
  if (!got) return Fail(got.error());
  // Assigned even when empty: a refused Prepare drops an earlier payload and Post then fails. An
  // error returns above and leaves the earlier payload.
  prepared_ = *got;
  return prepared_.has_value();
}

Result<std::string> FakeDeliveryWorker::Post() {
  if (!prepared_) return Fail(Errorf("fake delivery worker: nothing prepared to post"));
  Result<std::string> body = json::Marshal(prepared_->Request);
  if (!body) return Fail(body.error());
  // Only a body that was marshalled is recorded. prepared_ stays set, so posting twice records the
  // same body twice.
  posted_.push_back(*body);
  return body;
}

Result<database::NativeProtocolResumePayload> FakeDeliveryWorker::Receipt(int httpStatus,
                                                                          std::string_view body) {
  if (!claim_) return Fail(noClaimHeld());
  return database::RecordNativeProtocolResumeReceipt(db_, ctx_, *claim_, httpStatus, body,
                                                     clock_.Now());
}

Result<database::NativeProtocolHandoff> FakeDeliveryWorker::Complete(
    std::string_view childSnapshot) {
  if (!claim_) return Fail(noClaimHeld());
  return database::CompleteNativeProtocolResume(db_, ctx_, *claim_, childSnapshot, clock_.Now());
}

Status FakeDeliveryWorker::Retry() {
  if (!claim_) return noClaimHeld();
  return database::RetryNativeProtocolResume(db_, ctx_, *claim_, clock_.Now());
}

Result<std::optional<database::NativeProtocolHandoff>> FakeDeliveryWorker::Deliver(
    std::string_view commandID, std::string_view sessionSnapshot, std::string_view acceptance,
    std::string_view childSnapshot, std::string_view wireDigest) {
  Result<bool> held = Claim(commandID);
  if (!held) return Fail(held.error());
  // Having nothing to claim is a success with an empty result, which callers must tell apart from
  // an error.
  if (!*held) return std::optional<database::NativeProtocolHandoff>();
  // A resume already recorded as accepted goes straight to Complete, so posted_ does not grow;
  // otherwise a full pass adds one body.
  if (claim_->Payload.Delivery.Certainty() != database::kDeliveryAccepted) {
    Result<bool> may = Prepare(sessionSnapshot, wireDigest);
    if (!may) return Fail(may.error());
    // The claim is still held after this return, so the caller can go on with Retry on the same
    // worker.
    if (!*may) return std::optional<database::NativeProtocolHandoff>();
    if (Result<std::string> body = Post(); !body) return Fail(body.error());
    Result<database::NativeProtocolResumePayload> receipt = Receipt(202, acceptance);
    if (!receipt) return Fail(receipt.error());
  }
  Result<database::NativeProtocolHandoff> done = Complete(childSnapshot);
  if (!done) return Fail(done.error());
  return std::optional<database::NativeProtocolHandoff>(*done);
}

}  // namespace zelnor::testsupport
