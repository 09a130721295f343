// The voice list of the MiniMax package, compiled in from data/voices.json.
#pragma once

#include <span>
#include <string_view>

namespace zelnor::minimax {

struct EmbeddedVoiceFile {
  std::string_view path;  // "voices.json"
  bool folder = false;
  std::string_view data;
};

std::span<const EmbeddedVoiceFile> EmbeddedVoiceFiles();

}  // namespace zelnor::minimax
