/*
 * Pins the exact bytes and exit codes of the envelope writers, using one writer that collects into
 * a string and one that fails on each call. The tests go from plain errors and results to the
 * cleaning of service failures, then to transport diagnostics and token redaction. Most
 * expectations compare whole documents, so a change in key order, escaping, wording or the final
 * line break shows up here.
 */
#include "zelnor/capabilitycli/core/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/capabilityprojects/records.h"
#include "zelnor/capabilitycli/services.h"
#include "zelnor/capabilitycli/services_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {
namespace {

using capabilityimage::Failure;
namespace client = capabilitymcp::client;

// The writer holds a reference, so the string must outlive it. Bytes are appended, which is why a
// test that reuses a string clears it first.
Writer Into(std::string& s) {
  return [&s](std::string_view b) {
    s.append(b);
    return Ok();
  };
}

// Takes no bytes and reports an error, as a closed descriptor would.
Writer Broken() {
  return [](std::string_view) -> Status { return Error::New("write: Bad file descriptor"); };
}

TEST(EnvelopeTest, FailIsCompactSortedWithOneLineBreak) {
  std::string err;
  EXPECT_EQ(WriteError(Into(err), 2, "INVALID_ARGUMENT", "a <b> & c"), 2);
  EXPECT_EQ(err,
            "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"a \\u003cb\\u003e \\u0026 "
            "c\"}}\n");
  // A failing writer does not change the exit code.
  EXPECT_EQ(WriteError(Broken(), 3, "X", "y"), 3);
}

TEST(EnvelopeTest, WriteIsIndentedHtmlSafeInFieldOrder) {
  // The title holds both a character that HTML escaping covers and U+2028, a line separator that
  // must come out as an escape.
  capabilityprojects::Project p{"p1", "w1", "a<b\u2028", "workflow_canvas"};
  std::string out, err;
  EXPECT_EQ(Write(Into(out), Into(err), p), 0);
  // The keys follow the record's own order even though EncodeResult asks for sorted keys: sorting
  // would have put title and type before workspace_id.
  EXPECT_EQ(out,
            "{\n  \"project_id\": \"p1\",\n  \"workspace_id\": \"w1\",\n  \"title\": "
            "\"a\\u003cb\\u2028\",\n  \"type\": \"workflow_canvas\"\n}\n");
  EXPECT_EQ(err, "");
}

TEST(EnvelopeTest, MapsAreSorted) {
  std::map<std::string, std::string> m = {{"version", "1"}, {"name", "zelnor"}, {"a", "&"}};
  std::string out, err;
  EXPECT_EQ(Write(Into(out), Into(err), m), 0);
  // The initialiser lists version first, but the output starts with a.
  EXPECT_EQ(out, "{\n  \"a\": \"\\u0026\",\n  \"name\": \"zelnor\",\n  \"version\": \"1\"\n}\n");
}

TEST(EnvelopeTest, UnwritableOutputIsExitSix) {
  std::string err;
  std::map<std::string, bool> m = {{"credential_saved", true}};
  // The result cannot be written, so the error goes to the second writer and the code becomes 6
  // although the operation itself had a result.
  EXPECT_EQ(Write(Broken(), Into(err), m), 6);
  EXPECT_EQ(err,
            "{\"error\":{\"code\":\"OUTPUT_FAILED\",\"message\":\"Cannot write command "
            "result\"}}\n");
  // An encoding failure writes nothing on the output.
  std::string out;
  err.clear();
  EXPECT_EQ(WriteEncoded(Into(out), Into(err), Result<std::string>(Fail(Error::New("bad")))), 6);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("OUTPUT_FAILED"), std::string::npos);
}

// One row of the table below: the failure as the service reported it, and the full document
// expected after cleaning. The failure is filled by position: code, service text, retry action,
// invocation ID, delay in milliseconds, active task ID.
struct ToolCase {
  std::string name;
  Failure failure;
  std::string want;
};

