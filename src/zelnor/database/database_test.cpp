/*
 * Tests the transaction copy that Database::WithTx builds, together with the collaborator setters,
 * the account-deletion guard switch and the flag helpers that accept an absent handle. The
 * rebinding fakes store the session they receive in the object they return, so in_transaction()
 * tells a rebound store from the handle's own. The fixture opens a transaction on db_ and passes
 * its session to the test body, which calls WithTx and compares the copy with the handle. Tests
 * create the tables they need, and one relies on account_deletion_fences being absent, so no table
 * may carry over from one test to another.
 */
#include "zelnor/database/database.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

// Records the session it was bound to, so a test can tell the handle's store from a rebound one.
struct Bound {
  // Stays default-constructed in the stores the tests build themselves; only a WithDB call assigns
  // it, so a session in a transaction proves that the object came from rebinding.
  orm::Session session;
  bool in_transaction() const { return session.InTransaction(); }
};

// Has no ResourceStoreRebinder base, so Rebind stops at its first cast and the copy keeps this
// very object.
class FakeWriter : public ResourceVersionWriter, public Bound {
 public:
  Status WriteVersion(const Context&, const ResourcePO&) override { return Ok(); }
};

// A writer that can rebind; what WithDB returns is chosen by the test.
class RebindingWriter : public FakeWriter, public ResourceStoreRebinder {
 public:
  // Each answer leads Rebind to a different exit: kWriter passes every check and is used, kNothing
  // stops at the null result, and kNotAWriter stops at the cast back to the role.
  enum class Answer { kWriter, kNothing, kNotAWriter };
  explicit RebindingWriter(Answer answer) : answer_(answer) {}
  std::shared_ptr<ResourceCollaborator> WithDB(const orm::Session& db) const override {
    // Counted before the switch, so calls that give nothing useful are counted too. WithDB is
    // const, which is why the counter has to be mutable.
    ++calls;
    switch (answer_) {
      case Answer::kWriter: {
        // A new object with its own counter and the transaction's session. This store's session is
        // left alone, so the handle's writer stays outside the transaction.
        auto bound = std::make_shared<RebindingWriter>(answer_);
        bound->session = db;
        return bound;
      }
      case Answer::kNothing:
        return nullptr;
      case Answer::kNotAWriter:
        // Not null, but it derives from no role, so only the cast to ResourceVersionWriter can
        // turn it down.
        return std::make_shared<RebindingReadOnly>();
    }
    // The three enumerators all return above; this line ends the function for a value outside
    // them.
    return nullptr;
  }
  mutable int calls = 0;

 private:
  // Something that fills no role at all.
  class RebindingReadOnly : public ResourceCollaborator {};
  Answer answer_;
};

// One object in two roles (writer and updater), rebinding to another such object.
class WriterUpdater : public ResourceVersionWriter,
                      public ResourceVersionUpdater,
                      public ResourceStoreRebinder,
                      public Bound {
 public:
  Status WriteVersion(const Context&, const ResourcePO&) override { return Ok(); }
  Status DeleteVersion(const Context&, const std::string&) override { return Ok(); }
  Status UpdateVersion(const Context&, const ResourcePO&) override { return Ok(); }
  Status UpdateVersionMetadata(const Context&, const ResourcePO&) override { return Ok(); }
  // Makes a fresh object on each call, so a store held in two roles yields two rebound objects,
  // one for each role.
  std::shared_ptr<ResourceCollaborator> WithDB(const orm::Session& db) const override {
    auto bound = std::make_shared<WriterUpdater>();
    bound->session = db;
    return bound;
  }
};

