// Input selectors: in a node's input refs an object {"$ref": [segment, ...]} stands for the value
// it selects from the run input ("run", "input", path...) or from a completed upstream node's
// output ("nodes", id, "output", path...). Rendering replaces every selector by its value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor::workflow {

// What the host's text resource resolver is asked for: the text of resource ResourceID, read on
// behalf of this run, project, thread and user.
struct WorkflowTextResourceResolveRequest {
  std::string WorkflowRunID;
  std::string ProjectID;
  std::string ThreadID;
  int64_t UserID = 0;
  std::string ResourceID;
  friend bool operator==(const WorkflowTextResourceResolveRequest&,
                         const WorkflowTextResourceResolveRequest&) = default;
};

// Supplied by the host: the text of a stored text resource, or an error. Called synchronously on
// the rendering's thread with its context, once per text resource met.
class WorkflowTextResourceResolver {
 public:
  virtual ~WorkflowTextResourceResolver() = default;
  virtual Result<std::string> ResolveTextResource(
      const Context& ctx, const WorkflowTextResourceResolveRequest& request) = 0;
};

// What selectors and state reads may read, built by the caller for one node run and only read
// while rendering. Selected values are read in place, so the scope must outlive the rendering and
// stay unchanged during it.
class InputSelectorScope {
 public:
  // The run's input, the root of "run.input"; absent when the run has none (reads as null).
  std::optional<json::Value> RunInput;
  // The outputs of the upstream nodes that have completed, by node id.
  std::map<std::string, json::Value, std::less<>> NodeOutputs;

  // Gives the state-read rendering the host's resolver for text resources and the request it is
  // called with (its ResourceID replaced by each resource's id). Selectors never use them.
  void SetTextResources(std::shared_ptr<WorkflowTextResourceResolver> resolver,
                        WorkflowTextResourceResolveRequest request) {
    textResourceResolver_ = std::move(resolver);
    textResourceRequest_ = std::move(request);
  }
  WorkflowTextResourceResolver* TextResourceResolver() const { return textResourceResolver_.get(); }
  const WorkflowTextResourceResolveRequest& TextResourceRequest() const {
    return textResourceRequest_;
  }

 private:
  std::shared_ptr<WorkflowTextResourceResolver> textResourceResolver_;
  WorkflowTextResourceResolveRequest textResourceRequest_;
};

// The failure of one selector, path walk or state read. Selector is the selector expression
// ("$ref:[run.input.x]"), the walk expression or another label; Reason is the internal reason,
// which may hold raw keys and node ids (logs only). As an Error (AsError) its text is Error() and
// it is found with err.As<ErrInputSelectorNotFound>().
class ErrInputSelectorNotFound {
 public:
  std::string Selector;
  std::string Reason;

  // "inputselector: cannot resolve %q: %s" with the selector and the reason.
  std::string Error() const;
  // A sentence safe to show to users, chosen by the reason; keys and node ids in it pass
  // SafeValidationIdentifier.
  std::string PublicMessage() const;
  zelnor::Error AsError() const;
};

// The deepest level below the top of the input refs that rendering visits, and the most segments
// one selector may have (its root segments included).
inline constexpr int kInputSelectorMaxDepth = 64;
inline constexpr size_t kInputSelectorMaxSegments = 32;

// Renders the selectors of input refs (raw JSON): empty input comes back unchanged; otherwise the
// input is decoded as generic JSON (the last of repeated keys counts, the reader's nesting cap
// holds), every selector is replaced by the value it selects (selected values are not rendered
// again), a top-level "context" member is reduced to plain text (NormalizeWorkflowTextInputs),
// and the result is written as generic JSON (EncodeGenericJSON). A null scope is an empty one.
// A selector failure is returned unchanged (ErrInputSelectorNotFound); nothing is returned in part.
Result<std::string> RenderInputSelectors(std::string_view input,
                                         const InputSelectorScope* scope = nullptr);

// One member of an object to be rendered: the caller keeps the key and the value alive.
struct InputSelectorMember {
  std::string_view key;
  const json::Value* value;
};

// Steps from `current` along the segments (object keys, or decimal indexes in lists); the value
// reached lives inside `current`. Failures carry `expr` as their Selector.
Result<const json::Value*> WalkInputSelectorPath(const json::Value& current,
                                                 std::span<const std::string> segments,
                                                 std::string_view expr);
// The same walk with the expression built only when the walk fails.
Result<const json::Value*> WalkInputSelectorPath(const json::Value& current,
                                                 std::span<const std::string> segments,
                                                 const std::function<std::string()>& expr);

}  // namespace zelnor::workflow
