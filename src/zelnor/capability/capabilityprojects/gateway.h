// The projects capability as the host implements it and the tool surface calls it.
//
// Every method takes the context, the caller's principal (capabilityauth/service.h; only code that
// links the authentication service calls a gateway) and one request record, and answers one result
// record or an error. Gateway errors reach the tool surface unchanged: the common outcomes are the
// capability sentinels of scopes/errors.h and those of the contract package.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityprojects/records.h"

namespace zelnor::capabilityauth {
class Principal;
}  // namespace zelnor::capabilityauth

namespace zelnor::capabilityprojects {

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Result<Project> CreateProject(const Context& ctx,
                                        const capabilityauth::Principal& principal,
                                        const CreateRequest& request) = 0;
  virtual Result<DeleteResult> DeleteProject(const Context& ctx,
                                             const capabilityauth::Principal& principal,
                                             const DeleteRequest& request) = 0;
  virtual Result<Project> GetProject(const Context& ctx, const capabilityauth::Principal& principal,
                                     const GetRequest& request) = 0;
  virtual Result<Page> ListProjects(const Context& ctx, const capabilityauth::Principal& principal,
                                    const ListRequest& request) = 0;
  virtual Result<Project> UpdateProject(const Context& ctx,
                                        const capabilityauth::Principal& principal,
                                        const UpdateRequest& request) = 0;
};

}  // namespace zelnor::capabilityprojects
