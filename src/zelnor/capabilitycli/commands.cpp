/*
 * Implements the leaf commands of the capability command line. A command object binds command-line
 * flags to its own fields, validates them without using the session, then makes its session or
 * transfer call and turns the outcome into a Document. The fields carry the values between these
 * steps, so defineFlags, flag parsing, check and execute must run in that order on the same
 * object, and execute relies on check having passed. A check returns nothing to go on, or an exit
 * code once the error has been written, while execute hands failures back as a Result.
 * newLeafCommand finds a command by its dotted name in a table of factories.
 */
#include "zelnor/capabilitycli/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <utility>

#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/capabilityassets/records.h"
#include "zelnor/capability/capabilitycatalog/records.h"
#include "zelnor/capability/capabilityprojects/records.h"
#include "zelnor/capability/capabilityresources/records.h"
#include "zelnor/capability/taskrecords/records.h"
#include "zelnor/capabilitycli/commands_internal.h"

namespace zelnor::capabilitycli {

// Non-empty, shorter than limit bytes, and without leading or trailing white space.
bool validID(std::string_view value, size_t limit);

namespace projects = capabilityprojects;
namespace resources = capabilityresources;
namespace tasks = capabilitytasks;
namespace catalog = capabilitycatalog;
namespace assets = capabilityassets;

bool validID(std::string_view value, size_t limit) {
  // Inner spaces are allowed: "a b" passes while " a" fails. A value of white space alone fails
  // too, because it trims to something shorter than itself.
  return !value.empty() && value.size() < limit && TrimSpace(value) == value;
}

namespace {

// Both ID limits are exclusive, as validID compares with less-than: 256 admits at most 255 bytes
// and 129 at most 128.
constexpr size_t kLongID = 256;
constexpr size_t kShortID = 129;
// Unlike the ID limits, these two are inclusive: a cursor of exactly 2048 bytes and a query of
// exactly 32000 bytes pass. They count bytes, so text with multi-byte characters reaches them
// sooner.
constexpr size_t kMaxCursor = 2048;
constexpr size_t kMaxQuery = 32000;

// An optional ID: absent (empty), or held to the rule of the required ones, so that a padded or
// oversized value is refused instead of asking for another ID.
bool validOptionalID(std::string_view value, size_t limit) {
  return value.empty() || validID(value, limit);
}

// Gives back the code from WriteError, so a check can return it directly. The message is the same
// for all callers and does not say which flag was wrong.
int invalid(const CommandEnv& env) {
  return WriteError(env.errOut, kExitUsage, "INVALID_ARGUMENT", kInvalidArgumentsMessage);
}

// Writes nothing itself: it turns a typed result into the Document that execute returns. An error
// is passed on through Fail, so callers can hand over a session result without testing it first.
template <class T>
Result<Document> Print(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Document(EncodeResult(*r));
}

// ---- project ------------------------------------------------------------------------------------

class ProjectGet : public LeafCommand {
  std::string project_id_;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("project-id", &project_id_, "project in authorized workspace");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // An empty ID has to pass here because execute gives it a meaning of its own.
    if (!validOptionalID(project_id_, kLongID)) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    // Without an ID the session is asked through Project, which takes no project argument. A flag
    // holding only spaces never gets this far, since check refuses it.
    if (project_id_.empty()) {
      return Print(s.Project(ctx));
    }
    return Print(s.GetProject(ctx, projects::GetRequest{project_id_}));
  }
};

class ProjectList : public LeafCommand {
  // These defaults satisfy check, so the command runs with no flags at all.
  int64_t page_ = 1, page_size_ = 20;
  std::string category_, keyword_;

 public:
  void defineFlags(FlagSet& s) override {
    s.Int("page", &page_, "page number");
    s.Int("page-size", &page_size_, "page size");
    s.String("category", &category_, "project category");
    s.String("keyword", &keyword_, "title search");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // Page size runs from 1 to 100 inclusive, so 100 passes and 101 is refused. The page number
    // has only a lower bound, and category and keyword go to the session as typed.
    if (page_ < 1 || page_size_ < 1 || page_size_ > 100) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(
        s.ListProjects(ctx, projects::ListRequest{page_, page_size_, category_, keyword_}));
  }
};

class ProjectCreate : public LeafCommand {
  // The default type is the one value check accepts, so leaving out --type succeeds.
  std::string title_, type_ = "workflow_canvas";

