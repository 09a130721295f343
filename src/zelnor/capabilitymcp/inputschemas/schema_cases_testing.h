// Instance tables for the generation and canvas input schemas: each case names a tool, an argument
// object and whether the tool's full schema accepts it. The schema tests check them with our
// validator; tests/schema_differential hands the same cases (and mutations of them) to a second,
// independent JSON Schema validator and compares the verdicts.
//
// The instances keep to ASCII white space: \s in the schemas' patterns is RE2's [\t\n\f\r ], which
// other dialects widen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelnor::testsupport {}

namespace zelnor::capabilitymcp::testsupport {
using namespace ::zelnor::testsupport;  // NOLINT(build/namespaces)

// Rows fill this aggregate by position, as {tool, name, instance, valid}, so reordering or
// inserting a field changes the meaning of every row in both tables.
struct SchemaCase {
  std::string tool;
  // A label for failure messages. It need not be unique: "dubbing" labels both an audio row and a
  // quote row.
  std::string name;
  // Kept as text so that any validator can parse it for itself, and so that spellings survive:
  // "count":2.0 and "count":2 are different texts with the same numeric value.
  std::string instance;  // JSON text
  // The verdict of the full schema, composition rules included. The published form without those
  // keywords would accept some of the rows marked false.
  bool valid;
};

// n counts units, not bytes: 32000 copies of "é" are 32000 characters but 64000 bytes in UTF-8.
// Zero or a negative n gives an empty text.
inline std::string CaseRepeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A JSON string literal of n copies of unit (unit holds no characters that need escaping).
inline std::string CaseText(std::string_view unit, int n) {
  // The quotes are not part of the length a schema sees: CaseText("a", 200) is 202 bytes of JSON
  // for a value of 200 characters.
  return "\"" + CaseRepeat(unit, n) + "\"";
}

inline std::string CaseRef(int i = 1) {
  // Only the resource id varies. CaseRef() gives {"resource_id":"r1","version_id":"v1"}, and both
  // ids stay inside the allowed characters, so a reference is never the reason for a rejection in
  // the rows built from it.
  return R"({"resource_id":"r)" + std::to_string(i) + R"(","version_id":"v1"})";
}

// A JSON array of n distinct resource references.
inline std::string CaseRefs(int n) {
  std::string out = "[";
  // Numbering starts at 0, so CaseRefs(2) holds r0 and r1, and n of 0 gives "[]". The parentheses
  // are needed: without them the reference would belong to the else arm, and each later entry
  // would be a bare comma.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + CaseRef(i);
  return out + "]";
}

// A JSON array of n items built from their index.
template <class F>
std::string CaseArray(int n, F item) {
  std::string out = "[";
  // item must return JSON text as a std::string, with quotes of its own if it stands for a string.
  // A plain literal would not compile, because the separator is a character pointer too and two
  // pointers cannot be added.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item(i);
  return out + "]";
}

// Rows are assembled from shared fragments: a base with the members a mode needs, plus the member
// under test. Limits are mostly probed from both sides, such as 32 and 33 reference images, so
// that a bound moved by one changes a verdict. When adding a row, start from a base that passes
// without the new member, or the rejection proves nothing about it.
inline std::vector<SchemaCase> GenerationSchemaCases() {
  // The count must be a whole number from 1 to 4: 2.0 passes because its value is whole, 2.5 does
  // not. A prompts list has one to four entries, none blank. As an output name, "." and ".." are
  // refused as exact values, so "..." passes. A mode is not an image member at all, even one that
  // is valid for video.
  const std::string image = "zelnor_generation_image_start";
  // Rules look at list entries, not at the mere presence of a list: empty lists are fine for
  // text-to-video and do not satisfy reference-to-video, which wants at least one reference.
  // Motion-control takes a source and one image, and two images fail. Durations run from 0 to 3600
  // and may be fractional, so 12.5 passes and 3600.5 fails.
  const std::string video = "zelnor_generation_video_start";
  // Several optional audio members have a neutral value that is accepted where a real one is not.
  // Speech and music allow sample_rate 0 but no actual rate, and music in auto mode allows
  // duration 0 and instrumental false. Dubbing is stricter and refuses even a rate of 0.
  const std::string audio = "zelnor_generation_audio_start";
  // Filters depend on one another. A mode needs a media type that it fits, so image with music
  // fails and image with text-to-image passes. A model on its own is refused, but a key or a node
  // type beside it is enough. The accepted voice query names audio, text-to-speech and a model;
  // the same kind of query for music fails. voice_limit is tried at 0, 100 and 101, of which only
  // 100 passes.
  const std::string models = "zelnor_generation_models_list";
  // An instance has to satisfy the top level and exactly one branch. A music duration of 400 is
  // within the top level's 3600 but over the audio branch's 360, and 12.5 is a number at the top
  // but not the integer the branch wants; 120 passes both. The members that belong to a single
  // call, such as client_request_id and output_name, are refused here although the start tools
  // accept them.
  const std::string quote = "zelnor_generation_quote";
  // One bare reference: rows put it in brackets for a list and use it as it is for a frame or a
  // source.
  const std::string ref = CaseRef();
  // An object text with `members` appended to `base` (both without braces).
  auto obj = [](std::string_view base, std::string_view members = {}) {
    // obj(img, R"("count":4)") gives {"client_request_id":"c1","prompt":"a cat","count":4}. It can
    // only add, so a row that tests a missing or different base member spells its object out in
    // full.
    std::string out = "{" + std::string(base);
    // The comma is written only when something follows, since JSON allows no trailing comma. For
    // the same reason base must not be empty.
    if (!members.empty()) out += "," + std::string(members);
    return out + "}";
  };
  // Just the two members an image start requires. Given to the video tool, the same text lacks
  // nothing but the mode, which is what the row "without a mode" relies on.
  const std::string img = R"("client_request_id":"c1","prompt":"a cat")";
  // A complete dubbing call: a model, one video, a language and no prompt. The rows that append a
  // prompt, a voice or a sample rate to it are all rejected, so each shows that the mode forbids
  // the member.
  const std::string dub = R"("client_request_id":"c1","mode":"video-dubbing","model":"seed-audio",)"
                          R"("reference_videos":[)" +
                          ref + R"(],"target_language":"en")";
  // The least that speech accepts; dropping either the prompt or the voice makes it fail. A
  // language, a format, a reference audio or a nonzero duration added to it is refused.
  const std::string tts = R"("client_request_id":"c1","mode":"text-to-speech","prompt":"hello",)"
                          R"("voice_id":"v1")";
  // Needs no voice, and is the only audio mode in which a format, tuning values and real sample
  // rates pass. The rate 44100 still fails, because it is not one of the listed values. Six
  // reference audios pass and seven fail.
  const std::string r2a = R"("client_request_id":"c1","mode":"reference-to-audio","prompt":"hi")";
  // Not valid alone, because music has to choose a composition mode. The next three fragments
  // extend it.
  const std::string music = R"("client_request_id":"c1","mode":"music","prompt":"pop")";
  // Still not valid alone: custom music needs either lyrics or instrumental set to true, and
  // refuses both together. Setting instrumental to false counts the same as leaving it out, so
  // lyrics are still needed.
  const std::string custom = music + R"(,"composition_mode":"custom")";
  // Valid as it stands, and so the base for the duration rows. 0, 10 and 360 pass. 361 breaks the
  // property's own maximum, while 5 lies within the property's 0 to 360 and is refused only by the
  // rule for custom music.
  const std::string lyrics = custom + R"(,"lyrics":"la la")";
  // Valid as it stands. Lyrics are refused outright, but duration 0 and instrumental false pass
  // where 30 and true do not.
  const std::string autom = music + R"(,"composition_mode":"auto")";
  auto vid = [&](std::string_view mode, std::string_view members = {}) {
    // The mode is inserted unchecked, so a row can pass a name outside the enum, as the one with
    // "text-to-image" does. The joined text is a temporary that lives until obj returns, and obj
    // copies it into its result, so the view it receives stays valid.
    return obj(R"("client_request_id":"c1","prompt":"a cat","mode":")" + std::string(mode) + "\"",
               members);
  };
  // Carries no comma of its own: it can be the whole of the added members, or be joined to others
  // with an explicit one. Of the modes tried with it, only frame-to-video accepts it.
  const std::string frame = R"("first_frame":)" + ref;
  // Needed by edit-video and motion-control, and refused beside a first frame in frame-to-video.
  const std::string source = R"("source_video":)" + ref;

