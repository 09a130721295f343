// The built-in catalogue entries: the video display records and the entries of every other kind.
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

// Both ends are included: catalogSeconds(3, 10) yields 3, 4, 5, 6, 7, 8, 9, 10, which is eight
// values. When from is greater than to, the loop does not run and the list is empty.
std::vector<int> catalogSeconds(int from, int to) {
  std::vector<int> out;
  for (int s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// Sets the seven fields that the hand-written entries have in common and leaves the rest at the
// defaults of ModelCatalogEntry, for the caller to fill in. The first five parameters are all
// strings, so two swapped arguments still compile; the order is kind, display name, canonical key,
// ability key, provider.
ModelCatalogEntry catalogEntry(std::string gen_type, std::string display, std::string key,
                               std::string ability, std::string provider, int order, bool visible) {
  ModelCatalogEntry e;
  e.GenType = std::move(gen_type);
  e.DisplayName = std::move(display);
  e.CanonicalKey = std::move(key);
  e.AbilityKey = std::move(ability);
  e.Provider = std::move(provider);
  e.Order = order;
  e.Visible = visible;
  return e;
}

// Wraps text as a JSON string, the value type DefaultOptions needs; numeric options go through Int
// or NumberLiteral instead.
json::Value catalogText(const char* s) { return json::Value::String(s); }

// File formats carry a leading dot here, while the "format" entry in DefaultOptions is written
// without one, as in "png".
constexpr std::string_view kCatalogImageFormats[] = {".png", ".jpg", ".jpeg", ".webp"};
// The order of a table is the order in which the ratios appear in an entry's AspectRatios.
constexpr std::string_view kCatalogSixRatios[] = {"1:1", "4:3", "16:9", "3:4", "9:16", "21:9"};
// Compared with kCatalogSixRatios this adds 3:2 and 2:3 and has no 21:9, so the two tables are not
// interchangeable.
constexpr std::string_view kCatalogMidjourneyRatios[] = {"1:1", "16:9", "9:16", "4:3",
                                                         "3:4", "3:2",  "2:3"};
constexpr std::string_view kCatalogAudioFormats[] = {".wav", ".mp3", ".pcm", ".ogg", ".opus"};

// Builds a new std::string from each view, so every entry owns its list and can change it without
// touching the shared table. The span parameter lets tables of different lengths use the same
// function.
Texts catalogTexts(std::span<const std::string_view> texts) {
  return Texts(texts.begin(), texts.end());
}

// One row of the alias table. The vector member lets rows have different numbers of aliases, but
// it also allocates, so the table is built at run time and is not constexpr like the order table.
struct CatalogAliases {
  const char* display_name;
  std::vector<const char*> aliases;
};

// One row that ties a display name to its Order value; the name has to match the one in the video
// record character for character.
struct CatalogOrder {
  const char* display_name;
  int order;
};

// Order values are not unique: Seedance 2.0, MiniMax H3 and MiniMax H3 Max share 4, and Wan 3 and
// Seedance 2.0 Pro share 6. Code that sorts by Order alone gets no fixed sequence among such
// entries.
constexpr CatalogOrder kCatalogVideoOrder[] = {
    {"Wan 2.7", 0},           {"Seedance 2.5", 1},      {"Seedance 2.5 Flash", 2},
    {"Seedance 2.0 Fast", 3}, {"Seedance 2.0", 4},      {"MiniMax H3", 4},
    {"MiniMax H3 Max", 4},    {"Seedance 2.0 Mini", 5}, {"Wan 3", 6},
    {"Seedance 2.0 Pro", 6},  {"Kling 3.0", 7},         {"Veo 3.1", 9},
    {"Veo 3.1 Fast", 10},     {"Hailuo 2.3", 11},       {"Sora2 Pro", 12},
};

// A text model's shared settings (both Gemini entries).
void catalogGeminiText(ModelCatalogEntry& e) {
  // These are assignments, so they replace whatever the entry held. A setting that should differ
  // for one model has to be written after this call.
  e.SupportTypes = {"text", "image_understanding", "video_understanding", "structured_json"};
  // The temperature is handed over as the text 0.2 and not as a double, so no binary rounding
  // takes place here.
  e.DefaultOptions = {{"response_mime_type", catalogText("application/json")},
                      {"temperature", json::Value::NumberLiteral("0.2")}};
  e.EnableInAgent = true;
  e.UserGroup = "free";
  e.MaxReferenceImages = 16;
  e.MaxReferenceVideos = 1;
  // The mixed cap of 16 is lower than the 17 that the separate caps of 16 images and 1 video add
  // up to.
  e.MaxMixedReferenceInputs = 16;
  e.MaxReferenceVideoDuration = 300;
  // The general list holds image and video extensions together; the list after it repeats only the
  // video ones. A new video format has to go into both.
  e.SupportedReferenceFormats = {".png", ".jpg", ".jpeg", ".webp", ".mp4", ".mov"};
  e.SupportedVideoReferenceFormats = {".mp4", ".mov"};
  // PresentFields keeps a bool beside the values, one for each named field. f is a reference, so
  // the flags land in the caller's entry. A field added to the settings above needs its flag set
  // here too.
  PresentFieldFlags& f = e.PresentFields;
  f.SupportTypes = f.SupportedReferenceFormats = f.SupportedVideoReferenceFormats = true;
  // MaxReferenceAudios is flagged although no value is assigned in this function, so the entry
  // keeps the type's default for it with the flag set.
  f.MaxReferenceImages = f.MaxReferenceVideos = f.MaxReferenceAudios = true;
  f.MaxMixedReferenceInputs = f.MaxReferenceVideoDuration = f.EnableInAgent = f.UserGroup = true;
}

}  // namespace

// Trims and lowercases, then turns each remaining space into a hyphen: " Wan 2.7 " becomes
// "wan-2.7". Trimming comes first, since spaces at the ends would otherwise turn into hyphens. Two
// spaces in a row give two hyphens, and dots and underscores stay as they are.
std::string NormalizeModelName(std::string_view name) {
  std::string out = ToLower(TrimSpace(name));
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

// Looks up the extra names of a video model by its exact display name. The match is case-sensitive
// and the input is not normalised: "Wan 3" returns four aliases, "wan 3" an empty list.
std::vector<std::string> legacyAliasesForDisplayName(std::string_view display_name) {
  // Built once on the first call, which C++ makes safe between threads, and deliberately never
  // freed: the static is only a reference to a heap object, so no destructor runs at exit and late
  // callers can still read the table.
  static const auto& kAliases = *new std::vector<CatalogAliases>{
      {"Wan 3", {"wan-3", "wan3", "wan-3.0", "wan3.0"}},
      {"Wan 2.7", {"wan-2.7", "wan2.7", "wan 2.7"}},
      {"Veo 3.1", {"veo-3.1", "veo3.1"}},
      {"Veo 3.1 Fast", {"veo-3.1-fast", "veo3.1-fast"}},
      {"Kling O1", {"kling-o1"}},
      {"Kling 2.6", {"kling-2.6"}},
      {"Kling 3.0", {"kling3", "kling-3", "kling-3.0"}},
      {"Kling 3.0 Omni", {"kling-3o", "kling-3.0-omni", "kling3o"}},
      {"Kling 3.0 Motion Control",
       {"kling-3.0-motion-control", "kling3.0-motion-control", "Kling3.0 motion control"}},
      {"Kling Avatar", {"kling-avatar", "kling avatar", "kling_avatar"}},
      {"MiniMax H3", {"minimax-h3", "minimax h3", "minimax-h3-official"}},
      {"MiniMax H3 Max", {"minimax-h3-max", "minimax h3 max"}},
      {"Seedance 1.5 Pro", {"seedance-1.5-pro", "seedance-1.5"}},
      {"Seedance 2.0", {"seedance-2.0", "seedance2.0"}},
      {"Seedance 2.0 Fast", {"seedance-2.0-fast", "seedance2.0-fast"}},
      {"Seedance 2.0 Mini", {"seedance-2.0-mini", "seedance2.0-mini"}},
      {"Seedance 2.5", {"seedance-2.5", "seedance2.5"}},
      {"Seedance 2.5 Flash", {"seedance-2.5-flash", "seedance2.5-flash"}},
      {"Gemini Omni Flash", {"gemini-omni-flash", "gcp-gemini-omni-flash-preview"}},
  };
  for (const CatalogAliases& a : kAliases) {
    // The braces select the vector's iterator-range constructor, since an iterator does not
    // convert to std::string. Each literal is copied into a string that the caller owns.
    if (display_name == a.display_name) return {a.aliases.begin(), a.aliases.end()};
  }
  return {};
}

// Turns a video record into a catalogue entry. The display name drives three results at once: the
// canonical key, the aliases and the order. Renaming a model therefore changes its key, and it
// loses its aliases and rank unless both tables are changed too.
ModelCatalogEntry videoCatalogEntryFromVideoMeta(const VideoModelMeta& meta) {
  ModelCatalogEntry e;
  e.GenType = "video";
  e.Visible = true;
  // The key comes from the display name and not from the ability key: "Kling 3.0 Omni" gives
  // "kling-3.0-omni", while its AbilityKey stays "kling_3o".
  e.CanonicalKey = NormalizeModelName(meta.DisplayName);
  e.DisplayName = meta.DisplayName;
  e.AbilityKey = meta.AbilityKey;
  e.Provider = meta.Provider;
  e.UserGroup = meta.UserGroup;
  e.Aliases = legacyAliasesForDisplayName(meta.DisplayName);
  // The fallback has to be set before the search, which overwrites it only on a match. Wan 2.7
  // ends with 0; Kling Avatar is not in the table and keeps 1000.
  e.Order = 1000;
  for (const CatalogOrder& o : kCatalogVideoOrder) {
    if (meta.DisplayName == o.display_name) {
      e.Order = o.order;
      break;
    }
  }
  // The record's capabilities are copied unchanged, in their own order. Default options and
  // reference limits have no counterpart in this conversion and keep the entry's defaults.
  e.SupportTypes = meta.SupportTypes;
  e.Durations = meta.Durations;
  e.Resolutions = meta.Resolutions;
  e.AspectRatios = meta.AspectRatios;
  e.SupportsSound = meta.SupportsSound;
  e.SupportsMultiShot = meta.SupportsMultiShot;
  return e;
}

// Builds the video records anew on each call and returns them by value, so a caller may change its
// copy. The rows run alphabetically by display name; their rank is not stored here but is added by
// videoCatalogEntryFromVideoMeta.
std::vector<VideoModelMeta> DefaultVideoCatalog() {
  const Texts seedance_ratios = {"16:9", "9:16", "21:9", "3:4", "4:3", "1:1"};
  // The same six ratios as seedance_ratios in another order. Merging the two lists would change
  // the order in which one family's AspectRatios come out.
  const Texts minimax_ratios = {"16:9", "3:4", "21:9", "9:16", "4:3", "1:1"};
  const Texts kling_ratios = {"16:9", "9:16", "1:1"};
  const Texts veo_ratios = {"16:9", "9:16"};
  const Texts p720_1080 = {"720p", "1080p"};
  const Texts seedance_modes = {"Frame to video", "Text to video", "Omni reference to video"};
  // The three modes of seedance_modes plus Edit Video and Extend Video; a change to a shared
  // mode's text has to be made in both lists.
  const Texts seedance_edit_modes = {"Frame to video", "Text to video", "Omni reference to video",
                                     "Edit Video", "Extend Video"};
  // Parameters are taken by value, so a shared list such as p720_1080 is copied for each record
  // and remains usable for the next one. The last two are both bools, sound first and then
  // multi-shot, so a swap would compile unnoticed.
  auto meta = [](std::string display, std::string ability, std::string provider,
                 std::string user_group, Texts modes, std::vector<int> durations, Texts resolutions,
                 Texts ratios, bool sound, bool multi_shot) {
    // The values are matched by position, so this order has to follow the member order of
    // VideoModelMeta.
    return VideoModelMeta{std::move(display),
                          std::move(ability),
                          std::move(provider),
                          std::move(user_group),
                          std::move(modes),
                          std::move(durations),
                          std::move(resolutions),
                          std::move(ratios),
                          sound,
                          multi_shot};
  };
  // Durations are either a full range, as in catalogSeconds(4, 15) with its twelve values, or a
  // short list such as 4, 6 and 8 for the Veo models, where the values in between are not offered.
  return {
      meta("Gemini Omni Flash", "gcp-gemini-omni-flash-preview", "ai_gateway", "",
           {"Text to video", "Frame to video", "Elements to video", "Edit Video"},
           catalogSeconds(3, 10), {"720p"}, veo_ratios, true, true),
      meta("Kling 3.0", "kling-3-0", "cloudsway", "", {"Frame to video", "Text to video"},
           catalogSeconds(3, 15), p720_1080, kling_ratios, true, true),
      meta("Kling 3.0 Omni", "kling_3o", "cloudsway", "",
           {"Frame to video", "Elements to video", "Text to video", "Reference Video"},
           catalogSeconds(3, 15), p720_1080, kling_ratios, true, true),
      meta("Kling Avatar", "cloudsway_kling_avatar", "internal_gateway", "",
           {"Digital Avatar Video"}, {5}, {"720p"}, {"9:16"}, false, false),
      meta("MiniMax H3", "minimax-h3-official", "ai_gateway", "",
           {"Text to video", "Frame to video", "Elements to video", "Omni reference to video"},
           catalogSeconds(4, 15), {"2k", "768p"}, minimax_ratios, true, false),
      meta("MiniMax H3 Max", "minimax-h3-max", "ai_gateway", "free",
           {"Text to video", "Frame to video"}, catalogSeconds(5, 15), {"768p"}, minimax_ratios,
           false, false),
      meta("Seedance 2.0", "official-oversea-seedance-2", "ark", "", seedance_modes,
           catalogSeconds(4, 15), {"480p", "720p"}, seedance_ratios, true, false),
      meta("Seedance 2.0 Fast", "official-oversea-seedance-2-fast", "ark", "", seedance_modes,
           catalogSeconds(4, 15), {"480p", "720p"}, seedance_ratios, true, false),
      meta("Seedance 2.0 Mini", "official-oversea-seedance-2-mini", "ark", "", seedance_modes,
           catalogSeconds(4, 15), {"480p", "720p"}, seedance_ratios, true, false),
      meta("Seedance 2.5", "official-oversea-seedance-2.5", "ai_gateway", "", seedance_edit_modes,
           catalogSeconds(4, 30), {"480p", "720p", "1080p", "4k"}, seedance_ratios, true, false),
      meta("Seedance 2.5 Flash", "official-oversea-seedance-2.5-flash", "ai_gateway", "",
           seedance_edit_modes, catalogSeconds(4, 30), {"480p", "720p"}, seedance_ratios, true,
           false),
      meta("Veo 3.1", "veo3.1", "scheduler", "",
           {"Frame to video", "Elements to video", "Text to video"}, {4, 6, 8}, p720_1080,
           veo_ratios, false, false),
      meta("Veo 3.1 Fast", "veo3.1_fast", "scheduler", "", {"Frame to video", "Text to video"},
           {4, 6, 8}, p720_1080, veo_ratios, false, false),
      meta("Wan 2.7", "bailian_wan_2.7", "ai_gateway", "",
           {"Text to video", "Frame to video", "Elements to video", "Reference Video"},
           catalogSeconds(5, 10), p720_1080, {"16:9", "9:16", "1:1", "3:4", "4:3"}, true, false),
      meta("Wan 3", "wan-3", "ai_gateway", "free",
           {"Text to video", "Frame to video", "Elements to video", "Omni reference to video",
            "Reference Video"},
           catalogSeconds(2, 30), p720_1080, {"adaptive", "16:9", "4:3", "1:1", "3:4", "9:16"},
           true, false),
  };
}

// This entry is written by hand and does not pass through videoCatalogEntryFromVideoMeta, because
// it needs what a video record does not carry: default options, Visible false and the internal
// flag.
std::vector<ModelCatalogEntry> DefaultHiddenVideoCatalogEntries() {
  ModelCatalogEntry e =
      catalogEntry("video", "Kling 3.0 Motion Control", "kling-3.0-motion-control",
                   "kling-3-motion-control", "ai_gateway", 1000, false);
  // The same three aliases stand in legacyAliasesForDisplayName under this display name; keep the
  // two lists equal.
  e.Aliases = {"kling-3.0-motion-control", "kling3.0-motion-control", "Kling3.0 motion control"};
  e.SupportTypes = {"Motion Control"};
  e.Durations = {5, 10};
  e.Resolutions = {"720p", "1080p"};
  e.AspectRatios = {"16:9", "9:16", "1:1"};
  // Each default is a member of the matching list above: 16:9, 5 and 720p. Removing a value from a
  // list means checking the default here.
  e.DefaultOptions = {{"aspect_ratio", catalogText("16:9")},
                      {"duration", json::Value::Int(5)},
                      {"resolution", catalogText("720p")},
                      {"format", catalogText("mp4")}};
  // InternalOnly is a separate flag from Visible, which catalogEntry already received as false;
  // this entry sets both.
  e.InternalOnly = true;
  e.SupportInputToOutput = true;
  // The move fills the initializer list, whose elements are const, so the vector still copies the
  // entry from there.
  return {std::move(e)};
}

// Both entries are invisible and internal, with orders 1000 and 1001 that put their numbers above
// those of the visible image models.
std::vector<ModelCatalogEntry> DefaultHiddenImageCatalogEntries() {
  ModelCatalogEntry birefnet =
      catalogEntry("image", "birefnet", "birefnet", "birefnet", "replicate", 1000, false);
  birefnet.Aliases = {"BiRefNet", "remove-background", "remove_background"};
  // SupportTextToGen is not set for birefnet, while inpaint below sets it along with
  // SupportInputToOutput.
  birefnet.InternalOnly = birefnet.SupportInputToOutput = birefnet.EnableInAgent = true;
  birefnet.SupportedFormats = catalogTexts(kCatalogImageFormats);
  birefnet.MaxReferenceInputs = 1;
  // Shares the ability key nano_banana_2 with the visible Nano Banana 2 entry but names another
  // provider, so an ability key alone does not identify one entry.
  ModelCatalogEntry inpaint =
      catalogEntry("image", "inpaint", "inpaint", "nano_banana_2", "internal_gateway", 1001, false);
  inpaint.Aliases = {"image.inpaint", "bytedance/seedream-4", "seedream-4"};
  inpaint.InternalOnly = inpaint.SupportTextToGen = inpaint.SupportInputToOutput = true;
  inpaint.EnableInAgent = true;
  inpaint.SupportedFormats = catalogTexts(kCatalogImageFormats);
  inpaint.MaxReferenceInputs = 2;
  return {std::move(birefnet), std::move(inpaint)};
}

// Returns the entries in the order they are added, which is not sorted by Order: Midjourney Niji 7
// with 36 comes before Midjourney v8.2 with 35, and Seedream 5.5 with 56 before Seedream 5 Pro
// with 55.
std::vector<ModelCatalogEntry> DefaultImageCatalogEntries() {
  std::vector<ModelCatalogEntry> out;
  // Room for exactly the 16 entries added below, so the vector does not reallocate. One more entry
  // would still work, at the cost of a reallocation.
  out.reserve(16);
  // Appends an entry with the kind and provider already fixed and returns a reference to the
  // stored element, so later assignments change the vector itself. The reference must not be used
  // after a further add, since growth beyond the reserved room would leave it dangling.
  auto add = [&](const char* display, const char* key, const char* ability, int order,
                 bool visible) -> ModelCatalogEntry& {
    out.push_back(catalogEntry("image", display, key, ability, "ai_gateway", order, visible));
    return out.back();
  };
  // These four share order 0 and are invisible. The returned reference is dropped, so they have no
  // aliases, options or limits beyond the type's defaults.
  add("GPT Image 2.6 Flare", "gpt-image-2.6-flare", "gpt-image-2.6-flare", 0, false);
  add("GPT Image 2.6 Sunburst", "gpt-image-2.6-sunburst", "gpt-image-2.6-sunburst", 0, false);
  add("GPT Image 2.5 Flare", "gpt-image-2.5-flare", "gpt-image-2.5-flare", 0, false);
  add("GPT Image 2.5 Sunburst", "gpt-image-2.5-sunburst", "gpt-image-2.5-sunburst", 0, false);
  {
    // The braces around each block end the life of e before the next add, so no reference outlives
    // a possible reallocation.
    ModelCatalogEntry& e = add("GPT Image 2", "gpt-image-2", "gpt_image_2", 5, true);
    e.Aliases = {"gpt-image-2", "gptimage2"};
    e.EnableInAgent = true;
  }
  {
    ModelCatalogEntry& e = add("Nano Banana 2", "nano-banana-2", "nano_banana_2", 10, true);
    e.Aliases = {"nano-banana-2"};
    e.EnableInAgent = true;
  }
  {
    ModelCatalogEntry& e = add("Nano Banana 2.1", "nano-banana-2.1", "nano-banana-2.1", 11, true);
    e.Aliases = {"nano-banana-2.1"};
    e.Resolutions = {"1k", "2k", "4k"};
    e.AspectRatios = catalogTexts(kCatalogSixRatios);
    e.DefaultOptions = {{"aspect_ratio", catalogText("16:9")},
                        {"resolution", catalogText("2k")},
                        {"format", catalogText("png")}};
    e.SupportTextToGen = e.SupportInputToOutput = e.EnableInAgent = true;
    e.SupportedFormats = catalogTexts(kCatalogImageFormats);
    e.MaxReferenceInputs = 14;
    // 20 * 1024 * 1024 bytes, that is 20 MiB.
    e.MaxReferenceMediaSizeBytes = 20971520;
  }
  {
    ModelCatalogEntry& e =
        add("Nano Banana Lite", "nano-banana-lite", "nano-banana-lite", 15, true);
    e.Aliases = {"nano-banana-lite", "nanobanana-lite"};
    e.Resolutions = {"1k"};
    // The ratios of kCatalogSixRatios with the last two exchanged, so using the shared table here
    // would change the order.
    e.AspectRatios = {"1:1", "4:3", "16:9", "3:4", "21:9", "9:16"};
    e.DefaultOptions = {{"aspect_ratio", catalogText("16:9")},
                        {"resolution", catalogText("1k")},
                        {"format", catalogText("png")}};
    e.EnableInAgent = true;
    e.MaxReferenceInputs = 8;
  }
  {
    ModelCatalogEntry& e = add("Nano Banana Pro", "nano-banana-pro", "nano_banana_pro", 20, true);
    e.Aliases = {"nano-banana-pro"};
    e.EnableInAgent = true;
  }
  {
    // This entry and Midjourney v8.2 have the same ability key; the canonical key is what tells
    // them apart.
    ModelCatalogEntry& e = add("Midjourney Niji 7", "midjourney-niji-7", "midjourney", 36, true);
    e.Aliases = {"midjourney-niji-7", "Midjourney Niji 7"};
    e.AspectRatios = catalogTexts(kCatalogMidjourneyRatios);
    e.DefaultOptions = {{"aspect_ratio", catalogText("1:1")}};
    e.SupportTextToGen = e.SupportInputToOutput = true;
    e.MaxReferenceInputs = 5;
  }
  {
    // The canonical key has no version number, and the v7 names are kept among the aliases, so a
    // new version can change the display name while the key stays the same.
    ModelCatalogEntry& e = add("Midjourney v8.2", "midjourney", "midjourney", 35, true);
    e.Aliases = {"Midjourney", "Midjourney v8.2", "midjourney-v8.2", "Midjourney v7",
                 "midjourney-v7"};
    e.AspectRatios = catalogTexts(kCatalogMidjourneyRatios);
    e.DefaultOptions = {{"aspect_ratio", catalogText("1:1")}};
    e.MaxReferenceInputs = 5;
  }
  {
    ModelCatalogEntry& e = add("Seedream 5", "seedream-5", "ark-doubao-seedream-5", 50, true);
    // The bare name "seedream" belongs to this entry alone; the 5.5 and 5 Pro entries list only
    // their longer names. Giving it to a second entry would make the alias ambiguous.
    e.Aliases = {"seedream", "seedream-5"};
    e.Resolutions = {"2k", "4k"};
    e.AspectRatios = catalogTexts(kCatalogSixRatios);
    // Besides the usual three options this one carries "type", which no other image entry sets.
    e.DefaultOptions = {{"aspect_ratio", catalogText("16:9")},
                        {"resolution", catalogText("2k")},
                        {"format", catalogText("png")},
                        {"type", catalogText("group_img_gen")}};
    e.EnableInAgent = true;
    e.MaxReferenceInputs = 14;
  }
  {
    ModelCatalogEntry& e = add("Seedream 5.5", "seedream-5.5", "seedream-5.5", 56, true);
    e.Aliases = {"seedream-5.5"};
    e.Resolutions = {"1k", "2k"};
    e.AspectRatios = catalogTexts(kCatalogSixRatios);
    e.DefaultOptions = {{"aspect_ratio", catalogText("16:9")},
                        {"resolution", catalogText("2k")},
                        {"format", catalogText("png")}};
    e.SupportTextToGen = e.SupportInputToOutput = e.EnableInAgent = true;
    // Only PNG is listed, which agrees with the default format "png"; another default would need
    // its extension added here.
    e.SupportedFormats = {".png"};
    e.MaxReferenceInputs = 10;
  }
  {
    ModelCatalogEntry& e = add("Seedream 5 Pro", "seedream-5-pro", "seedream-5-pro", 55, true);
    e.Aliases = {"seedream-5-pro", "seedream pro", "seedream-pro"};
    e.Resolutions = {"2k", "4k"};
    e.AspectRatios = catalogTexts(kCatalogSixRatios);
    e.DefaultOptions = {{"aspect_ratio", catalogText("16:9")},
                        {"resolution", catalogText("2k")},
                        {"format", catalogText("png")}};
    e.EnableInAgent = true;
    e.MaxReferenceInputs = 14;
  }
  {
    ModelCatalogEntry& e = add("Flux Max", "flux-max", "flux_kontext_max", 60, true);
    e.Aliases = {"flux"};
    e.EnableInAgent = true;
  }
  {
    ModelCatalogEntry& e = add("Qwen Image", "qwen-image", "replicate_qwen_image", 70, true);
    e.Aliases = {"qwen"};
    e.EnableInAgent = true;
  }
  return out;
}

// Returns a list although it holds a single entry, the same shape as the functions for the other
// kinds.
std::vector<ModelCatalogEntry> DefaultMusicCatalogEntries() {
  ModelCatalogEntry e =
      catalogEntry("music", "Suno v6", "suno-v6", "suno-v6", "ai_gateway", 15, true);
  e.Aliases = {"suno", "suno-v6", "varnelhub:suno-v6"};
  e.EnableInAgent = true;
  return {std::move(e)};
}

// Both entries get their identity from catalogEntry and their limits from catalogGeminiText, so a
// change to that helper affects the two models together.
std::vector<ModelCatalogEntry> DefaultTextCatalogEntries() {
  ModelCatalogEntry lite =
      catalogEntry("text", "Gemini 3.1 Flash Lite", "gemini-3.1-flash-lite-preview",
                   "gemini-3.1-flash-lite-preview", "ai_gateway", 10, true);
  // The gcp- spelling is an alias for this model, whereas for Gemini 3.1 Pro the gcp- spelling is
  // the ability key itself.
  lite.Aliases = {"gemini-flash-lite", "gemini multimodal flash",
                  "gcp-gemini-3.1-flash-lite-preview"};
  catalogGeminiText(lite);
  ModelCatalogEntry pro = catalogEntry("text", "Gemini 3.1 Pro", "gemini-3.1-pro-preview",
                                       "gcp-gemini-3.1-pro-preview", "ai_gateway", 20, true);
  pro.Aliases = {"gemini-pro", "gemini multimodal pro"};
  catalogGeminiText(pro);
  return {std::move(lite), std::move(pro)};
}

// The first two entries set little beyond names and the agent flag; the two Seed Audio entries
// also set reference limits and the matching PresentFields flags.
std::vector<ModelCatalogEntry> DefaultTTSCatalogEntries() {
  ModelCatalogEntry eleven = catalogEntry("speech_audio", "eleven_labs", "eleven_labs_v3",
                                          "cloudsway-elevenlabs-tts", "ai_gateway", 10, true);
  // The display name eleven_labs differs from the canonical key eleven_labs_v3, and both are
  // listed as aliases.
  eleven.Aliases = {"eleven_labs_v3", "eleven", "elevenlabs", "eleven_labs"};
  eleven.EnableInAgent = true;

  ModelCatalogEntry minimax = catalogEntry("speech_audio", "minimax", "minimax",
                                           "minimax_speech_02_hd", "ai_gateway", 20, true);
  minimax.Aliases = {"minimax"};
  minimax.EnableInAgent = true;

  ModelCatalogEntry seed10 = catalogEntry("speech_audio", "Seed Audio 1.0", "seed-audio-1.0",
                                          "doubao-seed-audio-1-0", "ai_gateway", 30, true);
  seed10.Aliases = {"seed-audio-1.0", "seed-audio", "seedaudio", "seed_audio",
                    "doubao-seed-audio-1-0"};
  // The default "wav" corresponds to ".wav" in SupportedFormats below; the three rate options
  // start at 0.
  seed10.DefaultOptions = {{"format", catalogText("wav")},
                           {"sample_rate", json::Value::Int(24000)},
                           {"speech_rate", json::Value::Int(0)},
                           {"loudness_rate", json::Value::Int(0)},
                           {"pitch_rate", json::Value::Int(0)}};
  seed10.SupportTextToGen = seed10.SupportInputToOutput = true;
  seed10.UserGroup = "free";
  seed10.SupportedFormats = {".wav", ".mp3"};
  seed10.MaxReferenceAudios = 3;
  seed10.MaxReferenceAudioDuration = 30;
  // 10 * 1024 * 1024 bytes, that is 10 MiB, half the limit of Nano Banana 2.1.
  seed10.MaxReferenceMediaSizeBytes = 10485760;
  seed10.SupportedAudioReferenceFormats = catalogTexts(kCatalogAudioFormats);
  {
    // EnableInAgent is flagged below without a value having been assigned to this entry, so it is
    // marked present with the type's default.
    PresentFieldFlags& f = seed10.PresentFields;
    f.SupportedAudioReferenceFormats = f.MaxReferenceAudios = f.MaxReferenceAudioDuration = true;
    f.MaxReferenceMediaSizeBytes = f.SupportTextToGen = f.SupportInputToOutput = true;
    f.EnableInAgent = f.UserGroup = f.SupportedFormats = true;
  }

  ModelCatalogEntry seed15 = catalogEntry("speech_audio", "Seed Audio 1.5", "seed-audio-1.5",
                                          "seed-audio-1.5", "ai_gateway", 31, true);
  // Sets EnableInMainAgent, a different field from the EnableInAgent that the first two speech
  // entries turn on.
  seed15.SupportTextToGen = seed15.SupportInputToOutput = seed15.EnableInMainAgent = true;
  seed15.UserGroup = "free";
  seed15.SupportedFormats = {".wav", ".mp3"};
  seed15.MaxReferenceImages = 1;
  seed15.MaxReferenceVideos = 1;
  seed15.MaxReferenceAudios = 6;
  // The video duration bounds go together, 4 to 360; raising the lower one above the upper one
  // would leave no length that fits.
  seed15.MinReferenceVideoDuration = 4;
  seed15.MaxReferenceVideoDuration = 360;
  seed15.MinReferenceAudioDuration = 2;
  // The limit of 30 is stored in MaxReferenceAudioFileDuration, whereas Seed Audio 1.0 puts its 30
  // in MaxReferenceAudioDuration. Code that reads only one of the two fields sees only one of the
  // models' limits.
  seed15.MaxReferenceAudioFileDuration = 30;
  seed15.MaxReferenceMediaSizeBytes = 10485760;
  // Here the general list holds image extensions only, unlike the Gemini entries, whose general
  // list also includes .mp4 and .mov.
  seed15.SupportedReferenceFormats = {".jpeg", ".jpg", ".png",  ".webp", ".bmp",
                                      ".tiff", ".gif", ".heic", ".heif"};
  seed15.SupportedVideoReferenceFormats = {".mp4", ".mov"};
  seed15.SupportedAudioReferenceFormats = catalogTexts(kCatalogAudioFormats);
  {
    // Each limit, format list and support switch assigned above has its flag here.
    // MaxReferenceAudioDuration is neither assigned nor flagged, since this entry uses the
    // per-file field.
    PresentFieldFlags& f = seed15.PresentFields;
    f.SupportedReferenceFormats = f.SupportedVideoReferenceFormats = true;
    f.SupportedAudioReferenceFormats = f.MaxReferenceImages = f.MaxReferenceVideos = true;
    f.MaxReferenceAudios = f.MinReferenceVideoDuration = f.MaxReferenceVideoDuration = true;
    f.MinReferenceAudioDuration = f.MaxReferenceAudioFileDuration = true;
    f.MaxReferenceMediaSizeBytes = f.SupportTextToGen = f.SupportInputToOutput = true;
    f.EnableInAgent = f.EnableInMainAgent = f.UserGroup = f.SupportedFormats = true;
  }
  return {std::move(eleven), std::move(minimax), std::move(seed10), std::move(seed15)};
}

}  // namespace zelnor::videomodels
