// The helpers that the files of client and its tests share, kept out of its public header tools.h.
#pragma once

#include "zelnor/capabilitymcp/client/tools.h"

namespace zelnor::capabilitymcp::client {

// The typed tool call: the arguments encoded as JSON, the structured result decoded leniently into
// a zero T.
template <class T, class A>
Result<T> call(const Context& ctx, Tools& tools, std::string_view tool, const A& arguments) {
  Result<std::string> args = json::Marshal(arguments);
  if (!args) return Fail(args.error());
  T out{};
  Status st = tools.Call(ctx, tool, std::move(*args), [&out](const json::Value& structured) {
    return json::FromValue(structured, &out, json::kLenient);
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace zelnor::capabilitymcp::client