 public:
  void defineFlags(FlagSet& s) override {
    s.String("title", &title_, "project title");
    s.String("type", &type_, "legacy option; MCP creation supports only workflow_canvas");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // The title is held to the ID rule: required, at most 255 bytes and with no padding. It is
    // tested before the type, so when both are wrong the general message is the one shown.
    if (!validID(title_, kLongID)) return invalid(env);
    if (type_ != "workflow_canvas") {
      return WriteError(env.errOut, kExitUsage, "INVALID_ARGUMENT",
                        "MCP project creation supports only workflow_canvas; omit --type");
    }
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    // The tool's create input carries the title alone; the type is never sent.
    return Print(s.CreateProject(ctx, title_, type_));
  }
};

class ProjectUpdate : public LeafCommand {
  std::string project_id_, title_;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("project-id", &project_id_, "project in authorized workspace");
    s.String("title", &title_, "new project title");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // Both values are required, so a project cannot be renamed to an empty or padded title.
    if (!validID(project_id_, kLongID) || !validID(title_, kLongID)) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.UpdateProject(ctx, projects::UpdateRequest{project_id_, title_}));
  }
};

class ProjectDelete : public LeafCommand {
  std::string project_id_;
  // Starts false so that deletion needs the flag to be given on purpose.
  bool allow_ = false;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("project-id", &project_id_, "project in authorized workspace");
    s.Bool("allow-delete", &allow_, "explicit soft-delete consent");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // A bad ID and missing consent share one error code, so a padded --project-id reports
    // DELETE_CONFIRMATION_REQUIRED even when --allow-delete is present.
    if (!validID(project_id_, kLongID) || !allow_) {
      return WriteError(
          env.errOut, kExitUsage, "DELETE_CONFIRMATION_REQUIRED",
          "Provide --project-id and --allow-delete for an authorized project soft deletion");
    }
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    // The literal true stands for the consent that check has already demanded; running execute
    // without check would claim consent nobody gave.
    return Print(s.DeleteProject(ctx, projects::DeleteRequest{project_id_, true}));
  }
};

// ---- resource -----------------------------------------------------------------------------------

class ResourceCommand : public LeafCommand {
 protected:
  // Protected because the derived commands put it into their own requests.
  std::string project_id_;

 public:
  // Registers the shared flag, then lets the derived command add its own through defineOwn.
  // Derived classes override the two "Own" hooks rather than defineFlags and check, which keeps
  // the project ID flag and its test in place for them.
  void defineFlags(FlagSet& s) override {
    s.String("project-id", &project_id_, "owning project");
    defineOwn(s);
  }
  // The project ID is judged first, so checkOwn runs only when it is valid.
  std::optional<int> check(const CommandEnv& env) override {
    if (!validID(project_id_, kLongID)) return invalid(env);
    return checkOwn(env);
  }
  virtual void defineOwn(FlagSet& s) = 0;
  virtual std::optional<int> checkOwn(const CommandEnv& env) = 0;
};

class ResourceList : public ResourceCommand {
  int64_t limit_ = 20;
  std::string cursor_, type_;

 public:
  void defineOwn(FlagSet& s) override {
    s.Int("limit", &limit_, "page size, maximum 100");
    s.String("cursor", &cursor_, "opaque next_cursor from previous page");
    s.String("type", &type_, "resource media filter");
  }
  std::optional<int> checkOwn(const CommandEnv& env) override {
    // The limit must lie between 1 and 100 inclusive. An empty cursor passes and goes into the
    // request as it is; the media filter is not checked here.
    if (limit_ < 1 || limit_ > 100 || cursor_.size() > kMaxCursor) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.ListResources(ctx, resources::ListRequest{project_id_, cursor_, limit_, type_}));
  }
};

class ResourceGet : public ResourceCommand {
 protected:
  // Protected because ResourceDownload builds the same request from them.
  std::string resource_id_, version_id_;

 public:
  void defineOwn(FlagSet& s) override {
    s.String("resource-id", &resource_id_, "resource ID");
    s.String("version-id", &version_id_, "exact version ID");
  }
  std::optional<int> checkOwn(const CommandEnv& env) override {
    // Neither ID may be left out: a resource is addressed here by an exact version, with no
    // fallback to a latest one.
    if (!validID(resource_id_, kLongID) || !validID(version_id_, kLongID)) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.GetResource(ctx, resources::GetRequest{project_id_, resource_id_, version_id_}));
  }
};

