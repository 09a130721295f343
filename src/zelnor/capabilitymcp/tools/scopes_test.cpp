/*
 * Compares the metadata of ProductSecurityMeta, written as text, with expected strings for known
 * tool names, one tool without scopes and two misspelt names. The text keeps the stored order of
 * members, so the order of the scopes is checked as well. A last step changes one record and shows
 * that a second call does not see the change.
 */
#include "zelnor/capabilitymcp/tools/scopes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/base/json/writer.h"

namespace zelnor::capabilitymcp {
namespace {

std::string metaOf(std::string_view name) {
  return json::Write(ProductSecurityMeta(name), {.sort_keys = false});
}

TEST(ProductSecurityMeta, Table) {
  // Ends with the brace that closes the record, while schemes leaves the record open; a row
  // therefore adds either this text or a bare "}".
  const std::string artifact = R"(,"ai.ostrande/extensions":["ai.ostrande/artifact"]})";
  auto schemes = [](std::string scopes) {
    return R"({"securitySchemes":[{"type":"oauth2","scopes":[)" + scopes + "]}]";
  };
  struct Case {
    std::string tool;
    std::string meta;
  };
  // Names match exactly: capitals or a blank at the end give an empty scope list, not an error.
  std::vector<Case> cases = {
      {"zelnor_projects_list", schemes(R"("project:read")") + "}"},
      {"zelnor_project_delete", schemes(R"("project:delete")") + "}"},
      {"zelnor_resource_download", schemes(R"("resource:download","resource:read")") + artifact},
      {"zelnor_resource_upload_begin", schemes(R"("resource:write")") + "}"},
      {"zelnor_task_start", schemes(R"("task:execute","task:read")") + artifact},
      {"zelnor_task_view", schemes(R"("task:read")") + "}"},
      {"zelnor_generation_audio_start",
       schemes(R"("generation:execute","generation:read")") + artifact},
      {"zelnor_generation_cancel", schemes(R"("generation:execute","generation:read")") + "}"},
      {"zelnor_canvas_run", schemes(R"("canvas:execute","canvas:read")") + artifact},
      {"zelnor_canvas_embed_session", schemes(R"("canvas:read")") + "}"},
      {"zelnor_guide", schemes("") + "}"},
      {"ZELNOR_PROJECTS_LIST", schemes("") + "}"},
      {"zelnor_projects_list ", schemes("") + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(metaOf(c.tool), c.meta) << c.tool;

  // Each call gives a record of its own.
  json::Value a = ProductSecurityMeta("zelnor_canvas_read");
  a.Set("ui", json::Value::Bool(true));
  EXPECT_EQ(ProductSecurityMeta("zelnor_canvas_read").Find("ui"), nullptr);
}

}  // namespace
}  // namespace zelnor::capabilitymcp
