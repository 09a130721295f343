// The zelnor executable.
//
// Start-up runs one package initialiser at a time, on this thread, before anything else, each after
// the packages it uses: the loggers, the model catalogue snapshot (built by `videomodels`;
// `aimodels` has nothing to build), the metric collectors and the message-queue logging settings,
// and last the service configuration load (which ends the process with "panic: ..." and status 2
// on a malformed value). Only then does a command run.
//
// Then the command runs under a context that the first interrupt, terminate or hang-up signal
// cancels, and its exit code becomes the process status. What the command built is destroyed when
// it returns; the objects of static storage (tables, patterns, sentinel errors, metric families)
// are not: their destructors only free memory, which ending the process returns all the same.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "seams.h"
#include "zelnor/base/context.h"
#include "zelnor/base/process.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/eleven_labs/eleven_labs.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/run.h"
#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitymcp/login/browser.h"
#include "zelnor/capabilitymcp/login/callback.h"
#include "zelnor/capabilitymcp/login/signin.h"
#include "zelnor/capabilitymcp/tools/envelope.h"
#include "zelnor/common/configs/configs.h"
#include "zelnor/common/credits/credits.h"
#include "zelnor/common/logging/logger.h"
#include "zelnor/common/logging/mq_settings.h"
#include "zelnor/common/mediaprobe/mediaprobe.h"
#include "zelnor/common/modelpricing/modelpricing.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/common/startup/values.h"

namespace {

// Standard error as a C++ stream, made only when a command asks for one (the sign-in talks to the
// user through it). The executable does not include <iostream>: its standard stream objects, and
// the locale set-up they need, would be built before main on every run.
class StandardErrorBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t w = ::write(2, s + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return done;
      }
      done += w;
    }
    return done;
  }
};

std::ostream& StandardError() {
  static StandardErrorBuffer buffer;
  static std::ostream stream(&buffer);
  return stream;
}

// The package initialisers in their fixed order, each after the packages it reads.
void InitPackages() {
  namespace common = zelnor::common;
  namespace startup = zelnor::common::startup;
  common::modelpricing::Init();
  startup::types::Init();
  startup::guidanceconfig::Init();
  startup::videoeditorbinding::Init();
  common::logger::Init();
  startup::s3::Init();
  zelnor::eleven_labs::Init();
  common::mediaprobe::Init();
  common::plombilling::Init();
  startup::apclient::Init();
  startup::playback::Init();
  startup::youtubematerialize::Init();
  common::credits::Init();
  startup::dconf::Init();
  startup::gatewayretry::Init();
  // The model catalogue: builds and publishes the built-in snapshot.
  zelnor::videomodels::Init();
  startup::localdconf::Init();
  common::mq::Init();
  // The service configuration last: it ends the process on a malformed value.
  common::configs::Init();
  // After it, the personal-key metrics (a failing registration is ignored).
  zelnor::personalkey::Init();
  // The task metrics (a failing registration ends the process) and the delivery release origins.
  zelnor::capabilitytasks::Init();
  // The tool-call metrics of the tool surface (a failing registration ends the process).
  zelnor::capabilitymcp::Init();
}

}  // namespace

static int RunMain(int argc, char** argv) {
  // First of all: a closed standard descriptor gets a stand-in that still fails like the closed
  // one, so that no file or socket opened later takes its number.
  zelnor::process::OccupyClosedStandardDescriptors();
  InitPackages();
  // A closed pipe on standard output is an output failure (exit 6), not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  auto [ctx, stop] = zelnor::NotifyOnSignals(zelnor::Context::Background());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace cli = zelnor::capabilitycli;
  namespace login = zelnor::capabilitymcp::login;
  cli::Services services = cli::DefaultServices();
  // The explicit-file sign-in talks to the user on standard error (the error writer of the run),
  // opens the system browser and reads pasted callback URLs from standard input.
  services.signIn.signInRun = [](const zelnor::Context& c, cli::Args a, const cli::Writer&,
                                 bool require_refresh) {
    zelnor::Context sc = login::WithBrowser(c, login::SystemBrowserOpener());
    sc = login::WithCallbackInput(sc, login::FileDescriptorReader(0));
    return require_refresh ? login::Refresh(sc, a, StandardError())
                           : login::Run(sc, a, StandardError());
  };
  zelnor::Context root = zelnor::cmd::ApplyProcessSeams(ctx, services);
  int code =
      cli::RunWith(services, root, args, cli::FdWriter(1), cli::FdWriter(2), cli::ProcessGetenv());
  stop();
  return code;
}

int main(int argc, char** argv) {
  const int code = RunMain(argc, argv);
  std::fflush(nullptr);
  std::_Exit(code);
}