Result<Document> SaveDownload(const Context& ctx, const CommandEnv& env,
                              const catalog::Download& download, const std::string& out) {
  // The saver must be set before this call. Both download commands test for it in their check
  // whenever an output file is named, and this function does not test again.
  Result<std::string> saved = env.transfers.saveDownload(ctx, download, out);
  if (!saved) return Fail(saved.error());
  // The saver returns JSON text rather than a record, so it is only re-indented here instead of
  // going through EncodeResult.
  return Document(json::Indent(*saved, 2));
}

class ResourceDownload : public ResourceGet {
  std::string out_;

 public:
  void defineOwn(FlagSet& s) override {
    // The base call registers the resource and version flags; without it they would be unknown to
    // this command and the inherited check could not pass.
    ResourceGet::defineOwn(s);
    s.String("out", &out_, "save to a new local file");
  }
  std::optional<int> checkOwn(const CommandEnv& env) override {
    if (auto r = ResourceGet::checkOwn(env)) return r;
    // Saving support is required only when --out is given. Without it the command just prints the
    // download record and works where no saver is set.
    if (!out_.empty() && !env.transfers.saveDownload)
      return NotAvailable(env.errOut, "Saving downloads");
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv& env) override {
    auto d = s.DownloadResource(ctx, resources::GetRequest{project_id_, resource_id_, version_id_});
    // Covers two cases: an error, which Print passes on, and a success with no output file, where
    // the record itself is the answer.
    if (!d || out_.empty()) return Print(d);
    // Copies the fields into the catalog form so that resource and asset downloads share
    // SaveDownload. Members not assigned here keep their default values.
    catalog::Download download;
    download.Asset.ResourceID = d->Base.ResourceID;
    download.Asset.VersionID = d->Base.VersionID;
    download.URL = d->URL;
    download.ExpiresAt = d->ExpiresAt;
    return SaveDownload(ctx, env, download, out_);
  }
};

class ResourceUpload : public ResourceCommand {
  std::string file_, request_id_, content_type_;

 public:
  void defineOwn(FlagSet& s) override {
    s.String("file", &file_, "local media file");
    s.String("request-id", &request_id_, "stable upload request ID");
    s.String("content-type", &content_type_, "media MIME type");
  }
  std::optional<int> checkOwn(const CommandEnv& env) override {
    // The request ID is limited to 128 bytes. The content type is optional at this point and is
    // handed to the upload function as given.
    if (file_.empty() || !validID(request_id_, kShortID)) return invalid(env);
    const Transfers& sv = env.transfers;
    // Whether an injected key is present decides which upload function is used. Execute repeats
    // this same test, and the two must stay in step, or execute could call a function that was not
    // checked for here.
    if (!env.conn.injectedKey.empty()) {
      if (!sv.inspectInjectedResourceUploadFile || !sv.uploadInjectedResource ||
          !sv.writeUploadError) {
        return NotAvailable(env.errOut, "Media upload");
      }
      // The file is inspected before anything is sent, so an unsuitable one fails as an argument
      // error. The error writer gets the first chance to report it; if its result tests false, the
      // general usage error is written instead.
      if (Status st = sv.inspectInjectedResourceUploadFile(file_); !st) {
        if (auto code = sv.writeUploadError(env.errOut, st.error())) return code;
        return invalid(env);
      }
    } else if (!sv.uploadResource) {
      return NotAvailable(env.errOut, "Media upload");
    }
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv& env) override {
    // Picks the function whose presence checkOwn established for this same key state.
    const auto& upload = env.conn.injectedKey.empty() ? env.transfers.uploadResource
                                                      : env.transfers.uploadInjectedResource;
    return Print(upload(ctx, s, project_id_, file_, request_id_, content_type_));
  }
};

class ResourceUploadComplete : public ResourceCommand {
  std::string upload_id_;

 public:
  void defineOwn(FlagSet& s) override { s.String("upload-id", &upload_id_, "upload ID to resume"); }
  std::optional<int> checkOwn(const CommandEnv& env) override {
    // Upload IDs follow the short limit, so 128 bytes pass and 129 are refused.
    if (!validID(upload_id_, kShortID)) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.CompleteResourceUpload(ctx, resources::UploadComplete{project_id_, upload_id_}));
  }
};