  return {
      // Audio: video dubbing takes a model, one video and a language, and no prompt.
      {audio, "dubbing", obj(dub), true},
      {audio, "dubbing with a prompt", obj(dub, R"("prompt":"hi")"), false},
      {audio, "dubbing with a voice", obj(dub, R"("voice_id":"v1")"), false},
      {audio, "dubbing without a model",
       R"({"client_request_id":"c1","mode":"video-dubbing","reference_videos":[)" + ref +
           R"(],"target_language":"en"})",
       false},
      {audio, "dubbing with two videos",
       R"({"client_request_id":"c1","mode":"video-dubbing","model":"m","reference_videos":)" +
           CaseRefs(2) + R"(,"target_language":"en"})",
       false},
      {audio, "dubbing without a language",
       R"({"client_request_id":"c1","mode":"video-dubbing","model":"m","reference_videos":[)" +
           ref + "]}",
       false},
      {audio, "speech with a language", obj(tts, R"("target_language":"en")"), false},
      {audio, "music with a language", obj(autom, R"("target_language":"en")"), false},
      {audio, "speech", obj(tts), true},
      {audio, "speech without a prompt",
       R"({"client_request_id":"c1","mode":"text-to-speech","voice_id":"v1"})", false},
      {audio, "speech without a voice",
       R"({"client_request_id":"c1","mode":"text-to-speech","prompt":"hello"})", false},
      {audio, "music without a prompt",
       R"({"client_request_id":"c1","mode":"music","composition_mode":"auto"})", false},
      {audio, "reference-to-audio without a prompt",
       R"({"client_request_id":"c1","mode":"reference-to-audio"})", false},
      {audio, "unknown mode", R"({"client_request_id":"c1","mode":"speech","prompt":"x"})", false},
      {audio, "without a mode", R"({"client_request_id":"c1","prompt":"x"})", false},
      // Sample rates: 0 wherever a rate may appear, real rates only for reference-to-audio.
      {audio, "reference-to-audio rate 0", obj(r2a, R"("sample_rate":0)"), true},
      {audio, "reference-to-audio rate 8000", obj(r2a, R"("sample_rate":8000)"), true},
      {audio, "reference-to-audio rate 16000", obj(r2a, R"("sample_rate":16000)"), true},
      {audio, "reference-to-audio rate 24000", obj(r2a, R"("sample_rate":24000)"), true},
      {audio, "reference-to-audio rate 48000", obj(r2a, R"("sample_rate":48000)"), true},
      {audio, "reference-to-audio rate 44100", obj(r2a, R"("sample_rate":44100)"), false},
      {audio, "speech rate 0", obj(tts, R"("sample_rate":0)"), true},
      {audio, "speech rate 8000", obj(tts, R"("sample_rate":8000)"), false},
      {audio, "music rate 0", obj(autom, R"("sample_rate":0)"), true},
      {audio, "music rate 16000", obj(autom, R"("sample_rate":16000)"), false},
      {audio, "dubbing rate 0", obj(dub, R"("sample_rate":0)"), false},
      {audio, "reference-to-audio tuning",
       obj(r2a, R"("format":"wav","speech_rate":-50,"loudness_rate":100,"pitch_rate":12)"), true},
      {audio, "pitch 13", obj(r2a, R"("pitch_rate":13)"), false},
      {audio, "speech rate 101", obj(r2a, R"("speech_rate":101)"), false},
      {audio, "speech with a format", obj(tts, R"("format":"mp3")"), false},
      {audio, "six reference audios", obj(r2a, R"("reference_audios":)" + CaseRefs(6)), true},
      {audio, "seven reference audios", obj(r2a, R"("reference_audios":)" + CaseRefs(7)), false},
      {audio, "reference-to-audio with two images",
       obj(r2a, R"("reference_images":)" + CaseRefs(2)), false},
      {audio, "speech with a reference audio", obj(tts, R"("reference_audios":[)" + ref + "]"),
       false},
      {audio, "music with a voice", obj(autom, R"("voice_id":"v1")"), false},
      // Music: custom needs lyrics unless instrumental; auto takes none of the custom members.
      {audio, "music without a composition mode", obj(music), false},
      {audio, "custom without instrumental or lyrics", obj(custom), false},
      {audio, "custom instrumental with lyrics",
       obj(custom, R"("instrumental":true,"lyrics":"la")"), false},
      {audio, "custom instrumental", obj(custom, R"("instrumental":true)"), true},
      {audio, "custom with lyrics", obj(lyrics), true},
      {audio, "custom not instrumental with lyrics", obj(lyrics, R"("instrumental":false)"), true},
      {audio, "custom not instrumental without lyrics", obj(custom, R"("instrumental":false)"),
       false},
      {audio, "custom with a title", obj(lyrics, R"("title":"Song")"), true},
      {audio, "custom duration 5", obj(lyrics, R"("duration_seconds":5)"), false},
      {audio, "custom duration 0", obj(lyrics, R"("duration_seconds":0)"), true},
      {audio, "custom duration 10", obj(lyrics, R"("duration_seconds":10)"), true},
      {audio, "custom duration 360", obj(lyrics, R"("duration_seconds":360)"), true},
      {audio, "custom duration 361", obj(lyrics, R"("duration_seconds":361)"), false},
      {audio, "auto", obj(autom), true},
      {audio, "auto duration 30", obj(autom, R"("duration_seconds":30)"), false},
      {audio, "auto duration 0", obj(autom, R"("duration_seconds":0)"), true},
      {audio, "auto with lyrics", obj(autom, R"("lyrics":"la")"), false},
      {audio, "auto not instrumental", obj(autom, R"("instrumental":false)"), true},
      {audio, "auto instrumental", obj(autom, R"("instrumental":true)"), false},
      {audio, "speech with a duration", obj(tts, R"("duration_seconds":10)"), false},

      // Video: each mode's frames, source and reference lists.
      {video, "text-to-video", vid("text-to-video"), true},
      {video, "text-to-video with a first frame", vid("text-to-video", frame), false},
      {video, "text-to-video with a reference image",
       vid("text-to-video", R"("reference_images":[)" + ref + "]"), false},
      {video, "text-to-video with empty lists",
       vid("text-to-video", R"("reference_images":[],"reference_videos":[])"), true},
      {video, "frame-to-video without a first frame", vid("frame-to-video"), false},
      {video, "frame-to-video", vid("frame-to-video", frame), true},
      {video, "frame-to-video with a last frame",
       vid("frame-to-video", frame + R"(,"last_frame":)" + ref), true},
      {video, "frame-to-video with a source", vid("frame-to-video", frame + "," + source), false},
      {video, "motion-control",
       vid("motion-control", source + R"(,"reference_images":[)" + ref + "]"), true},
      {video, "motion-control with two images",
       vid("motion-control", source + R"(,"reference_images":)" + CaseRefs(2)), false},
      {video, "motion-control without a source",
       vid("motion-control", R"("reference_images":[)" + ref + "]"), false},
      {video, "reference-to-video without lists", vid("reference-to-video"), false},
      {video, "reference-to-video with empty lists",
       vid("reference-to-video",
           R"("reference_images":[],"reference_videos":[],"reference_audios":[])"),
       false},
      {video, "reference-to-video with a video",
       vid("reference-to-video", R"("reference_videos":[)" + ref + "]"), true},
      {video, "reference-to-video with a frame",
       vid("reference-to-video", R"("reference_audios":[)" + ref + "]," + frame), false},
      {video, "edit-video", vid("edit-video", source), true},
      {video, "edit-video with an image",
       vid("edit-video", source + R"(,"reference_images":[)" + ref + "]"), true},
      {video, "edit-video without a source", vid("edit-video"), false},
      {video, "edit-video with a last frame", vid("edit-video", source + R"(,"last_frame":)" + ref),
       false},
      {video, "duration 3600", vid("text-to-video", R"("duration_seconds":3600)"), true},
      {video, "duration 12.5", vid("text-to-video", R"("duration_seconds":12.5)"), true},
      {video, "duration 3600.5", vid("text-to-video", R"("duration_seconds":3600.5)"), false},
      {video, "duration -1", vid("text-to-video", R"("duration_seconds":-1)"), false},
      {video, "with audio", vid("text-to-video", R"("generate_audio":true)"), true},
      {video, "without a mode", obj(img), false},
      {video, "without a prompt", R"({"client_request_id":"c1","mode":"text-to-video"})", false},
      {video, "image mode", vid("text-to-image"), false},

      // Image, and the common members.
      {image, "image", obj(img), true},
      {image, "count 4", obj(img, R"("count":4)"), true},
      {image, "count 5", obj(img, R"("count":5)"), false},
      {image, "count 0", obj(img, R"("count":0)"), false},
      {image, "count 2.5", obj(img, R"("count":2.5)"), false},
      {image, "count 2.0", obj(img, R"("count":2.0)"), true},
      {image, "four prompts", obj(img, R"("prompts":["a","b","c","d"])"), true},
      {image, "five prompts", obj(img, R"("prompts":["a","b","c","d","e"])"), false},
      {image, "no prompts", obj(img, R"("prompts":[])"), false},
      {image, "a blank entry in prompts", obj(img, R"("prompts":["a"," "])"), false},
      {image, "32 reference images", obj(img, R"("reference_images":)" + CaseRefs(32)), true},
      {image, "33 reference images", obj(img, R"("reference_images":)" + CaseRefs(33)), false},
      {image, "with a mode", obj(img, R"("mode":"text-to-video")"), false},
      {image, "with an aspect ratio", obj(img, R"("aspect_ratio":"16:9","resolution":"1k")"), true},
      {image, "output name with an extension", obj(img, R"("output_name":"cat.png")"), true},
      {image, "output name .", obj(img, R"("output_name":".")"), false},
      {image, "output name ..", obj(img, R"("output_name":"..")"), false},
      {image, "output name ...", obj(img, R"("output_name":"...")"), true},
      {image, "output name with a slash", obj(img, R"("output_name":"a/b.png")"), false},
      {image, "output name with a backslash", obj(img, R"("output_name":"a\\b.png")"), false},
      {image, "output name with a line feed", obj(img, R"("output_name":"a\nb")"), false},
      {image, "empty output name", obj(img, R"("output_name":"")"), false},
      {image, "output name of 200", obj(img, R"("output_name":)" + CaseText("a", 200)), true},
      {image, "output name of 201", obj(img, R"("output_name":)" + CaseText("a", 201)), false},
      {image, "blank prompt", R"({"client_request_id":"c1","prompt":"   "})", false},
      {image, "prompt of white space", R"({"client_request_id":"c1","prompt":" \t\r\n\f"})", false},
      {image, "prompt with a NUL", R"({"client_request_id":"c1","prompt":"a\u0000b"})", false},
      {image, "prompt ending in a NUL", R"({"client_request_id":"c1","prompt":"ab\u0000"})", false},
      {image, "prompt of a NUL", R"({"client_request_id":"c1","prompt":"\u0000"})", false},
      {image, "prompt after white space", R"({"client_request_id":"c1","prompt":"\t x "})", true},
      {image, "empty prompt", R"({"client_request_id":"c1","prompt":""})", false},
      {image, "prompt of 32000",
       R"({"client_request_id":"c1","prompt":)" + CaseText("a", 32000) + "}", true},
      {image, "prompt of 32001",
       R"({"client_request_id":"c1","prompt":)" + CaseText("a", 32001) + "}", false},
      {image, "prompt of 32000 non-ASCII",
       R"({"client_request_id":"c1","prompt":)" + CaseText("é", 32000) + "}", true},
      {image, "without a prompt", R"({"client_request_id":"c1"})", false},
      {image, "without a request id", R"({"prompt":"a cat"})", false},
      {image, "approval ask", obj(img, R"("approval_mode":"ask")"), true},
      {image, "approval never", obj(img, R"("approval_mode":"never")"), false},
      {image, "version id with a colon",
       obj(img, R"("reference_images":[{"resource_id":"r1","version_id":"v:1"}])"), false},
      {image, "version id with a space",
       obj(img, R"("reference_images":[{"resource_id":"r1","version_id":"v 1"}])"), false},
      {image, "resource id with a percent sign",
       obj(img, R"("reference_images":[{"resource_id":"r%1","version_id":"v1"}])"), false},
      {image, "reference with a third member",
       obj(img, R"("reference_images":[{"resource_id":"r1","version_id":"v1","kind":"x"}])"),
       false},
      {image, "reference without a version",
       obj(img, R"("reference_images":[{"resource_id":"r1"}])"), false},
      {image, "request id with a blank", R"({"client_request_id":"c 1","prompt":"x"})", false},
      {image, "request id of 128",
       R"({"client_request_id":)" + CaseText("a", 128) + R"(,"prompt":"x"})", true},
      {image, "request id of 129",
       R"({"client_request_id":)" + CaseText("a", 129) + R"(,"prompt":"x"})", false},
      {image, "request id of punctuation", R"({"client_request_id":"a_b.c:d-e","prompt":"x"})",
       true},
      {image, "unknown member", obj(img, R"("seed":1)"), false},
      {image, "model and catalogue",
       obj(img, R"("model":"m1","catalog_version":"2024-01","project_id":"p1")"), true},

      // Models list.
      {models, "empty", "{}", true},
      {models, "only a model", R"({"model":"m1"})", false},
      {models, "mode without a media type", R"({"mode":"music"})", false},
      {models, "image and music", R"({"media_type":"image","mode":"music"})", false},
      {models, "image and text-to-image", R"({"media_type":"image","mode":"text-to-image"})", true},
      {models, "video and edit-video", R"({"media_type":"video","mode":"edit-video"})", true},
      {models, "audio and text-to-video", R"({"media_type":"audio","mode":"text-to-video"})",
       false},
      {models, "voice limit without a model", R"({"voice_limit":5})", false},
      {models, "voice query",
       R"({"media_type":"audio","mode":"text-to-speech","model":"m","voice_limit":100,)"
       R"("voice_query":"","voice_cursor":"abc"})",
       true},
      {models, "voice limit 101",
       R"({"media_type":"audio","mode":"text-to-speech","model":"m","voice_limit":101})", false},
      {models, "voice limit 0",
       R"({"media_type":"audio","mode":"text-to-speech","model":"m","voice_limit":0})", false},
      {models, "voice query for music",
       R"({"media_type":"audio","mode":"music","model":"m","voice_query":"x"})", false},
      {models, "model with a key", R"({"model":"m","key":"imageModel"})", true},
      {models, "model with a node type", R"({"model":"m","node_type":"Agent"})", true},
      {models, "unknown key", R"({"key":"imageSize"})", false},
      {models, "search of 80", R"({"search":)" + CaseText("a", 80) + "}", true},
      {models, "search of 81", R"({"search":)" + CaseText("a", 81) + "}", false},
      {models, "capabilities", R"({"include_capabilities":true,"project_id":"p1"})", true},

      // Quote.
      {quote, "image", R"({"media_type":"image","prompt":"a cat"})", true},
      {quote, "image with a count", R"({"media_type":"image","prompt":"a cat","count":2})", true},
      {quote, "image with a mode",
       R"({"media_type":"image","prompt":"a cat","mode":"text-to-video"})", false},
      {quote, "image without a prompt", R"({"media_type":"image"})", false},
      {quote, "video without a mode", R"({"media_type":"video","prompt":"x"})", false},
      {quote, "video", R"({"media_type":"video","prompt":"x","mode":"text-to-video"})", true},
      {quote, "video duration 12.5",
       R"({"media_type":"video","prompt":"x","mode":"text-to-video","duration_seconds":12.5})",
       true},
      {quote, "video with a count",
       R"({"media_type":"video","prompt":"x","mode":"text-to-video","count":1})", false},
      {quote, "video frame-to-video without a frame",
       R"({"media_type":"video","prompt":"x","mode":"frame-to-video"})", false},
      {quote, "video with an audio mode", R"({"media_type":"video","prompt":"x","mode":"music"})",
       false},
      {quote, "dubbing",
       R"({"media_type":"audio","mode":"video-dubbing","model":"m","reference_videos":[)" + ref +
           R"(],"target_language":"en"})",
       true},
      {quote, "dubbing with a prompt",
       R"({"media_type":"audio","mode":"video-dubbing","model":"m","reference_videos":[)" + ref +
           R"(],"target_language":"en","prompt":"x"})",
       false},
      {quote, "speech",
       R"({"media_type":"audio","mode":"text-to-speech","prompt":"x","voice_id":"v"})", true},
      {quote, "speech without a prompt",
       R"({"media_type":"audio","mode":"text-to-speech","voice_id":"v"})", false},
      {quote, "music duration 400",
       R"({"media_type":"audio","mode":"music","prompt":"x","composition_mode":"custom",)"
       R"("lyrics":"la","duration_seconds":400})",
       false},
      {quote, "music duration 12.5",
       R"({"media_type":"audio","mode":"music","prompt":"x","composition_mode":"custom",)"
       R"("lyrics":"la","duration_seconds":12.5})",
       false},
      {quote, "music duration 120",
       R"({"media_type":"audio","mode":"music","prompt":"x","composition_mode":"custom",)"
       R"("lyrics":"la","duration_seconds":120})",
       true},
      {quote, "with a request id", R"({"media_type":"image","prompt":"x","client_request_id":"c"})",
       false},
      {quote, "with an output name", R"({"media_type":"image","prompt":"x","output_name":"a.png"})",
       false},
      {quote, "with an approval mode",
       R"({"media_type":"image","prompt":"x","approval_mode":"ask"})", false},
      {quote, "without a media type", R"({"prompt":"x"})", false},
      {quote, "text media type", R"({"media_type":"text","prompt":"x"})", false},

      // Get, cancel, respond.
      {"zelnor_generation_get", "get", R"({"generation_id":"g1"})", true},
      {"zelnor_generation_get", "get without an id", "{}", false},
      {"zelnor_generation_get", "get with a slash", R"({"generation_id":"g/1"})", false},
      {"zelnor_generation_cancel", "cancel", R"({"generation_id":"g1"})", true},
      {"zelnor_generation_cancel", "cancel with more", R"({"generation_id":"g1","x":1})", false},
      {"zelnor_generation_respond", "respond",
       R"({"generation_id":"g1","approval_request_id":"a1","decision":"approve"})", true},
      {"zelnor_generation_respond", "respond maybe",
       R"({"generation_id":"g1","approval_request_id":"a1","decision":"maybe"})", false},
      {"zelnor_generation_respond", "respond without a decision",
       R"({"generation_id":"g1","approval_request_id":"a1"})", false},
  };
}

