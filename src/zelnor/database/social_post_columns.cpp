/*
 * Moves string lists, post media and post payloads between C++ values and JSON column text.
 * Reading goes through scanSocialPublisherColumn and writing through encodeSocialPublisherColumn;
 * media lists and payloads are also normalised on both paths, so a row written by other means is
 * still read in the same form. The JsonRecord tables name the JSON keys. They are built once and
 * never destroyed, so they stay usable while the program exits.
 */
#include "zelnor/database/social_post_columns.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "zelnor/base/regex.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"

namespace zelnor::database {
namespace {

// Reads a JSON column value into a fresh T and hands it over only when it decoded. NULL and blank
// text give T's empty value.
template <class T>
Status scanSocialPublisherColumn(const orm::Value& value, T* out) {
  switch (value.kind()) {
    case orm::Value::Kind::kNull:
      *out = T();
      return Ok();
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
    case orm::Value::Kind::kJson:
      break;
    default:
      return UnsupportedJSONScanType(value.kind());
  }
  T fresh;
  // Empty text is not a JSON document and would fail to decode, so blank input keeps the empty
  // value.
  if (!IsBlank(value.text())) {
    if (Status st = json::Unmarshal(value.text(), &fresh); !st) return Fail(st.error());
  }
  *out = std::move(fresh);
  return Ok();
}

// The result is plain text with no Status, so a failed Marshal comes out as an empty string.
template <class T>
std::string encodeSocialPublisherColumn(const T& v) {
  Result<std::string> text = json::Marshal(v);
  return text.value_or(std::string());
}

// One code point kept in a hashtag: a Unicode letter, a Unicode number of any category, or "_".
bool socialHashtagRune(std::string_view rune_text) {
  static const Regex& kKept = *new Regex(Regex::MustCompile(R"([\p{L}\p{N}_])"));
  return kKept.FullMatch(rune_text);
}

// The hashtag reduced to its kept code points, cut at the limit.
std::string socialHashtagText(std::string_view tag) {
  std::string out;
  size_t runes = 0;
  // The limit counts kept code points only: "#Hello, 世界!" gives "Hello世界", 7 counted, the four
  // others dropped.
  while (!tag.empty() && runes < kSocialPostMaxHashtagRunes) {
    DecodedRune r = DecodeRune(tag);
    const std::string_view text = tag.substr(0, r.size);
    tag.remove_prefix(r.size);
    // A genuine U+FFFD takes three bytes in UTF-8, so size 1 marks a malformed byte; it is skipped
    // alone and never reaches the regex.
    const bool invalid = r.rune == U'\uFFFD' && r.size == 1;
    if (invalid || !socialHashtagRune(text)) continue;
    out.append(text);
    ++runes;
  }
  return out;
}

}  // namespace

const json::Record<SocialPostMedia>& SocialPostMedia::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<SocialPostMedia>("database.SocialPostMedia")
          .Field("resource_id", &SocialPostMedia::ResourceID)
          .Field("resource_version_id", &SocialPostMedia::ResourceVersionID, json::kOmitEmpty)
          .Field("media_type", &SocialPostMedia::MediaType)
          .Field("sort_order", &SocialPostMedia::SortOrder));
  return r;
}

const json::Record<SocialPostPayload>& SocialPostPayload::JsonRecord() {
  static const auto& r = *new auto(json::Record<SocialPostPayload>("database.SocialPostPayload")
                                       .Field("title", &SocialPostPayload::Title)
                                       .Field("content", &SocialPostPayload::Content)
                                       .Field("hashtags", &SocialPostPayload::Hashtags)
                                       .Field("media", &SocialPostPayload::Media));
  return r;
}

Status JSONStringList::Scan(const orm::Value& value) {
  return scanSocialPublisherColumn(value, this);
}

std::string JSONStringList::Encode() const { return encodeSocialPublisherColumn(*this); }

void SocialPostMediaList::Normalize() {
  for (size_t i = 0; i < items.size(); ++i) {
    SocialPostMedia& m = items[i];
    m.ResourceID = std::string(TrimSpace(std::string_view(m.ResourceID)));
    m.ResourceVersionID = std::string(TrimSpace(std::string_view(m.ResourceVersionID)));
    m.MediaType = ToLower(TrimSpace(std::string_view(m.MediaType)));
    // Sort orders 5, -1, 0 become 5, 1, 0 here; after the sort and renumbering the items stand in
    // reverse, as 0, 1, 2.
    if (m.SortOrder < 0) m.SortOrder = static_cast<int64_t>(i);
  }
  // Stability matters on ties: a replaced position can equal an order that was given, and such
  // items keep their list order.
  std::stable_sort(
      items.begin(), items.end(),
      [](const SocialPostMedia& a, const SocialPostMedia& b) { return a.SortOrder < b.SortOrder; });
  for (size_t i = 0; i < items.size(); ++i) items[i].SortOrder = static_cast<int64_t>(i);
}

Status SocialPostMediaList::Scan(const orm::Value& value) {
  SocialPostMediaList fresh;
  if (Status st = scanSocialPublisherColumn(value, &fresh); !st) return Fail(st.error());
  fresh.Normalize();
  *this = std::move(fresh);
  return Ok();
}

std::string SocialPostMediaList::Encode() const {
  // Encode is const, so the caller's list keeps its order and only the copy is rearranged.
  SocialPostMediaList copy = *this;
  copy.Normalize();
  return encodeSocialPublisherColumn(copy);
}

void SocialPostPayload::Normalize() {
  Title = std::string(TrimSpace(std::string_view(Title)));
  Content = std::string(TrimSpace(std::string_view(Content)));
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& tag : Hashtags) {
    // Tested against the kept tags, so empty and repeated ones do not use up the 30 places.
    if (kept.size() >= kSocialPostMaxHashtags) break;
    std::string text = socialHashtagText(tag);
    if (text.empty()) continue;
    // Compared after reduction and in lower case, while the kept text has its own case: "#News",
    // "news!" and "NEWS" leave just "News".
    if (!seen.insert(ToLower(text)).second) continue;
    kept.push_back(std::move(text));
  }
  Hashtags = std::move(kept);
  Media.Normalize();
}

Status SocialPostPayload::Scan(const orm::Value& value) {
  SocialPostPayload fresh;
  if (Status st = scanSocialPublisherColumn(value, &fresh); !st) return Fail(st.error());
  fresh.Normalize();
  *this = std::move(fresh);
  return Ok();
}

std::string SocialPostPayload::Encode() const {
  SocialPostPayload copy = *this;
  copy.Normalize();
  return encodeSocialPublisherColumn(copy);
}

}  // namespace zelnor::database