// ---- task ---------------------------------------------------------------------------------------

class TaskStart : public LeafCommand {
  // The mode starts as "main", which check accepts, so only the request ID and the query are
  // required.
  std::string request_id_, query_, project_id_, mode_ = "main", conversation_id_, thinking_;
  bool require_approval_ = false;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("request-id", &request_id_, "stable idempotency key; preserve on retries");
    s.String("query", &query_, "multimodal task; may incur charges");
    s.String("project-id", &project_id_, "optional project; absent creates one");
    s.String("conversation-mode", &mode_, "main, new or existing");
    s.String("conversation-id", &conversation_id_, "existing conversation");
    s.Bool("require-approval", &require_approval_,
           "initial Auto preference; true requests Ask; existing conversation mode remains "
           "authoritative");
    s.String("thinking-level", &thinking_,
             "low, medium, high or xhigh; omitted inherits Gateway defaults");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // An empty level is valid and is passed on empty. The tests build up in one flag because they
    // all end in the same message; once it is false, the later ones are skipped.
    bool ok = thinking_.empty() || thinking_ == "low" || thinking_ == "medium" ||
              thinking_ == "high" || thinking_ == "xhigh";
    ok = ok && validID(request_id_, kShortID);
    // The query may have leading or trailing white space but must contain something else. It is
    // sent untrimmed and its full size counts: two spaces, "hi" and two more spaces make 6 bytes.
    ok = ok && !TrimSpace(query_).empty() && query_.size() <= kMaxQuery;
    ok = ok && (mode_ == "main" || mode_ == "new" || mode_ == "existing");
    // Continuing a conversation needs both the project and the conversation ID: "existing" with
    // only --conversation-id is refused, while "main" or "new" passes with neither.
    ok = ok && (mode_ != "existing" || (!project_id_.empty() && !conversation_id_.empty()));
    // A paid request for a padded project or conversation ID would go to another target.
    ok = ok && validOptionalID(project_id_, kLongID) &&
         TrimSpace(conversation_id_) == conversation_id_;
    if (!ok) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    // Empty optional values are copied as they are, so the request does not distinguish an omitted
    // flag from one given as an empty string.
    tasks::StartRequest req;
    req.RequestID = request_id_;
    req.ProjectID = project_id_;
    req.Query = query_;
    req.ConversationMode = mode_;
    req.ConversationID = conversation_id_;
    req.RequireApproval = require_approval_;
    req.ThinkingLevel = thinking_;
    return Print(s.StartTask(ctx, req));
  }
};

class TaskLookup : public LeafCommand {
 protected:
  // Shared by the progress, result and respond commands, which differ only in what they do with a
  // valid task ID.
  std::string task_id_;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("task-id", &task_id_, "task ID returned by task start");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (!validID(task_id_, kShortID)) return invalid(env);
    return std::nullopt;
  }
};

class TaskProgress : public TaskLookup {
 public:
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.TaskProgress(ctx, tasks::GetRequest{task_id_}));
  }
};

class TaskResult : public TaskLookup {
 public:
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.TaskResult(ctx, tasks::GetRequest{task_id_}));
  }
};

// Reads the response file: a regular file, not a link, at most kRespondFileMax bytes, checked
// before and after opening.
std::optional<std::string> ReadRespondFile(const std::string& path) {
  struct stat st;
  // lstat describes the link itself instead of its target, so a symbolic link fails the
  // regular-file test. Testing before open also keeps devices and pipes from being opened in the
  // ordinary case.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kRespondFileMax)) {
    return std::nullopt;
  }
  // The path may be replaced after lstat. O_NOFOLLOW makes open fail if it has become a link,
  // O_NONBLOCK keeps open from waiting for a writer if it has become a pipe, and O_CLOEXEC keeps
  // the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat opened;
  // fstat looks at the descriptor, so this answer holds for the very file being read, whatever the
  // path names by now.
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      opened.st_size <= static_cast<off_t>(kRespondFileMax)) {
    // The extra byte reveals a file that grew after fstat: if the buffer fills up, total is
    // kRespondFileMax + 1 and the content is refused rather than cut short.
    std::string buf(kRespondFileMax + 1, '\0');
    size_t total = 0;
    bool failed = false;
    while (total < buf.size()) {
      // A read may deliver less than asked for, so each pass continues at the current offset until
      // end of file or a full buffer.
      ssize_t n = ::read(fd, buf.data() + total, buf.size() - total);
      if (n < 0) {
        // A signal interrupted the call before any data arrived; this is no failure, so the same
        // read is tried again.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    if (!failed && total <= kRespondFileMax) {
      // Drops the unused zero bytes, which would otherwise follow the JSON text. An empty file
      // yields an empty string, which differs from the missing value returned on failure.
      buf.resize(total);
      out = std::move(buf);
    }
  }
  ::close(fd);
  return out;
}

