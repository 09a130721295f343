// Test helpers of authorisation attempts: a fixture with a workspace P (owner_ as "owner", member_
// and other_ as "member"), proposals and the scripted provider flow.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/connectors/attach.h"
#include "zelnor/database/workspace/connectors/attempts.h"
#include "zelnor/database/workspace/connectors/connectors_testing.h"

namespace zelnor::database::testsupport {

// The helpers build on each other: Proposal makes the input, Authorise takes a begun attempt as
// far as the claim, and Flow runs the whole way to a connection. A test can stop at the stage it
// needs and read the stored rows directly.
class ConnectorAttemptTest : public ConnectorStoreTest {
 protected:
  void SetUp() override {
    ConnectorStoreTest::SetUp();
    // Returning early keeps users from being seeded when the base fixture has skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = SeedUser();
    member_ = SeedUser();
    other_ = SeedUser();
  }
  // The request of user in P with every seeded user admitted.
  Context RequestOf(const UserPO& user, const Context& base = Context::Background()) {
    return Request(user).Build(base);
  }
  // Returns the request unbuilt, so a test can alter it before calling Build.
  ConnectorRequest Request(const UserPO& user) {
    auto role = [&](const UserPO& u) { return u.ID == owner_.ID ? "owner" : "member"; };
    ConnectorRequest r;
    r.Scope(user.ID, "P").Admit(user, "P", role(user));
    for (const UserPO* u : {&owner_, &member_, &other_}) {
      if (u->ID != user.ID) r.Admit(*u, "P", role(*u));
    }
    return r;
  }
  // A proposal of user under request id, provider "prov", kind "start".
  TobConnectorAttemptPO Proposal(const UserPO& user, std::string requestID,
                                 std::string scope = "user", std::string ns = "") {
    // Workspace, user and GlobalUID match what Request gives the same user, so a proposal fits the
    // context it is sent with.
    TobConnectorAttemptPO a;
    a.WorkspaceID = "P";
    a.UserID = user.ID;
    a.ScopeType = std::move(scope);
    a.Namespace = std::move(ns);
    a.RequestID = std::move(requestID);
    a.ProviderKey = "prov";
    a.PluginID = "plugin";
    a.Source = "market";
    a.ProviderPluginID = "pp";
    a.GlobalUID = user.GlobalUID;
    a.OstrandeWorkspaceID = "P";
    a.Kind = "start";
    a.ReturnURL = "https://host/return";
    return a;
  }
  // The provider flow up to the claim: setup reference, redirect URL, "active" with authz, claim.
  TobConnectorAttemptPO Authorise(const UserPO& user, const TobConnectorAttemptPO& begun,
                                  const std::string& authz) {
    const Context c = RequestOf(user);
    // Each step is handed the attempt returned by the one before, so the order setup, redirect,
    // active, claim has to be kept. The authz text is worked into the setup reference and the
    // fingerprint, which keeps those values apart between attempts.
    Result<TobConnectorAttemptPO> a =
        ConnectorSaveAttemptState(store_, c, &begun, "setup", "", "setup-secret-" + authz, "");
    ZELNOR_EXPECT_OK(a);
    a = ConnectorSaveAttemptState(store_, c, &*a, "redirect", "", "", "https://p/redirect-secret");
    ZELNOR_EXPECT_OK(a);
    a = ConnectorSaveAttemptState(store_, c, &*a, "active", authz, "", "");
    ZELNOR_EXPECT_OK(a);
    a = ConnectorClaimAttach(store_, c, &*a, "fp-secret-" + authz, "whole_workspace", {});
    ZELNOR_EXPECT_OK(a);
    return a.value_or(begun);
  }
  // Begin, the provider flow and attach.
  TobConnectorConnectionPO Flow(const UserPO& user, const TobConnectorAttemptPO& proposal,
                                const std::string& authz,
                                TobConnectorAttemptPO* attempt = nullptr) {
    Result<TobConnectorAttemptPO> begun = ConnectorBeginAttempt(store_, RequestOf(user), proposal);
    ZELNOR_EXPECT_OK(begun);
    // The expectation above does not end the function, so a failed begin has to stop here before
    // its missing value is used.
    if (!begun) return {};
    TobConnectorAttemptPO claimed = Authorise(user, *begun, authz);
    Result<TobConnectorConnectionPO> c =
        ConnectorAttach(store_, RequestOf(user), &claimed, "label");
    ZELNOR_EXPECT_OK(c);
    // Gives the caller the claimed attempt, for tests that go on to use it after the connection
    // exists.
    if (attempt != nullptr) *attempt = claimed;
    return c.value_or(TobConnectorConnectionPO{});
  }
  TobConnectorAttemptPO StoredAttempt(const std::string& requestID,
                                      const std::string& ns = "connector") {
    // The lookup needs the namespace as well as the request id, so a test using another namespace
    // must pass it.
    TobConnectorAttemptPO a;
    Status st = db_.Model<TobConnectorAttemptPO>()
                    .Where("request_id = ? AND namespace = ?", requestID, ns)
                    .Take(ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    return a;
  }
  // Reads by id alone, with no check of rights or removal.
  TobConnectorConnectionPO StoredConnection(const std::string& id) {
    TobConnectorConnectionPO c;
    Status st = db_.Model<TobConnectorConnectionPO>().Where("id = ?", id).Take(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }
  int64_t Count(const std::string& table) {
    // The table name is joined into the SQL as it stands, so pass a fixed name.
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n, "SELECT count(*) FROM " + table);
    // Returns -1 when the count can't be read, which keeps a failure apart from an empty table's
    // 0.
    return st.ok() && n.size() == 1 ? n[0] : -1;
  }

  UserPO owner_, member_, other_;
};

}  // namespace zelnor::database::testsupport
