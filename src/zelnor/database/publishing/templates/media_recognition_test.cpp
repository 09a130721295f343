/*
 * Checks the media recognition model entirely in memory: records are built by hand, passed to the
 * functions under test, and compared as JSON text, column entries or version tokens. Four small
 * helpers build a template with a chosen media version, build a source, and read or store its
 * recognition, so state travels through the same template fields that the production functions
 * use. The table tests start each case from a fresh copy of a base record, which keeps one case
 * from affecting the next. The tests of failing edits and merges also compare the record with its
 * starting state, because a failure must leave it as it was.
 */
#include "zelnor/database/publishing/templates/media_recognition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/media_recognition_internal.h"

namespace zelnor::database {
namespace {

// The fraction is 123456000 nanoseconds, which the expected JSON shows as .123456, so the tests
// also see that fractions of a second survive storing and that trailing zeros are dropped.
const Time kMediaAt = Time::FromUnix(1760000000, 123456000);

// A template whose binding shows media version (none when version is null; an empty one when "").
TemplatesPO mediaTemplateOf(const char* version) {
  TemplatesPO t;
  // Source type and preview path meet two of the conditions of InvalidateChangedProjectMedia from
  // the start; its cases then break one condition at a time.
  t.SourceType = "project";
  t.PreviewPath = "preview/a.mp4";
  if (version != nullptr) {
    // The version goes straight into the MediaVersion field and SetMediaVersion is not called, so
    // the tests can use short names such as "mv" in place of a hash. An empty version still
    // produces a binding, which differs from having none.
    PublicationMediaBinding b{"r1", "", "obj", version, "", "", 7};
    t.PublicationMediaBinding = orm::Json(*json::Marshal(b));
  }
  return t;
}

// The operator comes last here because it is usually 0, while MediaSource holds it before the
// generation. Take care with the order when adding calls: both are int64_t, so a swap compiles.
MediaSource mediaSourceOf(std::string_view kind, int64_t generation, int64_t op = 0) {
  return MediaSource{std::string(kind), op, generation, kMediaAt};
}

// A failed read is reported and then answered with an empty recognition, so the calling test goes
// on and its own comparison fails too.
VideoRecognition recognitionOfRecord(const TemplatesPO& t) {
  Result<VideoRecognition> r = Recognition(t);
  ZELNOR_EXPECT_OK(r);
  return r ? *r : VideoRecognition{};
}

// Returns void because a fatal assertion needs it. Such an assertion leaves only this helper, so
// the calling test continues after a failure here.
void storeOnRecord(TemplatesPO& t, const VideoRecognition& r) {
  Status st = StoreRecognition(t, r);
  ZELNOR_ASSERT_OK(st);
}

TEST(MediaVersionTest, SixItemsJoinedByNul) {
  // Even an empty binding hashes six bytes, the five separators and the digit 0 of its size, so
  // its media version is a full hash and never "".
  PublicationMediaBinding empty;
  SetMediaVersion(empty);
  // printf '\0\0\0\0\0000' | sha256sum
  EXPECT_EQ(empty.MediaVersion, "22243ae1701c7e72c453b22eb8f6a113d45c00abcdcc9a2e056eec60c381bbeb");
  // "stale" stands in the MediaVersion field. It is not one of the six hashed items, so the old
  // version must not influence the new one and is simply overwritten.
  PublicationMediaBinding full{"r1", "v1", "obj", "stale", "abc", "etag", 42};
  SetMediaVersion(full);
  // printf 'r1\0v1\0obj\0abc\0etag\00042' | sha256sum
  EXPECT_EQ(full.MediaVersion, "05d9c073d3e223ac01e7ac0561aecd426285fd3d5b80b74251d221089680450b");
}

TEST(MediaRecordsTest, JSONForms) {
  // Absent values and sources are written as null and generation 0 stays, while an empty task
  // queue and an empty status disappear from the object.
  VideoRecognition r;
  EXPECT_EQ(*json::Marshal(r),
            R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"generation":0,)"
            R"("sources":null})");
  r.Values = MediaValues{12, "en", "16:9"};
  r.Meta.TaskQueue = "q";
  r.Meta.Generation = 2;
  // The map sorts its keys, so "aspect_ratio" is written before "language" although it is listed
  // second here. The machine source has operator 0 and generation 0 and therefore shows neither
  // key; the manual one keeps 9 and 2.
  r.Meta.Sources = std::map<std::string, MediaSource>{
      {"language", mediaSourceOf("manual", 2, 9)}, {"aspect_ratio", mediaSourceOf("machine", 0)}};
  r.Status = "succeeded";
  EXPECT_EQ(*json::Marshal(r),
            R"({"duration_seconds":12,"language":"en","aspect_ratio":"16:9","task_queue":"q",)"
            R"("generation":2,"sources":{"aspect_ratio":{"kind":"machine",)"
            R"("at":"2025-10-09T08:53:20.123456Z"},"language":{"kind":"manual","operator":9,)"
            R"("generation":2,"at":"2025-10-09T08:53:20.123456Z"}},"status":"succeeded"})");
  // The round trip is compared as JSON, which covers values, bookkeeping and status in one check.
  VideoRecognition back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*json::Marshal(r), &back));
  EXPECT_EQ(*json::Marshal(back), *json::Marshal(r));

  // Unlike the stored recognition, the read model writes its empty attribute version and
  // generation 0, so a reader finds the same keys whatever the state.
  GalleryMedia m;
  m.MediaVersion = "mv";
  m.RecognitionStatus = "not_started";
  EXPECT_EQ(*json::Marshal(m),
            R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"media_version":"mv",)"
            R"("recognition_status":"not_started","recognition_generation":0,)"
            R"("attribute_version":"","field_sources":null})");
}