class TaskRespond : public TaskLookup {
  std::string input_file_;
  // Filled by check and sent by execute. The file is read only once, so what is sent is exactly
  // what was validated, even if the file changes in between.
  tasks::RespondRequest request_;

 public:
  void defineFlags(FlagSet& s) override {
    TaskLookup::defineFlags(s);
    s.String("input-file", &input_file_, "JSON file with action_id and answer or decisions");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // The task ID comes first, so the file is not touched when the ID is already unusable.
    if (auto r = TaskLookup::check(env)) return r;
    if (input_file_.empty()) return invalid(env);
    std::optional<std::string> content = ReadRespondFile(input_file_);
    if (!content) return invalid(env);
    // Parsing goes into a local object, so request_ changes only after the last test has passed.
    tasks::RespondRequest req;
    // Unknown members are ignored; a repeated key (which value would be sent is the reader's
    // choice, not the user's) and text that is not UTF-8 (it would be sent changed) are refused.
    json::ReadOptions read;
    read.duplicates = json::Duplicates::kRefuseAll;
    read.replace_invalid_utf8 = false;
    if (!json::Unmarshal(*content, &req, json::kLenient, read)) return invalid(env);
    // Assigned after parsing so that the task named on the command line wins over anything the
    // file may have put there.
    req.TaskID = task_id_;
    if (!validID(req.ActionID, kShortID)) return invalid(env);
    bool has_answer = req.Answer.has_value();
    bool has_decisions = !req.Decisions.empty();
    // Exactly one of the two must be given: equal flags mean both or neither. An answer counts as
    // soon as it is present, whatever it holds, while an empty list of decisions counts as none.
    if (has_answer == has_decisions) return invalid(env);
    request_ = std::move(req);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.RespondTask(ctx, request_));
  }
};

// ---- asset --------------------------------------------------------------------------------------

class AssetList : public LeafCommand {
  bool library_only_ = false;
  std::string project_id_, cursor_;
  int64_t limit_ = 20;

 public:
  void defineFlags(FlagSet& s) override {
    s.Bool("library-only", &library_only_, "only active material-library entries");
    s.String("project-id", &project_id_, "optional project filter within grant");
    s.Int("limit", &limit_, "page size");
    s.String("cursor", &cursor_, "pagination cursor");
  }
  std::optional<int> check(const CommandEnv& env) override {
    // The page limit here is 50, not the 100 allowed for resource lists. The project is only a
    // filter, so it may be empty but not padded.
    if (limit_ < 1 || limit_ > 50 || cursor_.size() > kMaxCursor ||
        !validOptionalID(project_id_, kLongID)) {
      return invalid(env);
    }
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.Assets(ctx, catalog::ListRequest{library_only_, project_id_, cursor_, limit_}));
  }
};

class AssetTarget : public LeafCommand {
 protected:
  // Shared by the asset commands that act on one exact version; the derived classes build their
  // requests from this pair.
  std::string resource_id_, version_id_;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("resource-id", &resource_id_, "resource ID");
    s.String("version-id", &version_id_, "version ID");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (!validID(resource_id_, kLongID) || !validID(version_id_, kLongID)) return invalid(env);
    return std::nullopt;
  }
};

class AssetGet : public AssetTarget {
 public:
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.Asset(ctx, catalog::AssetRequest{resource_id_, version_id_}));
  }
};

class AssetDownload : public AssetTarget {
  std::string out_;

