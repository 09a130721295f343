// The generation capability as the host implements it and the tool surface calls it. Conventions
// as in capabilityprojects/gateway.h; the contract's own outcomes are the sentinels and
// InvalidInputError of capabilitygeneration/records.h. The model list is answered as raw JSON.
#pragma once

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/capabilitygeneration/records.h"

namespace zelnor::capabilityauth {
class Principal;
}  // namespace zelnor::capabilityauth

namespace zelnor::capabilitygeneration {

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Result<View> Cancel(const Context& ctx, const capabilityauth::Principal& principal,
                              const GetRequest& request) = 0;
  virtual Result<View> Get(const Context& ctx, const capabilityauth::Principal& principal,
                           const GetRequest& request) = 0;
  virtual Result<json::RawJSON> ListModels(const Context& ctx,
                                           const capabilityauth::Principal& principal,
                                           const ModelsRequest& request) = 0;
  virtual Result<capabilitygeneration::Quote> Quote(const Context& ctx,
                                                    const capabilityauth::Principal& principal,
                                                    const QuoteRequest& request) = 0;
  virtual Result<View> Respond(const Context& ctx, const capabilityauth::Principal& principal,
                               const RespondRequest& request) = 0;
  virtual Result<View> StartAudio(const Context& ctx, const capabilityauth::Principal& principal,
                                  const AudioRequest& request) = 0;
  virtual Result<View> StartImage(const Context& ctx, const capabilityauth::Principal& principal,
                                  const ImageRequest& request) = 0;
  virtual Result<View> StartVideo(const Context& ctx, const capabilityauth::Principal& principal,
                                  const VideoRequest& request) = 0;
};

}  // namespace zelnor::capabilitygeneration