TEST(MediaEditTest, Decoding) {
  struct Case {
    const char* name;
    const char* json;
    std::string expected;  // ExpectedVersion
    // Whether the raw duration key must count as present after decoding; bucket says the same for
    // the other key.
    bool duration = false;
    bool bucket = false;
    bool fails = false;
  } cases[] = {
      {"string version", R"({"media_version":"m","expected_version":"v1"})", "v1"},
      {"numeric version", R"({"media_version":"m","expected_version":7})", ""},
      {"null version", R"({"media_version":"m","expected_version":null})", ""},
      {"object version", R"({"media_version":"m","expected_version":{"a":1}})", ""},
      {"absent version", R"({"media_version":"m"})", ""},
      {"null duration is present", R"({"expected_version":"v","duration_seconds":null})", "v",
       true},
      {"bucket", R"({"duration_bucket":"short"})", "", false, true},
      {"language of the wrong type", R"({"language":5})", "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaEdit e;
    Status st = json::Unmarshal(c.json, &e);
    if (c.fails) {
      EXPECT_FALSE(st.ok());
      continue;
    }
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(e.ExpectedVersion, c.expected);
    // Presence is read from the raw text: a JSON null is kept as text and is not empty, which lets
    // a later step refuse the key even when its value is null.
    EXPECT_EQ(!e.DurationSeconds.empty(), c.duration);
    EXPECT_EQ(!e.DurationBucket.empty(), c.bucket);
  }
  MediaEdit e;
  ZELNOR_ASSERT_OK(
      json::Unmarshal(R"({"media_version":"m","expected_version":"v","language":"en"})", &e));
  EXPECT_EQ(e.MediaVersion, "m");
  EXPECT_EQ(e.Language, "en");
  EXPECT_FALSE(e.AspectRatio.has_value());
  // The two duration keys vanish when absent, but an absent aspect ratio is written as null.
  EXPECT_EQ(*json::Marshal(e),
            R"({"media_version":"m","expected_version":"v","language":"en","aspect_ratio":null})");
}

TEST(RecognitionTest, ReadsTheRecordAndCopiesTheSources) {
  TemplatesPO t;
  // A template whose recognition fields were never filled reads as an empty recognition, not as an
  // error.
  EXPECT_EQ(*json::Marshal(recognitionOfRecord(t)), *json::Marshal(VideoRecognition{}));
  VideoRecognition r;
  r.Values = MediaValues{5, "ja", std::nullopt};
  r.Meta.Generation = 3;
  r.Meta.Sources = std::map<std::string, MediaSource>{{"language", mediaSourceOf("manual", 3, 1)}};
  r.Status = "running";
  storeOnRecord(t, r);
  // The sources must be copied out of the record: adding a key to this copy may not show up in the
  // next read.
  VideoRecognition copy = recognitionOfRecord(t);
  EXPECT_EQ(*json::Marshal(copy), *json::Marshal(r));
  (*copy.Meta.Sources)["aspect_ratio"] = mediaSourceOf("machine", 3);
  EXPECT_EQ(recognitionOfRecord(t).Meta.Sources->size(), 1u);  // the record is unchanged

  // The text is valid JSON but its generation has the wrong type. It has to be an error, since an
  // empty recognition would lose the real generation without notice.
  t.VideoRecognitionMeta = orm::Json(R"({"generation":"x"})");
  EXPECT_FALSE(Recognition(t).has_value());
}

TEST(RecognitionTest, ColumnsAndStoringFollowOneRule) {
  struct Case {
    const char* name;
    VideoRecognition r;
    // Whether the meta is expected to be written at all, both in the column updates and on the
    // record.
    bool meta;
  };
  VideoRecognition queueOnly;
  queueOnly.Meta.TaskQueue = "q";
  VideoRecognition oneSource;
  oneSource.Meta.Sources =
      std::map<std::string, MediaSource>{{"language", mediaSourceOf("manual", 0)}};
  // The map is present but has no entries. That counts as having no source, so with generation 0
  // the meta stays NULL.
  VideoRecognition emptySources;
  emptySources.Meta.Sources.emplace();
  VideoRecognition generation;
  generation.Meta.Generation = 4;
  generation.Status = "pending";
  const Case cases[] = {{"nothing", {}, false},
                        {"generation 0 with a task queue", queueOnly, false},
                        {"generation 0 with one source", oneSource, true},
                        {"generation 0 with an empty sources map", emptySources, false},
                        {"generation 4", generation, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<orm::ColumnMap> cols = RecognitionColumns(c.r);
    ZELNOR_ASSERT_OK(cols);
    ASSERT_EQ(cols->size(), 5u);
    // The order is part of the check, because the lines below pick entries by position: index 3 is
    // the status and index 4 the meta.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(cols->items()[i].first, kRecognitionColumns[i]);
    const orm::Value& meta = cols->items()[4].second.value();
    EXPECT_EQ(!meta.IsNull(), c.meta);
    EXPECT_EQ(cols->items()[3].second.value().IsNull(), c.r.Status.empty());
    TemplatesPO t;
    // Old meta and an old status are set first, so that storing has to clear them. On a blank
    // record, a store that merely skipped empty parts would pass unnoticed.
    t.VideoRecognitionMeta = orm::Json("{}");
    t.VideoRecognitionStatus = "failed";
    storeOnRecord(t, c.r);
    EXPECT_EQ(!t.VideoRecognitionMeta.empty(), c.meta);
    if (c.meta) {
      // Both paths must write the same text, otherwise the row and the record in memory would
      // differ after one transaction.
      EXPECT_EQ(t.VideoRecognitionMeta.text, meta.text());
    }
    EXPECT_EQ(t.VideoRecognitionStatus.has_value(), !c.r.Status.empty());
  }
}

TEST(RecognitionTest, AttributeVersion) {
  VideoRecognition base;
  base.Values = MediaValues{10, "en", "1:1"};
  base.Meta.Generation = 2;
  base.Meta.Sources =
      std::map<std::string, MediaSource>{{"language", mediaSourceOf("manual", 2, 5)}};
  const std::string v = attributeVersion(base);
  ASSERT_EQ(v.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(VideoRecognition&)> change;
    // True for a change to a value or to one of the two hashed sources, false for the
    // recognition's own bookkeeping. For example, moving the language source from generation 2 to
    // 3 changes the token, but moving the recognition from 2 to 9 does not.
    bool changes;
  } cases[] = {
      {"duration", [](VideoRecognition& r) { r.Values.DurationSeconds = 11; }, true},
      {"language", [](VideoRecognition& r) { r.Values.Language = "ja"; }, true},
      {"aspect ratio", [](VideoRecognition& r) { r.Values.AspectRatio.reset(); }, true},
      {"source kind", [](VideoRecognition& r) { (*r.Meta.Sources)["language"].Kind = "machine"; },
       true},
      {"source operator", [](VideoRecognition& r) { (*r.Meta.Sources)["language"].Operator = 6; },
       true},
      {"source generation",
       [](VideoRecognition& r) { (*r.Meta.Sources)["language"].Generation = 3; }, true},
      {"source time",
       [](VideoRecognition& r) {
         (*r.Meta.Sources)["language"].At = kMediaAt.Add(std::chrono::seconds(1));
       },
       true},
      {"aspect ratio source added",
       [](VideoRecognition& r) { (*r.Meta.Sources)["aspect_ratio"] = mediaSourceOf("machine", 2); },
       true},
      {"same instant at another offset",
       [](VideoRecognition& r) { (*r.Meta.Sources)["language"].At = kMediaAt.In(2 * 3600); },
       false},
      {"status", [](VideoRecognition& r) { r.Status = "failed"; }, false},
      {"generation", [](VideoRecognition& r) { r.Meta.Generation = 9; }, false},
      {"task queue", [](VideoRecognition& r) { r.Meta.TaskQueue = "other"; }, false},
      {"other source key",
       [](VideoRecognition& r) {
         (*r.Meta.Sources)["duration_seconds"] = mediaSourceOf("machine", 2);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change is applied to a new copy of the base, so a differing token can come only from
    // that one change.
    VideoRecognition r = base;
    c.change(r);
    EXPECT_EQ(attributeVersion(r) != v, c.changes);
  }
}

TEST(RecognitionTest, ReviewMedia) {
  TemplatesPO none = mediaTemplateOf(nullptr);
  EXPECT_FALSE(ReviewMedia(none)->has_value());
  // Here the recognition fields are filled but the binding's media version is empty. The missing
  // version decides, and no read model is given.
  TemplatesPO empty = mediaTemplateOf("");
  empty.VideoLanguage = "en";
  empty.VideoRecognitionStatus = "succeeded";
  EXPECT_FALSE(ReviewMedia(empty)->has_value());

  TemplatesPO t = mediaTemplateOf("mv1");
  Result<std::optional<GalleryMedia>> m = ReviewMedia(t);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->MediaVersion, "mv1");
  EXPECT_EQ((*m)->RecognitionStatus, "not_started");
  // With nothing stored, the token is that of an empty recognition and not an empty string, so a
  // reviewer has a real version to send back with the first edit.
  EXPECT_EQ((*m)->AttributeVersion, attributeVersion(VideoRecognition{}));
  VideoRecognition r;
  r.Values.Language = "ko";
  r.Meta.Generation = 2;
  r.Meta.Sources = std::map<std::string, MediaSource>{{"language", mediaSourceOf("machine", 2)}};
  r.Status = "succeeded";
  storeOnRecord(t, r);
  m = ReviewMedia(t);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->Values.Language, "ko");
  EXPECT_EQ((*m)->RecognitionStatus, "succeeded");
  EXPECT_EQ((*m)->RecognitionGeneration, 2);
  EXPECT_EQ((*m)->AttributeVersion, attributeVersion(r));
  EXPECT_EQ((*m)->FieldSources->size(), 1u);
}

TEST(RecognitionTest, PrepareReviewMedia) {
  VideoRecognition finished;
  finished.Values = MediaValues{30, "en", "9:16"};
  finished.Meta.TaskQueue = "old";
  finished.Meta.Generation = 3;
  finished.Meta.Sources =
      std::map<std::string, MediaSource>{{"language", mediaSourceOf("manual", 3)}};
  finished.Status = "failed";
  struct Case {
    const char* name;
    const char* version;  // t's media version (null: no binding)
    bool hasPrevious;
    const char* previousVersion;  // null: no binding
    VideoRecognition previous;
    // Comparing the whole JSON also proves what must be gone: after a restart the old values,
    // sources and status may not remain.
    std::string want;  // JSON of the stored recognition
  } cases[] = {
      {"two records without media carry over", nullptr, true, "", finished,
       *json::Marshal(finished)},
      {"same media carries over", "mv", true, "mv", finished, *json::Marshal(finished)},
      {"first media of a new template",
       "mv",
       false,
       nullptr,
       {},
       R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"task_queue":"q",)"
       R"("generation":1,"sources":null,"status":"pending"})"},
      {"new template without media",
       nullptr,
       false,
       nullptr,
       {},
       R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"generation":0,)"
       R"("sources":null})"},
      {"changed media", "mv2", true, "mv", finished,
       R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"task_queue":"q",)"
       R"("generation":4,"sources":null,"status":"pending"})"},
      {"media removed at generation 3", "", true, "mv", finished,
       R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"generation":4,)"
       R"("sources":null})"},
      {"media removed at generation 0",
       nullptr,
       true,
       "mv",
       {},
       R"({"duration_seconds":null,"language":null,"aspect_ratio":null,"generation":0,)"
       R"("sources":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new record starts without any recognition, so whatever is read back later was put there
    // by PrepareReviewMedia.
    TemplatesPO t = mediaTemplateOf(c.version);
    // This is built for every case, but a case without a previous record passes null below. A
    // previous version of "" and a missing binding both give the media version "", which is why
    // the first case carries over.
    TemplatesPO previous = mediaTemplateOf(c.previousVersion);
    storeOnRecord(previous, c.previous);
    // The queue passed is "q" while the finished recognition holds "old", so the result shows
    // which path ran: carry-over keeps "old", new media gets "q", and removed media has no queue.
    ZELNOR_ASSERT_OK(PrepareReviewMedia(t, c.hasPrevious ? &previous : nullptr, "q"));
    EXPECT_EQ(*json::Marshal(recognitionOfRecord(t)), c.want);
  }
  // Removing media at generation 3 writes the meta {generation 4}; at generation 0 none.
  TemplatesPO removed = mediaTemplateOf(nullptr);
  TemplatesPO before = mediaTemplateOf("mv");
  storeOnRecord(before, finished);
  ZELNOR_ASSERT_OK(PrepareReviewMedia(removed, &before, "q"));
  // The meta holds only queue, generation and sources. Generation 3 becomes 4 even though the
  // media is gone, so media added later starts above each number used before.
  EXPECT_EQ(removed.VideoRecognitionMeta.text, R"({"generation":4,"sources":null})");
}

