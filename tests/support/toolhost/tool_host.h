// The stand-in host of the tool surface, for tests and benchmarks: the service's MCP endpoint as
// the host would serve it, over streamable HTTP on 127.0.0.1.
//
// Every request's bearer is authenticated with the capability-auth Service (over the doubles of
// tests/support/auth); a refused one is answered 401. Each session gets a tool server built for its
// principal over the gateway doubles (tests/support/gateways), made from the registered tool groups
// at the session's first tool request, so callers with different credentials see their own tool
// forms (the Plom texts, say).
//
//   AuthWorld world;
//   testsupport::ToolHost host({.auth = world.Build()});
//   ASSERT_TRUE(host.Start().ok());
//   host.gateways().projects->list_projects.Then(page);
//   ... connect an MCP client to host.url() with "Authorization: Bearer " + world.credential_token
//
// A later tool group is one more entry in DefaultToolGroups() (or in Options::groups): a function
// that registers its tools on the server built for a principal, over the gateways.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gateways/gateway_doubles.h"
#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capabilitymcp/schemamiddleware/schema_middleware.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/http_server.h"
#include "zelnor/mcp/server.h"

namespace zelnor::testsupport {

// The gateway doubles every tool server of a host is built over (shared by all sessions).
struct ToolGateways {
  std::shared_ptr<ScriptedProjectsGateway> projects = std::make_shared<ScriptedProjectsGateway>();
  std::shared_ptr<ScriptedResourcesGateway> resources =
      std::make_shared<ScriptedResourcesGateway>();
  std::shared_ptr<ScriptedUploadGateway> uploads = std::make_shared<ScriptedUploadGateway>();
  std::shared_ptr<ScriptedTasksGateway> tasks = std::make_shared<ScriptedTasksGateway>();
  std::shared_ptr<ScriptedGenerationGateway> generation =
      std::make_shared<ScriptedGenerationGateway>();
  std::shared_ptr<ScriptedCanvasGateway> canvas = std::make_shared<ScriptedCanvasGateway>();
};

// Registers one group of tools on the server built for a principal.
using ToolGroup = std::function<void(mcp::Server& server, const ToolGateways& gateways,
                                     const capabilityauth::Principal& principal)>;

// The groups the host serves unless told otherwise: the project, resource and upload tools, the
// guide (public configuration, task card on), the task tools (task card on), the generation tools
// (card on) and the canvas tools with the embed-session middleware.
std::vector<ToolGroup> DefaultToolGroups();

// A tool server for one principal with the given groups and, added after them in order, the given
// receiving middleware (what the host builds per session).
std::unique_ptr<mcp::Server> BuildToolServer(const ToolGateways& gateways,
                                             const capabilityauth::Principal& principal,
                                             const std::vector<ToolGroup>& groups,
                                             const std::vector<mcp::Middleware>& middleware = {});

// The input-schema middleware as the service installs it: the generation and canvas input schemas
// trusted, the task start rules on, and the given per-tool metadata (input schema patches).
mcp::Middleware ServiceSchemaMiddleware(capabilitymcp::ToolMetadataMap metadata = {});

// An MCP client connected in memory to a server that serves the session on a thread of its own.
class InMemorySession {
 public:
  static Result<std::unique_ptr<InMemorySession>> Open(mcp::Server& server);
  ~InMemorySession();
  InMemorySession(const InMemorySession&) = delete;
  InMemorySession& operator=(const InMemorySession&) = delete;

  mcp::Client& client() { return *client_; }

 private:
  InMemorySession() = default;
  std::unique_ptr<mcp::Transport> server_end_;
  std::thread serving_;
  std::unique_ptr<mcp::Client> client_;
};

class ToolHost {
 public:
  struct Options {
    std::shared_ptr<const capabilityauth::Service> auth;
    std::vector<ToolGroup> groups = DefaultToolGroups();
    ToolGateways gateways;
    // Receiving middleware of every session's tool server, added after the groups in this order
    // (so the last one runs first), e.g. ServiceSchemaMiddleware(patches).
    std::vector<mcp::Middleware> middleware;
    // Whether the canvas double offers its embed-session face (IssueEmbedSession, scripted as
    // gateways.canvas->issue_embed_session); without it the embed-session middleware issues none.
    bool embed_issuer = true;
  };

  explicit ToolHost(Options options);
  ~ToolHost();
  ToolHost(const ToolHost&) = delete;
  ToolHost& operator=(const ToolHost&) = delete;

  // Listens on 127.0.0.1 (a free port) and serves on a thread of its own.
  Status Start();
  void Stop();
  // "http://127.0.0.1:<port>/mcp".
  std::string url() const;

  const ToolGateways& gateways() const { return options_.gateways; }
  // How many requests were refused for their bearer.
  int refused() const;

 private:
  // The tool server of the session, built for the request's principal on first use.
  Result<std::shared_ptr<mcp::Server>> ServerFor(const Context& ctx,
                                                 const mcp::ServerRequest& request);

  Options options_;
  mcp::Server front_;
  std::unique_ptr<mcp::HttpServer> http_;
  std::thread serving_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<mcp::Server>> sessions_;  // by session id
  int refused_ = 0;
};

}  // namespace zelnor::testsupport