 public:
  void defineFlags(FlagSet& s) override {
    AssetTarget::defineFlags(s);
    s.String("out", &out_, "new private output file");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (auto r = AssetTarget::check(env)) return r;
    // As with resources, a missing saver matters only when an output file was asked for.
    if (!out_.empty() && !env.transfers.saveDownload)
      return NotAvailable(env.errOut, "Saving downloads");
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv& env) override {
    auto d = s.Download(ctx, catalog::AssetRequest{resource_id_, version_id_});
    if (!d || out_.empty()) return Print(d);
    // The session already returns the catalog form here, so it goes to SaveDownload without
    // conversion.
    return SaveDownload(ctx, env, *d, out_);
  }
};

class AssetMutate : public AssetTarget {
  // Set once at construction by the command table: false makes the object asset.create, true makes
  // it asset.update.
  bool update_;
  std::string name_;

 public:
  explicit AssetMutate(bool update) : update_(update) {}
  void defineFlags(FlagSet& s) override {
    AssetTarget::defineFlags(s);
    s.String("name", &name_, "asset name");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (auto r = AssetTarget::check(env)) return r;
    // This cap serves creation, where the name may also be empty or padded. An update must pass
    // the stricter test below as well, whose exclusive limit of 256 gives the same maximum of 255
    // bytes.
    if (name_.size() > 255) return invalid(env);
    if (update_ && !validID(name_, kLongID)) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    assets::Mutation mutation{resource_id_, version_id_, name_};
    return Print(update_ ? s.UpdateAsset(ctx, mutation) : s.CreateAsset(ctx, mutation));
  }
};

class AssetDelete : public AssetTarget {
  bool allow_ = false;

 public:
  void defineFlags(FlagSet& s) override {
    AssetTarget::defineFlags(s);
    s.Bool("allow-delete", &allow_, "explicitly allow library removal");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (auto r = AssetTarget::check(env)) return r;
    // The IDs have been checked by now, so this error means only that consent is missing.
    if (!allow_) {
      return WriteError(env.errOut, kExitUsage, "DELETE_CONFIRMATION_REQUIRED",
                        "Use --allow-delete only for authorized removal from the asset library");
    }
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    // The mutation record is shared with create and update; this command has no name flag, so the
    // name stays empty.
    return Print(s.DeleteAsset(ctx, assets::Mutation{resource_id_, version_id_, ""}));
  }
};

class AssetUpload : public LeafCommand {
  std::string file_, request_id_, content_type_;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("file", &file_, "local media file");
    s.String("request-id", &request_id_, "stable upload request ID");
    s.String("content-type", &content_type_, "media MIME type");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (file_.empty() || !validID(request_id_, kShortID)) return invalid(env);
    // Tested here because execute calls the function directly. Asset uploads use this one function
    // whether or not a key was injected.
    if (!env.transfers.uploadAsset) return NotAvailable(env.errOut, "Media upload");
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv& env) override {
    return Print(env.transfers.uploadAsset(ctx, s, file_, request_id_, content_type_));
  }
};

class AssetUploadComplete : public LeafCommand {
  std::string upload_id_;

 public:
  void defineFlags(FlagSet& s) override {
    s.String("upload-id", &upload_id_, "upload ID to complete or retry");
  }
  std::optional<int> check(const CommandEnv& env) override {
    if (!validID(upload_id_, kShortID)) return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    return Print(s.CompleteUpload(ctx, assets::UploadComplete{upload_id_}));
  }
};

// ---- diagnostics --------------------------------------------------------------------------------

class McpTools : public LeafCommand {
 public:
  void defineFlags(FlagSet&) override {}
  std::optional<int> check(const CommandEnv&) override { return std::nullopt; }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    Result<json::Value> list = s.ListTools(ctx);
    if (!list) return Fail(list.error());
    // The MCP list result: _meta and nextCursor when present, then tools; definitions as sent.
    json::Value doc = json::Value::Object();
    if (const json::Value* meta = list->Find("_meta")) doc.Set("_meta", *meta);
    // The cursor is copied only when it is a non-empty string, so its presence in the output means
    // there is a further page to ask for.
    if (const json::Value* next = list->Find("nextCursor");
        next && next->IsString() && !next->AsString().empty()) {
      doc.Set("nextCursor", *next);
    }
    const json::Value* tools = list->Find("tools");
    // A missing or malformed list becomes an empty array, so readers of the output always find an
    // array under "tools".
    doc.Set("tools", tools && tools->IsArray() ? *tools : json::Value::Array());
    // Sorting is off so that the keys, including those inside the tool definitions, keep the order
    // they came in.
    return Document(EncodeResult(doc, /*sort_keys=*/false));
  }
};

