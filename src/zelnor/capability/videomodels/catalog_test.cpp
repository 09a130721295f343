// The built-in catalogue entries, their indexes and the published snapshot.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capability/videomodels/videomodels_internal.h"

namespace zelnor::videomodels {
namespace {

using namespace std::string_literals;

// Normalising trims white space at both ends, lowers the case and turns inner spaces into hyphens
// one for one. The table pins the edges: two inner spaces give two hyphens, so "a  b" becomes
// "a--b", an inner tab stays a tab, and input made of blanks ends as an empty string.
TEST(NormalizeModelName, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Seedance 2.0 Fast", "seedance-2.0-fast"},
      {"  MiniMax H3 Max \n", "minimax-h3-max"},
      {"Kling3.0 motion control", "kling3.0-motion-control"},
      {"a  b", "a--b"},
      {"Wan\t3", "wan\t3"},
      {"", ""},
      {" \t ", ""},
  };
  // Streaming the raw input names the failing row, since the loop reports the same source line for
  // the whole table.
  for (const Case& c : cases) EXPECT_EQ(NormalizeModelName(c.in), c.want) << c.in;
}

// The sizes add up to 15 + 1 + 2 + 16 + 1 + 2 + 4 = 41, the catalogue size that the snapshot tests
// expect. An entry added to a builder therefore changes a number here and there too.
TEST(CatalogEntries, BuilderSizesAndFreshLists) {
  EXPECT_EQ(DefaultVideoCatalog().size(), 15u);
  EXPECT_EQ(DefaultHiddenVideoCatalogEntries().size(), 1u);
  EXPECT_EQ(DefaultHiddenImageCatalogEntries().size(), 2u);
  EXPECT_EQ(DefaultImageCatalogEntries().size(), 16u);
  EXPECT_EQ(DefaultMusicCatalogEntries().size(), 1u);
  EXPECT_EQ(DefaultTextCatalogEntries().size(), 2u);
  EXPECT_EQ(DefaultTTSCatalogEntries().size(), 4u);

  // Snapshot() is dereferenced at the end of this test, so Init() has to publish one first.
  Init();
  auto first = DefaultImageCatalogEntries();
  auto second = DefaultImageCatalogEntries();
  // Both lists exist before this change. If they shared storage with each other or with the
  // published snapshot, the edit to the first would show up in the checks that follow.
  first[4].Aliases.push_back("changed");
  first[4].DisplayName = "changed";
  EXPECT_EQ(second[4].DisplayName, "GPT Image 2");
  EXPECT_EQ(second[4].Aliases, (std::vector<std::string>{"gpt-image-2", "gptimage2"}));
  EXPECT_EQ(Snapshot()->CatalogByDisplay.at(catalogKey("image", "gpt-image-2")).Aliases.size(), 2u);
}

// Follows display records into catalogue entries, then into JSON. Wan 2.7 covers fields left at
// their default and Kling 3.0 Omni covers a nonzero order.
TEST(CatalogEntries, VideoEntriesFromDisplayRecords) {
  const auto videos = DefaultVideoCatalog();
  // The strict comparison proves two things at once: the names are sorted by byte value, and no
  // display name occurs twice.
  for (size_t i = 1; i < videos.size(); ++i) {
    EXPECT_LT(videos[i - 1].DisplayName, videos[i].DisplayName);
  }
  // Both stay default-constructed if their display name is missing from the list, and the key and
  // alias checks below then fail.
  ModelCatalogEntry omni, wan27;
  for (const auto& v : videos) {
    if (v.DisplayName == "Kling 3.0 Omni") omni = videoCatalogEntryFromVideoMeta(v);
    if (v.DisplayName == "Wan 2.7") wan27 = videoCatalogEntryFromVideoMeta(v);
  }
  // The order value drives placement: CatalogOrder expects this entry second to last among the
  // videos, while Wan 2.7 with order 0 leads them.
  EXPECT_EQ(omni.Order, 1000);
  EXPECT_EQ(omni.CanonicalKey, "kling-3.0-omni");
  // Vector equality also fixes the sequence of the aliases, which is not alphabetical. The
  // canonical key is itself one of them.
  EXPECT_EQ(omni.Aliases, (std::vector<std::string>{"kling-3o", "kling-3.0-omni", "kling3o"}));
  EXPECT_EQ(wan27.Order, 0);
  EXPECT_EQ(wan27.Durations, (std::vector<int>{5, 6, 7, 8, 9, 10}));
  const std::string text = json::Marshal(wan27).value();
  // An order of 0 is left out of the JSON, so a reader has to take a missing "order" as 0.
  EXPECT_EQ(text.find(R"("order")"), std::string::npos);
  // Comparing the start of the text pins the sequence of the members as well as their values.
  EXPECT_TRUE(text.starts_with(
      R"({"canonical_key":"wan-2.7","gen_type":"video","display_name":"Wan 2.7",)"
      R"("ability_key":"bailian_wan_2.7","provider":"ai_gateway","aliases":["wan-2.7",)"))
      << text;
  EXPECT_NE(text.find(R"("visible":true,"support_types":["Text to video",)"), std::string::npos);
  // An execution profile that was not filled in is still written, with an empty kind and an empty
  // request profile, rather than dropped.
  EXPECT_NE(text.find(R"("execution_profile":{"gen_type":"","request_profile":{},)"),
            std::string::npos);

  // A name without legacy aliases yields an empty list, not an error.
  EXPECT_TRUE(legacyAliasesForDisplayName("wan 3").empty());
  EXPECT_TRUE(legacyAliasesForDisplayName("Sora2 Pro").empty());
  EXPECT_EQ(legacyAliasesForDisplayName("Kling O1"), (std::vector<std::string>{"kling-o1"}));
}

// Checks that default options keep their JSON type (string, integer or fraction) and that the
// presence flags tell a given value from a defaulted one.
TEST(CatalogEntries, DefaultOptionKindsAndPresentFields) {
  const auto tts = DefaultTTSCatalogEntries();
  // Zero rates must survive in the options, unlike the zero order of a catalogue entry, which is
  // omitted. The option names come out in alphabetical order.
  const std::string seed10 = json::Marshal(tts[2]).value();
  EXPECT_NE(seed10.find(R"("default_options":{"format":"wav","loudness_rate":0,"pitch_rate":0,)"
                        R"("sample_rate":24000,"speech_rate":0})"),
            std::string::npos);
  const auto text = DefaultTextCatalogEntries();
  EXPECT_NE(json::Marshal(text[0]).value().find(
                R"("default_options":{"response_mime_type":"application/json","temperature":0.2})"),
            std::string::npos);
  // An explicit zero stays apart from an absent field.
  EXPECT_EQ(text[0].MaxReferenceAudios, 0);
  // The value alone cannot tell "given as 0" from "not given"; the flag can. Audios were given as
  // 0, so the flag is set, while the flag for inputs is not.
  EXPECT_TRUE(text[0].PresentFields.MaxReferenceAudios);
  EXPECT_FALSE(text[0].PresentFields.MaxReferenceInputs);
  // Seed Audio 1.5 gives "in agent" explicitly as false.
  EXPECT_FALSE(tts[3].EnableInAgent);
  EXPECT_TRUE(tts[3].PresentFields.EnableInAgent);
  EXPECT_TRUE(tts[3].EnableInMainAgent);
  // The macro below is expanded by the included field list, so the total counts the listed fields
  // and the other counter those set for this entry. Adding a field to the list means raising the
  // 39.
  int flags_set = 0;
  int flags = 0;
#define ZELNOR_PRESENT_FIELD(name) \
  ++flags;                         \
  flags_set += tts[3].PresentFields.name ? 1 : 0;
#include "zelnor/capability/videomodels/present_fields.def"
#undef ZELNOR_PRESENT_FIELD
  EXPECT_EQ(flags, 39);
  EXPECT_EQ(flags_set, 17);
  // Image entries carry no presence information: their flags equal a default-constructed set.
  for (const auto& e : DefaultImageCatalogEntries()) {
    EXPECT_EQ(e.PresentFields, PresentFieldFlags{}) << e.DisplayName;
  }
}

// Pins the totals of the built-in snapshot. A change to a builder in profiles.cpp or to the
// catalogue has to be matched here.
TEST(StaticSnapshot, Contents) {
  const ResolvedSnapshot s = buildStaticSnapshot();
  EXPECT_EQ(s.Source, "static");
  ASSERT_EQ(s.Catalog.size(), 41u);
  // The index has as many keys as the catalogue has entries, so no two entries share a kind and
  // canonical key. The same holds for the 38 profiles.
  EXPECT_EQ(s.CatalogByDisplay.size(), 41u);
  EXPECT_EQ(s.ExecutionProfiles.size(), 38u);
  EXPECT_EQ(s.ExecutionByDisplay.size(), 38u);
  EXPECT_EQ(s.AccessRules.size(), 64u);
  // ASSERT ends the test on a wrong size; EXPECT would go on and read element 0 of a possibly
  // empty vector.
  ASSERT_EQ(s.PlanOffVideoModelWeights.size(), 1u);
  EXPECT_EQ(s.PlanOffVideoModelWeights[0].Model, "wan2.7");
  EXPECT_EQ(s.PlanOffVideoModelWeights[0].Weight, 100);
  EXPECT_TRUE(s.PaidPlanOffVideoModelWeights.empty());
  EXPECT_TRUE(s.ExplicitCatalog.empty());
  EXPECT_TRUE(s.ExplicitCatalogByGenType.empty());
  EXPECT_EQ(s.VideoCatalog.size(), 15u);
  EXPECT_EQ(s.VideoCatalogByDisplay.size(), 15u);

  struct Kind {
    std::string gen_type;
    size_t entries, visible, internal_only, neither;
  };
  // The entries add up to 16 + 18 + 1 + 2 + 4 = 41. For images 12 + 2 + 4 = 18, which leaves no
  // room for an entry that is both visible and internal.
  const Kind kinds[] = {{"video", 16, 15, 1, 0},
                        {"image", 18, 12, 2, 4},
                        {"music", 1, 1, 0, 0},
                        {"text", 2, 2, 0, 0},
                        {"speech_audio", 4, 4, 0, 0}};
  EXPECT_EQ(s.CatalogByGenType.size(), 5u);
  for (const Kind& k : kinds) {
    // The checks run once per kind, and the trace adds the kind's name to a failure message.
    SCOPED_TRACE(k.gen_type);
    const auto& list = s.CatalogByGenType.at(k.gen_type);
    size_t visible = 0, internal = 0, neither = 0;
    for (const auto& e : list) {
      visible += e.Visible;
      internal += e.InternalOnly;
      neither += !e.Visible && !e.InternalOnly;
    }
    EXPECT_EQ(list.size(), k.entries);
    EXPECT_EQ(visible, k.visible);
    EXPECT_EQ(internal, k.internal_only);
    EXPECT_EQ(neither, k.neither);
  }
}

// Fixes the full sequence: kinds alphabetically, then a set order within a kind that is not
// alphabetical, as Wan 2.7 comes before Seedance 2.5.
TEST(StaticSnapshot, CatalogOrder) {
  const ResolvedSnapshot s = buildStaticSnapshot();
  std::vector<std::string> names;
  for (const auto& e : s.Catalog) names.push_back(e.GenType + "/" + e.DisplayName);
  const std::vector<std::string> want = {"image/GPT Image 2.5 Flare",
                                         "image/GPT Image 2.5 Sunburst",
                                         "image/GPT Image 2.6 Flare",
                                         "image/GPT Image 2.6 Sunburst",
                                         "image/GPT Image 2",
                                         "image/Nano Banana 2",
                                         "image/Nano Banana 2.1",
                                         "image/Nano Banana Lite",
                                         "image/Nano Banana Pro",
                                         "image/Midjourney v8.2",
                                         "image/Midjourney Niji 7",
                                         "image/Seedream 5",
                                         "image/Seedream 5 Pro",
                                         "image/Seedream 5.5",
                                         "image/Flux Max",
                                         "image/Qwen Image",
                                         "image/birefnet",
                                         "image/inpaint",
                                         "music/Suno v6",
                                         "speech_audio/eleven_labs",
                                         "speech_audio/minimax",
                                         "speech_audio/Seed Audio 1.0",
                                         "speech_audio/Seed Audio 1.5",
                                         "text/Gemini 3.1 Flash Lite",
                                         "text/Gemini 3.1 Pro",
                                         "video/Wan 2.7",
                                         "video/Seedance 2.5",
                                         "video/Seedance 2.5 Flash",
                                         "video/Seedance 2.0 Fast",
                                         "video/MiniMax H3",
                                         "video/MiniMax H3 Max",
                                         "video/Seedance 2.0",
                                         "video/Seedance 2.0 Mini",
                                         "video/Wan 3",
                                         "video/Kling 3.0",
                                         "video/Veo 3.1",
                                         "video/Veo 3.1 Fast",
                                         "video/Gemini Omni Flash",
                                         "video/Kling 3.0 Motion Control",
                                         "video/Kling 3.0 Omni",
                                         "video/Kling Avatar"};
  EXPECT_EQ(names, want);
  // Each kind's list in the per-kind table is in the same order.
  for (const auto& [gen_type, list] : s.CatalogByGenType) {
    // The expected list is cut from the full one by prefix. The slash belongs to the prefix, so
    // that a kind cannot match another whose name merely starts the same way.
    std::vector<std::string> got, expected;
    for (const auto& e : list) got.push_back(gen_type + "/" + e.DisplayName);
    for (const auto& n : want) {
      if (n.starts_with(gen_type + "/")) expected.push_back(n);
    }
    EXPECT_EQ(got, expected);
  }
  // Profiles by kind, then canonical key.
  for (size_t i = 1; i < s.ExecutionProfiles.size(); ++i) {
    const auto& a = s.ExecutionProfiles[i - 1];
    const auto& b = s.ExecutionProfiles[i];
    // Strict order also rules out duplicate keys. DefaultExecutionProfiles lists midjourney-niji-7
    // before midjourney, the reverse of what is required here, so its own sequence is not enough.
    EXPECT_TRUE(a.GenType < b.GenType ||
                (a.GenType == b.GenType && a.CanonicalKey < b.CanonicalKey));
  }
}

// Index keys join their parts with a zero byte. The s suffix on the literals is essential: a plain
// literal turned into a string would stop at that byte, and "video\0wan-3" would shrink to
// "video".
TEST(StaticSnapshot, ZeroByteKeys) {
  const ResolvedSnapshot s = buildStaticSnapshot();
  EXPECT_EQ(catalogKey("video", "wan-3"), "video\0wan-3"s);
  EXPECT_EQ(executionKey("video", "wan-3"), "exec\0video\0wan-3"s);
  EXPECT_EQ(s.CatalogByDisplay.at("video\0wan-3"s).DisplayName, "Wan 3");
  EXPECT_EQ(s.CatalogByDisplay.at("video\0kling-3.0-motion-control"s).DisplayName,
            "Kling 3.0 Motion Control");
  EXPECT_FALSE(s.CatalogByDisplay.contains("Wan 3"));
  EXPECT_FALSE(s.CatalogByDisplay.contains("wan-3"));
  EXPECT_EQ(s.ExecutionByDisplay.at("exec\0video\0wan-3"s).AbilityKey, "wan-3");
  // A voice list that fails to load becomes an empty list without an error, so this count is what
  // reveals a failed load.
  EXPECT_EQ(s.ExecutionByDisplay.at("exec\0speech_audio\0seed-audio-1.0"s).VoiceCatalog.size(),
            292u);
  // Unlike the other two indexes, this one uses the bare display name as its key.
  EXPECT_EQ(s.VideoCatalogByDisplay.at("Wan 3").AbilityKey, "wan-3");

  // Profiles and entries that have no counterpart.
  for (const char* key : {"nano-banana", "happywan", "happywan-prime"}) {
    EXPECT_FALSE(s.CatalogByDisplay.contains(catalogKey("image", key)) ||
                 s.CatalogByDisplay.contains(catalogKey("video", key)))
        << key;
  }
  EXPECT_FALSE(s.CatalogByDisplay.contains(catalogKey("video", "kling-2.6")));
  EXPECT_FALSE(s.CatalogByDisplay.contains(catalogKey("video", "seedance-1.5-pro")));
  for (const auto& [key, entry] : s.CatalogByDisplay) {
    // An execution key is the catalogue key with "exec" and a zero byte in front, so one can be
    // built from the other.
    const bool has_profile = s.ExecutionByDisplay.contains("exec\0"s + key);
    const std::set<std::string> without = {"birefnet",
                                           "inpaint",
                                           "nano-banana-2.1",
                                           "gpt-image-2.5-flare",
                                           "gpt-image-2.5-sunburst",
                                           "gpt-image-2.6-flare",
                                           "gpt-image-2.6-sunburst",
                                           "seed-audio-1.5"};
    // Works in both directions: a listed entry must lack a profile and an unlisted one must have
    // it. With 8 of 41 listed, 33 profiles have an entry; the 5 keys checked above make up the 38.
    EXPECT_EQ(has_profile, !without.contains(entry.CanonicalKey)) << entry.CanonicalKey;
  }
}

// Covers the copy of a snapshot into sections, including null input, and then what Init() leaves
// in the shared state.
TEST(StaticSnapshot, SectionsAndPublication) {
  EXPECT_EQ(snapshotSections(nullptr), nullptr);
  auto snapshot = std::make_shared<const ResolvedSnapshot>(buildStaticSnapshot());
  auto sections = snapshotSections(snapshot);
  ASSERT_NE(sections, nullptr);
  EXPECT_EQ(sections->Source, "static");
  EXPECT_EQ(sections->Catalog.size(), 41u);
  EXPECT_EQ(sections->CatalogByGenType.at("image").size(), 18u);
  EXPECT_EQ(sections->ExecutionByDisplay.size(), 38u);
  EXPECT_EQ(sections->AccessRules.size(), 64u);
  EXPECT_EQ(sections->PlanOffVideoModelWeights.size(), 1u);
  // Different addresses show that the sections hold their own catalogue and not a view into the
  // snapshot.
  EXPECT_NE(&sections->Catalog, &snapshot->Catalog);

  // BuilderSizesAndFreshLists calls Init() as well, so it has to cope with repeated calls in one
  // process.
  Init();
  auto published = Snapshot();
  ASSERT_NE(published, nullptr);
  // Compares pointers, not contents: the last good snapshot must be the very object that was
  // published.
  EXPECT_EQ(lastGood(), published);
  ASSERT_NE(lastGoodSectionState(), nullptr);
  EXPECT_EQ(lastGoodSectionState()->Catalog.size(), published->Catalog.size());
  EXPECT_EQ(published->Catalog.size(), 41u);
}

}  // namespace
}  // namespace zelnor::videomodels
