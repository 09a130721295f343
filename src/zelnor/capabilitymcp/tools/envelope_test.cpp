/*
 * Checks exact envelope text, the shapes of names and log identifiers, and metric registration.
 * The envelope cases come from a shared table, while the name cases sit beside their loops. The
 * registration test changes the process-wide registry, so no other test in this binary may call
 * Init first.
 */
#include "zelnor/capabilitymcp/tools/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/capability/capabilitycanvas/gateway.h"
#include "zelnor/capability/capabilitycanvas/records.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/tools/envelope_internal.h"
#include "zelnor/capabilitymcp/tools/envelope_testing.h"
#include "zelnor/obs/metrics.h"

namespace zelnor::capabilitymcp {
namespace {

using testsupport::EnvelopeCase;

// Compares whole strings, so key order, nulls and omitted fields are checked too.
TEST(SafeError, EnvelopeTable) {
  for (const EnvelopeCase& c : testsupport::EnvelopeCases()) {
    Error out = SafeError(c.err);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out.Text(), c.envelope) << c.name;
    EXPECT_EQ(out.Text().find(testsupport::kLeakMarker), std::string::npos);
  }
  // The nil error must stay nil, or success would turn into a failure.
  EXPECT_FALSE(SafeError(Error()));
}

// Lengths are tested on both sides of each limit: 7 + 57 = 64 bytes passes and 7 + 58 = 65 fails.
TEST(ToolNames, ShapeAndObservationIDs) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  for (const NameCase& c : std::vector<NameCase>{
           {"zelnor_a", true},
           {"zelnor_", false},
           {"zelnor_" + std::string(57, 'a'), true},
           {"zelnor_" + std::string(58, 'a'), false},
           {"zelnor_Project", false},
           {"Zelnor_project", false},
           {"zelnor_project.get", false},
           {"zelnor_project-get", false},
           {"zelnor_proj\xc3\xa9t", false},
           {"zelnor_zpk_abc", false},
           {"zelnor_projects_list2", true},
       }) {
    EXPECT_EQ(isZelnorToolName(c.name), c.ok) << c.name;
  }
  for (const NameCase& c : std::vector<NameCase>{
           {std::string(128, 'a'), true},
           {std::string(129, 'a'), false},
           {"", false},
           {"req.1", false},
           {"req 1", false},
           {"log-ZPK_secret", false},
           {"Log-ID_42:abc", true},
       }) {
    // A refused value must give the empty string, not a shortened one.
    EXPECT_EQ(observationID(c.name), c.ok ? c.name : "") << c.name;
  }
  EXPECT_TRUE(isObservedToolName(toolnames::kAssetDelete));
  EXPECT_TRUE(isObservedToolName(toolnames::kGuide));
  // Well shaped, yet absent from the list.
  EXPECT_FALSE(isObservedToolName("zelnor_unlisted"));
}

// Init runs here first so that the families are already registered.
TEST(ToolMetricsDeathTest, SecondRegistrationEndsTheProgram) {
  Init();
  Status again = obs::DefaultRegistry().Register(toolDurationSeconds());
  EXPECT_TRUE(!again.ok() && again.error().Is(obs::ErrAlreadyRegistered));
  // Runs in a child process, so the panic does not end the test run; the pattern is matched
  // against its stderr.
  EXPECT_EXIT(Init(), ::testing::ExitedWithCode(2), "^panic: ");
}

}  // namespace
}  // namespace zelnor::capabilitymcp
