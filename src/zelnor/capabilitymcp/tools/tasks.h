// The task tools: start an asynchronous multimodal task, read its durable progress, answer what it
// waits on, read its fixed results and look at a bounded view of its execution graph. Each tool
// calls exactly one operation of the task gateway with the principal the tool server is built for.
//
//   auto input = TaskStartSchema();                 // the full start schema (with its rules)
//   auto outputs = DeriveTaskOutputSchemas();       // Result, plomTaskResult and Task
//   RegisterTasks(server, gateway, principal, outputs->result, outputs->plomResult,
//                 outputs->task, *input, /*taskUI=*/true);
//
// A Plom caller (credential kind "personal_key", application "zelnor-plom") gets the
// delivery-evidence paragraph after the start, progress and result descriptions, and its
// zelnor_task_result carries, beside the task result, the delivery assessment that
// assessPlomTaskDelivery computes from the task's terminal receipt. Everybody else, the empty
// principal included, gets the general texts and the plain result.
//
// Progress reads are paced by the process's poll tracker (defaultPollTracker): a repeated
// unchanged read comes back with a raised poll_after_seconds. A failed read is not counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/taskrecords/gateway.h"
#include "zelnor/capability/taskrecords/records.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

// The arguments of zelnor_task_start. RequireApproval left out means false (Auto).
struct taskStartInput {
  std::string RequestID;
  std::string ProjectID;
  std::string Query;
  std::string ConversationMode;
  std::string ConversationID;
  bool RequireApproval = false;
  std::string ThinkingLevel;

  static const json::Record<taskStartInput>& JsonRecord();
  friend bool operator==(const taskStartInput&, const taskStartInput&) = default;
};

// What the original task's terminal receipt shows was delivered.
struct plomTaskDeliveryAssessment {
  std::string Status;  // pending, unavailable, ready, incomplete or no_final_output
  std::string Reason;  // left out when empty
  int64_t TerminalNodeCount = 0;
  int64_t CompletedResourceCount = 0;
  int64_t CompletedInlineOutputCount = 0;

  static const json::Record<plomTaskDeliveryAssessment>& JsonRecord();
  friend bool operator==(const plomTaskDeliveryAssessment&,
                         const plomTaskDeliveryAssessment&) = default;
};

// The Plom caller's zelnor_task_result: every key of the task result in place, then
// delivery_assessment.
struct plomTaskResult {
  capabilitytasks::Result Result;  // embedded
  plomTaskDeliveryAssessment DeliveryAssessment;

  static const json::Record<plomTaskResult>& JsonRecord();
  friend bool operator==(const plomTaskResult&, const plomTaskResult&) = default;
};

// The output schemas of the task tools, derived from their records (raw JSON values accept
// anything).
struct taskOutputSchemas {
  json::Schema result;      // capabilitytasks::Result
  json::Schema plomResult;  // plomTaskResult
  json::Schema task;        // capabilitytasks::Task
};
Result<taskOutputSchemas> DeriveTaskOutputSchemas();

// The conversation rules of zelnor_task_start, as JSON Schema text: an object whose "allOf" holds
// them. Existing needs a project and a conversation, new needs a project, and a conversation id is
// empty unless the mode is existing. The start schema and the schema middleware read this one text.
inline constexpr std::string_view kTaskStartConditions = R"({"allOf":[
  {"if":{"required":["conversation_mode"],"properties":{"conversation_mode":{"const":"existing"}}},
   "then":{"required":["project_id","conversation_id"],
           "properties":{"project_id":{"minLength":1},"conversation_id":{"minLength":1}}}},
  {"if":{"required":["conversation_mode"],"properties":{"conversation_mode":{"const":"new"}}},
   "then":{"required":["project_id"],"properties":{"project_id":{"minLength":1}}}},
  {"if":{"properties":{"conversation_mode":{"enum":["","main","new"]}}},
   "then":{"properties":{"conversation_id":{"const":""}}}}
]})";

// The full input schema of zelnor_task_start: the derived object with its bounds, enums and
// property descriptions, additional members refused, and the three conversation rules in allOf
// (which the published wire form leaves out). An error comes only from the rules' fixed text.
Result<json::Schema> TaskStartSchema();

// Registers zelnor_task_start, zelnor_task_progress, zelnor_task_respond, zelnor_task_result and
// zelnor_task_view, in this order. `inputSchema` is TaskStartSchema(); `taskUI` says whether hosts
// may render the task card (the card sentences and the "ui" member of the start tool's _meta).
void RegisterTasks(mcp::Server& server, std::shared_ptr<capabilitytasks::Gateway> gateway,
                   const capabilityauth::Principal& principal, const json::Schema& resultSchema,
                   const json::Schema& plomResultSchema, const json::Schema& taskSchema,
                   const json::Schema& inputSchema, bool taskUI);

}  // namespace zelnor::capabilitymcp