TEST(EnvelopeTest, ToolErrorSanitisesFailure) {
  const std::string kGeneric =
      "MCP call failed; inspect the structured error and keep the original request identity.";
  const std::string kBusy =
      "The project has an active task. Follow active_task_id (or the saved task ID) with task "
      "progress and handle its pending action; after it ends, retry the same request unchanged. Do "
      "not create a new request or project to bypass it.";
  // Rows sit on both sides of each limit. A delay of 300000 is kept and 300001 dropped; an
  // invocation ID of 128 characters is kept and one of 129 dropped; a code of 1 + 64 = 65
  // characters exceeds the 64 allowed and is replaced. A zero delay is still printed, which shows
  // that zero is not treated as absent.
  const std::vector<ToolCase> cases = {
      {"target busy with everything",
       {"TARGET_BUSY", "raw service text", "retry_same_request", "inv-1", 300000, "task_9"},
       "{\"error\":{\"active_task_id\":\"task_9\",\"code\":\"TARGET_BUSY\",\"invocation_id\":"
       "\"inv-1\",\"message\":\"" +
           kBusy +
           "\",\"operation\":\"project.list\",\"retry_action\":"
           "\"retry_same_request\",\"retry_after_ms\":300000}}\n"},
      {"delay above the cap is dropped",
       {"TARGET_BUSY", "m", "none", std::nullopt, 300001, std::nullopt},
       "{\"error\":{\"code\":\"TARGET_BUSY\",\"message\":\"" + kBusy +
           "\",\"operation\":\"project.list\",\"retry_action\":\"none\"}}\n"},
      {"negative delay is dropped",
       {"PERMISSION_DENIED", "m", "refresh_context", std::nullopt, -1, std::nullopt},
       "{\"error\":{\"code\":\"PERMISSION_DENIED\",\"message\":\"" + kGeneric +
           "\",\"operation\":\"project.list\",\"retry_action\":\"refresh_context\"}}\n"},
      {"lower-case code and unknown retry action",
       {"not_found", "m", "later", std::nullopt, 0, std::nullopt},
       "{\"error\":{\"code\":\"MCP_TOOL_FAILED\",\"message\":\"" + kGeneric +
           "\",\"operation\":\"project.list\",\"retry_action\":\"none\",\"retry_after_ms\":0}}\n"},
      {"code of 65 characters",
       {"A" + std::string(64, 'B'), "m", "none", std::nullopt, std::nullopt, std::nullopt},
       "{\"error\":{\"code\":\"MCP_TOOL_FAILED\",\"message\":\"" + kGeneric +
           "\",\"operation\":\"project.list\",\"retry_action\":\"none\"}}\n"},
      {"invocation id with a space, active task on another code",
       {"NOT_FOUND", "m", "none", "inv 1", std::nullopt, "task_9"},
       "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"" + kGeneric +
           "\",\"operation\":\"project.list\",\"retry_action\":\"none\"}}\n"},
      {"invocation id of 129 characters",
       {"UNAUTHENTICATED", "m", "reconnect", std::string(129, 'a'), std::nullopt, std::nullopt},
       "{\"error\":{\"code\":\"UNAUTHENTICATED\",\"message\":\"Credentials are invalid or expired. "
       "Refresh or reconnect the current account.\",\"operation\":\"project.list\","
       "\"retry_action\":\"reconnect\"}}\n"},
      {"invalid argument sentence",
       {"INVALID_ARGUMENT", "m", "none", std::string(128, 'a'), std::nullopt, std::nullopt},
       "{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"invocation_id\":\"" + std::string(128, 'a') +
           "\",\"message\":\"Inputs do not match the tool schema. Correct the arguments before "
           "retrying.\",\"operation\":\"project.list\",\"retry_action\":\"none\"}}\n"},
      {"idempotency sentence",
       {"IDEMPOTENCY_CONFLICT", "m", "contact_support", std::nullopt, std::nullopt, std::nullopt},
       "{\"error\":{\"code\":\"IDEMPOTENCY_CONFLICT\",\"message\":\"This request ID is bound to "
       "different inputs. Reconcile the original request; do not generate a new ID.\","
       "\"operation\":\"project.list\",\"retry_action\":\"contact_support\"}}\n"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // The failure is wrapped, so WriteToolError has to find it through the error chain and not
    // just at the top.
    Error e = Errorf("call: %w", c.failure.AsError());
    EXPECT_EQ(WriteToolError(Into(err), "project.list", e), 5);
    EXPECT_EQ(err, c.want);
    // The first row carries this text; the others use "m" in its place.
    EXPECT_EQ(err.find("raw service text"), std::string::npos);
  }
}

TEST(EnvelopeTest, ToolErrorWithDiagnosticsHasAllKeysInByteOrder) {
  Failure f{"TARGET_BUSY", "m", "none", "inv", 5, "t"};
  client::Diagnostics d;
  // Wraps the failure once more, so a single error must yield both the product fields and the
  // diagnostics.
  d.HTTPStatus = 200;
  d.LogID = "log-1";
  Error e = client::WithDiagnostics(f.AsError(), d);
  std::string err;
  EXPECT_EQ(WriteToolError(Into(err), "task.start", e), 5);
  // The full key set of a tool error, in the byte order that the std::map gives.
  std::vector<std::string> keys = {"active_task_id", "code",      "diagnostics",  "invocation_id",
                                   "message",        "operation", "retry_action", "retry_after_ms"};
  size_t at = 0;
  for (const std::string& k : keys) {
    // The quotes and colon are part of the search, because the busy message itself mentions
    // active_task_id and a bare search could hit that. The first key is found at offset 10, just
    // after {"error":{, so the check against the starting 0 holds.
    size_t p = err.find("\"" + k + "\":");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, at) << k;
    at = p;
  }
  EXPECT_NE(err.find("\"diagnostics\":{\"http_status\":200,\"log_id\":\"log-1\"}"),
            std::string::npos)
      << err;
}