TEST(RecognitionTest, InvalidateChangedProjectMedia) {
  VideoRecognition done;
  done.Values.Language = "en";
  done.Meta.Generation = 2;
  done.Status = "succeeded";
  struct Case {
    const char* name;
    // Changes the template or the updates before the call. The first case leaves both alone and is
    // the one that acts.
    std::function<void(TemplatesPO&, orm::ColumnMap&)> setUp;
    bool acts;
  } cases[] = {
      {"new preview of a project template", [](TemplatesPO&, orm::ColumnMap&) {}, true},
      {"unchanged preview",
       [](TemplatesPO&, orm::ColumnMap& u) { u.Set("preview_path", "preview/a.mp4"); }, false},
      {"preview not a text", [](TemplatesPO&, orm::ColumnMap& u) { u.Set("preview_path", 3); },
       false},
      {"preview NULL", [](TemplatesPO&, orm::ColumnMap& u) { u.Set("preview_path", nullptr); },
       false},
      {"no preview in the updates",
       [](TemplatesPO&, orm::ColumnMap& u) {
         // Assigning a new map removes the "preview_path" entry set by the loop, so the updates
         // hold only an unrelated column.
         u = {{"name", "n"}};
       },
       false},
      {"not a project template", [](TemplatesPO& t, orm::ColumnMap&) { t.SourceType = "image"; },
       false},
      {"no binding", [](TemplatesPO& t, orm::ColumnMap&) { t.PublicationMediaBinding = {}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplatesPO t = mediaTemplateOf("mv");
    storeOnRecord(t, done);
    // The template shows preview/a.mp4, so this path counts as a change unless the case replaces
    // it.
    orm::ColumnMap updates{{"preview_path", "preview/b.mp4"}};
    c.setUp(t, updates);
    // The snapshot is taken after setUp, so the case without a binding is compared with its
    // already cleared column.
    const TemplatesPO before = t;
    const size_t entries = updates.size();
    ZELNOR_ASSERT_OK(InvalidateChangedProjectMedia(t, updates));
    if (!c.acts) {
      EXPECT_EQ(updates.size(), entries);
      EXPECT_EQ(t.PublicationMediaBinding, before.PublicationMediaBinding);
      EXPECT_EQ(t.VideoRecognitionMeta, before.VideoRecognitionMeta);
      continue;
    }
    EXPECT_TRUE(t.PublicationMediaBinding.empty());
    // Seven entries: the preview path that was there, the binding set to NULL, and the five
    // recognition columns appended in their fixed order. Positions 5 and 6 are therefore the
    // status and the meta.
    ASSERT_EQ(updates.size(), 7u);
    EXPECT_TRUE(updates.items()[1].second.value().IsNull());  // publication_media_binding
    EXPECT_EQ(updates.items()[1].first, "publication_media_binding");
    // Generation 2 moves on to 3, and the queue is left out because the restart uses an empty one.
    EXPECT_EQ(updates.items()[6].second.value().text(), R"({"generation":3,"sources":null})");
    EXPECT_TRUE(updates.items()[5].second.value().IsNull());  // status
    EXPECT_FALSE(t.VideoLanguage.has_value());
  }
  // A binding without a media version also counts: it is cleared, and the recognition of a record
  // without media carries over.
  TemplatesPO t = mediaTemplateOf("");
  storeOnRecord(t, done);
  orm::ColumnMap updates{{"preview_path", "preview/b.mp4"}};
  ZELNOR_ASSERT_OK(InvalidateChangedProjectMedia(t, updates));
  EXPECT_TRUE(t.PublicationMediaBinding.empty());
  // The media version is "" both before and after the binding is cleared, so the comparison finds
  // equal media and generation 2 with its status is kept.
  EXPECT_EQ(*json::Marshal(recognitionOfRecord(t)), *json::Marshal(done));
}

TEST(RecognitionTest, Apply) {
  VideoRecognition start;
  start.Values = MediaValues{10, "en", std::nullopt};
  start.Meta.Generation = 2;
  start.Meta.Sources =
      std::map<std::string, MediaSource>{{"language", mediaSourceOf("manual", 2, 7)}};
  struct Case {
    const char* name;
    MediaValues v;
    MediaSource s;
    // A nil error means the merge must succeed. The two fields below it are read only in that
    // case, so failing cases leave them out.
    Error want;
    MediaValues result;
    std::string languageKind;
  } cases[] = {
      {"the worker's language loses to the reviewer's of its generation, its ratio lands",
       {20, "ja", "16:9"},
       mediaSourceOf("machine", 2),
       {},
       {20, "en", "16:9"},
       "manual"},
      {"the worker's language of a later generation lands",
       {std::nullopt, "ja", std::nullopt},
       mediaSourceOf("machine", 3),
       {},
       {10, "ja", std::nullopt},
       "machine"},
      {"a reviewer's language replaces a reviewer's",
       {std::nullopt, "zh", std::nullopt},
       mediaSourceOf("manual", 2, 8),
       {},
       {10, "zh", std::nullopt},
       "manual"},
      {"a zero duration",
       {0, std::nullopt, std::nullopt},
       mediaSourceOf("machine", 2),
       {},
       {0, "en", std::nullopt},
       "manual"},
      {"negative duration fails before anything else",
       {-1, "bad", "bad"},
       mediaSourceOf("machine", 2),
       ErrInvalidMediaAttributes},
      {"upper-case language",
       {std::nullopt, "EN", std::nullopt},
       mediaSourceOf("manual", 2),
       ErrInvalidMediaAttributes},
      {"unknown aspect ratio after a good language",
       {5, "ko", "5:4"},
       mediaSourceOf("manual", 2),
       ErrInvalidMediaAttributes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoRecognition r = start;
    Status st = ApplyMediaValues(r, c.v, c.s);
    if (!c.want.IsNil()) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c.want));
      // The case with ratio "5:4" brings a good duration of 5 and the language "ko" before the bad
      // value. Neither may reach the record, which works because the merge is done on a copy.
      EXPECT_EQ(*json::Marshal(r), *json::Marshal(start));  // untouched
      continue;
    }
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(*json::Marshal(r.Values), *json::Marshal(c.result));
    // The source must follow the value that won. A machine source of generation 2 meets a manual
    // one of generation 2 and loses, so the kind stays "manual"; with generation 3 it wins and the
    // kind becomes "machine".
    EXPECT_EQ(r.Meta.Sources->at("language").Kind, c.languageKind);
    // A new duration is stored without a source, even in the case that changes it from 10 to 20.
    EXPECT_FALSE(r.Meta.Sources->contains("duration_seconds"));
  }
  // This recognition has no sources map yet, so the first attribute set has to create it, with one
  // entry for the ratio alone.
  VideoRecognition fresh;
  ZELNOR_ASSERT_OK(
      ApplyMediaValues(fresh, {std::nullopt, std::nullopt, "multi"}, mediaSourceOf("machine", 1)));
  EXPECT_EQ(fresh.Meta.Sources->size(), 1u);
}

