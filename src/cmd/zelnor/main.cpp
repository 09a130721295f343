// The zelnor executable.
//
// Start-up runs one package initialiser at a time, on this thread, before anything else, each after
// the packages it uses: the loggers, the built-in catalogues, the metric collectors and the
// message-queue logging settings, then the service configuration load (which ends the process with
// "panic: ..." and status 2 on a malformed value), then the packages that come after it. Only then
// does a command run.
//
// The command-line core is not in the tree yet: until it is, every invocation that gets past
// start-up answers with one JSON error object on standard error and exit status 2.
#include <cstdio>

#include "zelnor/common/configs/configs.h"
#include "zelnor/common/credits/credits.h"
#include "zelnor/common/logger/logger.h"
#include "zelnor/common/mediaprobe/mediaprobe.h"
#include "zelnor/common/modelpricing/modelpricing.h"
#include "zelnor/common/mq/mq.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/common/startup/values.h"

namespace {

// The package initialisers in their fixed order. Packages of the service that have no start-up step
// in this executable are named where theirs would run.
void InitPackages() {
  namespace common = zelnor::common;
  namespace startup = zelnor::common::startup;
  // aimodels: the model catalogue snapshot (not in the tree yet).
  common::modelpricing::Init();
  startup::types::Init();
  startup::guidanceconfig::Init();
  // freegeneration (not in the tree yet).
  startup::videoeditorbinding::Init();
  // zelnortvschema (not in the tree yet); exportidentity sets nothing.
  common::logger::Init();
  startup::s3::Init();
  // eleven_labs: voice lists (not in the tree yet).
  common::mediaprobe::Init();
  common::plombilling::Init();
  startup::apclient::Init();
  // nativeprotocol (not in the tree yet).
  startup::playback::Init();
  startup::youtubematerialize::Init();
  // database (not in the tree yet).
  common::credits::Init();
  startup::dconf::Init();
  startup::gatewayretry::Init();
  // videomodels (not in the tree yet).
  startup::localdconf::Init();
  common::mq::Init();
  // The service configuration: ends the process on a malformed value.
  common::configs::Init();
  // After it: personalkey, capabilityauth, capabilitytasks, workflow, capabilityimage,
  // capabilitymcp, client, login, capabilitycli (not in the tree yet).
}

}  // namespace

int main() {
  InitPackages();
  std::fputs(
      "{\"code\":\"NOT_AVAILABLE\",\"message\":\"This build of zelnor has no commands yet.\"}\n",
      stderr);
  return 2;
}
