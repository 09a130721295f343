// The MiniMax speech package: its embedded system voice list and the loader that reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::minimax {

// Sample addresses of one voice, per speech model.
struct AudioUrlConfigs {
  std::string Speech02HD;            // "speech-02-hd"
  std::string Speech02Turbo;         // "speech-02-turbo"
  std::string Speech25HDPreview;     // "speech-2.5-hd-preview"
  std::string Speech25TurboPreview;  // "speech-2.5-turbo-preview"
  static const json::Record<AudioUrlConfigs>& JsonRecord();
};

// One system voice. Members of the document the record does not name are ignored.
struct SystemVoiceData {
  std::string VoiceID;
  std::string Name;
  std::string Description;
  std::string Language;
  std::string Gender;
  std::string AgeGroup;
  minimax::AudioUrlConfigs AudioUrlConfigs;
  static const json::Record<SystemVoiceData>& JsonRecord();
};

// The embedded voice list (a JSON array of 40 voices).
std::string_view EmbeddedVoiceConfig();

// Parses a voice list document; "failed to parse embedded voice config JSON: %v" when it is not a
// JSON array of voices. An empty array is a valid, empty list.
Result<std::vector<SystemVoiceData>> ParseVoiceConfig(std::string_view document);
// ParseVoiceConfig of the embedded list.
Result<std::vector<SystemVoiceData>> LoadVoiceConfig();

}  // namespace zelnor::minimax
