/*
 * Runs template writes under the account-deletion guard by turning each template into a scope of
 * its owner and source project. The scopes are computed with plain reads, passed to
 * WithAccountDeletionScopesWrite, and the projects are computed again on the transaction's handle
 * before the write runs. The stored variant builds on the other one: it passes the row as changed
 * as a related template, so old and new owners are both covered, and re-reads the row under a lock
 * as the last step before the write.
 */
#include "zelnor/database/publishing/templates/guard.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/database/conversations/threads/threads.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/guard_internal.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/database/workspace/resources/resources.h"

namespace zelnor::database {

namespace {

bool templateGuardOff(const Database& db) {
  return !db.DB.IsOpen() || !db.AccountDeletionGuardsEnabled();
}

// The default text form of a change's value, as the owner change is read from it; none for values
// that have no such form (NULL, lists, expressions).
std::optional<std::string> templateChangeText(const orm::Arg& arg) {
  if (arg.kind() != orm::Arg::Kind::kValue) return std::nullopt;
  const orm::Value& v = arg.value();
  // Integers go to text and are parsed back later, so int 42 and text "42" take one path. A
  // boolean becomes "true" or "false", which the integer parse then refuses.
  switch (v.kind()) {
    case orm::Value::Kind::kInt:
      return std::to_string(v.int_value());
    case orm::Value::Kind::kText:
      return v.text();
    case orm::Value::Kind::kBool:
      return std::string(v.bool_value() ? "true" : "false");
    case orm::Value::Kind::kFloat: {
      const double d = v.float_value();
      // 42.0 gives "42"; 42.5, NaN, infinities and magnitudes from 1e21 up give "non-integer",
      // which fails the parse. Below 1e21 there are at most 21 digits and a sign, so the buffer of
      // 32 is enough.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        char buf[32];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
        if (ec == std::errc()) return std::string(buf, p);
      }
      return std::string("non-integer");
    }
    default:
      return std::nullopt;
  }
}

// The stored template as the changes will leave it (owner, source type and source id only).
Result<TemplatesPO> templateChangeTarget(const TemplatesPO& stored, const orm::ColumnMap* changes) {
  TemplatesPO target = stored;
  if (changes == nullptr) return target;
  for (const auto& [column, value] : changes->items()) {
    if (column == "user_id") {
      std::optional<std::string> text = templateChangeText(value);
      if (!text) return Fail(ErrAccountDeletionScopeChanged);
      int64_t id = 0;
      const char* end = text->data() + text->size();
      auto [p, ec] = std::from_chars(text->data(), end, id, 10);
      // The whole text must be the number: "4x2" stops after the 4 with p short of end, and a
      // value outside 64 bits sets ec.
      if (text->empty() || ec != std::errc() || p != end) {
        return Fail(ErrAccountDeletionScopeChanged);
      }
      target.UserID = id;
    } else if (column == "source_type" || column == "source_id") {
      // Unlike user_id, the source keys are not converted: an integer 7 is refused rather than
      // read as "7".
      if (value.kind() != orm::Arg::Kind::kValue ||
          value.value().kind() != orm::Value::Kind::kText) {
        return Fail(ErrAccountDeletionScopeChanged);
      }
      (column == "source_type" ? target.SourceType : target.SourceID) = value.value().text();
    }
  }
  return target;
}

}  // namespace

Result<std::string> templateSourceProject(const Database& db, const Context& ctx,
                                          const TemplatesPO& t) {
  // Comes first, so a "project" template returns its id without a read, even when the id is empty
  // or names no existing project.
  if (t.SourceType == "project") return t.SourceID;
  if (t.SourceID.empty()) return std::string();
  Result<ResourcePO> resource = GetResource(db, ctx, t.SourceID);
  if (!resource) return Fail(resource.error());
  if (resource->ResourceID.empty()) {  // a read that handed back no resource
    return Fail(Errorf("template source resource unavailable"));
  }
  // The resource's own project wins; the thread is read only when that is empty.
  if (!resource->ProjectID.empty()) return resource->ProjectID;
  if (!resource->ThreadID.empty()) {
    Result<ThreadPO> thread = GetThread(db, ctx, resource->ThreadID);
    if (!thread) return Fail(thread.error());
    if (!thread->ProjectID.empty()) return thread->ProjectID;
  }
  // An error rather than "", because "" is the answer for a template that has no source at all.
  return Fail(Errorf("template source project unavailable"));
}

Status WithTemplateAccountDeletionWrite(const Database& db, const Context& ctx,
                                        const TemplatesPO& t, const AccountDeletionWriteFunc& write,
                                        std::span<const TemplatesPO> related) {
  if (templateGuardOff(db)) return write(db);
  // t first, then related, in the same order as scopes: the callback below pairs templates[i] with
  // scopes[i].
  std::vector<const TemplatesPO*> templates{&t};
  for (const TemplatesPO& r : related) templates.push_back(&r);
  std::vector<AccountDeletionWriteScope> scopes;
  scopes.reserve(templates.size());
  for (const TemplatesPO* each : templates) {
    Result<std::string> project = templateSourceProject(db, ctx, *each);
    if (!project) return Fail(project.error());
    scopes.push_back(AccountDeletionWriteScope{each->UserID, *project, ""});
  }
  return WithAccountDeletionScopesWrite(db, ctx, scopes, [&](const Database& tx) -> Status {
    for (size_t i = 0; i < templates.size(); ++i) {
      Result<std::string> project = templateSourceProject(tx, ctx, *templates[i]);
      if (!project) return Fail(project.error());
      // If a resource moved from p1 to p2 since the first read, the scope checked was p1's, so the
      // write must not go ahead under it.
      if (*project != scopes[i].ProjectID) return ErrAccountDeletionScopeChanged;
    }
    return write(tx);
  });
}

Status WithStoredTemplateAccountDeletionWrite(const Database& db, const Context& ctx, int64_t id,
                                              const AccountDeletionWriteFunc& write,
                                              const orm::ColumnMap* changes) {
  // Tested before the read, so with the guard off a missing template is left for the write itself
  // to discover.
  if (templateGuardOff(db)) return write(db);
  Result<TemplatesPO> stored = GetTemplateByID(db, ctx, id);
  if (!stored) return Fail(stored.error());
  // For a stored owner 5 on project p2 and user_id "42", the target is owner 42 on p2, which gives
  // the scopes {5, p2} and {42, p2}.
  Result<TemplatesPO> target = templateChangeTarget(*stored, changes);
  if (!target) return Fail(target.error());
  const TemplatesPO related[] = {*target};
  return WithTemplateAccountDeletionWrite(
      db, ctx, *stored,
      [&](const Database& tx) -> Status {
        TemplatesPO locked;
        // The lock holds off other updates of the row until the transaction ends. A template
        // soft-deleted since the first read is reported here as the read's error.
        Status read =
            tx.DB.Model<TemplatesPO>().Where("id = ?", id).ForNoKeyUpdate().First(ctx, &locked);
        if (!read) return Fail(read.error());
        // Compared with stored, not with target: the changes are not applied until write runs.
        if (locked.UserID != stored->UserID || locked.SourceID != stored->SourceID ||
            locked.SourceType != stored->SourceType) {
          return ErrAccountDeletionScopeChanged;
        }
        return write(tx);
      },
      related);
}

}  // namespace zelnor::database
