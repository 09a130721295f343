/*
 * Finds the embedded voice list by its path and parses it into generic JSON objects, and holds two
 * shared values beside it. The embedded loader passes its document through the general one, so
 * both report failures alike. The parsed list is not kept: each load parses the text again.
 */
#include "zelnor/capability/eleven_labs/eleven_labs.h"

#include "zelnor/base/json/record.h"
#include "zelnor/base/regex.h"
#include "zelnor/capability/eleven_labs/voices_data.h"

namespace zelnor::eleven_labs {

namespace {

json::Value buildDefaultVoice() {
  std::vector<json::Value> languages;
  for (const char* language : {"English", "French", "Chinese", "Turkish"}) {
    languages.push_back(json::Value::String(language));
  }
  return json::Value::Object({
      {"voice_id", json::Value::String("Zq4Lm8Tr2Vx6Bn1Kd9Pw")},
      {"name", json::Value::String("Middle-Aged Female")},
      {"description",
       json::Value::String("A middle-aged female voice with a neutral accent and a calm, "
                           "warm tone.")},
      {"support_languages", json::Value::Array(std::move(languages))},
  });
}

}  // namespace

std::string_view EmbeddedVoiceConfig() {
  for (const EmbeddedVoiceFile& file : EmbeddedVoiceFiles()) {
    if (file.path == "voices.json") return file.data;
  }
  // An absent file gives an empty view, which is not valid JSON, so the loader then reports a
  // parse failure, not an empty catalog.
  return {};
}

Result<std::vector<VoiceObject>> LoadVoiceCatalog(std::string_view document) {
  std::vector<VoiceObject> voices;
  if (Status st = json::Unmarshal(document, &voices); !st) {
    return Fail(Errorf("failed to parse embedded ElevenLabs voice catalog: %w", st.error()));
  }
  // The text "[]" parses without error, so emptiness needs its own check.
  if (voices.empty()) return Fail(Error::New("embedded ElevenLabs voice catalog is empty"));
  return voices;
}

Result<std::vector<VoiceObject>> LoadEmbeddedVoiceCatalog() {
  return LoadVoiceCatalog(EmbeddedVoiceConfig());
}

// Nothing to do at start-up: the pattern and the default voice are built at their first use.
void Init() {}

const Regex& SpeechToTextRequestIDPattern() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Regex& pattern = *new Regex(Regex::MustCompile("^[A-Za-z0-9_-]{1,128}$"));
  return pattern;
}

const json::Value& DefaultVoice() {
  static const json::Value& voice = *new json::Value(buildDefaultVoice());
  return voice;
}

}  // namespace zelnor::eleven_labs
