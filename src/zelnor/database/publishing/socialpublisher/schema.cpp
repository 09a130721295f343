#include "zelnor/database/publishing/socialpublisher/schema.h"

#include <string>
#include <vector>

#include "zelnor/database/publishing/socialpublisher/records.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {
namespace {

// The statements that complete the schema on PostgreSQL, in order; every one succeeds when
// repeated.
constexpr std::string_view kSocialPublisherScript[] = {
    "DROP INDEX IF EXISTS ux_sp_zernio_profiles_user_id",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_sp_zernio_profiles_user_id_environment "
    "ON social_publisher_zernio_profiles (user_id, environment) WHERE deleted_at IS NULL",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_sp_social_accounts_provider_account_id "
    "ON social_publisher_social_accounts (provider_account_id) "
    "WHERE deleted_at IS NULL AND provider_account_id <> ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_sp_publish_targets_batch_id_social_account_id "
    "ON social_publisher_publish_targets (batch_id, social_account_id) WHERE deleted_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_sp_publish_jobs_status_next_attempt "
    "ON social_publisher_publish_jobs (status, next_attempt_at)",
    "CREATE INDEX IF NOT EXISTS idx_sp_publish_attempts_job_attempt "
    "ON social_publisher_publish_attempts (job_id, attempt_no)",
    "DO $$ BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
    "'chk_sp_publish_batches_payload_object') THEN "
    "ALTER TABLE social_publisher_publish_batches ADD CONSTRAINT "
    "chk_sp_publish_batches_payload_object "
    "CHECK (jsonb_typeof(post_payload) = 'object'); "
    "END IF; END $$",
    "DO $$ BEGIN "
    "IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = "
    "'chk_sp_publish_targets_payload_object') THEN "
    "ALTER TABLE social_publisher_publish_targets ADD CONSTRAINT "
    "chk_sp_publish_targets_payload_object "
    "CHECK (jsonb_typeof(post_payload) = 'object'); "
    "END IF; END $$",
    "CREATE OR REPLACE FUNCTION sp_check_social_publisher_post_draft_limit() RETURNS trigger AS "
    "$$\n"
    "DECLARE\n"
    "  live_drafts bigint;\n"
    "BEGIN\n"
    "  IF NEW.deleted_at IS NULL AND NEW.status = 'post_draft' THEN\n"
    "    PERFORM pg_advisory_xact_lock(hashtextextended('sp_post_draft:' || NEW.user_id, 0));\n"
    "    SELECT COUNT(*) INTO live_drafts FROM social_publisher_publish_batches\n"
    "     WHERE user_id = NEW.user_id AND status = 'post_draft' AND deleted_at IS NULL\n"
    "       AND batch_id <> NEW.batch_id;\n"
    "    IF live_drafts >= 3 THEN\n"
    "      RAISE EXCEPTION 'social publisher post draft limit exceeded: user_id %', NEW.user_id;\n"
    "    END IF;\n"
    "  END IF;\n"
    "  RETURN NEW;\n"
    "END;\n"
    "$$ LANGUAGE plpgsql",
    "DROP TRIGGER IF EXISTS trg_sp_publish_batches_draft_limit ON social_publisher_publish_batches",
    "CREATE TRIGGER trg_sp_publish_batches_draft_limit "
    "BEFORE INSERT OR UPDATE OF user_id, profile_id, status, deleted_at "
    "ON social_publisher_publish_batches "
    "FOR EACH ROW EXECUTE FUNCTION sp_check_social_publisher_post_draft_limit()",
};

// A column added to a table that predates it, with its full definition.
struct socialAddedColumn {
  std::string_view column;
  std::string_view field;  // the record's field, named in the error text
  std::string_view definition;
};

// Creates the table with its indexes in one transaction: a set-up cut short between the table and
// an index would leave a table that the next set-up finds and never completes.
Status createSocialTable(const orm::Session& s, const Context& ctx, const orm::Schema& schema) {
  return s.Transaction(ctx,
                       [&](orm::Session& tx) -> Status { return tx.MigrateSchema(ctx, schema); });
}

template <class R>
Status createSocialTableWhenMissing(const orm::Session& s, const Context& ctx) {
  const orm::Schema& schema = R::OrmSchema();
  Result<bool> exists = s.HasTable(ctx, schema.table());
  if (!exists) return Fail(Errorf("auto migrate %s: %w", schema.table(), exists.error()));
  if (*exists) return Ok();
  if (Status st = createSocialTable(s, ctx, schema); !st) {
    return Fail(Errorf("auto migrate %s: %w", schema.table(), st.error()));
  }
  return Ok();
}

// Adds the column when missing; added tells whether it did. Failures are wrapped with label.
Result<bool> addSocialColumnWhenMissing(const orm::Session& s, const Context& ctx,
                                        std::string_view table, const socialAddedColumn& c,
                                        std::string_view label) {
  Result<bool> has = s.HasColumn(ctx, table, c.column);
  if (!has) return Fail(Errorf("add %s.%s: %w", table, label, has.error()));
  if (*has) return false;
  const std::string sql = "ALTER TABLE " + orm::Session::QuoteIdentifier(table) + " ADD COLUMN " +
                          orm::Session::QuoteIdentifier(c.column) + " " + std::string(c.definition);
  if (Result<int64_t> r = s.Exec(ctx, sql); !r) {
    return Fail(Errorf("add %s.%s: %w", table, label, r.error()));
  }
  return true;
}

Status ensureSocialPublisherTables(const orm::Session& s, const Context& ctx) {
  // 1. Profiles, and the environment column of older tables.
  const std::string_view profiles = SocialPublisherZernioProfilePO::TableName();
  Result<bool> hadProfiles = s.HasTable(ctx, profiles);
  if (!hadProfiles) return Fail(Errorf("auto migrate %s: %w", profiles, hadProfiles.error()));
  if (!*hadProfiles) {
    if (Status st = createSocialTable(s, ctx, SocialPublisherZernioProfilePO::OrmSchema()); !st) {
      return Fail(Errorf("auto migrate %s: %w", profiles, st.error()));
    }
  } else {
    const socialAddedColumn env{"environment", "Environment", "varchar(64) NOT NULL DEFAULT ''"};
    if (Result<bool> r = addSocialColumnWhenMissing(s, ctx, profiles, env, "environment"); !r) {
      return Fail(r.error());
    }
  }
  // 2. Accounts.
  if (Status st = createSocialTableWhenMissing<SocialPublisherSocialAccountPO>(s, ctx); !st) {
    return Fail(st.error());
  }
  // 3. Batches and their notification columns.
  if (Status st = createSocialTableWhenMissing<SocialPublisherPublishBatchPO>(s, ctx); !st) {
    return Fail(st.error());
  }
  const std::string_view batches = SocialPublisherPublishBatchPO::TableName();
  for (const socialAddedColumn& c : {
           socialAddedColumn{"notification_sent_at", "NotificationSentAt", "timestamptz"},
           socialAddedColumn{"completion_notification_id", "CompletionNotificationID", "bigint"},
       }) {
    if (Result<bool> r = addSocialColumnWhenMissing(s, ctx, batches, c, c.column); !r) {
      return Fail(r.error());
    }
  }
  // 4. Targets, their connector columns and publish_enabled (true on the rows already there).
  if (Status st = createSocialTableWhenMissing<SocialPublisherPublishTargetPO>(s, ctx); !st) {
    return Fail(st.error());
  }
  const std::string_view targets = SocialPublisherPublishTargetPO::TableName();
  for (const socialAddedColumn& c : {
           socialAddedColumn{"connector_id", "ConnectorID", "varchar(36) NOT NULL DEFAULT ''"},
           socialAddedColumn{"connector_version", "ConnectorVersion", "bigint NOT NULL DEFAULT 0"},
           socialAddedColumn{"target_ref", "TargetRef", "varchar(64) NOT NULL DEFAULT ''"},
       }) {
    if (Result<bool> r = addSocialColumnWhenMissing(s, ctx, targets, c, c.field); !r) {
      return Fail(r.error());
    }
  }
  // The column and the backfill of the rows already there commit together: a column added
  // without its backfill would be found by the next set-up and never filled.
  const socialAddedColumn publishEnabled{"publish_enabled", "PublishEnabled", "boolean"};
  Status enabled = s.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<bool> added =
        addSocialColumnWhenMissing(tx, ctx, targets, publishEnabled, "publish_enabled");
    if (!added) return Fail(added.error());
    if (!*added) return Ok();
    Result<int64_t> filled = tx.Exec(
        ctx, "UPDATE social_publisher_publish_targets SET publish_enabled = ?, updated_at = ?",
        true, tx.Now());
    if (!filled) {
      return Fail(
          Errorf("backfill social_publisher_publish_targets.publish_enabled: %w", filled.error()));
    }
    return Ok();
  });
  if (!enabled) return Fail(enabled.error());
  // 5. Jobs, attempts and connector steps.
  if (Status st = createSocialTableWhenMissing<SocialPublisherPublishJobPO>(s, ctx); !st) {
    return Fail(st.error());
  }
  if (Status st = createSocialTableWhenMissing<SocialPublisherPublishAttemptPO>(s, ctx); !st) {
    return Fail(st.error());
  }
  if (Status st = createSocialTableWhenMissing<SocialPublisherConnectorStepPO>(s, ctx); !st) {
    return Fail(st.error());
  }
  // 6. The PostgreSQL script; other databases go without it.
  // One transaction, so that no set-up cut short leaves the trigger dropped and not yet made
  // again; set-ups that run at once take it one after another (two replacements of the function
  // in overlapping transactions would fail).
  if (s.Dialect() != orm::kPostgres) return Ok();
  return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<int64_t> locked =
        tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtext('social_publisher_schema_script'))");
    if (!locked) return Fail(locked.error());
    for (std::string_view sql : kSocialPublisherScript) {
      if (Result<int64_t> r = tx.Exec(ctx, sql); !r) return Fail(r.error());
    }
    return Ok();
  });
}

}  // namespace

Status EnsureSocialPublisherTables(const Database* db, const Context& ctx) {
  if (db == nullptr || !db->DB.IsOpen()) return Errorf("database is nil");
  return ensureSocialPublisherTables(db->DB, ctx);
}

}  // namespace zelnor::database