// The overrides make the class concrete and answer with empty containers or a default
// ResourceLookup; the tests compare only the proxy's pointer. Without a ResourceStoreRebinder base
// it is kept as it is by WithTx.
class FakeReadProxy : public ResourceReadProxy, public Bound {
 public:
  Result<std::vector<ResourcePO>> GetAllResourcesByThreadID(const Context&,
                                                            const std::string&) override {
    return std::vector<ResourcePO>{};
  }
  Result<ResourceLookup> GetPlaceholderByThreadAndType(const Context&, const std::string&,
                                                       const std::string&) override {
    return ResourceLookup{};
  }
  Result<ResourceLookup> GetResourceByID(const Context&, const std::string&) override {
    return ResourceLookup{};
  }
  Result<ResourceLookup> GetResourceByPath(const Context&, const std::string&) override {
    return ResourceLookup{};
  }
  Result<ResourceLookup> GetResourceByProjectAndPath(const Context&, const std::string&,
                                                     const std::string&) override {
    return ResourceLookup{};
  }
  Result<ResourceLookup> GetResourceByStoragePath(const Context&, const ResourcePathField&,
                                                  const LegacyResourceFilter&) override {
    return ResourceLookup{};
  }
  Result<ResourceLookup> GetResourceByThreadAndPath(const Context&, const std::string&,
                                                    const std::string&) override {
    return ResourceLookup{};
  }
  Result<ResourceLookup> GetResourceByUserAndPath(const Context&, int64_t,
                                                  const std::string&) override {
    return ResourceLookup{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByIDs(const Context&,
                                                    const std::vector<std::string>&) override {
    return std::vector<ResourcePO>{};
  }
  Result<std::map<ResourceKey, ResourcePO>> GetResourcesByKeys(
      const Context&, const std::vector<ResourceKey>&) override {
    return std::map<ResourceKey, ResourcePO>{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByProjectAndIDs(
      const Context&, const std::string&, const std::vector<std::string>&) override {
    return std::vector<ResourcePO>{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByProjectAndPaths(
      const Context&, const std::string&, const std::vector<std::string>&) override {
    return std::vector<ResourcePO>{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByProjectID(const Context&,
                                                          const std::string&) override {
    return std::vector<ResourcePO>{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByStoragePaths(const Context&,
                                                             const ResourcePathField&,
                                                             const LegacyResourceFilter&) override {
    return std::vector<ResourcePO>{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByThreadID(const Context&,
                                                         const std::string&) override {
    return std::vector<ResourcePO>{};
  }
  Result<std::vector<ResourcePO>> GetResourcesByUserID(const Context&, int64_t) override {
    return std::vector<ResourcePO>{};
  }
};

// A read proxy whose WithDB answers with something else.
class RebindingReadProxy : public FakeReadProxy, public ResourceStoreRebinder {
 public:
  // True makes WithDB return null, false makes it return a writer; both must leave the handle's
  // proxy in place.
  explicit RebindingReadProxy(bool answer_nothing) : answer_nothing_(answer_nothing) {}
  std::shared_ptr<ResourceCollaborator> WithDB(const orm::Session& db) const override {
    ++calls;
    if (answer_nothing_) return nullptr;
    auto writer = std::make_shared<FakeWriter>();  // fills the writer role, not the proxy role
    writer->session = db;
    return writer;
  }
  mutable int calls = 0;

 private:
  bool answer_nothing_;
};

// Only its presence matters to the tests: Add records nothing and AnyFenced answers false for any
// keys.
class FakeFenceCache : public AccountDeletionFenceCache {
 public:
  Status Add(const Context&, const std::vector<std::string>&) override { return Ok(); }
  Result<bool> AnyFenced(const Context&, const std::vector<std::string>&) override { return false; }
};

class WithTxTest : public testsupport::PostgresSessionTest {
 protected:
  // Runs fn with a transaction session of db_.
  void InTransaction(const std::function<void(const orm::Session&)>& fn) {
    // The body returns nothing, so the transaction ends with Ok() even when an expectation in it
    // failed. A fatal ASSERT in the body leaves only the body, and the test goes on after
    // InTransaction.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      fn(tx);
      return Ok();
    });
    ZELNOR_ASSERT_OK(st);
  }
  const Context ctx_ = Context::Background();
};

TEST_F(WithTxTest, RebindsAWriterThatReturnsAWriter) {
  Database h(db_, true);
  auto writer = std::make_shared<RebindingWriter>(RebindingWriter::Answer::kWriter);
  h.SetVersionWriter(writer);
  InTransaction([&](const orm::Session& tx) {
    Database copy = h.WithTx(tx);
    // One call for the one filled role: the updater and the read proxy are null, and Rebind
    // returns those before it looks for a rebinder.
    EXPECT_EQ(writer->calls, 1);
    ASSERT_NE(copy.versionWriter(), nullptr);
    EXPECT_NE(copy.versionWriter(), h.versionWriter());
    // The accessor gives the role type, which has no session to ask, so the cast back to the fake
    // is needed to reach in_transaction().
    auto bound = std::dynamic_pointer_cast<RebindingWriter>(copy.versionWriter());
    ASSERT_NE(bound, nullptr);
    EXPECT_TRUE(bound->in_transaction());
    EXPECT_TRUE(copy.DB.InTransaction());
  });
  // The handle keeps its own writer.
  EXPECT_EQ(h.versionWriter(), writer);
  // WithTx puts tx into the copy alone, so the handle's own statements still run outside the
  // transaction.
  EXPECT_FALSE(h.DB.InTransaction());
}

TEST_F(WithTxTest, KeepsTheStoreWhenRebindingGivesNothingUseful) {
  struct Case {
    const char* name;
    std::shared_ptr<ResourceVersionWriter> writer;
  };
  const Case cases[] = {
      {"no capability", std::make_shared<FakeWriter>()},
      {"absent result", std::make_shared<RebindingWriter>(RebindingWriter::Answer::kNothing)},
      {"result is not a writer",
       std::make_shared<RebindingWriter>(RebindingWriter::Answer::kNotAWriter)},
  };
  // The cases leave Rebind in turn at the missing rebinder, at the null result and at the failed
  // role cast. Each must give back the same pointer, not merely some writer.
  for (const Case& c : cases) {
    Database h(db_, false);
    h.SetVersionWriter(c.writer);
    InTransaction([&](const orm::Session& tx) {
      Database copy = h.WithTx(tx);
      EXPECT_EQ(copy.versionWriter(), c.writer) << c.name;
    });
  }
}

TEST_F(WithTxTest, ReadProxyKeptWhenWithDBReturnsANonProxyOrNothing) {
  // False makes WithDB answer with a FakeWriter, true with null. The call count of 1 shows that
  // rebinding was tried and its result refused, not skipped.
  for (bool nothing : {false, true}) {
    Database h(db_, true);
    auto proxy = std::make_shared<RebindingReadProxy>(nothing);
    h.SetReadProxy(proxy);
    InTransaction([&](const orm::Session& tx) {
      Database copy = h.WithTx(tx);
      EXPECT_EQ(proxy->calls, 1);
      EXPECT_EQ(copy.readProxy(), proxy);
      // The writer role stays empty even though the proxy's WithDB answered with a writer.
      EXPECT_EQ(copy.versionWriter(), nullptr);
    });
  }
}

// WithTx treats the roles separately, so the shared store's WithDB runs twice. The copy's writer
// and updater are therefore separate objects, although the handle holds one object for both.
TEST_F(WithTxTest, OneObjectInTwoRolesIsReboundPerRole) {
  Database h(db_, true);
  auto store = std::make_shared<WriterUpdater>();
  h.SetVersionWriter(store);
  h.SetVersionUpdater(store);
  InTransaction([&](const orm::Session& tx) {
    Database copy = h.WithTx(tx);
    auto writer = std::dynamic_pointer_cast<WriterUpdater>(copy.versionWriter());
    auto updater = std::dynamic_pointer_cast<WriterUpdater>(copy.versionUpdater());
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(updater, nullptr);
    EXPECT_NE(writer, store);
    EXPECT_NE(updater, store);
    EXPECT_TRUE(writer->in_transaction());
    EXPECT_TRUE(updater->in_transaction());
    EXPECT_EQ(copy.readProxy(), nullptr);
  });
}

TEST_F(WithTxTest, CopiesFlagsAndDropsCacheAndReceipt) {
  // The guard probe reads one row of this table. An empty table is enough, since a SELECT that
  // finds no rows still succeeds.
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE account_deletion_fences (key text PRIMARY KEY)"));
  Database h(db_, true);
  h.GalleryRecognitionQueue = "recognition-queue";
  h.ZelnorTVDevSchemaReceipt = "receipt line";
  h.SetAccountDeletionFenceCache(std::make_shared<FakeFenceCache>());
  auto proxy = std::make_shared<FakeReadProxy>();
  h.SetReadProxy(proxy);
  ZELNOR_ASSERT_OK(h.EnableAccountDeletionGuards(ctx_));
  ASSERT_TRUE(h.AccountDeletionGuardsEnabled());

  InTransaction([&](const orm::Session& tx) {
    Database copy = h.WithTx(tx);
    EXPECT_TRUE(copy.AutoMigrateEnabled());
    EXPECT_TRUE(copy.AccountDeletionGuardsEnabled());
    EXPECT_EQ(copy.GalleryRecognitionQueue, "recognition-queue");
    EXPECT_EQ(copy.fenceCache(), nullptr);
    EXPECT_EQ(copy.ZelnorTVDevSchemaReceipt, "");
    // FakeReadProxy cannot rebind, so the copy shares the handle's proxy.
    EXPECT_EQ(copy.readProxy(), proxy);
    EXPECT_EQ(copy.versionWriter(), nullptr);
    EXPECT_EQ(copy.versionUpdater(), nullptr);
  });
  // What the copy leaves out must still be present in the handle after WithTx.
  EXPECT_NE(h.fenceCache(), nullptr);
  EXPECT_EQ(h.ZelnorTVDevSchemaReceipt, "receipt line");

  // A second handle with both flags off shows that the copy takes the flags from its source and
  // does not simply set them.
  Database off(db_, false);
  InTransaction([&](const orm::Session& tx) {
    Database copy = off.WithTx(tx);
    EXPECT_FALSE(copy.AutoMigrateEnabled());
    EXPECT_FALSE(copy.AccountDeletionGuardsEnabled());
  });
}

// Proves that copy.DB writes through the transaction: the row goes in through the copy, the
// transaction is rolled back, and a query on db_ must find nothing. An insert sent outside the
// transaction would have survived.
TEST_F(WithTxTest, StatementsOfTheCopyRunInTheTransaction) {
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TABLE t (id bigint)"));
  Database h(db_, false);
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Database copy = h.WithTx(tx);
    if (Result<int64_t> n = copy.DB.Exec(ctx_, "INSERT INTO t (id) VALUES (1)"); !n) {
      return Fail(n.error());
    }
    // Returning an error is what makes Transaction roll back; Ok() would commit the row.
    return Error::New("roll back");
  });
  ASSERT_FALSE(st.ok());
  Result<orm::ResultSet> rows = db_.Query(ctx_, "SELECT id FROM t");
  ZELNOR_ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(WithTxTest, SettersReplaceAndClear) {
  Database h(db_, false);
  auto first = std::make_shared<FakeWriter>();
  auto second = std::make_shared<FakeWriter>();
  h.SetVersionWriter(first);
  // The setters assign, so the last call wins and the first writer is no longer held by the
  // handle.
  h.SetVersionWriter(second);
  EXPECT_EQ(h.versionWriter(), second);
  h.SetVersionWriter(nullptr);
  EXPECT_EQ(h.versionWriter(), nullptr);
  auto updater = std::make_shared<WriterUpdater>();
  h.SetVersionUpdater(updater);
  EXPECT_EQ(h.versionUpdater(), updater);
  h.SetVersionUpdater(nullptr);
  EXPECT_EQ(h.versionUpdater(), nullptr);
  h.SetReadProxy(std::make_shared<FakeReadProxy>());
  h.SetReadProxy(nullptr);
  EXPECT_EQ(h.readProxy(), nullptr);
}

TEST_F(WithTxTest, EnableAccountDeletionGuardsNeedsTheFenceTable) {
  Database h(db_, false);
  // The fence table was not created here, so the probe fails and the flag must stay false.
  Status st = h.EnableAccountDeletionGuards(ctx_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // cause, which comes from the database, open.
  EXPECT_EQ(st.error().Text().rfind("account deletion fence schema: ", 0), 0u) << st.error().Text();
  EXPECT_FALSE(h.AccountDeletionGuardsEnabled());

  // A default handle has no open session, so the call fails at the IsOpen check, before any query,
  // with the message that carries no cause.
  Database closed;
  Status unavailable = closed.EnableAccountDeletionGuards(ctx_);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().Text(), "account deletion database unavailable");
}

TEST(AutoMigrateEnabledTest, FalseForAnAbsentHandle) {
  // The casts choose the overload; a bare nullptr would fit both pointer types and be ambiguous.
  // AccountDeletionGuardsEnabled takes only a Database pointer, so nullptr alone works there.
  EXPECT_FALSE(AutoMigrateEnabled(static_cast<const Database*>(nullptr)));
  EXPECT_FALSE(AutoMigrateEnabled(static_cast<const OperationsDatabase*>(nullptr)));
  EXPECT_FALSE(AccountDeletionGuardsEnabled(nullptr));
  // The flag is a plain field of the handle, so a session that is not open is enough to test it.
  Database on(orm::Session(), true);
  Database off(orm::Session(), false);
  OperationsDatabase ops_on(orm::Session(), true);
  OperationsDatabase ops_off;
  EXPECT_TRUE(AutoMigrateEnabled(&on));
  EXPECT_FALSE(AutoMigrateEnabled(&off));
  EXPECT_TRUE(AutoMigrateEnabled(&ops_on));
  EXPECT_FALSE(AutoMigrateEnabled(&ops_off));
  EXPECT_FALSE(Database().AutoMigrateEnabled());
}

}  // namespace
}  // namespace zelnor::database
