// The fixture of the fact store's PostgreSQL tests: a fresh database with the fact tables, a store
// on it, and helpers that prepare requests and count rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/hosttables/host_tables_testing.h"
#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol::testsupport {
using namespace ::zelnor::testsupport;

// Sets up a database session with the host tables and a store before each test, and supplies the
// values the tests feed to it. Everything runs under the one fixed scope_: Prepared calls Member
// for each handle, passes the results to NewReq in the same order and registers the request
// through store_. Bound, ToolAnswer and Answer only fill in structs and touch no database. Until
// SetUp has run, store_ sits on an empty session and scopeKey_ is blank.
class FactStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be asked for here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = CreateHostTables(ctx_, db_);
    ZELNOR_ASSERT_OK(st);
    store_ = NewStore(db_);
    scopeKey_ = *scope_.key();
    // Comes last, so that what creating the tables left in statements_ is gone when the test body
    // starts.
    statements_.Clear();
  }

  // The rows of one fact table, or of all eight.
  template <class Row>
  int64_t Rows(const orm::Session* on = nullptr) const {
    // No count can be -1, so a query that fails without setting n is not taken for an empty table.
    int64_t n = -1;
    // Passing a session counts on that one, for instance inside a transaction whose rows db_ would
    // not see yet.
    Result<bool> got =
        (on ? *on : db_).ScanRow(ctx_, &n, "SELECT count(*) FROM " + std::string(Row::TableName()));
    ZELNOR_EXPECT_OK(got);
    return n;
  }
  int64_t AllRows() const {
    // The list is kept by hand: a new fact table has to be added here, or checks that nothing was
    // written will miss its rows.
    return Rows<NativeCoreSessionPO>() + Rows<NativeCoreRequestPO>() +
           Rows<NativeCoreMemberConfigPO>() + Rows<NativeCoreDecisionPO>() +
           Rows<NativeCoreAdmissionPO>() + Rows<NativeCorePausePO>() + Rows<NativeCoreCallPO>() +
           Rows<NativeCoreFeedbackPO>();
  }

  MemberRef Member(const std::string& handle, const std::string& config = "{}") const {
    Result<MemberRef> m = InitialMember(scope_, "generate", handle, "image", config);
    ZELNOR_EXPECT_OK(m);
    return *m;
  }
  Request NewReq(const std::vector<MemberRef>& members, const std::string& options = "{}") const {
    Result<Request> r = NewRequest(scope_, members, options);
    ZELNOR_EXPECT_OK(r);
    return *r;
  }
  // A registered request over members with these handles.
  Request Prepared(const std::vector<std::string>& handles, const std::string& options = "{}") {
    std::vector<MemberRef> members;
    for (const std::string& h : handles) members.push_back(Member(h));
    Request r = NewReq(members, options);
    Status st = store_.RegisterRequest(ctx_, scope_, r);
    ZELNOR_EXPECT_OK(st);
    return r;
  }

  static CallBinding Bound(const std::string& id, std::string_view kind, const std::string& req) {
    CallBinding b;
    b.Call = {id, std::string(kind)};
    b.RequestID = req;
    return b;
  }
  static Feedback ToolAnswer(const std::string& id, const std::string& content,
                             const std::string& req = "") {
    Feedback f;
    f.Call = {id, "call"};
    f.RequestID = req;
    f.Content.bytes = content;
    return f;
  }
  // The outcome travels in Approval and Content keeps its default, the reverse of ToolAnswer.
  static Feedback Answer(const std::string& id, bool approved, const std::string& req = "") {
    Feedback f;
    f.Call = {id, "approval"};
    f.RequestID = req;
    f.Approval = Approval{approved, approved ? "" : "no", {}};
    return f;
  }

  // An enqueue function that records what it is given.
  struct Enqueued {
    int calls = 0;
    std::string key;
    Resume resume;
  };
  // The returned function keeps the bare pointer, so the Enqueued must outlive it. It reports
  // success without using the session; calls counts up, while key and resume hold only the latest
  // call.
  Enqueue Recorder(Enqueued* into) const {
    return [into](orm::Session&, const std::string& key, const Resume& resume) -> Status {
      ++into->calls;
      into->key = key;
      into->resume = resume;
      return Ok();
    };
  }

  const Context ctx_ = Context::Background();
  const Scope scope_{
      "https://runtime.example.test", "tenant-1", "42", "task-7", "native-members-v1", "lane-a"};
  const Session session_{"conv-1", "sess-1"};
  std::string scopeKey_;
  // A placeholder that lets the member be constructed; SetUp assigns the real store once db_ is
  // ready.
  Store store_{orm::Session()};
};

}  // namespace zelnor::nativeprotocol::testsupport
