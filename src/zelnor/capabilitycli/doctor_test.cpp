// The metadata probe's refusals of MCP URLs that no environment selection lets through (the
// command runs through the built executable in tests/cli_assistant).
#include "zelnor/capabilitycli/doctor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitycli/doctor_internal.h"

namespace zelnor::capabilitycli {
namespace {

TEST(DoctorProbeTest, OnlyHTTPSURLsWithAHostAreProbed) {
  for (const std::string& url :
       std::vector<std::string>{"http://127.0.0.1:1/multimodal/mcp", "ftp://example.com/mcp",
                                "https:///mcp", "not a url", ""}) {
    MetadataProbe probe = probeProtectedResourceMetadata(Context::Background(), url, "lane");
    EXPECT_EQ(probe.Check.Name, "upstream_metadata") << url;
    EXPECT_EQ(probe.Check.Status, "fail") << url;
    EXPECT_EQ(probe.Check.Summary, "Invalid MCP URL") << url;
    EXPECT_EQ(json::Write(probe.Report, {}), R"({"reachable":false})") << url;
  }
}

}  // namespace
}  // namespace zelnor::capabilitycli
