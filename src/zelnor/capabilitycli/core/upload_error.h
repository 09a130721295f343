// The error of a resource upload that failed at one of its stages: the transfers make it, and the
// redaction of a host-injected key rewrites it (its upload id and cause) like any other error text.
#pragma once

#include <string>

#include "zelnor/base/error.h"

namespace zelnor::capabilitycli {

// A resource upload that failed at `stage` ("file", "begin", "transfer" or "complete"), with the
// upload id once the service issued one. Text "resource upload failed during " + stage; the cause
// is its only wrapped error.
struct resourceUploadError {
  std::string stage;
  std::string uploadID;
  Error cause;
};
Error NewResourceUploadError(std::string stage, std::string upload_id, Error cause);

}  // namespace zelnor::capabilitycli
