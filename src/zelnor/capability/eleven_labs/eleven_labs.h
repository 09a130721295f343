// The ElevenLabs speech package: its embedded voice list, the loader that reads it as generic JSON
// objects, and the values the package sets at start (the speech-to-text request-id pattern and the
// default voice).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/value.h"

namespace zelnor {
class Regex;
}

namespace zelnor::eleven_labs {

// One voice of the list as written: every member kept as its JSON value.
using VoiceObject = std::map<std::string, json::Value>;

// The embedded voice list (a JSON array of 23 voices).
std::string_view EmbeddedVoiceConfig();

// Parses a voice list document: "failed to parse embedded ElevenLabs voice catalog: %w" when it is
// not a JSON array of objects, "embedded ElevenLabs voice catalog is empty" for an empty one.
Result<std::vector<VoiceObject>> LoadVoiceCatalog(std::string_view document);
// LoadVoiceCatalog of the embedded list.
Result<std::vector<VoiceObject>> LoadEmbeddedVoiceCatalog();

// The package initialiser. It builds nothing: the request-id pattern and the default voice are
// built at their first use.
void Init();

// "^[A-Za-z0-9_-]{1,128}$" (compiled on first use).
const Regex& SpeechToTextRequestIDPattern();
// The default voice: "voice_id", "name", "description" and "support_languages".
const json::Value& DefaultVoice();

}  // namespace zelnor::eleven_labs
