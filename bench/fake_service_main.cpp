// A loopback fake of the service for benchmarking the command line: answers `project list` with a
// small page, prints its endpoint URL on one line, and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "tests/support/fake_service.h"
#include "zelnor/capability/toolnames/toolnames.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

  auto service = zelnor::testsupport::FakeService::Start();
  if (!service) {
    std::fprintf(stderr, "fake service: %s\n", service.error().Text().c_str());
    return 1;
  }
  (*service)->SetStructuredResult(
      zelnor::toolnames::kProjectsList,
      R"({"items":[{"project_id":"p1","workspace_id":"w1","title":"Bench","type":"workflow_canvas"}],)"
      R"("page":1,"page_size":20,"total":1,"total_pages":1})");
  std::printf("%s\n", (*service)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
