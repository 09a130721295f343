// Fixture of the gallery listing, engagement and internal-creation tests: templates, likes,
// copies, reservations and the two creator tables migrated from their records, and helpers that
// write templates, creator profiles and certifications as the tests need them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/time.h"
#include "zelnor/database/accounts/creators/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/records.h"
#include "zelnor/obs/log.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {}

namespace zelnor::database::testsupport {
using namespace ::zelnor::testsupport;

// The warnings written to the process-wide logger while alive.
class GalleryWarningLog {
 public:
  // From here until the destructor runs, warnings logged through the global logger anywhere in the
  // process land in this sink, not just those of the code under test. Keep one instance alive at a
  // time: the destructor sets null and does not put back a logger that was set before.
  GalleryWarningLog() : sink_(std::make_shared<Sink>()) { obs::SetGlobalLogger(sink_); }
  ~GalleryWarningLog() { obs::SetGlobalLogger(nullptr); }
  // Returns a copy taken under the sink's mutex, so the caller can walk it while other threads go
  // on logging; later warnings do not show up in it.
  std::vector<std::string> Warnings() const {
    std::lock_guard lock(sink_->mu);
    return sink_->warnings;
  }

 private:
  struct Sink : obs::Logger {
    bool Enabled(obs::Level) const override { return true; }
    void Write(obs::Level level, std::string_view message, const obs::Fields&) noexcept override {
      std::lock_guard lock(mu);
      // Enabled lets all levels through, so the choice is made here, and a message at another
      // level, errors included, is dropped. The text is copied because the view need not outlive
      // the call; the fields are not kept.
      if (level == obs::Level::kWarn) warnings.emplace_back(message);
    }
    mutable std::mutex mu;
    std::vector<std::string> warnings;
  };
  std::shared_ptr<Sink> sink_;
};

// A template as the gallery tests need it; the defaults make one the gallery shows.
struct GalleryTemplateSpec {
  std::string name = "template";
  int64_t user = 1;
  std::string category;
  std::vector<std::string> tags;
  std::string status = "approved";
  bool published = true;
  bool visible = true;
  int64_t likes = 0;
  // The same fixed instant as createdAt, so templates made with the defaults tie on both times; a
  // test about time order has to set its own.
  std::optional<Time> reviewedAt = Time::FromUnix(1700000000, 0);
  Time createdAt = Time::FromUnix(1700000000, 0);
  int64_t remixes = 0;
  bool deleted = false;
};

// Rows are written and read back with raw SQL on db_, apart from handle_, so the expected data
// does not depend on the gallery code being tested.
class GalleryTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so its outcome must be
    // checked before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<TemplatesPO, TemplateLikePO, TemplateRemixPO,
                        InternalGalleryProjectCreatePO, CreatorProfilePO, CreatorCertificationPO>(
            ctx_);
    ZELNOR_ASSERT_OK(st);
    handle_ = Database(db_, false);
    // Drops the migration's statements, so a test that inspects the record sees only what was sent
    // after set-up.
    statements_.Clear();
  }

  // A failed statement ends this helper, not the calling test, which goes on with the failure
  // recorded.
  void Run(const std::string& sql) {
    Result<int64_t> r = db_.Exec(ctx_, sql);
    ZELNOR_ASSERT_OK(r) << sql << ": " << r.error().Text();
  }

  // Returns the id the database assigned, or 0 if the insert failed: the check is a non-fatal
  // EXPECT because fatal assertions need a void function.
  int64_t AddTemplate(const GalleryTemplateSpec& spec) {
    int64_t id = 0;
    // Values bind by position, and createdAt is bound twice, for created_at and updated_at. The
    // CASE has no ELSE, so deleted = false leaves deleted_at NULL.
    Result<bool> r = db_.ScanRow(
        ctx_, &id,
        "INSERT INTO templates (name, user_id, category, tag, status, is_published, "
        "publicly_visible, like_count, view_count, remix_count, reviewed_at, created_at, "
        "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, "
        "CASE WHEN ? THEN now() END) RETURNING id",
        spec.name, spec.user, spec.category, orm::Array(spec.tags), spec.status, spec.published,
        spec.visible, spec.likes, spec.remixes, spec.reviewedAt, spec.createdAt, spec.createdAt,
        spec.deleted);
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().Text());
    return id;
  }
  int64_t AddTemplate(const std::string& name, int64_t user = 1) {
    GalleryTemplateSpec spec;
    spec.name = name;
    spec.user = user;
    return AddTemplate(spec);
  }

  void AddProfile(int64_t user, const std::string& bioTitle) {
    Result<int64_t> r = db_.Exec(ctx_,
                                 "INSERT INTO creator_profiles (id, user_id, bio_title) VALUES "
                                 "(gen_random_uuid()::text, ?, ?)",
                                 user, bioTitle);
    ZELNOR_ASSERT_OK(r);
  }

  // The default nullopt for endsAt and revokedAt describes a certification with no end and no
  // revocation. created_at and updated_at come from the database server's now(), not from the fake
  // clock.
  void AddCertification(int64_t user, const std::string& level, Time startsAt,
                        std::optional<Time> endsAt = std::nullopt,
                        std::optional<Time> revokedAt = std::nullopt) {
    Result<int64_t> r =
        db_.Exec(ctx_,
                 "INSERT INTO creator_certifications (id, user_id, level, "
                 "starts_at, ends_at, revoked_at, created_by, notification_title, "
                 "notification_content, created_at, updated_at) VALUES "
                 "(gen_random_uuid()::text, ?, ?, ?, ?, ?, 1, '', '', now(), now())",
                 user, level, startsAt, endsAt, revokedAt);
    ZELNOR_ASSERT_OK(r);
  }

  // A pool of its own on the test database (on the fake clock) whose statements are not recorded:
  // one per concurrent client.
  Database OwnHandle() {
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer.after = [](const Context&, const orm::StatementInfo&,
                                const orm::StatementResult&) {};
    Result<orm::Session> s = OpenSession(std::move(options));
    ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
    // A session that fails to open marks the test failed and yields a default handle, so the
    // caller still gets a value.
    return s ? Database(*s, false) : Database();
  }

  // The column name is spliced into the SQL because an identifier cannot be a bound parameter, so
  // pass literal names of integer columns. NULL reads as 0, and soft-deleted rows are found too.
  int64_t Column(const std::string& column, int64_t id) {
    int64_t v = 0;
    Result<bool> r =
        db_.ScanRow(ctx_, &v, "SELECT COALESCE(" + column + ", 0) FROM templates WHERE id = ?", id);
    EXPECT_TRUE(r.has_value() && *r);
    return v;
  }

  // Keeps the order of the rows, so a test can compare a listing's order and content in one check.
  static std::vector<std::string> Names(const std::vector<TemplatesPO>& rows) {
    std::vector<std::string> out;
    for (const TemplatesPO& t : rows) out.push_back(t.Name);
    return out;
  }
  static std::vector<int64_t> IDs(const std::vector<TemplatesPO>& rows) {
    std::vector<int64_t> out;
    for (const TemplatesPO& t : rows) out.push_back(t.ID);
    return out;
  }

  const Context ctx_ = Context::Background();
  Database handle_;
};

}  // namespace zelnor::database::testsupport
