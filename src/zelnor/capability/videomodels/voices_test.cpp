// The loaders of the three embedded voice lists and their conversion into voice entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/regex.h"
#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capability/videomodels/videomodels_internal.h"

namespace zelnor::videomodels {
namespace {

// The voice_id members of an embedded document, in document order.
std::vector<std::string> documentVoiceIDs(std::string_view document) {
  std::vector<std::string> ids;
  auto parsed = json::Parse(document);
  ZELNOR_EXPECT_OK(parsed);
  // The elements have to be objects with a voice_id, because the result of Find is dereferenced
  // directly. The ids keep document order and repeats, so the list can be compared one to one with
  // the converted entries.
  for (const json::Value& voice : parsed->Items())
    ids.push_back(voice.Find("voice_id")->AsString());
  return ids;
}

// Keeps order and repeats as well, so comparing it with documentVoiceIDs shows a dropped, doubled
// or moved voice.
std::vector<std::string> entryVoiceIDs(const std::vector<TTSVoiceCatalogEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.VoiceID);
  return ids;
}

// Compares each converted list with the raw document it came from. The count is pinned separately
// because a voice removed from the document would vanish from both sides and leave the id
// comparison equal.
TEST(EmbeddedVoiceLists, EveryVoiceInDocumentOrder) {
  struct Case {
    const char* name;
    std::string_view document;
    std::vector<TTSVoiceCatalogEntry> entries;
    size_t count;
  };
  const Case cases[] = {
      {"eleven_labs", eleven_labs::EmbeddedVoiceConfig(), defaultElevenLabsVoiceCatalog(), 23},
      {"minimax", minimax::EmbeddedVoiceConfig(), defaultMiniMaxVoiceCatalog(), 40},
      {"seed_audio", seed_audio::EmbeddedVoiceConfig(), defaultSeedAudioVoiceCatalog(), 292},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list that cannot be loaded comes back empty and fails here against 23, 40 or 292. The
    // assertion ends the whole test, so the lists after it are not looked at.
    ASSERT_EQ(c.entries.size(), c.count);
    EXPECT_EQ(entryVoiceIDs(c.entries), documentVoiceIDs(c.document));
    for (const TTSVoiceCatalogEntry& e : c.entries) {
      EXPECT_FALSE(e.VoiceID.empty());
      EXPECT_FALSE(e.Name.empty());
      EXPECT_EQ(e.DisplayName, e.Name);
    }
  }
}

// The two language fields exclude each other: MiniMax entries carry Language and no hint, entries
// of the other two packages carry at most a hint and leave Language empty.
TEST(EmbeddedVoiceLists, LanguageOrHintByPackage) {
  for (const auto& e : defaultMiniMaxVoiceCatalog()) {
    EXPECT_FALSE(e.Language.empty());
    EXPECT_TRUE(e.LanguageHint.empty());
  }
  for (const auto& list : {defaultElevenLabsVoiceCatalog(), defaultSeedAudioVoiceCatalog()}) {
    // A single voice may have no hint, so the test asks for at least one per list. That still
    // catches a conversion that drops the hints altogether.
    bool some_hint = false;
    for (const auto& e : list) {
      EXPECT_TRUE(e.Language.empty());
      some_hint = some_hint || !e.LanguageHint.empty();
    }
    EXPECT_TRUE(some_hint);
  }
}

// Members of an unexpected JSON kind do not fail the load or drop the voice; they read as empty.
// The second voice has a number for voice_id, an array for name and a plain string for
// support_languages, yet it still yields an entry, so three voices give three entries.
TEST(EmbeddedVoiceLists, ElevenLabsMembersOfOtherKinds) {
  auto voices = eleven_labs::LoadVoiceCatalog(R"([
    {"voice_id": "a1", "name": "One", "description": "d",
     "support_languages": ["English", 7, "  ", " French", null]},
    {"voice_id": 42, "name": ["x"], "support_languages": "English"},
    {"voice_id": "c3", "name": "Three"}
  ])");
  ZELNOR_ASSERT_OK(voices);
  auto entries = elevenLabsVoiceEntries(voices);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].VoiceID, "a1");
  EXPECT_EQ(entries[0].Name, "One");
  EXPECT_EQ(entries[0].DisplayName, "One");
  EXPECT_EQ(entries[0].Description, "d");
  // Of the five elements, 7 and null are not strings and "  " is blank, so all three drop out. "
  // French" loses its leading space, and the two left are joined with a comma and a space.
  EXPECT_EQ(entries[0].LanguageHint, "English, French");
  EXPECT_EQ(entries[1].VoiceID, "");
  EXPECT_EQ(entries[1].Name, "");
  EXPECT_EQ(entries[1].LanguageHint, "");
  EXPECT_EQ(entries[2].LanguageHint, "");
}

// The separator here is a bare comma, unlike the comma and space of the ElevenLabs hint. A voice
// without support_languages gets an empty hint, not an error.
TEST(EmbeddedVoiceLists, SeedAudioHintJoinsLanguagesAsWritten) {
  auto voices = seed_audio::LoadVoiceCatalog(R"([
    {"voice_id": "s1", "name": "Two", "description": "d", "support_languages": ["English", "Chinese"]},
    {"voice_id": "s2", "name": "None", "description": "d"}
  ])");
  ZELNOR_ASSERT_OK(voices);
  auto entries = seedAudioVoiceEntries(voices);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].LanguageHint, "English,Chinese");
  EXPECT_EQ(entries[1].LanguageHint, "");
  EXPECT_EQ(entries[1].Language, "");
}

