// Test helpers of the connector store: a request-context builder (scope, admissions, the
// administrative read marker, the metadata intent) and a seeded world of users, workspaces with
// legacy and public ids, and connections, on a fresh PostgreSQL database with the account-deletion
// guard on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/context.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/accounts/accounts/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/workspace/connectors/actor.h"
#include "zelnor/database/workspace/connectors/grants.h"
#include "zelnor/database/workspace/connectors/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/obs/log.h"

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// Matches the n-th statement (1: the first) whose text contains every part.
inline std::function<bool(std::string_view)> NthContaining(std::vector<std::string> parts, int n) {
  return [parts = std::move(parts), n, seen = 0](std::string_view sql) mutable {
    for (const std::string& p : parts) {
      if (sql.find(p) == std::string_view::npos) return false;
    }
    return ++seen == n;
  };
}

// The text of an error for a failure message ("no error" for none).
inline std::string ConnectorErrText(const Error& err) {
  return err.IsNil() ? "no error" : err.Text();
}

// Keeps every log line written while alive.
class ConnectorCapturedLog {
 public:
  ConnectorCapturedLog() : sink_(std::make_shared<Sink>()) { obs::SetGlobalLogger(sink_); }
  ~ConnectorCapturedLog() { obs::SetGlobalLogger(nullptr); }
  ConnectorCapturedLog(const ConnectorCapturedLog&) = delete;
  ConnectorCapturedLog& operator=(const ConnectorCapturedLog&) = delete;
  size_t Count() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : obs::Logger {
    bool Enabled(obs::Level) const override { return true; }
    void Write(obs::Level, std::string_view, const obs::Fields&) noexcept override {
      std::lock_guard lock(mu);
      ++lines;
    }
    mutable std::mutex mu;
    size_t lines = 0;
  };
  std::shared_ptr<Sink> sink_;
};

// A request context: the caller's scope and admission, other users' admissions, the marker and an
// intent, each only when set.
class ConnectorRequest {
 public:
  // The request of userID on the public workspace publicID, named by the client as source (in the
  // namespace "legacy" or "public"; empty: publicID as "public").
  ConnectorRequest& Scope(int64_t userID, std::string publicID, std::string source = "",
                          std::string ns = "public") {
    workspaceownership::RequestScope s;
    s.UserID = userID;
    s.WorkspaceID = publicID;
    s.Source.ID = source.empty() ? publicID : source;
    s.Source.Namespace = ns;
    scope_ = s;
    return *this;
  }
  // An admission of user to workspace with role (expired when expired); the caller's own when it is
  // the scope's user, else an entry of the admissions map.
  ConnectorRequest& Admit(const UserPO& user, std::string workspace, std::string role,
                          bool expired = false) {
    workspaceownership::Admission a;
    a.UserID = user.ID;
    a.WorkspaceID = std::move(workspace);
    a.GlobalUID = user.GlobalUID;
    a.Role = std::move(role);
    a.ExpiresAt = Time::Now().Add(expired ? -std::chrono::hours(1) : std::chrono::hours(1));
    if (scope_ && scope_->UserID == user.ID && !own_) {
      own_ = a;
    } else {
      others_[user.ID] = a;
    }
    return *this;
  }
  ConnectorRequest& Marker(int64_t userID) {
    marker_ = userID;
    return *this;
  }
  ConnectorRequest& Intent(std::string name, std::string mode, std::vector<int64_t> members) {
    intent_ = ConnectorMetadataIntent{std::move(name), std::move(mode), std::move(members)};
    return *this;
  }
  Context Build(const Context& base = Context::Background()) const {
    Context ctx = base;
    if (scope_) ctx = workspaceownership::WithRequestScope(ctx, *scope_);
    if (own_) ctx = workspaceownership::WithAdmission(ctx, *own_);
    if (!others_.empty()) ctx = WithWorkspaceActorAdmissions(ctx, others_);
    if (marker_) ctx = WithConnectorAdminRead(ctx, *marker_);
    if (intent_) {
      ctx = WithConnectorMetadataIntent(ctx, intent_->DisplayName, intent_->GrantMode,
                                        intent_->MemberUserIDs);
    }
    return ctx;
  }

