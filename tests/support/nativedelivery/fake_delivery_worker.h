// A stand-in for the host's resume delivery worker: it serves one route, reads the time from a
// FakeClock and drives one resume at a time through the outbox's operations in their calling
// order. "Posting" only counts the bodies the runtime would have received.
//
//   FakeDeliveryWorker worker(db, route, clock_);
//   ASSERT_TRUE(worker.Claim("native-pause-x").value());
//   worker.Bind(context, metadata, environment);
//   worker.Prepare(PausedSnapshotFixture(), "digest-1");   // then worker.Post()
//   worker.Receipt(202, AcceptedResumeFixture());
//   worker.Complete(ChildSnapshotFixture("running"));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_clock.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/nativeprotocol/runtime_resume.h"

namespace zelnor::testsupport {

class FakeDeliveryWorker {
 public:
  FakeDeliveryWorker(database::Database db, nativeprotocol::NativeProtocolRoute route,
                     const FakeClock& clock)
      : db_(std::move(db)), route_(std::move(route)), clock_(clock) {}

  // The due ids of the route.
  Result<std::vector<std::string>> List(int64_t limit = 32,
                                        const std::vector<std::string>& taskIDs = {});
  // Claims the id; true when the worker now holds it.
  Result<bool> Claim(std::string_view commandID);
  Result<database::NativeProtocolResumePayload> Bind(
      std::string_view sourceContext, std::string_view metadata,
      const std::optional<nativeprotocol::APResumeEnvironment>& environment);
  // The post guard; true when the worker may post now (the payload is kept for Post).
  Result<bool> Prepare(std::string_view sessionSnapshot, std::string_view wireDigest = "");
  // "Posts" the prepared request: records its JSON and returns it.
  Result<std::string> Post();
  Result<database::NativeProtocolResumePayload> Receipt(int httpStatus, std::string_view body);
  Result<database::NativeProtocolHandoff> Complete(std::string_view childSnapshot);
  Status Retry();

  // The whole cycle for one id: claim, bind (when context is given), prepare, post, receipt and
  // complete. Stops without error where a step has nothing to do.
  Result<std::optional<database::NativeProtocolHandoff>> Deliver(
      std::string_view commandID, std::string_view sessionSnapshot, std::string_view acceptance,
      std::string_view childSnapshot, std::string_view wireDigest = "digest-1");

  const std::optional<database::NativeProtocolResumeClaim>& claim() const { return claim_; }
  // Overrides the held claim (a worker that lost its lease keeps presenting the old one).
  void set_claim(database::NativeProtocolResumeClaim claim) { claim_ = std::move(claim); }
  // The bodies posted so far.
  const std::vector<std::string>& posted() const { return posted_; }

 private:
  database::Database db_;
  nativeprotocol::NativeProtocolRoute route_;
  const FakeClock& clock_;
  Context ctx_ = Context::Background();
  std::optional<database::NativeProtocolResumeClaim> claim_;
  std::optional<database::NativeProtocolResumePayload> prepared_;
  std::vector<std::string> posted_;
};

}  // namespace zelnor::testsupport
