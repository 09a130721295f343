// Scripted doubles of the capability gateways, for the tool-surface and bridge tests.
//
// Every method of a double is one Script: answers queued with Then() are given one per call in
// order; when the queue is empty the handler set with Otherwise() answers; without one the call
// fails with ErrUnscripted. Each script keeps the requests it received and the identity of each
// caller, so a test checks what reached the gateway.
//
//   ScriptedProjectsGateway projects;                 // the script of GetProject is get_project
//   projects.get_project.Then(project).Then(capabilityauth::ErrNotFound);
//   ... run the tool twice ...
//   EXPECT_EQ(projects.get_project.Requests()[1].ProjectID, "p1");
//
// The doubles are safe to call from several threads.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityauth/records.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/capabilitycanvas/gateway.h"
#include "zelnor/capability/capabilitygeneration/gateway.h"
#include "zelnor/capability/capabilityprojects/gateway.h"
#include "zelnor/capability/capabilityresources/gateway.h"
#include "zelnor/capability/taskrecords/gateway.h"

namespace zelnor::testsupport {

// The answer of a call that nothing scripted.
extern const Error ErrUnscripted;

// One gateway method as a test sees it: what it will answer and what it was asked. The mutex lets
// a test add answers or read records while other threads call. It also makes a Script neither
// copyable nor movable, so the doubles below build their scripts in place from the method name.
template <class Req, class Res>
class Script {
 public:
  using Handler = std::function<zelnor::Result<Res>(const Context&,
                                                    const capabilityauth::Principal&, const Req&)>;

  // The name is used only in the error text of an unscripted call. Nothing compares it with the
  // gateway method, so keep the two in step when renaming.
  explicit Script(std::string method) : method_(std::move(method)) {}

  // Queues one answer: a result, or an error.
  Script& Then(Res result) {
    // Returning the script itself allows chaining, and the order of the chain is the order of the
    // answers.
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(result));
    return *this;
  }
  Script& Then(Error err) {
    std::lock_guard lock(mu_);
    // Wrapped as a failed Result, so that errors and results wait in the same queue. After
    // Then(project).Then(error), the first call gets the project, the second the error, and the
    // third falls through to the handler or to ErrUnscripted.
    queue_.emplace_back(Fail(std::move(err)));
    return *this;
  }
  // Answers every call once the queue is empty.
  Script& Otherwise(Handler handler) {
    // There is one handler at a time, and a later one replaces it. It is not used up by calls, and
    // answers queued afterwards still take precedence over it.
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return *this;
  }

  // GCC 12 reports the moved-out std::expected as maybe uninitialized (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // Records the call first and then picks the answer, so a call that ends in an error counts like
  // any other.
  zelnor::Result<Res> Call(const Context& ctx, const capabilityauth::Principal& principal,
                           const Req& request) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // Request and identity are stored under the same lock, so Requests()[i] and Callers()[i]
      // belong to the same call even when several threads call at once. Both are copies, because
      // the caller's objects may be gone when the test looks at them.
      requests_.push_back(request);
      callers_.push_back(principal.Identity());
      if (!queue_.empty()) {
        // Moved out before pop_front destroys the element. Each queued answer serves one call
        // only.
        zelnor::Result<Res> answer = std::move(queue_.front());
        queue_.pop_front();
        return answer;
      }
      // Copied so that it can run after the lock is released. The handler may then use this same
      // script, for example Calls() or Then(), where holding the mutex would deadlock. In return,
      // handlers can run in parallel and must guard any state they share.
      handler = handler_;
    }
    if (handler) return handler(ctx, principal, request);
    // Wrapping keeps ErrUnscripted recognisable to the caller, while the method name tells which
    // script ran dry.
    return Fail(Errorf("%w: %s", ErrUnscripted, method_));
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // Returns a copy, since a reference would be read outside the lock while other calls append to
  // the vector.
  std::vector<Req> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Has one entry per call, so the same caller appears again for each of its calls.
  std::vector<capabilityauth::Identity> Callers() const {
    std::lock_guard lock(mu_);
    return callers_;
  }
  // A call counts as soon as it is recorded, before its handler runs, so the number can include
  // calls that have not returned yet.
  int Calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }

 private:
  std::string method_;
  // Mutable so that the const readers above can lock it too.
  mutable std::mutex mu_;
  std::deque<zelnor::Result<Res>> queue_;
  // Empty until Otherwise is called; Call tests for that before using it.
  Handler handler_;
  // Grows with every call and is never cleared, so indexes seen by a test stay valid for the life
  // of the script.
  std::vector<Req> requests_;
  std::vector<capabilityauth::Identity> callers_;
};