// Fragments work differently here than in the generation table: there is no obj helper, and all of
// them but p1 already contain the opening brace. A row appends its members, each with a leading
// comma, and then the closing brace.
inline std::vector<SchemaCase> CanvasSchemaCases() {
  // A read may name a run id or a request id, not both. node_ids and include must be non-empty and
  // without repeats when given. The request id is looser than that of the generation tools:
  // blanks, slashes and non-ASCII letters pass, though a NUL does not.
  const std::string read = "zelnor_canvas_read";
  // An empty paths list is accepted here, unlike an empty node_ids. Only seven path values exist,
  // so the list of eleven has to repeat one and breaks the no-repeat rule too.
  const std::string tread = "zelnor_canvas_timeline_read";
  // The revision is free text of 1 to 2048 characters, where even a slash or a NUL passes, so the
  // id patterns must not be applied to it. Nodes stop at 50 and edges at 100; 51 groups are
  // refused. Entries must be objects, but a bare {} is enough.
  const std::string commit = "zelnor_canvas_commit";
  // patch has to be present and an object: a text, a list, null and no patch at all are each
  // refused, while an empty object passes.
  const std::string tcommit = "zelnor_canvas_timeline_commit";
  // The run rules go by presence, not by value. failed_only needs a group even when it is false,
  // and rerun_completed cannot stand beside a node or a group even when it is false. A node and a
  // group exclude each other, and a run with neither is accepted.
  const std::string run = "zelnor_canvas_run";
  const std::string cancel = "zelnor_canvas_run_cancel";
  auto nodes = [](int n) {
    // Distinct ids, so nodes(2) is ["n0","n1"] and the row with 21 breaks only the length limit
    // and not the no-repeat rule.
    return CaseArray(n, [](int i) { return "\"n" + std::to_string(i) + "\""; });
  };
  // All entries are equal, and the row with 50 nodes passes, so these lists have no rule against
  // repeats. The std::string is needed for the addition in CaseArray.
  auto objects = [](int n) { return CaseArray(n, [](int) { return std::string("{}"); }); };
  // A bare member without braces, unlike the four fragments below; rows add both.
  const std::string p1 = R"("project_id":"p1")";
  // Closing the brace gives the smallest accepted run.
  const std::string runb = R"({"project_id":"p1","client_request_id":"c1")";
  // Closing the brace gives a valid timeline read, since paths may be left out.
  const std::string tl = R"({"project_id":"p1","workflow_node_id":"n1")";
  // Closing the brace gives a valid commit, so nodes, groups, edges and delete_ids are all
  // optional. The revision rows start from p1 instead, to avoid a second base_revision.
  const std::string cm = R"({"project_id":"p1","base_revision":"r1")";
  // Not complete without a patch, so closing the brace directly gives a rejected case. The rows
  // that vary the key spell out their object, because this text already contains one.
  const std::string tc = R"({"project_id":"p1","workflow_node_id":"n1","idempotency_key":"k1")";
  // Wrong types get rows of their own beside the limits: a numeric revision, a text for
  // failed_only and an object for groups must all fail, which shows that values are not converted
  // to the declared type.
  return {
      // Read.
      {read, "read", "{" + p1 + "}", true},
      {read, "read without a project", "{}", false},
      {read, "run id and request id",
       "{" + p1 + R"(,"workflow_run_id":"w1","client_request_id":"c1"})", false},
      {read, "run id", "{" + p1 + R"(,"workflow_run_id":"w1"})", true},
      {read, "request id", "{" + p1 + R"(,"client_request_id":"c1"})", true},
      {read, "21 node ids", "{" + p1 + R"(,"node_ids":)" + nodes(21) + "}", false},
      {read, "20 node ids", "{" + p1 + R"(,"node_ids":)" + nodes(20) + "}", true},
      {read, "repeated node id", "{" + p1 + R"(,"node_ids":["n1","n1"]})", false},
      {read, "no node ids", "{" + p1 + R"(,"node_ids":[]})", false},
      {read, "node id of 256", "{" + p1 + R"(,"node_ids":[)" + CaseText("a", 256) + "]}", true},
      {read, "node id of 257", "{" + p1 + R"(,"node_ids":[)" + CaseText("a", 257) + "]}", false},
      {read, "include", "{" + p1 + R"(,"include":["edges","groups","resources","runtime"]})", true},
      {read, "include outside the four", "{" + p1 + R"(,"include":["nodes"]})", false},
      {read, "include repeated", "{" + p1 + R"(,"include":["edges","edges"]})", false},
      {read, "include empty", "{" + p1 + R"(,"include":[]})", false},
      {read, "project with a blank", R"({"project_id":"p 1"})", false},
      {read, "project with a slash", R"({"project_id":"p/1"})", false},
      {read, "project with a non-ASCII letter", R"({"project_id":"pé"})", false},
      {read, "project of 128", R"({"project_id":)" + CaseText("a", 128) + "}", true},
      {read, "project of 129", R"({"project_id":)" + CaseText("a", 129) + "}", false},
      {read, "run id with a slash", "{" + p1 + R"(,"workflow_run_id":"w/1"})", false},
      {read, "run id of 129", "{" + p1 + R"(,"workflow_run_id":)" + CaseText("w", 129) + "}",
       false},
      {read, "request id with blanks and symbols",
       "{" + p1 + R"(,"client_request_id":" a/b é \\ ? "})", true},
      {read, "request id of 128 blanks",
       "{" + p1 + R"(,"client_request_id":)" + CaseText(" ", 128) + "}", true},
      {read, "request id of 129", "{" + p1 + R"(,"client_request_id":)" + CaseText("c", 129) + "}",
       false},
      {read, "request id with a NUL", "{" + p1 + R"(,"client_request_id":"a\u0000"})", false},
      {read, "unknown member", "{" + p1 + R"(,"cursor":"x"})", false},

      // Timeline read.
      {tread, "timeline read", tl + "}", true},
      {tread, "timeline read without a node", "{" + p1 + "}", false},
      {tread, "no paths", tl + R"(,"paths":[]})", true},
      {tread, "all paths",
       tl + R"(,"paths":[".video-editor/manifest.json","document/settings.json",)"
            R"("document/assets.json","document/tracks.json","document/clips.json",)"
            R"("document/timeline.json","runtime/export.json"]})",
       true},
      {tread, "11 paths",
       tl + R"(,"paths":)" +
           CaseArray(11, [](int) { return std::string("\"document/clips.json\""); }) + "}",
       false},
      {tread, "path outside the seven", tl + R"(,"paths":["document/other.json"]})", false},
      {tread, "repeated path", tl + R"(,"paths":["runtime/export.json","runtime/export.json"]})",
       false},

      // Commit.
      {commit, "commit", cm + "}", true},
      {commit, "commit without a revision", "{" + p1 + "}", false},
      {commit, "revision of 2048", "{" + p1 + R"(,"base_revision":)" + CaseText("r", 2048) + "}",
       true},
      {commit, "revision of 2049", "{" + p1 + R"(,"base_revision":)" + CaseText("r", 2049) + "}",
       false},
      {commit, "revision of any characters", "{" + p1 + R"(,"base_revision":"a b/é\u0000\n"})",
       true},
      {commit, "empty revision", "{" + p1 + R"(,"base_revision":""})", false},
      {commit, "numeric revision", "{" + p1 + R"(,"base_revision":5})", false},
      {commit, "50 nodes", cm + R"(,"nodes":)" + objects(50) + "}", true},
      {commit, "51 nodes", cm + R"(,"nodes":)" + objects(51) + "}", false},
      {commit, "51 groups", cm + R"(,"groups":)" + objects(51) + "}", false},
      {commit, "100 edges", cm + R"(,"edges":)" + objects(100) + "}", true},
      {commit, "101 edges", cm + R"(,"edges":)" + objects(101) + "}", false},
      {commit, "a node that is not an object", cm + R"(,"nodes":[{"id":"a"},1]})", false},
      {commit, "an edge that is an array", cm + R"(,"edges":[[]]})", false},
      {commit, "delete ids", cm + R"(,"delete_ids":{"nodes":["a"]}})", true},
      {commit, "delete ids as a list", cm + R"(,"delete_ids":["a"]})", false},
      {commit, "groups as an object", cm + R"(,"groups":{}})", false},

      // Timeline commit.
      {tcommit, "timeline commit", tc + R"(,"patch":{}})", true},
      {tcommit, "patch as a text", tc + R"(,"patch":"x"})", false},
      {tcommit, "patch as a list", tc + R"(,"patch":[]})", false},
      {tcommit, "patch null", tc + R"(,"patch":null})", false},
      {tcommit, "without a patch", tc + "}", false},
      {tcommit, "key with a blank",
       R"({"project_id":"p1","workflow_node_id":"n1","idempotency_key":"k 1","patch":{}})", false},
      {tcommit, "key of 128",
       R"({"project_id":"p1","workflow_node_id":"n1","patch":{},"idempotency_key":)" +
           CaseText("k", 128) + "}",
       true},

      // Run.
      {run, "run", runb + "}", true},
      {run, "run without a request id", "{" + p1 + "}", false},
      {run, "failed only false without a group", runb + R"(,"failed_only":false})", false},
      {run, "failed only with a group", runb + R"(,"failed_only":true,"group_node_id":"g1"})",
       true},
      {run, "rerun false with a node", runb + R"(,"rerun_completed":false,"node_id":"n1"})", false},
      {run, "rerun with a group", runb + R"(,"rerun_completed":true,"group_node_id":"g1"})", false},
      {run, "rerun", runb + R"(,"rerun_completed":true})", true},
      {run, "node and group", runb + R"(,"node_id":"n1","group_node_id":"g1"})", false},
      {run, "node", runb + R"(,"node_id":"n1"})", true},
      {run, "group", runb + R"(,"group_node_id":"g1"})", true},
      {run, "failed only as a text", runb + R"(,"failed_only":"true","group_node_id":"g1"})",
       false},

      // Run cancel.
      {cancel, "cancel", R"({"project_id":"p1","workflow_run_id":"w1"})", true},
      {cancel, "cancel without a run", "{" + p1 + "}", false},
      {cancel, "run id with a blank", R"({"project_id":"p1","workflow_run_id":"w 1"})", false},
  };
}

}  // namespace zelnor::capabilitymcp::testsupport
