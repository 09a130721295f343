// The canvas capability as the host implements it and the tool surface calls it, its optional
// embedded-session face, and RejectedError, through which a refused canvas change reaches the tool
// surface. Conventions as in capabilityprojects/gateway.h; reads and commits answer raw JSON.
#pragma once

#include <cstdint>
#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/capabilitycanvas/records.h"

namespace zelnor::capabilityauth {
class Principal;
}  // namespace zelnor::capabilityauth

namespace zelnor::capabilitycanvas {

// Offered by a canvas gateway that also issues embedded canvas sessions.
class EmbedSessionIssuer {
 public:
  virtual ~EmbedSessionIssuer() = default;
  virtual Result<EmbedSessionResult> IssueEmbedSession(const Context& ctx,
                                                       const capabilityauth::Principal& principal,
                                                       const EmbedSessionRequest& request) = 0;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Result<RunResult> CancelRun(const Context& ctx,
                                      const capabilityauth::Principal& principal,
                                      const CancelRequest& request) = 0;
  virtual Result<json::RawJSON> Commit(const Context& ctx,
                                       const capabilityauth::Principal& principal,
                                       const CommitRequest& request) = 0;
  virtual Result<json::RawJSON> Read(const Context& ctx, const capabilityauth::Principal& principal,
                                     const ReadRequest& request) = 0;
  virtual Result<RunResult> Run(const Context& ctx, const capabilityauth::Principal& principal,
                                const RunRequest& request) = 0;
  virtual Result<json::RawJSON> TimelineCommit(const Context& ctx,
                                               const capabilityauth::Principal& principal,
                                               const TimelineCommitRequest& request) = 0;
  virtual Result<json::RawJSON> TimelineRead(const Context& ctx,
                                             const capabilityauth::Principal& principal,
                                             const TimelineReadRequest& request) = 0;

  // The embedded-session face, asked for at every use: the classes the object implements decide,
  // and an object may override this to withhold the face. Null: no embedded sessions.
  virtual EmbedSessionIssuer* AsEmbedSessionIssuer() {
    return dynamic_cast<EmbedSessionIssuer*>(this);
  }
};

// The canvas authority refused a change. Its error text is "CANVAS_REJECTED"; it wraps a capability
// sentinel chosen by Status (403 ErrPermissionDenied, 404 ErrNotFound, any other
// ErrInvalidArgument), so code that tests for those sentinels treats a refusal as a permission,
// absence or argument problem.
struct RejectedError {
  int Status = 0;  // the status code of the authority's answer
  std::string Code;
  std::string Detail;  // a correction hint, passed on as the envelope's detail

  // The sentinel this refusal unwraps to.
  const zelnor::Error& Unwrap() const;
  zelnor::Error AsError() const;
  friend bool operator==(const RejectedError&, const RejectedError&) = default;
};

}  // namespace zelnor::capabilitycanvas
