/*
 * Works out from stored rows which task-centre objectives a user has met, and reports each as a
 * fact of task, objective and evidence. The readers share one convention: an empty evidence string
 * means not met, and an error means the read itself failed. ReadTaskStaticFacts runs the readers
 * for the requested tasks and gathers their results, while ReadTaskReferralFacts builds the invite
 * facts separately from saved slots and the user's invitees. JSON columns and saved paths are
 * judged by pure helpers that touch no database.
 */
#include "zelnor/database/accounts/taskcentre/facts.h"

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/taskcentre/facts_internal.h"
#include "zelnor/database/accounts/taskcentre/social_evidence.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// A column value as text: texts as they are, integers in decimal, NULL empty.
std::string taskFactText(const orm::Value& v) {
  switch (v.kind()) {
    case orm::Value::Kind::kNull:
      return std::string();
    case orm::Value::Kind::kInt:
      return std::to_string(v.int_value());
    default:
      return v.text();
  }
}

// Go's strconv.ParseInt(s, 10, 64).
std::optional<int64_t> taskParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses both empty text and a lone sign.
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never passes the limit. With limit 9223372036854775807 and n
    // at 922337203685477580, a next digit 7 gives (limit - 7) / 10 = 922337203685477580 and
    // passes, while 8 gives 922337203685477579 and is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The minimum is returned on its own because 2^63 has no positive int64 to negate.
  if (negative)
    return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

// Go's path.Clean.
std::string taskCleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to and including p.size() takes the empty element after a trailing slash; i then
  // moves past the end and the loop stops.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      // A ".." cancels the element before it, is dropped at the root, and is kept at the start of
      // a relative path: "a/../../b" becomes "../b", and "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  out += Join(parts, "/");
  // Everything may cancel out, as in "a/..", which leaves ".".
  if (out.empty()) return ".";
  return out;
}

// The set of requested tasks: empty reads every task.
struct taskRequest {
  // The transparent comparator lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> ids;
  bool Has(std::string_view task) const { return ids.empty() || ids.contains(task); }
  bool HasObjective(std::string_view task, std::string_view objective) const {
    // A request may name a whole task or a single "task:objective". Has compares bare task ids
    // only, so the second form reaches just the objectives that are asked about through this
    // method.
    return Has(task) || ids.contains(std::string(task) + ":" + std::string(objective));
  }
};

// The items of a JSON list of objects; none when the text is not a JSON array.
std::vector<const json::Value*> taskJSONObjects(const json::Value& doc) {
  // The pointers lead into doc, so the caller must keep the document alive while using them.
  std::vector<const json::Value*> out;
  if (!doc.IsArray()) return out;
  for (const json::Value& item : doc.Items()) {
    if (item.IsObject()) out.push_back(&item);
  }
  return out;
}

// A text member matched without regard to letter case; empty when absent or not a text.
std::string taskJSONText(const json::Value& object, std::string_view key) {
  const json::Value* v = object.FindFold(key);
  if (v == nullptr || !v->IsString()) return std::string();
  return v->AsString();
}

