/*
 * Turns a JSON voice list held in the program into typed voice values. Loading finds the embedded
 * text by its path and passes it to the parser, where the two records map document member names to
 * struct fields. No parsed list is kept, so each load decodes the text again and gives the caller
 * its own vector.
 */
#include "zelnor/capability/minimax/minimax.h"

#include "zelnor/capability/minimax/voices_data.h"

namespace zelnor::minimax {

const json::Record<AudioUrlConfigs>& AudioUrlConfigs::JsonRecord() {
  // Built on the first call and never destroyed, so the returned reference stays valid even while
  // other statics are torn down at exit.
  static const auto& r =
      *new auto(json::Record<AudioUrlConfigs>("AudioUrlConfigs")
                    .Field("speech-02-hd", &AudioUrlConfigs::Speech02HD)
                    .Field("speech-02-turbo", &AudioUrlConfigs::Speech02Turbo)
                    .Field("speech-2.5-hd-preview", &AudioUrlConfigs::Speech25HDPreview)
                    .Field("speech-2.5-turbo-preview", &AudioUrlConfigs::Speech25TurboPreview));
  return r;
}

const json::Record<SystemVoiceData>& SystemVoiceData::JsonRecord() {
  static const auto& r = *new auto(json::Record<SystemVoiceData>("SystemVoiceData")
                                       .Field("voice_id", &SystemVoiceData::VoiceID)
                                       .Field("name", &SystemVoiceData::Name)
                                       .Field("description", &SystemVoiceData::Description)
                                       .Field("language", &SystemVoiceData::Language)
                                       .Field("gender", &SystemVoiceData::Gender)
                                       .Field("age_group", &SystemVoiceData::AgeGroup)
                                       .Field("audioUrl", &SystemVoiceData::AudioUrlConfigs));
  return r;
}

std::string_view EmbeddedVoiceConfig() {
  for (const EmbeddedVoiceFile& file : EmbeddedVoiceFiles()) {
    if (file.path == "voices.json") return file.data;
  }
  // With no matching path the parser is handed an empty document.
  return {};
}

Result<std::vector<SystemVoiceData>> ParseVoiceConfig(std::string_view document) {
  std::vector<SystemVoiceData> voices;
  // On failure the local vector is dropped, so a caller gets either the whole list or an error.
  if (Status st = json::Unmarshal(document, &voices); !st) {
    return Fail(Errorf("failed to parse embedded voice config JSON: %v", st.error()));
  }
  return voices;
}

Result<std::vector<SystemVoiceData>> LoadVoiceConfig() {
  return ParseVoiceConfig(EmbeddedVoiceConfig());
}

}  // namespace zelnor::minimax
