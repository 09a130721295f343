// The tasks capability as the host implements it and the tool surface calls it. Conventions as in
// capabilityprojects/gateway.h; the task contract's own outcomes are the sentinels and typed errors
// of capabilitytasks/tasks.h.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/taskrecords/records.h"

namespace zelnor::capabilityauth {
class Principal;
}  // namespace zelnor::capabilityauth

namespace zelnor::capabilitytasks {

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual zelnor::Result<CanvasView> GetTaskCanvasView(const Context& ctx,
                                                       const capabilityauth::Principal& principal,
                                                       const GetRequest& request) = 0;
  virtual zelnor::Result<Task> GetTaskProgress(const Context& ctx,
                                               const capabilityauth::Principal& principal,
                                               const GetRequest& request) = 0;
  virtual zelnor::Result<capabilitytasks::Result> GetTaskResult(
      const Context& ctx, const capabilityauth::Principal& principal,
      const GetRequest& request) = 0;
  virtual zelnor::Result<RespondReceipt> RespondTask(const Context& ctx,
                                                     const capabilityauth::Principal& principal,
                                                     const RespondRequest& request) = 0;
  virtual zelnor::Result<Task> StartTask(const Context& ctx,
                                         const capabilityauth::Principal& principal,
                                         const StartRequest& request) = 0;
};

}  // namespace zelnor::capabilitytasks