TEST(EnvelopeTest, UntypedToolErrorUsesDefaults) {
  std::string err;
  // A plain error carries no Failure, so code, message and retry action keep their defaults, and
  // the text of the error must not appear.
  EXPECT_EQ(WriteToolError(Into(err), "mcp.tools", Error::New("MCP tool failed: secret text")), 5);
  EXPECT_EQ(
      err,
      "{\"error\":{\"code\":\"MCP_TOOL_FAILED\",\"message\":\"MCP call failed; inspect the "
      "structured error and keep the original request identity.\",\"operation\":\"mcp.tools\","
      "\"retry_action\":\"none\"}}\n");
}

TEST(EnvelopeTest, ConnectError) {
  std::string err;
  client::Diagnostics d;
  d.HTTPStatus = 401;
  d.NetworkStage = "http";
  EXPECT_EQ(WriteConnectError(Into(err), client::WithDiagnostics(Error::New("boom"), d)), 4);
  // The text "boom" is absent from the expected document: just the fixed message and the two
  // diagnostics fields that were set come out.
  EXPECT_EQ(err,
            "{\"error\":{\"code\":\"MCP_CONNECT_FAILED\",\"diagnostics\":{\"http_status\":401,"
            "\"network_stage\":\"http\"},\"message\":\"Check MCP HTTPS endpoint, ingress, "
            "credentials and Zelnor grant; redirects are disabled\"}}\n");
  err.clear();
  // Without diagnostics in the chain the key is left out altogether, not written as an empty
  // object.
  EXPECT_EQ(WriteConnectError(Into(err), Error::New("plain")), 4);
  EXPECT_EQ(err.find("diagnostics"), std::string::npos);
}

TEST(EnvelopeTest, RedactionDropsFieldsHoldingTheToken) {
  const std::string token = "TOKSECRET123";
  // Both strings would pass the checks in WriteToolError, since the token is made of capitals and
  // digits and "X" plus the token is a well-formed code. The patterns alone would therefore print
  // it, and redactTokenFromError has to remove it beforehand.
  Failure f{"X" + token, "m", "none", "inv" + token, 1, std::nullopt};
  client::Diagnostics d;
  d.HTTPStatus = 500;
  d.LogID = "log" + token;
  Error e = redactTokenFromError(client::WithDiagnostics(f.AsError(), d), token);
  std::string err;
  WriteToolError(Into(err), "project.get", e);
  EXPECT_EQ(err.find(token), std::string::npos) << err;
  // Redaction must not throw away the whole error: the status and the delay do not contain the
  // token and still have to be reported.
  EXPECT_NE(err.find("\"http_status\":500"), std::string::npos) << err;
  EXPECT_NE(err.find("\"retry_after_ms\":1"), std::string::npos) << err;
}

}  // namespace
}  // namespace zelnor::capabilitycli
