// The uploads of the command line through the open MCP session: ask the service's begin tool for
// an upload address (or learn that this request already completed), send the bytes with one PUT,
// and confirm through the complete tool.
//
//   Result<capabilityresources::Resource> r =
//       uploadResource(ctx, session, project_id, "photo.png", request_id, "");
//   if (!r) writeUploadError(errOut, r.error());
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityassets/records.h"
#include "zelnor/capability/capabilityresources/records.h"
#include "zelnor/capabilitycli/session.h"
#include "zelnor/capabilitycli/transfer.h"

namespace zelnor::capabilitycli {

// Where uploads get their transfer clients and the current time. The default makes production
// clients and reads the system clock; tests hand in clients that reach a fake object store.
struct UploadSettings {
  std::function<std::unique_ptr<transferClient>()> newClient;  // empty: transferClient()
  Clock now;                                                   // empty: SystemClock()
};

// Whether the begin tool's input schema (as JSON) admits host-managed uploads up to 50 MiB: an
// object schema whose size_bytes property is an integer from 1 to 52428800.
bool AllowsInjectedUploadSize(std::string_view input_schema);

}  // namespace zelnor::capabilitycli
