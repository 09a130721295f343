// The leaf commands of the executable (project, resource, task and asset groups, `mcp tools`,
// `smoke`): their flags, local checks and the one operation each performs on the open session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/flags.h"
#include "zelnor/capabilitycli/core/connection.h"
#include "zelnor/capabilitycli/core/envelope.h"
#include "zelnor/capabilitycli/session.h"
#include "zelnor/capabilitycli/transfer_services.h"

namespace zelnor::capabilitycli {

inline constexpr std::string_view kInvalidArgumentsMessage =
    "Invalid or missing arguments; use zelnor --help";

// What a command sees of the run.
struct CommandEnv {
  const Transfers& transfers;
  const connection& conn;
  const Writer& out;
  const Writer& errOut;
};

// The outcome of the operation: the encoded, indented result, or an encoding error (exit 6).
using Document = Result<std::string>;

class LeafCommand {
 public:
  virtual ~LeafCommand() = default;
  // Registers the command's own flags (fresh defaults per run).
  virtual void defineFlags(FlagSet& set) = 0;
  // The command's checks, in order, before any deadline, credential or connection; a failure is
  // written to env.errOut and its exit code returned.
  virtual std::optional<int> check(const CommandEnv& env) = 0;
  // The operation on the open session. An error is a tool (or transfer) error of the command.
  virtual Result<Document> execute(const Context& ctx, Session& session, const CommandEnv& env) = 0;
};

// The largest response file of `task respond`.
inline constexpr size_t kRespondFileMax = 32768;

}  // namespace zelnor::capabilitycli
