#include "zelnor/database/publishing/workflowapps/utility_tools.h"

#include <vector>

#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

const std::vector<WorkflowUtilityToolDefinition>& workflowUtilityToolDefinitions() {
  static const std::vector<WorkflowUtilityToolDefinition> tools = {
      {"video-upscale", "video"},
      {"video-translate", "video"},
      {"video-depth", "video"},
      {"video-resize", "video"},
      {"video-reshoot", "video"},
      {"video-analysis", "video"},
      {"video-prompt", "video"},
      {"image-remove-background", "image"},
      {"image-upscale", "image"},
      {"image-resize", "image"},
      {"image-inpaint", "image"},
      {"image-panorama", "image"},
      {"image-angle", "image"},
      {"image-relight", "image"},
      {"image-prompt", "image"},
  };
  return tools;
}

Status SeedWorkflowUtilityTools(const Database& db, const Context& ctx) {
  std::vector<WorkflowUtilityToolPO> rows;
  for (const WorkflowUtilityToolDefinition& t : workflowUtilityToolDefinitions()) {
    WorkflowUtilityToolPO row;
    row.ToolID = std::string(t.ToolID);
    row.Kind = std::string(t.Kind);
    row.Status = "active";
    rows.push_back(std::move(row));
  }
  Result<int64_t> inserted = db.DB.Model<WorkflowUtilityToolPO>()
                                 .OnConflict(orm::OnConflict::DoNothing())
                                 .CreateInBatches(ctx, &rows, static_cast<int>(rows.size()));
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

}  // namespace zelnor::database