TEST(RecognitionTest, SaveManualMedia) {
  TemplatesPO base = mediaTemplateOf("mv");
  VideoRecognition r;
  r.Values = MediaValues{12, "en", "1:1"};
  r.Meta.Generation = 3;
  r.Status = "succeeded";
  storeOnRecord(base, r);
  // The token is computed from the recognition itself. It matches the one computed from the
  // template because storing and reading back keep values and sources the same.
  const std::string current = attributeVersion(r);
  // Edits are decoded from JSON and not built as structs, so the rule that a numeric expected
  // version becomes empty is tested together with the save.
  auto edit = [&](const char* json) {
    MediaEdit e;
    ZELNOR_EXPECT_OK(json::Unmarshal(json, &e)) << json;
    return e;
  };
  // The object is left open on purpose: each use appends further keys and the closing brace.
  const std::string good = R"({"media_version":"mv","expected_version":")" + current + "\"";
  struct Case {
    const char* name;
    std::string json;
    Error want;
  } cases[] = {
      {"duration null", good + R"(,"duration_seconds":null})", ErrInvalidMediaAttributes},
      {"duration bucket", good + R"(,"duration_bucket":"long"})", ErrInvalidMediaAttributes},
      {"no media version", R"({"expected_version":")" + current + "\"}", ErrMediaAttributesChanged},
      {"other media version", R"({"media_version":"mv2","expected_version":")" + current + "\"}",
       ErrMediaAttributesChanged},
      {"numeric expected version", R"({"media_version":"mv","expected_version":7})",
       ErrMediaAttributesChanged},
      {"stale expected version", R"({"media_version":"mv","expected_version":"x"})",
       ErrMediaAttributesChanged},
      {"language outside the list", good + R"(,"language":"fr"})", ErrInvalidMediaAttributes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplatesPO t = base;
    MediaEdit e = edit(c.json.c_str());
    Status st = SaveManualMedia(t, &e, 9, kMediaAt);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
    // The base has the language "en" and a stored meta, so a partly applied edit would show in one
    // of these two comparisons.
    EXPECT_EQ(t.VideoLanguage, base.VideoLanguage);
    EXPECT_EQ(t.VideoRecognitionMeta, base.VideoRecognitionMeta);
  }
  TemplatesPO t = base;
  // A null edit succeeds and changes nothing, so callers can pass on a missing edit without a
  // check.
  ZELNOR_EXPECT_OK(SaveManualMedia(t, nullptr, 9, kMediaAt));
  EXPECT_EQ(t.VideoRecognitionMeta, base.VideoRecognitionMeta);
  MediaEdit e = edit((good + R"(,"language":"zh"})").c_str());
  // The time is given at an offset of minus five hours but names the same instant, so the stored
  // source must show the UTC form.
  ZELNOR_ASSERT_OK(SaveManualMedia(t, &e, 9, kMediaAt.In(-5 * 3600)));
  VideoRecognition saved = recognitionOfRecord(t);
  EXPECT_EQ(saved.Values.Language, "zh");
  // The edit carries no aspect ratio, and absent means unchanged, so the old value remains.
  EXPECT_EQ(saved.Values.AspectRatio, "1:1");
  EXPECT_EQ(saved.Status, "succeeded");
  EXPECT_EQ(saved.Meta.Generation, 3);
  const MediaSource& s = saved.Meta.Sources->at("language");
  EXPECT_EQ(s.Kind, "manual");
  EXPECT_EQ(s.Operator, 9);
  // The source takes the recognition's current generation, 3. That is what protects the value: a
  // machine result of generation 3 cannot replace it, while one of a later generation can.
  EXPECT_EQ(s.Generation, 3);
  EXPECT_EQ(s.At.FormatRFC3339Nano(), "2025-10-09T08:53:20.123456Z");
}

}  // namespace
}  // namespace zelnor::database
