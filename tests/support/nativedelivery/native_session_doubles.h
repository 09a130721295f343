// Deterministic stand-ins for the functions the host hands to the native protocol's session
// operations: the execution callback that starts a generation, the answer function of a question
// call, and the lookups that know more of an observed runtime session. Each records what it was
// given; none keeps state beyond the test.
//
//   testsupport::ExecutionCallbackDouble host;
//   host.fail = Errorf("generation service down");
//   WithNativeProtocolExecution(db, ctx, route, inv, "e1", requestID, host.Callback());
//   EXPECT_EQ(host.calls.size(), 1u);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/database/native/nativeprotocol/decisions.h"
#include "zelnor/database/native/nativeprotocol/execution.h"
#include "zelnor/database/native/nativeprotocol/physical.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/records.h"

namespace zelnor::testsupport {

// The host's execution callback: records each call (task, request options, member ids) and
// returns fail when it is set; it writes nothing.
struct ExecutionCallbackDouble {
  struct Call {
    std::string TaskID;
    std::string Options;  // the prepared request's options
    std::vector<std::string> MemberIDs;
  };
  Error fail;  // returned when set (after the call is recorded)
  std::vector<Call> calls;

  database::NativeProtocolExecutionCallback Callback() {
    return [this](orm::Session&, const nativeprotocol::NativeProtocolBinding& binding,
                  const nativeprotocol::PreparedSnapshot& request,
                  const std::vector<nativeprotocol::MemberRef>& members) -> Status {
      Call c{binding.TaskID, request.Options.bytes, {}};
      for (const nativeprotocol::MemberRef& m : members) c.MemberIDs.push_back(m.MemberID);
      calls.push_back(std::move(c));
      if (fail) return fail;
      return Ok();
    };
  }
};

// The host's answer to a question call: approves with the given answers (override arguments), or
// returns the configured approval or error as it is. Records the questions it was asked.
struct QuestionAnswerDouble {
  nativeprotocol::Approval approval{true, "",
                                    json::RawJSON{R"({"answers":{"Which style?":"Ink"}})"}};
  Error fail;
  std::vector<nativeprotocol::QuestionCall> asked;

  database::NativeProtocolQuestionAnswer Function() {
    return [this](const nativeprotocol::QuestionCall& q) -> Result<nativeprotocol::Approval> {
      asked.push_back(q);
      if (fail) return Fail(fail);
      return approval;
    };
  }
};

// A host lookup that knows some sessions by id (with a role) and says "not found" for the rest,
// or fails with fail. Records the ids it was asked about.
struct SessionLookupDouble {
  std::map<std::string, std::string, std::less<>> roles;
  Error fail;
  std::vector<std::string> asked;

  database::NativeProtocolSessionLookup Lookup() {
    return
        [this](const orm::Session&, const nativeprotocol::NativeProtocolBinding&,
               std::string_view observed) -> Result<database::NativeProtocolSessionLookupResult> {
          asked.emplace_back(observed);
          if (fail) return Fail(fail);
          auto it = roles.find(observed);
          if (it == roles.end()) return database::NativeProtocolSessionLookupResult{};
          return database::NativeProtocolSessionLookupResult{it->second, true};
        };
  }
};

}  // namespace zelnor::testsupport
