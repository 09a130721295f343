/*
 * Looks up the embedded voice document by its path, decodes it into Voice records and turns a bad
 * or empty catalog into an error. LoadEmbeddedVoiceCatalog passes the text from
 * EmbeddedVoiceConfig to LoadVoiceCatalog.
 */
#include "zelnor/capability/seed_audio/seed_audio.h"

#include "zelnor/capability/seed_audio/voices_data.h"

namespace zelnor::seed_audio {

using json::kOmitEmpty;

const json::Record<Voice>& Voice::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Voice>("Voice")
                    .Field("voice_id", &Voice::VoiceID)
                    .Field("name", &Voice::Name)
                    .Field("description", &Voice::Description)
                    .Field("support_languages", &Voice::SupportLanguages, kOmitEmpty)
                    .Field("category", &Voice::Category, kOmitEmpty)
                    .Field("labels", &Voice::Labels, kOmitEmpty)
                    .Field("preview_url", &Voice::PreviewURL, kOmitEmpty));
  return r;
}

std::string_view EmbeddedVoiceConfig() {
  for (const EmbeddedVoiceFile& file : EmbeddedVoiceFiles()) {
    if (file.path == "voices.json") return file.data;
  }
  // A missing file is not reported here: the empty view goes on to LoadVoiceCatalog, which returns
  // the error.
  return {};
}

Result<std::vector<Voice>> LoadVoiceCatalog(std::string_view document) {
  std::vector<Voice> voices;
  if (Status st = json::Unmarshal(document, &voices); !st) {
    return Fail(Errorf("failed to parse embedded Seed Audio voice catalog: %w", st.error()));
  }
  // Zero voices count as a failure, so a caller that gets a value can rely on at least one entry.
  if (voices.empty()) return Fail(Error::New("embedded Seed Audio voice catalog is empty"));
  return voices;
}

Result<std::vector<Voice>> LoadEmbeddedVoiceCatalog() {
  return LoadVoiceCatalog(EmbeddedVoiceConfig());
}

}  // namespace zelnor::seed_audio