class Smoke : public LeafCommand {
  std::string suite_ = "catalog";

 public:
  void defineFlags(FlagSet& s) override { s.String("suite", &suite_, "catalog"); }
  std::optional<int> check(const CommandEnv& env) override {
    if (suite_ != "catalog") return invalid(env);
    return std::nullopt;
  }
  Result<Document> execute(const Context& ctx, Session& s, const CommandEnv&) override {
    Result<json::Value> list = s.ListTools(ctx);
    // A failed call ends the command here, so the report below, with its fixed list of checks, is
    // produced only after the tools were listed.
    if (!list) return Fail(list.error());
    const json::Value* tools = list->Find("tools");
    // Counts the tools in the one list returned by this call; a missing or non-array member counts
    // as 0 and is not an error.
    int64_t count = tools && tools->IsArray() ? static_cast<int64_t>(tools->size()) : 0;
    json::Value doc = json::Value::Object();
    doc.Set("checks", json::Value::Array(
                          {json::Value::String("initialize"), json::Value::String("tools/list")}));
    // A fixed value: this command only lists tools and never uploads or downloads media.
    doc.Set("media_delivery_tested", json::Value::Bool(false));
    doc.Set("protocol_version", json::Value::String(s.ProtocolVersion()));
    doc.Set("read_only", json::Value::Bool(true));
    doc.Set("suite", json::Value::String(suite_));
    doc.Set("tool_count", json::Value::Int(count));
    return Document(EncodeResult(doc, /*sort_keys=*/true));
  }
};

using Factory = std::function<std::unique_ptr<LeafCommand>()>;

template <class C, class... A>
Factory Make(A... a) {
  // The arguments are captured by value, so the factory stays valid after Make returns and can be
  // called repeatedly. Make<AssetMutate>(true), for example, keeps its own true and builds a new
  // update command on each call.
  return [=] { return std::make_unique<C>(a...); };
}

// The transparent comparator std::less<> lets find take a string_view directly, without building a
// std::string for the lookup.
const std::map<std::string, Factory, std::less<>>& Catalogue() {
  // Built on first use, and initialised once even if several threads arrive together. The map is
  // never deleted, so it stays usable while other static objects are destroyed at exit.
  static const auto* table = new std::map<std::string, Factory, std::less<>>{
      {"project.get", Make<ProjectGet>()},
      {"project.list", Make<ProjectList>()},
      {"project.create", Make<ProjectCreate>()},
      {"project.update", Make<ProjectUpdate>()},
      {"project.delete", Make<ProjectDelete>()},
      {"resource.list", Make<ResourceList>()},
      {"resource.get", Make<ResourceGet>()},
      {"resource.download", Make<ResourceDownload>()},
      {"resource.upload", Make<ResourceUpload>()},
      {"resource.upload-complete", Make<ResourceUploadComplete>()},
      {"task.start", Make<TaskStart>()},
      {"task.progress", Make<TaskProgress>()},
      {"task.result", Make<TaskResult>()},
      {"task.respond", Make<TaskRespond>()},
      {"asset.list", Make<AssetList>()},
      {"asset.get", Make<AssetGet>()},
      {"asset.download", Make<AssetDownload>()},
      {"asset.create", Make<AssetMutate>(false)},
      {"asset.update", Make<AssetMutate>(true)},
      {"asset.delete", Make<AssetDelete>()},
      {"asset.upload", Make<AssetUpload>()},
      {"asset.upload-complete", Make<AssetUploadComplete>()},
      {"mcp.tools", Make<McpTools>()},
      {"smoke", Make<Smoke>()},
  };
  return *table;
}

}  // namespace

// Names must match exactly, and an unknown one gives null, which the caller has to test for. Each
// successful call returns a new object owned by the caller, so flag values never carry over from
// one command to the next.
std::unique_ptr<LeafCommand> newLeafCommand(std::string_view name) {
  auto it = Catalogue().find(name);
  if (it == Catalogue().end()) return nullptr;
  return it->second();
}

}  // namespace zelnor::capabilitycli
