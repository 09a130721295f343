// The Seed Audio speech package: its embedded voice list and the loader that reads it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::seed_audio {

struct Voice {
  std::string VoiceID;
  std::string Name;
  std::string Description;
  std::vector<std::string> SupportLanguages;
  std::string Category;
  std::map<std::string, std::string> Labels;
  std::string PreviewURL;
  static const json::Record<Voice>& JsonRecord();
};

// The embedded voice list (a JSON array of 292 voices).
std::string_view EmbeddedVoiceConfig();

// Parses a voice list document: "failed to parse embedded Seed Audio voice catalog: %w" when it is
// not a JSON array of voices, "embedded Seed Audio voice catalog is empty" for an empty one.
Result<std::vector<Voice>> LoadVoiceCatalog(std::string_view document);
// LoadVoiceCatalog of the embedded list.
Result<std::vector<Voice>> LoadEmbeddedVoiceCatalog();

}  // namespace zelnor::seed_audio