// Drops the parse error on purpose of its callers: malformed JSON in a column counts as no
// evidence, not as a failed read.
std::optional<json::Value> taskParseJSON(std::string_view text) {
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// One logo with any of the four members filled is enough. Joining them first means the trimmed
// text is empty only when all four are blank.
bool taskLogosValid(std::string_view text) {
  std::optional<json::Value> doc = taskParseJSON(text);
  if (!doc) return false;
  for (const json::Value* logo : taskJSONObjects(*doc)) {
    const std::string joined = taskJSONText(*logo, "url") + taskJSONText(*logo, "resource_id") +
                               taskJSONText(*logo, "path") + taskJSONText(*logo, "oss_key");
    if (!TrimSpace(std::string_view(joined)).empty()) return true;
  }
  return false;
}

// A colour counts by its shape: after trimming it starts with '#' and is 4, 7 or 9 long, as in
// "#fff" or "#ffffff". One such colour in any palette is enough.
bool taskPalettesValid(std::string_view text) {
  std::optional<json::Value> doc = taskParseJSON(text);
  if (!doc) return false;
  for (const json::Value* palette : taskJSONObjects(*doc)) {
    const json::Value* colors = palette->FindFold("colors");
    if (colors == nullptr) continue;
    for (const json::Value* color : taskJSONObjects(*colors)) {
      // The text is held in a named string because trimmed is a view into it.
      const std::string hex = taskJSONText(*color, "hex");
      const std::string_view trimmed = TrimSpace(std::string_view(hex));
      if ((trimmed.size() == 4 || trimmed.size() == 7 || trimmed.size() == 9) &&
          trimmed.front() == '#') {
        return true;
      }
    }
  }
  return false;
}

// One font with a family that is not blank is enough.
bool taskFontsValid(std::string_view text) {
  std::optional<json::Value> doc = taskParseJSON(text);
  if (!doc) return false;
  for (const json::Value* font : taskJSONObjects(*doc)) {
    const std::string family = taskJSONText(*font, "family");
    if (!TrimSpace(std::string_view(family)).empty()) return true;
  }
  return false;
}

TaskSourceFact taskFact(std::string_view task, std::string_view objective, std::string evidence) {
  return TaskSourceFact{std::string(task), std::string(objective), std::move(evidence)};
}

// Returns the id of the first brand kit with valid content, in whatever order the database gives
// the rows, since the query sets none.
Result<std::string> readTaskBrandkitFact(const orm::Session& db, const Context& ctx, int64_t uid) {
  Result<orm::ResultSet> rs =
      db.Table("brandkits")
          .Select("brandkit_id, logo_assets, color_palettes, color_palette, typography")
          .Where("created_by_user_id = ? AND deleted_at IS NULL", uid)
          .Rows(ctx);
  if (!rs) return Fail(rs.error());
  for (size_t i = 0; i < rs->size(); ++i) {
    // The indexes follow the Select list. color_palette, at index 3, is judged by a second call
    // because the first already uses the palettes argument for color_palettes; either column alone
    // can qualify the kit.
    const bool valid = TaskBrandContentValid(taskFactText(rs->At(i, 1)), taskFactText(rs->At(i, 2)),
                                             taskFactText(rs->At(i, 4))) ||
                       TaskBrandContentValid("", taskFactText(rs->At(i, 3)), "");
    if (valid) return taskFactText(rs->At(i, 0));
  }
  return std::string();
}

// The template must come from a project of the same user in this workspace. A pending template
// with no review status qualifies, and one whose review status is "rejected" does not. The lowest
// id is taken, so the evidence stays the same while that template qualifies.
Result<std::string> readTaskGalleryFact(const orm::Session& db, const Context& ctx, int64_t uid,
                                        std::string_view workspace) {
  Result<orm::ResultSet> rs =
      db.Table("templates t")
          .Select("t.id")
          .Joins("JOIN projects p ON p.project_id = t.source_id")
          .Where("t.user_id = ? AND t.source_type = ? AND t.deleted_at IS NULL", uid,
                 std::string("project"))
          .Where("p.user_id = ? AND p.workspace_id = ? AND p.is_deleted = false", uid,
                 std::string(workspace))
          .Where(
              "(t.status = ? OR (t.status = ? AND (t.review_status IS NULL OR t.review_status "
              "= ?)) OR t.review_status = ?)",
              std::string("approved"), std::string("pending"), std::string(),
              std::string("pending"))
          .Order("t.id")
          .Limit(1)
          .Rows(ctx);
  if (!rs) return Fail(rs.error());
  if (rs->empty() || rs->At(0, 0).int_value() <= 0) return std::string();
  return std::to_string(rs->At(0, 0).int_value());
}

// Gives one key per platform however many accounts or spellings there are, in the order of the
// first account. Accounts "X", "facebook" and "twitter" give platform:twitter and
// platform:facebook.
Result<std::vector<std::string>> readTaskPlatformKeys(const orm::Session& db, const Context& ctx,
                                                      int64_t uid) {
  Result<std::vector<std::string>> platforms =
      db.Table("social_publisher_social_accounts")
          .Where("user_id = ? AND connected_at IS NOT NULL AND provider_account_id <> ?", uid,
                 std::string())
          .Order("social_account_id")
          .Pluck<std::string>(ctx, "platform");
  if (!platforms) return Fail(platforms.error());
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const std::string& p : *platforms) {
    std::string key = TaskSocialPlatformEvidence(p);
    // insert stores its own copy of the key, so moving key into the list afterwards leaves the set
    // intact.
    if (key.empty() || !seen.insert(key).second) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Both the binding and its grant must belong to the user, name the same application, and be
// neither revoked nor expired. The grant must match the workspace exactly, while a binding may
// also carry an empty one.
Result<std::string> readTaskMCPFact(const orm::Session& db, const Context& ctx, int64_t uid,
                                    std::string_view workspace,
                                    const std::vector<std::string>& client_ids) {
  // Read once so that both expiry checks compare against the same instant.
  const Time now = db.Now();
  const std::string ws(workspace);
  orm::Query<void> q =
      db.Table("capability_oauth_bindings b")
          .Select("b.id")
          .Joins("JOIN capability_grants g ON g.id = b.grant_id")
          .Where(
              "b.user_id = ? AND g.user_id = ? AND g.workspace_id = ? AND (b.workspace_id = ? "
              "OR b.workspace_id = ?) AND b.application_id = g.application_id AND "
              "b.revoked_at IS NULL AND g.revoked_at IS NULL AND b.expires_at > ? AND "
              "g.expires_at > ?",
              uid, uid, ws, ws, std::string(), now, now);
  // An empty client list adds no filter, so a binding of any client counts.
  if (!client_ids.empty()) q.Where("?", IDIn(db, "b.client_id", client_ids));
  Result<orm::ResultSet> rs = q.Order("b.id").Limit(1).Rows(ctx);
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return std::string();
  return taskFactText(rs->At(0, 0));
}

// The like counts only while the app is public, published and not deleted, so a later read can
// lose the fact although the like row remains.
Result<std::string> readTaskAppLikeFact(const orm::Session& db, const Context& ctx, int64_t uid) {
  Result<orm::ResultSet> rs =
      db.Table("workflow_app_likes l")
          .Select("l.app_id")
          .Joins("JOIN workflow_apps a ON a.id = l.app_id")
          .Where(
              "l.user_id = ? AND a.visibility = ? AND a.status = ? AND a.deleted_at IS NULL "
              "AND a.published_version_id IS NOT NULL",
              uid, std::string("public"), std::string("published"))
          .Order("l.app_id")
          .Limit(1)
          .Rows(ctx);
  if (!rs) return Fail(rs.error());
  if (rs->empty() || rs->At(0, 0).int_value() <= 0) return std::string();
  return std::to_string(rs->At(0, 0).int_value());
}

// Invitees of the user as (id, first publication rewarded), by id.
Status readTaskInvitees(const orm::Session& db, const Context& ctx, int64_t uid,
                        const std::function<void(orm::Query<void>&)>& narrow,
                        std::vector<std::pair<int64_t, bool>>* out) {
  orm::Query<void> q = db.Table("users")
                           .Select("id, first_publish_rewarded")
                           .Where("invited_by_user_id = ?", uid)
                           .Order("id");
  // Runs before the query is sent, so the caller can add conditions or a limit on top of the
  // inviter filter.
  narrow(q);
  Result<orm::ResultSet> rs = q.Rows(ctx);
  if (!rs) return Fail(rs.error());
  for (size_t i = 0; i < rs->size(); ++i) {
    // Appends without clearing, which lets ReadTaskReferralFacts build one list from two calls.
    out->emplace_back(rs->At(i, 0).int_value(), rs->At(i, 1).bool_value());
  }
  return Ok();
}

}  // namespace

// Trims, lowers and turns '-' and ' ' into '_' before comparing, so " X-Twitter " becomes
// "x_twitter" and gives "platform:twitter". A platform not listed gives an empty string, which
// readTaskPlatformKeys skips.
std::string TaskSocialPlatformEvidence(std::string_view platform) {
  std::string name = ToLower(TrimSpace(platform));
  for (char& c : name) {
    if (c == '-' || c == ' ') c = '_';
  }
  if (name == "x" || name == "twitter" || name == "twitter_x" || name == "x_twitter") {
    return "platform:twitter";
  }
  if (name == "fb" || name == "facebook") return "platform:facebook";
  if (name == "ig" || name == "instagram") return "platform:instagram";
  if (name == "yt" || name == "youtube" || name == "you_tube") return "platform:youtube";
  if (name == "tiktok" || name == "tik_tok") return "platform:tiktok";
  return std::string();
}

// Tells an avatar the user set from a default one. For uid 7, "creator/7/avatar/a.png" counts,
// while "creator/8/avatar/a.png" and "creator/7/avatar/provisioned-1.png" do not.
bool taskProfileHasCustomAvatar(int64_t uid, std::string_view saved) {
  std::string_view p = TrimSpace(saved);
  // Removed before the comparisons so that a path saved with or without this prefix is judged
  // alike.
  if (p.starts_with("zelnor/")) p.remove_prefix(std::string_view("zelnor/").size());
  if (p.empty() || p == "." || p == ".." || p == "home/avatar-default.png") return false;
  // Only a path already in its shortest form goes on, so the folder checks below see the real
  // folder: "creator/7/avatar/../../8/a.png" would otherwise pass as uid 7's own.
  if (taskCleanPath(p) != p) return false;
  if (p.starts_with("/") || p.starts_with("../")) return false;
  // The length 5 is given because the set ends in a NUL, which a plain C string would cut off.
  if (p.find_first_of(std::string_view(":\\?#\0", 5)) != std::string_view::npos) return false;
  if (!p.starts_with("creator/")) return true;
  const std::string own = "creator/" + std::to_string(uid) + "/avatar/";
  if (!p.starts_with(own)) return false;
  const std::string_view rest = p.substr(own.size());
  return !rest.empty() && !rest.starts_with("provisioned-");
}

bool TaskBrandContentValid(std::string_view logos, std::string_view palettes,
                           std::string_view fonts) {
  return taskLogosValid(logos) || taskPalettesValid(palettes) || taskFontsValid(fonts);
}

// Needs both a custom avatar and a title that is not a placeholder; the evidence is the profile's
// id.
Result<std::string> ReadTaskProfileFact(const orm::Session& db, const Context& ctx, int64_t uid) {
  Result<orm::ResultSet> rs = db.Table("creator_profiles")
                                  .Select("id, avatar_path, bio_title")
                                  .Where("user_id = ?", uid)
                                  .Limit(1)
                                  .Rows(ctx);
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return std::string();
  // Copied into a string because the trimmed view points into a temporary that is gone after this
  // statement.
  const std::string title = std::string(TrimSpace(std::string_view(taskFactText(rs->At(0, 2)))));
  if (!taskProfileHasCustomAvatar(uid, taskFactText(rs->At(0, 1)))) return std::string();
  const std::string folded = ToLower(title);
  if (title.empty() || folded == "your name" || folded == "zelnor user") return std::string();
  return taskFactText(rs->At(0, 0));
}

// One failing reader does not stop the others, so a caller can get facts in out together with an
// error. Facts follow the order of the checks below, not that of task_ids.
Status ReadTaskStaticFacts(const Database& db, const Context& ctx, int64_t uid,
                           std::string_view workspace,
                           const std::vector<std::string>& mcp_client_ids,
                           const std::vector<std::string>& task_ids,
                           std::vector<TaskSourceFact>* out) {
  taskRequest req;
  for (const std::string& id : task_ids) req.ids.insert(id);
  std::vector<TaskSourceFact>& facts = *out;
  facts.clear();
  std::vector<Error> errors;
  auto collect = [&](const Result<std::string>& evidence, std::string_view task,
                     std::string_view objective) {
    if (!evidence) {
      errors.push_back(evidence.error());
    } else if (!evidence->empty()) {
      facts.push_back(taskFact(task, objective, *evidence));
    }
  };
  const orm::Session& s = db.DB;
  if (req.Has(kTaskCompleteProfile)) {
    collect(ReadTaskProfileFact(s, ctx, uid), kTaskCompleteProfile, kTaskObjectiveProfileComplete);
  }
  if (req.Has(kTaskSaveBrandkit)) {
    collect(readTaskBrandkitFact(s, ctx, uid), kTaskSaveBrandkit, kTaskObjectiveBrandkitSaved);
  }
  if (req.Has(kTaskPublishGallery)) {
    collect(readTaskGalleryFact(s, ctx, uid, workspace), kTaskPublishGallery,
            kTaskObjectiveGalleryPublic);
  }
  // The two objectives of this task are checked apart, so a request for one does not run the
  // other's queries.
  if (req.HasObjective(kTaskSocialConnectPost, kTaskObjectiveSocialBound)) {
    Result<std::vector<std::string>> keys = readTaskPlatformKeys(s, ctx, uid);
    if (!keys) {
      errors.push_back(keys.error());
    } else {
      for (const std::string& key : *keys) {
        facts.push_back(taskFact(kTaskSocialConnectPost, kTaskObjectiveSocialBound, key));
      }
    }
  }
  if (req.HasObjective(kTaskSocialConnectPost, kTaskObjectiveSocialPosted)) {
    Result<std::string> direct = ReadTaskSocialPostFact(s, ctx, uid, workspace, false);
    if (!direct) errors.push_back(direct.error());
    std::string evidence = direct.value_or(std::string());
    // The connector is read only when the direct read gave nothing, a failure included. A direct
    // error stays recorded even if the connector then supplies the evidence.
    if (evidence.empty()) {
      Result<std::string> via_connector = ReadTaskSocialPostFact(s, ctx, uid, workspace, true);
      if (!via_connector) errors.push_back(via_connector.error());
      evidence = via_connector.value_or(std::string());
    }
    if (!evidence.empty()) {
      facts.push_back(taskFact(kTaskSocialConnectPost, kTaskObjectiveSocialPosted, evidence));
    }
  }
  if (req.Has(kTaskConnectMCP)) {
    collect(readTaskMCPFact(s, ctx, uid, workspace, mcp_client_ids), kTaskConnectMCP,
            kTaskObjectiveMCPAuthorized);
  }
  if (req.Has(kTaskLikeApp)) {
    collect(readTaskAppLikeFact(s, ctx, uid), kTaskLikeApp, kTaskObjectiveAppLiked);
  }
  if (errors.empty()) return Ok();
  // A single error goes back as it is, without a wrapper around it.
  if (errors.size() == 1) return errors.front();
  std::vector<std::string> texts;
  // The texts are collected before errors is moved into the wrapper.
  for (const Error& e : errors) texts.push_back(e.Text());
  return Error::Wrap(Join(texts, "\n"), std::move(errors));
}

// Invitees saved in slots come first, and other invitees fill the places up to three. A saved
// invitee who is no longer found still takes a place: with two slots and one such invitee, the
// fill-up is limited to one and at most two are reported.
Result<std::vector<TaskSourceFact>> ReadTaskReferralFacts(const Database& db, const Context& ctx,
                                                          int64_t uid) {
  const orm::Session& s = db.DB;
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<TaskCenterInviteSlot> slots,
      s.Model<TaskCenterInviteSlot>()
          .Where("user_id = ? AND activity_id = ?", uid, std::string(kTaskInviteActivityClassroom))
          .Order("slot")
          .All(ctx));
  std::vector<int64_t> frozen;
  for (const TaskCenterInviteSlot& slot : slots) {
    std::optional<int64_t> id = taskParseDecimal(slot.EvidenceKey);
    // A slot key that is not a positive number fails the whole read instead of being skipped.
    if (!id || *id <= 0) return Fail(Error::New(std::string(kTaskInvalidInviteeIdentity)));
    frozen.push_back(*id);
  }
  std::vector<std::pair<int64_t, bool>> invitees;
  if (!frozen.empty()) {
    Status st = readTaskInvitees(
        s, ctx, uid, [&](orm::Query<void>& q) { q.Where("id = ANY(?)", orm::Array(frozen)); },
        &invitees);
    if (!st) return Fail(st.error());
  }
  // The check also keeps the unsigned 3 - slots.size() from wrapping when there are more than
  // three slots.
  if (slots.size() < 3) {
    Status st = readTaskInvitees(
        s, ctx, uid,
        [&](orm::Query<void>& q) {
          q.Limit(static_cast<int64_t>(3 - slots.size()));
          // Leaves out the invitees already read through their slots, so none is counted twice.
          if (!frozen.empty()) q.Where("id <> ALL(?)", orm::Array(frozen));
        },
        &invitees);
    if (!st) return Fail(st.error());
  }
  std::vector<TaskSourceFact> facts;
  for (const auto& [id, rewarded] : invitees) {
    facts.push_back(
        taskFact(kTaskInviteFriends, kTaskObjectiveInviteRegistered, std::to_string(id)));
  }
  // A second pass puts all registrations before the video facts: invitees 11 (rewarded) and 12
  // (not) give registered 11, registered 12, submitted 11.
  for (const auto& [id, rewarded] : invitees) {
    if (rewarded) {
      facts.push_back(
          taskFact(kTaskInviteFriends, kTaskObjectiveInviteVideoSubmitted, std::to_string(id)));
    }
  }
  return facts;
}

// An id that is not a positive decimal gets the same not-found answer as an unknown or unpublished
// app, without a query. The conditions match those of readTaskAppLikeFact, and the two should
// change together.
Status TaskPublicApp(const Database& db, const Context& ctx, std::string_view app_id) {
  std::optional<int64_t> id = taskParseDecimal(app_id);
  if (!id || *id <= 0) return orm::ErrRecordNotFound;
  Result<orm::ResultSet> rs =
      db.DB.Table("workflow_apps")
          .Select("id")
          .Where(
              "id = ? AND visibility = ? AND status = ? AND deleted_at IS NULL AND "
              "published_version_id IS NOT NULL",
              *id, std::string("public"), std::string("published"))
          .Limit(1)
          .Rows(ctx);
  if (!rs) return Fail(rs.error());
  if (rs->empty()) return orm::ErrRecordNotFound;
  return Ok();
}

}  // namespace zelnor::database
