// The built-in execution profiles with the voice lists of the speech profiles, the access rules and
// the plan-off weight.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capability/videomodels/videomodels_internal.h"

namespace zelnor::videomodels {

namespace {

using Texts = std::vector<std::string>;

// These lists point at string literals and are copied into owned strings by profileTexts for each
// profile. Their sequence carries over into the policy.
constexpr std::string_view kProfileSixRatios[] = {"16:9", "9:16", "21:9", "3:4", "4:3", "1:1"};
// Holds the same six ratios as kProfileSixRatios in a different sequence, so merging the two would
// change the order that the MiniMax profiles list.
constexpr std::string_view kProfileMiniMaxRatios[] = {"16:9", "3:4", "21:9", "9:16", "4:3", "1:1"};
// The six ratios plus "adaptive", which the profiles using this list also name as their default.
constexpr std::string_view kProfileWanRatios[] = {"adaptive", "21:9", "16:9", "4:3",
                                                  "1:1",      "3:4",  "9:16"};

// The range constructor builds a new string from each view, so the result does not depend on the
// array it came from.
Texts profileTexts(std::span<const std::string_view> texts) {
  return Texts(texts.begin(), texts.end());
}

// Common base of the builders below. It presets the "ai_gateway" binding, which profileSpeech
// later replaces, and leaves the policies, request settings and voices at their defaults. The
// strings are taken by value and moved in, so a caller's temporary is not copied again.
ExecutionProfile profileRun(std::string key, std::string gen_type, std::string route,
                            std::string ability) {
  ExecutionProfile p;
  p.CanonicalKey = std::move(key);
  p.GenType = std::move(gen_type);
  p.ExecutionRoute = std::move(route);
  p.ProviderBinding = "ai_gateway";
  p.AbilityKey = std::move(ability);
  return p;
}

// The resolution goes into the request profile, not into ResolutionPolicy; a profile that needs a
// policy too gets it after the call, as seedream-5.5 does. Without the last argument the default
// resolution stays empty, as for the two Midjourney profiles.
ExecutionProfile profileImage(std::string key, std::string ability, std::string resolution = "") {
  ExecutionProfile p = profileRun(std::move(key), "image", "image_ai_gateway", std::move(ability));
  p.RequestProfile.DefaultResolution = std::move(resolution);
  return p;
}

// Describes a range by its two ends and leaves the list of allowed seconds empty. profileClamp(4,
// 15) yields MinSeconds 4 and MaxSeconds 15.
DurationPolicy profileClamp(int min, int max) {
  return DurationPolicy{.Mode = "clamp_range", .MinSeconds = min, .MaxSeconds = max};
}

// The counterpart of profileClamp for models with fixed lengths: it fills the list and leaves both
// range ends at their defaults. A reader must look at Mode first to know which fields count.
DurationPolicy profileCeiling(std::vector<int> allowed) {
  return DurationPolicy{.Mode = "ceiling_allowed", .AllowedSeconds = std::move(allowed)};
}

// The calls below pass the resolution and ratio policies as bare braces, filled by position: first
// the default, where "" stands for none, then the allowed values. Changing the field order of
// those types would alter what the calls mean. Leaving out the fallback gives an empty one.
ExecutionProfile profileVideo(std::string key, std::string route, std::string ability,
                              DurationPolicy duration, ResolutionPolicy resolution,
                              AspectRatioPolicy ratio, FallbackPolicy fallback = {}) {
  ExecutionProfile p = profileRun(std::move(key), "video", std::move(route), std::move(ability));
  p.DurationPolicy = std::move(duration);
  p.ResolutionPolicy = std::move(resolution);
  p.AspectRatioPolicy = std::move(ratio);
  p.FallbackPolicy = std::move(fallback);
  return p;
}

// Key, ability and model are separate because they can differ: the pro profile has
// "gcp-gemini-3.1-pro-preview" as its ability but "gemini-3.1-pro-preview" as its model.
ExecutionProfile profileText(std::string key, std::string ability, std::string model) {
  ExecutionProfile p =
      profileRun(std::move(key), "text", "text_gemini_gateway", std::move(ability));
  p.RequestProfile.ModelID = std::move(model);
  p.RequestProfile.GatewayProtocol = "gemini";
  return p;
}

// Speech profiles name their own provider binding, so the one set by profileRun is overwritten
// here. The voices are taken by value and moved into the profile, which then owns the list.
ExecutionProfile profileSpeech(std::string key, std::string binding, std::string ability,
                               bool voice_settings, std::vector<TTSVoiceCatalogEntry> voices) {
  ExecutionProfile p =
      profileRun(std::move(key), "speech_audio", "tts_gateway", std::move(ability));
  p.ProviderBinding = std::move(binding);
  // The four settings go together. With false they are left untouched rather than set to zero or
  // off, which keeps "not specified" apart from a chosen value.
  if (voice_settings) {
    p.RequestProfile.Stability = 0.5;
    p.RequestProfile.SimilarityBoost = 0.75;
    p.RequestProfile.UseSpeakerBoost = true;
    p.RequestProfile.SubtitleEnable = true;
  }
  p.VoiceCatalog = std::move(voices);
  return p;
}

// The text of a JSON string member, or "".
std::string profileMemberText(const eleven_labs::VoiceObject& voice, const std::string& key) {
  auto it = voice.find(key);
  // The end check has to come first, as the iterator may not be read otherwise. A number or null
  // under the key counts as missing, so a badly formed voice gives blank text instead of an error.
  return it != voice.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// Keeps the rule table down to one short row per rule. The arguments fill the rule by position, so
// their order must match the order of its fields.
ModelAccessRule profileRule(std::string gen_type, std::string pattern, int level,
                            std::string name) {
  return ModelAccessRule{std::move(gen_type), std::move(pattern), level, std::move(name)};
}

}  // namespace

// Takes the whole load result so that a failure is absorbed here: the caller gets an empty list
// and its profile is still built. A voice that lacks some members is kept, with empty text in
// those fields.
std::vector<TTSVoiceCatalogEntry> elevenLabsVoiceEntries(
    const Result<std::vector<eleven_labs::VoiceObject>>& voices) {
  std::vector<TTSVoiceCatalogEntry> out;
  if (!voices) return out;
  out.reserve(voices->size());
  for (const eleven_labs::VoiceObject& voice : *voices) {
    TTSVoiceCatalogEntry e;
    e.VoiceID = profileMemberText(voice, "voice_id");
    e.DisplayName = profileMemberText(voice, "name");
    // The source has one name for both fields, and it is read once and copied.
    e.Name = e.DisplayName;
    e.Description = profileMemberText(voice, "description");
    // A missing member, or one that is not an array, leaves the language hint empty.
    if (auto it = voice.find("support_languages"); it != voice.end() && it->second.IsArray()) {
      std::vector<std::string> languages;
      for (const json::Value& language : it->second.Items()) {
        // Entries that are not strings or are blank are skipped. Trimming serves only this test
        // and the text is stored as it came: "en", "  ", 5 and " fr" give "en, fr", where the
        // space belongs to the last item.
        if (language.IsString() && !TrimSpace(language.AsString()).empty()) {
          languages.push_back(language.AsString());
        }
      }
      e.LanguageHint = Join(languages, ",");
    }
    // The entry is moved out, so it must not be read after this line; the next round starts with a
    // new one.
    out.push_back(std::move(e));
  }
  return out;
}

// Same treatment of a failed load as for ElevenLabs: an empty list. The source is already typed,
// so no member checks are needed.
std::vector<TTSVoiceCatalogEntry> miniMaxVoiceEntries(
    const Result<std::vector<minimax::SystemVoiceData>>& voices) {
  std::vector<TTSVoiceCatalogEntry> out;
  if (!voices) return out;
  out.reserve(voices->size());
  for (const minimax::SystemVoiceData& voice : *voices) {
    // The single language goes into Language and leaves LanguageHint alone; the other two
    // converters do the reverse. Code that shows a voice's language has to consider both fields.
    // Designated initialisers must also follow the declaration order of the fields.
    out.push_back(TTSVoiceCatalogEntry{.VoiceID = voice.VoiceID,
                                       .DisplayName = voice.Name,
                                       .Name = voice.Name,
                                       .Description = voice.Description,
                                       .Language = voice.Language});
  }
  return out;
}

// Follows the same pattern, with a failed load giving an empty list.
std::vector<TTSVoiceCatalogEntry> seedAudioVoiceEntries(
    const Result<std::vector<seed_audio::Voice>>& voices) {
  std::vector<TTSVoiceCatalogEntry> out;
  if (!voices) return out;
  out.reserve(voices->size());
  for (const seed_audio::Voice& voice : *voices) {
    // The supported languages become one comma-separated hint, so "zh" and "en" give "zh,en".
    // Blank items are not filtered out here, unlike in elevenLabsVoiceEntries.
    out.push_back(TTSVoiceCatalogEntry{.VoiceID = voice.VoiceID,
                                       .DisplayName = voice.Name,
                                       .Name = voice.Name,
                                       .Description = voice.Description,
                                       .LanguageHint = Join(voice.SupportLanguages, ",")});
  }
  return out;
}

// Joins loader and converter and keeps nothing between calls. Splitting the two lets the converter
// be given a failed or hand-made result without touching the embedded data.
std::vector<TTSVoiceCatalogEntry> defaultElevenLabsVoiceCatalog() {
  return elevenLabsVoiceEntries(eleven_labs::LoadEmbeddedVoiceCatalog());
}

// Goes through the same two steps with the MiniMax voice configuration.
std::vector<TTSVoiceCatalogEntry> defaultMiniMaxVoiceCatalog() {
  return miniMaxVoiceEntries(minimax::LoadVoiceConfig());
}

// The ZeroByteKeys test expects 292 voices from this list in the seed-audio-1.0 profile.
std::vector<TTSVoiceCatalogEntry> defaultSeedAudioVoiceCatalog() {
  return seedAudioVoiceEntries(seed_audio::LoadEmbeddedVoiceCatalog());
}

// Builds a new list on each call, voice lists included, so a caller may change its copy freely but
// should not call this in a tight loop. A profile is tied to its catalogue entry by kind and
// canonical key, so renaming a key here without the entry breaks the link. Some profiles have no
// entry on purpose, and the tests name them.
std::vector<ExecutionProfile> DefaultExecutionProfiles() {
  // These four lists are shared by several profiles and copied into each, so an edit here reaches
  // each profile that uses the name. Lists needed once are written inline.
  const Texts p480_720_1080 = {"480p", "720p", "1080p"};
  const Texts p720_1080 = {"720p", "1080p"};
  const Texts kling_ratios = {"16:9", "9:16", "1:1"};
  const Texts veo_ratios = {"16:9", "9:16"};
  std::vector<ExecutionProfile> p;
  // Matches the number of profiles below and saves regrowth. A larger list would still work, but
  // the snapshot tests expect exactly 38.
  p.reserve(38);
  // Both Midjourney profiles use the same ability, and the canonical key is what tells them apart.
  p.push_back(profileImage("midjourney-niji-7", "midjourney"));
  p.push_back(profileImage("midjourney", "midjourney"));
  p.push_back(profileImage("nano-banana-2", "nano_banana_2", "2k"));
  // p.back() is the profile pushed just before, so this line has to stay directly below its push.
  // The fallback names the other model by display name, not by canonical key.
  p.back().FallbackPolicy = {.OnErrorModel = "Seedream 5", .OnDisabledModel = "Seedream 5"};
  p.push_back(profileImage("nano-banana-lite", "nano-banana-lite", "1k"));
  p.push_back(profileImage("nano-banana-pro", "nano_banana_pro", "2k"));
  // Has no catalogue entry under this key; the ZeroByteKeys test insists on that.
  p.push_back(profileImage("nano-banana", "nano_banana", "2k"));
  p.push_back(profileImage("seedream-5", "ark-doubao-seedream-5", "2k"));
  p.push_back(profileImage("seedream-5.5", "seedream-5.5", "2k"));
  // The default "2k" now stands in two places, the request profile and this policy, and both need
  // the same edit if it changes.
  p.back().ResolutionPolicy = {"2k", {"1k", "2k"}};
  p.back().AspectRatioPolicy = {"16:9", {"1:1", "4:3", "16:9", "3:4", "9:16", "21:9"}, false};
  p.push_back(profileImage("seedream-5-pro", "seedream-5-pro", "2k"));
  p.push_back(profileImage("flux-max", "flux_kontext_max", "2k"));
  p.push_back(profileImage("qwen-image", "replicate_qwen_image", "2k"));
  p.push_back(profileImage("gpt-image-2", "gpt_image_2", "2k"));
  // There is no builder for music, so the plain base is used and the model and duration are added
  // to the pushed profile afterwards.
  p.push_back(profileRun("suno-v6", "music", "music_suno_v5", "suno-v6"));
  p.back().RequestProfile.ModelID = "chirp-v6";
  p.back().DurationPolicy = profileClamp(10, 360);
  // This profile has no catalogue entry. Its error fallback keeps the same model name but gives a
  // different ability key, so both fallback fields are filled.
  p.push_back(profileVideo(
      "seedance-1.5-pro", "video_seedance_15_pro", "ark-doubao-seedance-1.5-pro",
      profileClamp(4, 12), {"720p", p480_720_1080}, {"", profileTexts(kProfileSixRatios)},
      {.OnErrorModel = "Seedance 1.5 Pro", .OnErrorAbilityKey = "replicate-seedance-1.5-pro"}));
  // Allows "4k", which the shared lists do not contain, hence the inline list. The flash variant
  // below has the same 4 to 30 second range but stops at "1080p".
  p.push_back(profileVideo("seedance-2.5", "video_seedance_25", "official-oversea-seedance-2.5",
                           profileClamp(4, 30), {"720p", {"480p", "720p", "1080p", "4k"}},
                           {"", profileTexts(kProfileSixRatios)}));
  p.push_back(profileVideo("seedance-2.5-flash", "video_seedance_25_flash",
                           "official-oversea-seedance-2.5-flash", profileClamp(4, 30),
                           {"720p", p480_720_1080}, {"", profileTexts(kProfileSixRatios)}));
  // The fallback for the three 2.0 profiles sets just an ability key and leaves the model name
  // empty. In each case it is the profile's own ability without the "official-" prefix.
  p.push_back(profileVideo("seedance-2.0", "video_seedance_20", "official-oversea-seedance-2",
                           profileClamp(4, 15), {"720p", {"480p", "720p"}},
                           {"", profileTexts(kProfileSixRatios)},
                           {.OnErrorAbilityKey = "oversea-seedance-2"}));
  p.push_back(profileVideo("seedance-2.0-fast", "video_seedance_20_fast",
                           "official-oversea-seedance-2-fast", profileClamp(4, 15),
                           {"720p", {"480p", "720p"}}, {"", profileTexts(kProfileSixRatios)},
                           {.OnErrorAbilityKey = "oversea-seedance-2-fast"}));
  p.push_back(profileVideo("seedance-2.0-mini", "video_seedance_20_mini",
                           "official-oversea-seedance-2-mini", profileClamp(4, 15),
                           {"720p", {"480p", "720p"}}, {"", profileTexts(kProfileSixRatios)},
                           {.OnErrorAbilityKey = "oversea-seedance-2-mini"}));
  // The empty braces leave the resolution policy without a default and without allowed values.
  // This profile has no catalogue entry either.
  p.push_back(profileVideo("kling-2.6", "video_kling_26", "cloudsway_kling2.6",
                           profileCeiling({5, 10}), {}, {"", kling_ratios, true}));
  // The default resolution is empty although two values are allowed, so code that reads it must
  // handle a policy without a default. The omni profile below is set up the same way.
  p.push_back(profileVideo("kling-3.0", "video_kling_30", "kling-3-0", profileClamp(3, 15),
                           {"", p720_1080}, {"", kling_ratios, true}));
  p.push_back(profileVideo("kling-3.0-omni", "video_kling_30_omni", "kling_3o", profileClamp(3, 15),
                           {"", p720_1080}, {"", kling_ratios, true}));
  // Lists the seconds 3 to 10 one by one under the allowed-list mode instead of giving a range
  // with profileClamp.
  p.push_back(profileVideo(
      "gemini-omni-flash", "video_gemini_omni_flash", "gcp-gemini-omni-flash-preview",
      profileCeiling({3, 4, 5, 6, 7, 8, 9, 10}), {"720p", {"720p"}}, {"16:9", veo_ratios, true}));
  // The empty duration policy has no mode, so this profile states no limit on length. Resolution
  // and ratio have a single allowed value, which is also the default.
  p.push_back(profileVideo("kling-avatar", "video_kling_avatar", "kling-avatar", {},
                           {"720p", {"720p"}}, {"9:16", {"9:16"}, true}));
  // Lengths go in steps of two seconds, which a plain range could not express.
  p.push_back(profileVideo("veo-3.1", "video_veo_31", "veo3.1", profileCeiling({4, 6, 8}),
                           {"720p", p720_1080}, {"", veo_ratios, true}));
  p.push_back(profileVideo("veo-3.1-fast", "video_veo_31_fast", "veo3.1_fast",
                           profileCeiling({4, 6, 8}), {"720p", p720_1080}, {"", veo_ratios, true}));
  p.push_back(profileVideo("kling-3.0-motion-control", "video_kling_30_motion_control",
                           "kling-3-motion-control", profileCeiling({5, 10}), {"720p", p720_1080},
                           {"", kling_ratios, true}));
  // The seconds match the Durations that the catalogue test expects for Wan 2.7. The two lists are
  // kept separately, so a change to one needs the other.
  p.push_back(profileVideo("wan-2.7", "video_wan_27", "bailian_wan_2.7",
                           profileCeiling({5, 6, 7, 8, 9, 10}), {"720p", p720_1080},
                           {"", {"16:9", "9:16", "1:1", "3:4", "4:3"}, true}));
  // Shares its duration, resolution and ratio policies with happywan below; key, route and ability
  // differ. Neither of them has a catalogue entry.
  p.push_back(profileVideo("happywan-prime", "video_happywan_prime", "happywan-prime",
                           profileClamp(2, 45), {"1080p", p480_720_1080},
                           {"adaptive", profileTexts(kProfileWanRatios)}));
  p.push_back(profileVideo("happywan", "video_happywan", "happywan", profileClamp(2, 45),
                           {"1080p", p480_720_1080},
                           {"adaptive", profileTexts(kProfileWanRatios)}));
  // Uses its own ratio list because it lacks "21:9", which kProfileWanRatios contains. The upper
  // limit is 30 seconds, against 45 for the two profiles above.
  p.push_back(profileVideo("wan-3", "video_wan_3", "wan-3", profileClamp(2, 30),
                           {"1080p", p720_1080},
                           {"adaptive", {"adaptive", "16:9", "4:3", "1:1", "3:4", "9:16"}}));
  p.push_back(profileVideo("minimax-h3", "video_minimax_h3", "minimax-h3-official",
                           profileClamp(4, 15), {"2k", {"2k", "768p"}},
                           {"16:9", profileTexts(kProfileMiniMaxRatios)}));
  // Narrower than minimax-h3: the range starts at 5 seconds instead of 4, and "768p" is the one
  // resolution.
  p.push_back(profileVideo("minimax-h3-max", "video_minimax_h3_max", "minimax-h3-max",
                           profileClamp(5, 15), {"768p", {"768p"}},
                           {"16:9", profileTexts(kProfileMiniMaxRatios)}));
  p.push_back(profileText("gemini-3.1-flash-lite-preview", "gemini-3.1-flash-lite-preview",
                          "gemini-3.1-flash-lite-preview"));
  p.push_back(profileText("gemini-3.1-pro-preview", "gcp-gemini-3.1-pro-preview",
                          "gemini-3.1-pro-preview"));
  // The voices are loaded while the profile is being built. If that fails the profile is still
  // added, with an empty voice list, and the count of 38 stays the same.
  p.push_back(profileSpeech("eleven_labs_v3", "eleven_labs", "cloudsway-elevenlabs-tts", true,
                            defaultElevenLabsVoiceCatalog()));
  p.push_back(profileSpeech("minimax", "minimax", "minimax_speech_02_hd", true,
                            defaultMiniMaxVoiceCatalog()));
  // Passes false, so the four voice settings stay unset for this profile, unlike the two before
  // it.
  p.push_back(profileSpeech("seed-audio-1.0", "seed_audio", "doubao-seed-audio-1-0", false,
                            defaultSeedAudioVoiceCatalog()));
  return p;
}

// Returns one shared table by reference, unlike the profile builder, which makes a new list. A
// model can have several rows for its spellings: "kling-3.0", "kling-3" and "kling3" carry the
// same display name. A changed level must be repeated in each of them, and for speech under both
// "tts" and "speech_audio".
const std::vector<ModelAccessRule>& BuiltinAccessRules() {
  // Built on the first call, which the language makes safe across threads, and not destroyed at
  // exit, so code that runs during shutdown can still read it. The last four rows have an empty
  // pattern and differ by kind alone.
  static const std::vector<ModelAccessRule>& rules = *new std::vector<ModelAccessRule>{
      profileRule("video", "happywan", 1, "HappyWan"),
      profileRule("video", "happywan-prime", 1, "HappyWan Prime"),
      profileRule("video", "seedance-2.5-flash", 1, "Seedance 2.5 Flash"),
      profileRule("video", "seedance2.5-flash", 1, "Seedance 2.5 Flash"),
      profileRule("video", "seedance-2.5", 1, "Seedance 2.5"),
      profileRule("video", "seedance2.5", 1, "Seedance 2.5"),
      profileRule("video", "seedance-2.0-fast", 1, "Seedance 2.0 Fast"),
      profileRule("video", "seedance-2.0-mini", 0, "Seedance 2.0 Mini"),
      profileRule("video", "seedance-2.0", 1, "Seedance 2.0"),
      profileRule("video", "kling-3.0-motion-control", 1, "Kling 3.0 Motion Control"),
      profileRule("video", "kling3.0-motion-control", 1, "Kling 3.0 Motion Control"),
      profileRule("video", "kling-3.0-omni", 1, "Kling 3.0 Omni"),
      profileRule("video", "kling-3o", 1, "Kling 3.0 Omni"),
      profileRule("video", "gemini-omni-flash", 1, "Gemini Omni Flash"),
      profileRule("video", "gcp-gemini-omni-flash-preview", 1, "Gemini Omni Flash"),
      profileRule("video", "kling-3.0", 1, "Kling 3.0"),
      profileRule("video", "kling-3", 1, "Kling 3.0"),
      profileRule("video", "kling3", 1, "Kling 3.0"),
      profileRule("video", "wan-2.7", 0, "Wan 2.7"),
      profileRule("video", "wan2.7", 0, "Wan 2.7"),
      profileRule("video", "wan-3", 0, "Wan 3"),
      profileRule("video", "wan3", 0, "Wan 3"),
      profileRule("video", "minimax-h3-max", 0, "MiniMax H3 Max"),
      profileRule("video", "minimax h3 max", 0, "MiniMax H3 Max"),
      profileRule("video", "minimax-h3", 0, "MiniMax H3"),
      profileRule("video", "minimax h3", 0, "MiniMax H3"),
      profileRule("video", "happyhorse-1.1", 0, "HappyHorse 1.1"),
      profileRule("video", "happyhorse11", 0, "HappyHorse 1.1"),
      profileRule("video", "veo-3.1-fast", 1, "Veo 3.1 Fast"),
      profileRule("video", "veo-3.1", 1, "Veo 3.1"),
      profileRule("video", "veo-3", 1, "Veo 3"),
      profileRule("video", "topaz", 0, "Topaz Video Upscale"),
      profileRule("image", "nano-banana-pro-upscale", 0, "Nano Banana Pro Upscale"),
      profileRule("image", "nano-banana-pro", 0, "Nano Banana Pro"),
      profileRule("image", "nano-banana-2", 0, "Nano Banana 2"),
      profileRule("image", "nano-banana-lite", 0, "Nano Banana Lite"),
      profileRule("image", "nanobanana-lite", 0, "Nano Banana Lite"),
      profileRule("image", "seedream", 0, "Seedream 5"),
      profileRule("image", "seedream-5", 0, "Seedream 5"),
      profileRule("image", "seedream-5-pro", 0, "Seedream 5 Pro"),
      profileRule("image", "seedream-5.5", 0, "Seedream 5.5"),
      profileRule("image", "seedream-pro", 0, "Seedream 5 Pro"),
      profileRule("image", "midjourney-niji-7", 0, "Midjourney Niji 7"),
      profileRule("image", "midjourney", 0, "Midjourney v8.2"),
      profileRule("image", "midjourney-v8.2", 0, "Midjourney v8.2"),
      profileRule("image", "midjourney-v7", 0, "Midjourney v8.2"),
      profileRule("image", "gpt-image-2", 1, "GPT Image 2"),
      profileRule("image", "gptimage2", 1, "GPT Image 2"),
      profileRule("image", "topaz", 0, "Topaz Enhance"),
      profileRule("image", "zelnor-ultra", 0, "Zelnor Ultra"),
      profileRule("music", "suno-v6", 0, "Suno v6"),
      profileRule("music", "suno", 0, "Suno v6"),
      profileRule("tts", "eleven_labs_v3", 0, "ElevenLabs"),
      profileRule("tts", "eleven", 0, "ElevenLabs"),
      profileRule("tts", "minimax", 0, "MiniMax"),
      profileRule("speech_audio", "eleven_labs_v3", 0, "ElevenLabs"),
      profileRule("speech_audio", "eleven", 0, "ElevenLabs"),
      profileRule("speech_audio", "minimax", 0, "MiniMax"),
      profileRule("tts", "seed-audio", 0, "Seed Audio 1.0"),
      profileRule("speech_audio", "seed-audio", 0, "Seed Audio 1.0"),
      profileRule("edit_text_apply", "", 0, "Edit Text Apply"),
      profileRule("inpaint", "", 0, "Inpaint"),
      profileRule("remove_background", "", 0, "Remove Background"),
      profileRule("split_image", "", 0, "Split Image"),
  };
  return rules;
}

// The model is written "wan2.7", which is one of the patterns in the access rules and not the
// canonical key "wan-2.7". A lookup by canonical key would miss it.
std::vector<PlanOffVideoModelWeight> defaultPlanOffVideoModelWeights() {
  return {PlanOffVideoModelWeight{"wan2.7", 100}};
}

}  // namespace zelnor::videomodels
