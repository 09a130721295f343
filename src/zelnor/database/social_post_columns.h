// The list and post JSON column types of social publishing: JSONStringList, SocialPostMediaList
// and SocialPostPayload, core column types (beside SocialPublisherJSONMap in column_types.h) so
// that the records of other domains, and the task centre's social post decoder, read them without
// linking publishing/socialpublisher.
//
// Writing: an empty string list or media list writes "[]"; a media list is normalised first; a
// payload is normalised on a copy, which is written with its four keys.
// Reading: NULL, or text or bytes that are empty or white space, give the empty value (a payload
// then normalised, so its hashtags and media are []); text, bytes or JSON are decoded into a fresh
// value, a media list and a payload then normalised; a value of another kind fails with
// "unsupported JSON scan type %T", a document of the wrong shape with the JSON decoder's error.
// The destination is left untouched on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// A JSON array of texts.
struct JSONStringList {
  std::vector<std::string> items;

  JSONStringList() = default;
  explicit JSONStringList(std::vector<std::string> v) : items(std::move(v)) {}
  bool empty() const { return items.empty(); }

  Status Scan(const orm::Value& value);
  std::string Encode() const;

  friend bool operator==(const JSONStringList&, const JSONStringList&) = default;
};

// One media item of a post.
struct SocialPostMedia {
  std::string ResourceID;
  std::string ResourceVersionID;  // left out of the JSON when empty
  std::string MediaType;          // lower case once normalised
  int64_t SortOrder = 0;          // 0, 1, 2 ... once normalised

  static const json::Record<SocialPostMedia>& JsonRecord();
  friend bool operator==(const SocialPostMedia&, const SocialPostMedia&) = default;
};

// The media of a post, normalised on every write and read.
struct SocialPostMediaList {
  std::vector<SocialPostMedia> items;

  SocialPostMediaList() = default;
  explicit SocialPostMediaList(std::vector<SocialPostMedia> v) : items(std::move(v)) {}
  bool empty() const { return items.empty(); }

  // Ids trimmed, media type trimmed and lower-cased, a negative sort order replaced by the item's
  // position, a stable sort by sort order, then renumbered from 0. No item is dropped.
  void Normalize();
  Status Scan(const orm::Value& value);
  // The normalised list as JSON ("[]" when empty).
  std::string Encode() const;

  friend bool operator==(const SocialPostMediaList&, const SocialPostMediaList&) = default;
};

// At most this many hashtags are kept, each cut to this many code points.
inline constexpr size_t kSocialPostMaxHashtags = 30;
inline constexpr size_t kSocialPostMaxHashtagRunes = 100;

// The content of a post.
struct SocialPostPayload {
  std::string Title;
  std::string Content;
  std::vector<std::string> Hashtags;
  SocialPostMediaList Media;

  // Title and content trimmed; hashtags reduced to letters, numbers and "_", empty ones dropped,
  // cut at 100 code points, the first of each case-insensitive form kept, at most 30; media
  // normalised.
  void Normalize();
  Status Scan(const orm::Value& value);
  // The normalised copy as JSON.
  std::string Encode() const;

  static const json::Record<SocialPostPayload>& JsonRecord();
  friend bool operator==(const SocialPostPayload&, const SocialPostPayload&) = default;
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::JSONStringList> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::JSONStringList& v) { return Value::Json(v.Encode()); }
  static Status Scan(Value v, database::JSONStringList* out) { return out->Scan(v); }
  static bool IsZero(const database::JSONStringList& v) { return v.empty(); }
};

template <>
struct ColumnType<database::SocialPostMediaList> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::SocialPostMediaList& v) { return Value::Json(v.Encode()); }
  static Status Scan(Value v, database::SocialPostMediaList* out) { return out->Scan(v); }
  static bool IsZero(const database::SocialPostMediaList& v) { return v.empty(); }
};

template <>
struct ColumnType<database::SocialPostPayload> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::SocialPostPayload& v) { return Value::Json(v.Encode()); }
  static Status Scan(Value v, database::SocialPostPayload* out) { return out->Scan(v); }
  static bool IsZero(const database::SocialPostPayload&) { return false; }
};

}  // namespace zelnor::orm

namespace zelnor::json {

template <>
struct Codec<database::JSONStringList> {
  static Status Encode(std::string& out, const database::JSONStringList& v, const WriteOptions& o) {
    return Codec<std::vector<std::string>>::Encode(out, v.items, o);
  }
  static Status Decode(const Value& v, database::JSONStringList& out, DecodeState& st) {
    return Codec<std::vector<std::string>>::Decode(v, out.items, st);
  }
  static bool IsEmpty(const database::JSONStringList& v) { return v.empty(); }
  static std::string GoType() { return "database.JSONStringList"; }
};

template <>
struct Codec<database::SocialPostMediaList> {
  static Status Encode(std::string& out, const database::SocialPostMediaList& v,
                       const WriteOptions& o) {
    return Codec<std::vector<database::SocialPostMedia>>::Encode(out, v.items, o);
  }
  static Status Decode(const Value& v, database::SocialPostMediaList& out, DecodeState& st) {
    return Codec<std::vector<database::SocialPostMedia>>::Decode(v, out.items, st);
  }
  static bool IsEmpty(const database::SocialPostMediaList& v) { return v.empty(); }
  static std::string GoType() { return "database.SocialPostMediaList"; }
};

}  // namespace zelnor::json