// The document carries a speechConfig object beside the members checked below, and its presence
// must not make the parse fail.
TEST(EmbeddedVoiceLists, MiniMaxReadsItsRecordAndIgnoresOtherMembers) {
  auto voices = minimax::ParseVoiceConfig(R"([{"id": 9, "name": "N", "gender": "female",
    "age_group": "adult", "language": "English", "description": "d", "voice_id": "v",
    "audioUrl": {"speech-02-hd": "h", "speech-02-turbo": "t", "speech-2.5-hd-preview": "p",
                 "speech-2.5-turbo-preview": "q"}, "speechConfig": {"speed": 1}}])");
  ZELNOR_ASSERT_OK(voices);
  ASSERT_EQ(voices->size(), 1u);
  const minimax::SystemVoiceData& v = voices->front();
  EXPECT_EQ(v.Gender, "female");
  EXPECT_EQ(v.AgeGroup, "adult");
  // The value comes from the nested audioUrl object, under the key "speech-2.5-turbo-preview". The
  // four keys have different values, so a mix-up between them would show.
  EXPECT_EQ(v.AudioUrlConfigs.Speech25TurboPreview, "q");
  auto entries = miniMaxVoiceEntries(voices);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Language, "English");
  EXPECT_EQ(entries[0].LanguageHint, "");
}

// Broken and empty documents: the error of each loader, and the empty voice list the conversion
// makes of it.
TEST(EmbeddedVoiceLists, LoaderErrors) {
  // Each expected text is the beginning of the error, not all of it, because a parse failure may
  // have the parser's own message appended.
  struct Case {
    const char* document;
    const char* eleven_labs;  // "" when the loader accepts the document
    const char* minimax;
    const char* seed_audio;
  };
  // The first four documents fail in all three loaders: an unclosed array, no text at all, an
  // object in place of the array, and text after the array. "[]" and "null" do parse, and there
  // the loaders differ: two refuse an empty catalogue, while MiniMax accepts it.
  const Case cases[] = {
      {"[", "failed to parse embedded ElevenLabs voice catalog: ",
       "failed to parse embedded voice config JSON: ",
       "failed to parse embedded Seed Audio voice catalog: "},
      {"", "failed to parse embedded ElevenLabs voice catalog: ",
       "failed to parse embedded voice config JSON: ",
       "failed to parse embedded Seed Audio voice catalog: "},
      {R"({"voice_id": "x"})", "failed to parse embedded ElevenLabs voice catalog: ",
       "failed to parse embedded voice config JSON: ",
       "failed to parse embedded Seed Audio voice catalog: "},
      {R"([{"voice_id": "x"}] trailing)", "failed to parse embedded ElevenLabs voice catalog: ",
       "failed to parse embedded voice config JSON: ",
       "failed to parse embedded Seed Audio voice catalog: "},
      {"[]", "embedded ElevenLabs voice catalog is empty", "",
       "embedded Seed Audio voice catalog is empty"},
      {"null", "embedded ElevenLabs voice catalog is empty", "",
       "embedded Seed Audio voice catalog is empty"},
  };
  // The entries must be empty on both paths, since an error converts to no voices and so does an
  // accepted empty document. The parameters are generic because each loader has its own result
  // type.
  auto check = [](const auto& result, const char* want, const auto& entries) {
    EXPECT_TRUE(entries.empty());
    if (*want == '\0') {
      ZELNOR_EXPECT_OK(result);
      return;
    }
    // Inside the lambda a failed assertion returns from the lambda only, so the remaining loaders
    // and documents are still checked.
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().Text();
    EXPECT_EQ(text.substr(0, std::string_view(want).size()), want);
    if (text != want) {
      EXPECT_GT(text.size(), std::string_view(want).size());  // the parser's message
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto el = eleven_labs::LoadVoiceCatalog(c.document);
    check(el, c.eleven_labs, elevenLabsVoiceEntries(el));
    auto mm = minimax::ParseVoiceConfig(c.document);
    check(mm, c.minimax, miniMaxVoiceEntries(mm));
    auto sa = seed_audio::LoadVoiceCatalog(c.document);
    check(sa, c.seed_audio, seedAudioVoiceEntries(sa));
  }
}

TEST(ElevenLabsStart, PatternAndDefaultVoice) {
  eleven_labs::Init();
  const Regex& pattern = eleven_labs::SpeechToTextRequestIDPattern();
  EXPECT_EQ(pattern.Pattern(), "^[A-Za-z0-9_-]{1,128}$");
  // PartialMatch acts as a full match here because the pattern is anchored at both ends. The
  // sample uses an underscore and a hyphen, the two allowed characters that are neither letters
  // nor digits; the next two checks sit just outside the length range, at 0 and 129.
  EXPECT_TRUE(pattern.PartialMatch("req_01-A"));
  EXPECT_FALSE(pattern.PartialMatch(""));
  EXPECT_FALSE(pattern.PartialMatch(std::string(129, 'a')));
  const json::Value& voice = eleven_labs::DefaultVoice();
  ASSERT_TRUE(voice.IsObject());
  EXPECT_EQ(voice.Find("name")->AsString(), "Middle-Aged Female");
  const std::string& id = voice.Find("voice_id")->AsString();
  EXPECT_EQ(id.size(), 20u);
  EXPECT_TRUE(Regex::MustCompile("^[A-Za-z0-9]{20}$").PartialMatch(id));
  std::vector<std::string> languages;
  for (const auto& l : voice.Find("support_languages")->Items()) languages.push_back(l.AsString());
  EXPECT_EQ(languages, (std::vector<std::string>{"English", "French", "Chinese", "Turkish"}));
}

}  // namespace
}  // namespace zelnor::videomodels
