// Per-tool metadata that the host's guidance configuration supplies for the tools it serves: texts
// for people and, optionally, an input schema patch that narrows what a tool accepts.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zelnor/base/json/value.h"

namespace zelnor::common::startup::guidanceconfig {

struct ToolMetadata {
  std::string Title;
  std::string Description;
  std::map<std::string, std::string> Inputs;   // input name to text
  std::map<std::string, std::string> Outputs;  // output name to text
  // A JSON Schema document that narrows the tool's accepted arguments; none when the tool keeps
  // its own schema.
  std::optional<json::Value> InputSchemaPatch;
};

}  // namespace zelnor::common::startup::guidanceconfig
