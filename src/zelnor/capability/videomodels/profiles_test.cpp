// The built-in execution profiles, access rules and plan-off weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capability/videomodels/videomodels_internal.h"

namespace zelnor::videomodels {
namespace {

// Scans for an exact match on CanonicalKey alone, whatever the GenType, and returns null when
// nothing matches. The pointer points into the caller's vector, so that vector must be a named
// object that outlives the result and is not resized meanwhile.
const ExecutionProfile* findProfile(const std::vector<ExecutionProfile>& profiles,
                                    std::string_view key) {
  for (const auto& p : profiles) {
    if (p.CanonicalKey == key) return &p;
  }
  return nullptr;
}

TEST(ExecutionProfiles, ThirtyEightDistinctProfilesVoicesOnlyOnSpeech) {
  const auto profiles = DefaultExecutionProfiles();
  // Fatal on a mismatch, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(profiles.size(), 38u);
  EXPECT_EQ(profiles.front().CanonicalKey, "midjourney-niji-7");
  EXPECT_EQ(profiles.back().CanonicalKey, "seed-audio-1.0");
  std::set<std::string> keys;
  for (const auto& p : profiles) {
    // insert reports false for a key already in the set. Keys must be unique across all kinds,
    // which is stricter than the snapshot's index needs, since executionKey puts the kind before
    // the key; findProfile relies on the stricter rule.
    EXPECT_TRUE(keys.insert(p.CanonicalKey).second) << p.CanonicalKey;
    EXPECT_FALSE(p.AbilityKey.empty()) << p.CanonicalKey;
    if (p.GenType != "speech_audio") {
      EXPECT_TRUE(p.VoiceCatalog.empty()) << p.CanonicalKey;
      EXPECT_EQ(p.ProviderBinding, "ai_gateway") << p.CanonicalKey;
    }
  }
  EXPECT_EQ(findProfile(profiles, "eleven_labs_v3")->VoiceCatalog.size(), 23u);
  EXPECT_EQ(findProfile(profiles, "minimax")->VoiceCatalog.size(), 40u);
  EXPECT_EQ(findProfile(profiles, "seed-audio-1.0")->VoiceCatalog.size(), 292u);
}

// Edits to one returned list, both to a plain string and to a nested voice list, must not show up
// in the next call.
TEST(ExecutionProfiles, EachCallIsFresh) {
  auto first = DefaultExecutionProfiles();
  first[0].CanonicalKey = "changed";
  first.back().VoiceCatalog.clear();
  const auto second = DefaultExecutionProfiles();
  EXPECT_EQ(second[0].CanonicalKey, "midjourney-niji-7");
  EXPECT_EQ(second.back().VoiceCatalog.size(), 292u);
}

// The JSON form of a few profiles: nested policies always written, empty ones as {}.
TEST(ExecutionProfiles, JsonForm) {
  // Kept in a local for the whole test, as the pointers from findProfile point into it.
  const auto profiles = DefaultExecutionProfiles();
  struct Case {
    const char* key;
    const char* json;
  };
  // The texts are compared whole, so they fix the key order as well as the values. Between them
  // they cover bare strings, a fallback by display name, an allowed list of seconds, a clamped
  // range and a text model.
  const Case cases[] = {
      {"midjourney",
       R"({"canonical_key":"midjourney","gen_type":"image","execution_route":"image_ai_gateway",)"
       R"("provider_binding":"ai_gateway","ability_key":"midjourney","request_profile":{},)"
       R"("duration_policy":{},"resolution_policy":{},"aspect_ratio_policy":{},"fallback_policy":{}})"},
      {"nano-banana-2",
       R"({"canonical_key":"nano-banana-2","gen_type":"image","execution_route":"image_ai_gateway",)"
       R"("provider_binding":"ai_gateway","ability_key":"nano_banana_2",)"
       R"("request_profile":{"default_resolution":"2k"},"duration_policy":{},"resolution_policy":{},)"
       R"("aspect_ratio_policy":{},"fallback_policy":{"on_error_model":"Seedream 5",)"
       R"("on_disabled_model":"Seedream 5"}})"},
      {"kling-2.6",
       R"({"canonical_key":"kling-2.6","gen_type":"video","execution_route":"video_kling_26",)"
       R"("provider_binding":"ai_gateway","ability_key":"cloudsway_kling2.6","request_profile":{},)"
       R"("duration_policy":{"mode":"ceiling_allowed","allowed_seconds":[5,10]},)"
       R"("resolution_policy":{},"aspect_ratio_policy":{"allowed":["16:9","9:16","1:1"],)"
       R"("match_closest":true},"fallback_policy":{}})"},
      {"suno-v6",
       R"({"canonical_key":"suno-v6","gen_type":"music","execution_route":"music_suno_v5",)"
       R"("provider_binding":"ai_gateway","ability_key":"suno-v6",)"
       R"("request_profile":{"model_id":"chirp-v6"},)"
       R"("duration_policy":{"mode":"clamp_range","min_seconds":10,"max_seconds":360},)"
       R"("resolution_policy":{},"aspect_ratio_policy":{},"fallback_policy":{}})"},
      {"gemini-3.1-pro-preview",
       R"({"canonical_key":"gemini-3.1-pro-preview","gen_type":"text",)"
       R"("execution_route":"text_gemini_gateway","provider_binding":"ai_gateway",)"
       R"("ability_key":"gcp-gemini-3.1-pro-preview","request_profile":{"model_id":)"
       R"("gemini-3.1-pro-preview","gateway_protocol":"gemini"},"duration_policy":{},)"
       R"("resolution_policy":{},"aspect_ratio_policy":{},"fallback_policy":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ExecutionProfile* p = findProfile(profiles, c.key);
    // Stops the test before the null pointer would be dereferenced in the Marshal call.
    ASSERT_NE(p, nullptr);
    auto text = json::Marshal(*p);
    ZELNOR_ASSERT_OK(text);
    EXPECT_EQ(*text, c.json);
  }
  // A copy, since the list is const and the voices are about to be cut from 40 to one to keep the
  // text short.
  ExecutionProfile speech = *findProfile(profiles, "minimax");
  speech.VoiceCatalog.resize(1);
  auto text = json::Marshal(speech);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find(R"("provider_binding":"minimax")"), std::string::npos);
  // The style key is absent between similarity_boost and use_speaker_boost: an empty number is
  // left out rather than written as 0.
  EXPECT_NE(text->find(R"("request_profile":{"stability":0.5,"similarity_boost":0.75,)"
                       R"("use_speaker_boost":true,"subtitle_enable":true})"),
            std::string::npos);
  EXPECT_NE(text->find(R"("voice_catalog":[{"voice_id":")"), std::string::npos);
}

TEST(AccessRules, SixtyFourInOrder) {
  const auto& rules = BuiltinAccessRules();
  ASSERT_EQ(rules.size(), 64u);
  // Gives the index of the rule with exactly this kind and pattern. A missing rule records a
  // failure but does not stop the test; its index is then 64, one past the last rule.
  auto place = [&](std::string_view gen_type, std::string_view pattern) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const ModelAccessRule& r) {
      return r.GenType == gen_type && r.ModelPattern == pattern;
    });
    EXPECT_NE(it, rules.end()) << gen_type << " " << pattern;
    return it - rules.begin();
  };
  // A reader walking the rules meets the longer patterns before the ones they begin with.
  EXPECT_LT(place("video", "seedance-2.0-fast"), place("video", "seedance-2.0"));
  EXPECT_LT(place("video", "seedance-2.0-mini"), place("video", "seedance-2.0"));
  EXPECT_LT(place("video", "seedance-2.5-flash"), place("video", "seedance-2.5"));
  EXPECT_LT(place("video", "veo-3.1-fast"), place("video", "veo-3.1"));
  // Together with the line above this orders three patterns: veo-3.1-fast, then veo-3.1, then
  // veo-3. Were veo-3 first, a prefix walk would stop there for all three names.
  EXPECT_LT(place("video", "veo-3.1"), place("video", "veo-3"));
  EXPECT_LT(place("image", "nano-banana-pro-upscale"), place("image", "nano-banana-pro"));
  // Counts the rules that cover a whole operation kind instead of a model name; split_image below
  // is one of them.
  int empty_patterns = 0;
  for (const auto& r : rules) {
    EXPECT_TRUE(r.MinPlanLevel == 0 || r.MinPlanLevel == 1);
    if (r.ModelPattern.empty()) ++empty_patterns;
  }
  EXPECT_EQ(empty_patterns, 4);
  // Shows that an empty pattern and a level of 0 are still written out, unlike the empty fields of
  // a profile.
  EXPECT_EQ(json::Marshal(rules.back()).value(),
            R"({"gen_type":"split_image","model_pattern":"","min_plan_level":0,)"
            R"("display_name":"Split Image"})");
  EXPECT_EQ(json::Marshal(rules.front()).value(),
            R"({"gen_type":"video","model_pattern":"happywan","min_plan_level":1,)"
            R"("display_name":"HappyWan"})");
}

TEST(PlanOffWeights, OneWeight) {
  const auto weights = defaultPlanOffVideoModelWeights();
  // Fatal, so that weights[0] is not read from an empty list.
  ASSERT_EQ(weights.size(), 1u);
  EXPECT_EQ(json::Marshal(weights[0]).value(), R"({"model":"wan2.7","weight":100})");
}

}  // namespace
}  // namespace zelnor::videomodels
