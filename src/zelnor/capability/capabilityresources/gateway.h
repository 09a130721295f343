// The resources capability (reading and downloading) and its upload half, as the host implements
// them and the tool surface calls them. Conventions as in capabilityprojects/gateway.h.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityresources/records.h"

namespace zelnor::capabilityauth {
class Principal;
}  // namespace zelnor::capabilityauth

namespace zelnor::capabilityresources {

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Result<Download> DownloadResource(const Context& ctx,
                                            const capabilityauth::Principal& principal,
                                            const GetRequest& request) = 0;
  virtual Result<Resource> GetResource(const Context& ctx,
                                       const capabilityauth::Principal& principal,
                                       const GetRequest& request) = 0;
  virtual Result<Page> ListResources(const Context& ctx, const capabilityauth::Principal& principal,
                                     const ListRequest& request) = 0;
};

class UploadGateway {
 public:
  virtual ~UploadGateway() = default;
  virtual Result<Upload> BeginUpload(const Context& ctx, const capabilityauth::Principal& principal,
                                     const UploadRequest& request) = 0;
  virtual Result<Resource> CompleteUpload(const Context& ctx,
                                          const capabilityauth::Principal& principal,
                                          const UploadComplete& request) = 0;
};

}  // namespace zelnor::capabilityresources