// Each override hands its arguments unchanged to the script of the same name. The double keeps no
// projects and checks no access rights: what a call returns depends on its script alone, and a
// refusal has to be scripted as an error. Each script has its own record, so the order of calls
// across different methods is not kept.
class ScriptedProjectsGateway final : public capabilityprojects::Gateway {
 public:
  Script<capabilityprojects::CreateRequest, capabilityprojects::Project> create_project{
      "CreateProject"};
  // Deleting has no built-in success; like the others it fails with ErrUnscripted until an answer
  // is scripted.
  Script<capabilityprojects::DeleteRequest, capabilityprojects::DeleteResult> delete_project{
      "DeleteProject"};
  // Knows nothing of create_project. A project that the create script returned must be scripted
  // here again to be found.
  Script<capabilityprojects::GetRequest, capabilityprojects::Project> get_project{"GetProject"};
  // Paging and filters in the request are recorded but not applied. To test several pages, queue
  // one Page per expected call.
  Script<capabilityprojects::ListRequest, capabilityprojects::Page> list_projects{"ListProjects"};
  // The answer is the scripted project, not the old one merged with the request, so check the
  // changes in update_project.Requests().
  Script<capabilityprojects::UpdateRequest, capabilityprojects::Project> update_project{
      "UpdateProject"};
  zelnor::Result<capabilityprojects::Project> CreateProject(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityprojects::CreateRequest& request) override {
    return create_project.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityprojects::DeleteResult> DeleteProject(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityprojects::DeleteRequest& request) override {
    return delete_project.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityprojects::Project> GetProject(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityprojects::GetRequest& request) override {
    return get_project.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityprojects::Page> ListProjects(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityprojects::ListRequest& request) override {
    return list_projects.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityprojects::Project> UpdateProject(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityprojects::UpdateRequest& request) override {
    return update_project.Call(ctx, principal, request);
  }
};

// Download and get take the same request type but have separate scripts, so the records show which
// of the two methods a tool used.
class ScriptedResourcesGateway final : public capabilityresources::Gateway {
 public:
  Script<capabilityresources::GetRequest, capabilityresources::Download> download_resource{
      "DownloadResource"};
  Script<capabilityresources::GetRequest, capabilityresources::Resource> get_resource{
      "GetResource"};
  // Independent of get_resource: a listed resource cannot be fetched until that script has an
  // answer too.
  Script<capabilityresources::ListRequest, capabilityresources::Page> list_resources{
      "ListResources"};
  zelnor::Result<capabilityresources::Download> DownloadResource(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityresources::GetRequest& request) override {
    return download_resource.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityresources::Resource> GetResource(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityresources::GetRequest& request) override {
    return get_resource.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityresources::Page> ListResources(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityresources::ListRequest& request) override {
    return list_resources.Call(ctx, principal, request);
  }
};

// Uploads are a gateway interface of their own, hence a double of its own beside
// ScriptedResourcesGateway. The two steps are not linked: completing works without a begin, so a
// test that cares about the pairing compares the requests of both scripts.
class ScriptedUploadGateway final : public capabilityresources::UploadGateway {
 public:
  Script<capabilityresources::UploadRequest, capabilityresources::Upload> begin_upload{
      "BeginUpload"};
  // Answers with a Resource, the same type that get_resource of the resources double returns, so
  // one record can serve both.
  Script<capabilityresources::UploadComplete, capabilityresources::Resource> complete_upload{
      "CompleteUpload"};
  zelnor::Result<capabilityresources::Upload> BeginUpload(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityresources::UploadRequest& request) override {
    return begin_upload.Call(ctx, principal, request);
  }
  zelnor::Result<capabilityresources::Resource> CompleteUpload(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilityresources::UploadComplete& request) override {
    return complete_upload.Call(ctx, principal, request);
  }
};

// No task moves forward by itself here. A test plays the progress by queueing one Task per poll on
// get_task_progress, and can use Otherwise to repeat the last state for as long as the tool keeps
// asking.
class ScriptedTasksGateway final : public capabilitytasks::Gateway {
 public:
  Script<capabilitytasks::GetRequest, capabilitytasks::CanvasView> get_task_canvas_view{
      "GetTaskCanvasView"};
  Script<capabilitytasks::GetRequest, capabilitytasks::Task> get_task_progress{"GetTaskProgress"};
  // capabilitytasks::Result is a plain record type here; the zelnor::Result around it holds either
  // that record or an error.
  Script<capabilitytasks::GetRequest, capabilitytasks::Result> get_task_result{"GetTaskResult"};
  Script<capabilitytasks::RespondRequest, capabilitytasks::RespondReceipt> respond_task{
      "RespondTask"};
  // Returns a Task like get_task_progress does, but from its own queue, so an answer meant for the
  // first poll must not be queued here.
  Script<capabilitytasks::StartRequest, capabilitytasks::Task> start_task{"StartTask"};
  zelnor::Result<capabilitytasks::CanvasView> GetTaskCanvasView(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitytasks::GetRequest& request) override {
    return get_task_canvas_view.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitytasks::Task> GetTaskProgress(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitytasks::GetRequest& request) override {
    return get_task_progress.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitytasks::Result> GetTaskResult(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitytasks::GetRequest& request) override {
    return get_task_result.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitytasks::RespondReceipt> RespondTask(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitytasks::RespondRequest& request) override {
    return respond_task.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitytasks::Task> StartTask(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitytasks::StartRequest& request) override {
    return start_task.Call(ctx, principal, request);
  }
};

// Starting, reading, responding and cancelling share the View type but no state: each answer comes
// from the script of the method that was called.
class ScriptedGenerationGateway final : public capabilitygeneration::Gateway {
 public:
  // Takes the same request type as get. Cancelling does not change what get answers afterwards;
  // script the cancelled view there as well if the tool reads it again.
  Script<capabilitygeneration::GetRequest, capabilitygeneration::View> cancel{"Cancel"};
  Script<capabilitygeneration::GetRequest, capabilitygeneration::View> get{"Get"};
  // The answer is raw JSON that Script passes on as it was given, without checking it against any
  // record type.
  Script<capabilitygeneration::ModelsRequest, json::RawJSON> list_models{"ListModels"};
  Script<capabilitygeneration::QuoteRequest, capabilitygeneration::Quote> quote{"Quote"};
  Script<capabilitygeneration::RespondRequest, capabilitygeneration::View> respond{"Respond"};
  // Audio, image and video each have their own request type and therefore their own script. A call
  // that went to the wrong kind shows up as ErrUnscripted if that script is empty.
  Script<capabilitygeneration::AudioRequest, capabilitygeneration::View> start_audio{"StartAudio"};
  Script<capabilitygeneration::ImageRequest, capabilitygeneration::View> start_image{"StartImage"};
  Script<capabilitygeneration::VideoRequest, capabilitygeneration::View> start_video{"StartVideo"};
  zelnor::Result<capabilitygeneration::View> Cancel(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::GetRequest& request) override {
    return cancel.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitygeneration::View> Get(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::GetRequest& request) override {
    return get.Call(ctx, principal, request);
  }
  zelnor::Result<json::RawJSON> ListModels(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::ModelsRequest& request) override {
    return list_models.Call(ctx, principal, request);
  }
  // The type is written with its namespace because inside this class the plain name Quote means
  // this method.
  zelnor::Result<capabilitygeneration::Quote> Quote(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::QuoteRequest& request) override {
    return quote.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitygeneration::View> Respond(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::RespondRequest& request) override {
    return respond.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitygeneration::View> StartAudio(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::AudioRequest& request) override {
    return start_audio.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitygeneration::View> StartImage(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::ImageRequest& request) override {
    return start_image.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitygeneration::View> StartVideo(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitygeneration::VideoRequest& request) override {
    return start_video.Call(ctx, principal, request);
  }
};

// The canvas double offers the embedded-session face unless offer_embed_sessions is false.
class ScriptedCanvasGateway final : public capabilitycanvas::Gateway,
                                    public capabilitycanvas::EmbedSessionIssuer {
 public:
  // Answers with a RunResult as run does, but from a separate queue; a run is not remembered, so
  // any cancel request gets the next scripted answer.
  Script<capabilitycanvas::CancelRequest, capabilitycanvas::RunResult> cancel_run{"CancelRun"};
  // A commit does not affect what read returns. Both sides have to be scripted, and the committed
  // content is found in commit.Requests().
  Script<capabilitycanvas::CommitRequest, json::RawJSON> commit{"Commit"};
  Script<capabilitycanvas::ReadRequest, json::RawJSON> read{"Read"};
  Script<capabilitycanvas::RunRequest, capabilitycanvas::RunResult> run{"Run"};
  // Timeline calls have their own scripts, so they do not appear in the records of commit and
  // read.
  Script<capabilitycanvas::TimelineCommitRequest, json::RawJSON> timeline_commit{"TimelineCommit"};
  Script<capabilitycanvas::TimelineReadRequest, json::RawJSON> timeline_read{"TimelineRead"};
  Script<capabilitycanvas::EmbedSessionRequest, capabilitycanvas::EmbedSessionResult>
      issue_embed_session{"IssueEmbedSession"};
  // Atomic because it lies outside the scripts and their locks, and a test may switch it while
  // other threads ask for the issuer.
  std::atomic<bool> offer_embed_sessions{true};
  zelnor::Result<capabilitycanvas::RunResult> CancelRun(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitycanvas::CancelRequest& request) override {
    return cancel_run.Call(ctx, principal, request);
  }
  zelnor::Result<json::RawJSON> Commit(const Context& ctx,
                                       const capabilityauth::Principal& principal,
                                       const capabilitycanvas::CommitRequest& request) override {
    return commit.Call(ctx, principal, request);
  }
  zelnor::Result<json::RawJSON> Read(const Context& ctx, const capabilityauth::Principal& principal,
                                     const capabilitycanvas::ReadRequest& request) override {
    return read.Call(ctx, principal, request);
  }
  zelnor::Result<capabilitycanvas::RunResult> Run(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitycanvas::RunRequest& request) override {
    return run.Call(ctx, principal, request);
  }
  zelnor::Result<json::RawJSON> TimelineCommit(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitycanvas::TimelineCommitRequest& request) override {
    return timeline_commit.Call(ctx, principal, request);
  }
  zelnor::Result<json::RawJSON> TimelineRead(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitycanvas::TimelineReadRequest& request) override {
    return timeline_read.Call(ctx, principal, request);
  }
  // Does not look at offer_embed_sessions. Callers that obtained the issuer before the flag was
  // switched off still get scripted answers.
  zelnor::Result<capabilitycanvas::EmbedSessionResult> IssueEmbedSession(
      const Context& ctx, const capabilityauth::Principal& principal,
      const capabilitycanvas::EmbedSessionRequest& request) override {
    return issue_embed_session.Call(ctx, principal, request);
  }
  // The flag is read on each call, so a test can withdraw the issuer between two calls. The
  // pointer is this same object seen through its second base class: the caller does not own it,
  // must expect null, and may use it only while the double lives.
  capabilitycanvas::EmbedSessionIssuer* AsEmbedSessionIssuer() override {
    return offer_embed_sessions ? this : nullptr;
  }
};

}  // namespace zelnor::testsupport
