/*
 * Checks the scripted gateway doubles by calling them as a user of the real gateways would. The
 * first test follows one method's script through its stages and then reads back the calls it
 * recorded. The others give one scripted answer to a method on each of five more doubles, and
 * switch the canvas double's embed session issuer off.
 */
#include "tests/support/gateways/gateway_doubles.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilityauth/auth_testing.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::testsupport {
namespace {

// Sets UserID through the test peer and leaves the rest of the identity at its defaults. A
// different id per call lets the test tell the recorded callers apart.
capabilityauth::Principal PrincipalOf(int64_t user_id) {
  capabilityauth::Principal p;
  capabilityauth::testsupport::PrincipalTestPeer::identity(p).UserID = user_id;
  return p;
}

TEST(GatewayDoublesTest, QueuedAnswersThenHandlerThenUnscripted) {
  ScriptedProjectsGateway doubles;
  capabilityprojects::Gateway& gateway = doubles;
  capabilityprojects::Project p1;
  p1.ProjectID = "p1";
  // Answers leave in the order queued: the call for "a" gets p1, the call for "b" gets the error,
  // whatever the request says.
  doubles.get_project.Then(p1).Then(capabilityauth::ErrNotFound);
  const Context ctx = Context::Background();

  auto first = gateway.GetProject(ctx, PrincipalOf(7), {.ProjectID = "a"});
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(first->ProjectID, "p1");
  auto second = gateway.GetProject(ctx, PrincipalOf(8), {.ProjectID = "b"});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error() == capabilityauth::ErrNotFound);

  // With both answers used up and no handler set yet, the call returns an error that names the
  // method.
  auto unscripted = gateway.GetProject(ctx, PrincipalOf(9), {.ProjectID = "c"});
  ASSERT_FALSE(unscripted.has_value());
  EXPECT_TRUE(unscripted.error().Is(ErrUnscripted));
  EXPECT_EQ(unscripted.error().Text(), "unscripted gateway call: GetProject");

  // The handler computes its answer from the arguments, so "d" and user 10 give "d-10", which
  // shows that both reach it.
  doubles.get_project.Otherwise(
      [](const Context&, const capabilityauth::Principal& who,
         const capabilityprojects::GetRequest& req) -> Result<capabilityprojects::Project> {
        capabilityprojects::Project p;
        p.ProjectID = req.ProjectID + "-" + std::to_string(who.Identity().UserID);
        return p;
      });
  auto handled = gateway.GetProject(ctx, PrincipalOf(10), {.ProjectID = "d"});
  ZELNOR_ASSERT_OK(handled);
  EXPECT_EQ(handled->ProjectID, "d-10");

  // The unscripted call is recorded too, hence four. Indexes start at 0, so Callers()[2] is the
  // caller of that unscripted third call.
  ASSERT_EQ(doubles.get_project.Calls(), 4);
  EXPECT_EQ(doubles.get_project.Requests()[1].ProjectID, "b");
  EXPECT_EQ(doubles.get_project.Callers()[2].UserID, 9);
  EXPECT_EQ(doubles.create_project.Calls(), 0);
}

TEST(GatewayDoublesTest, EveryGatewayIsScriptable) {
  const Context ctx = Context::Background();
  const capabilityauth::Principal p;
  ScriptedResourcesGateway resources;
  ScriptedUploadGateway uploads;
  ScriptedTasksGateway tasks;
  ScriptedGenerationGateway generation;
  ScriptedCanvasGateway canvas;

  resources.list_resources.Then(capabilityresources::Page{});
  ZELNOR_EXPECT_OK(resources.ListResources(ctx, p, {}));
  uploads.complete_upload.Then(capabilityauth::ErrPermissionDenied);
  EXPECT_FALSE(uploads.CompleteUpload(ctx, p, {}).has_value());
  tasks.start_task.Then(capabilitytasks::Task{.TaskID = "t1"});
  EXPECT_EQ(tasks.StartTask(ctx, p, {})->TaskID, "t1");
  generation.list_models.Then(json::RawJSON{R"({"models":[]})"});
  EXPECT_EQ(generation.ListModels(ctx, p, {})->bytes, R"({"models":[]})");
  canvas.read.Then(json::RawJSON{"{}"});
  EXPECT_EQ(canvas.Read(ctx, p, {})->bytes, "{}");
}

TEST(GatewayDoublesTest, CanvasEmbedSessionFaceCanBeWithheld) {
  ScriptedCanvasGateway doubles;
  capabilitycanvas::Gateway& gateway = doubles;
  EXPECT_NE(gateway.AsEmbedSessionIssuer(), nullptr);
  // The flag takes effect on a double already in use: the same gateway reference answers
  // differently before and after.
  doubles.offer_embed_sessions = false;
  EXPECT_EQ(gateway.AsEmbedSessionIssuer(), nullptr);
}

}  // namespace
}  // namespace zelnor::testsupport