 private:
  std::optional<workspaceownership::RequestScope> scope_;
  std::optional<workspaceownership::Admission> own_;
  std::map<int64_t, workspaceownership::Admission> others_;
  std::optional<int64_t> marker_;
  std::optional<ConnectorMetadataIntent> intent_;
};

// The store's tables, the users, workspaces and fence tables, and seeds. store_ has the
// account-deletion guard on.
class ConnectorStoreTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<UserPO, AccountDeletionFencePO, WorkspacePO,
                                TobConnectorConnectionPO, TobConnectorAttemptPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    store_ = Database(db_, false);
    ZELNOR_ASSERT_OK(store_.EnableAccountDeletionGuards(ctx_));
    statements_.Clear();
  }

  struct UserSeed {
    std::string GlobalUID = "g";
    std::string RiskActionID;
    std::optional<Time> RiskReleasedAt;
    std::optional<Time> DeleteAt;
  };
  UserPO SeedUser(const UserSeed& seed) {
    UserPO u;
    u.ExternalID = "ext-" + std::to_string(++seq_);
    u.Email = "u" + std::to_string(seq_) + "@x.io";
    u.GlobalUID = seed.GlobalUID == "g" ? "gid-" + std::to_string(seq_) : seed.GlobalUID;
    u.ZelnorRiskActionID = seed.RiskActionID;
    u.ZelnorRiskReleasedAt = seed.RiskReleasedAt;
    u.DeleteAt = seed.DeleteAt;
    Status st = db_.Create(ctx_, &u);
    ZELNOR_EXPECT_OK(st);
    return u;
  }
  UserPO SeedUser() { return SeedUser(UserSeed{}); }

  // A workspaces row (legacy id, public id).
  void SeedWorkspace(const std::string& legacy, const std::string& pub) {
    Result<int64_t> n = db_.Exec(
        ctx_,
        "INSERT INTO workspaces (workspace_id, ostrande_workspace_id, owner_id) VALUES (?, ?, 0)",
        legacy, pub);
    ZELNOR_ASSERT_OK(n);
  }

  // A live connection stored under workspace, of the public workspace pub, held by user.
  TobConnectorConnectionPO Connection(const std::string& id, const std::string& workspace,
                                      const std::string& pub, const UserPO& user,
                                      const std::string& scope = "workspace") {
    TobConnectorConnectionPO c;
    c.ID = id;
    c.WorkspaceID = workspace;
    c.UserID = user.ID;
    c.ScopeType = scope;
    c.GrantMode = "whole_workspace";
    c.MemberUserIDs = "[]";
    c.OstrandeWorkspaceID = pub;
    c.ProviderKey = "provider-" + id;
    c.PluginID = "plugin";
    c.Source = "market";
    c.ProviderPluginID = "pp";
    c.AuthorizationID = "authz-secret-" + id;
    c.GlobalUID = user.GlobalUID;
    c.Status = "active";
    c.Version = 1;
    return c;
  }
  TobConnectorConnectionPO Insert(TobConnectorConnectionPO c) {
    Status st = db_.Create(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }

  // Fences the user (kind "user") or a workspace (kind "workspace").
  void Fence(const std::string& kind, const std::string& value) {
    AccountDeletionFencePO f;
    f.Key = DeletionFenceKey(kind, value);
    f.OperationID = "op";
    Status st = db_.Create(ctx_, &f);
    ZELNOR_ASSERT_OK(st);
  }

  // The number of lock requests waiting on the server (-1 when it cannot be read).
  int64_t Waiting() {
    std::vector<int64_t> n;
    Status st = db_.Scan(ctx_, &n,
                         "SELECT count(*) FROM pg_locks WHERE pid IN (SELECT pid FROM "
                         "pg_stat_activity WHERE datname = current_database()) AND NOT granted");
    return st.ok() && n.size() == 1 ? n[0] : -1;
  }
  // Waits (at most a minute) until some lock request waits.
  bool SomeoneWaits() {
    for (int i = 0; i < 6000; ++i) {
      if (Waiting() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const Context ctx_ = Context::Background();
  Database store_;
  int seq_ = 0;
};

}  // namespace zelnor::database::testsupport
