// The content of one template version, the newest version of a template, and the two clocks of a
// publication: when the media file of a version was submitted (media_uploaded_at) and when the
// template first became public (first_published_at).
//
// A live template gets new versions as staged revisions: the content waits in review_content (as
// the JSON of TemplatePublicationContent) while the live columns keep serving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/templaterecords/publication_media.h"
#include "zelnor/database/publishing/templaterecords/records.h"
#include "zelnor/database/publishing/templates/media_recognition.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The remark of the audit row that records an approved private first version.
inline constexpr std::string_view kInitialPrivateAuthorVersion = "initial private author version";

// One staged version of a template, as stored in review_content. Keys in this order;
// "media_uploaded_at" left out when absent.
struct TemplatePublicationContent {
  std::optional<Time> MediaUploadedAt;
  std::optional<PublicationMediaBinding> MediaBinding;  // null for none
  database::VideoRecognition VideoRecognition;
  std::string Name;
  std::string Description;
  std::string CoverPath;
  std::string VideoCoverPath;
  std::string PreviewPath;
  std::string AspectRatio;
  std::string Category;
  std::vector<std::string> Tags;
  json::RawJSON RemixSnapshot;  // any JSON, kept verbatim
  bool PubliclyVisible = false;

  // Exactly the seventeen content columns: publication_media_binding, the seven texts, tag,
  // remix_snapshot, publicly_visible, the five video columns (by columns() of the recognition)
  // and media_uploaded_at. Never status, is_published, the review columns, updated_at or
  // first_published_at: callers add those.
  Result<orm::ColumnMap> updates() const;

  static const json::Record<TemplatePublicationContent>& JsonRecord();
};

// t's content. A stored binding or recognition meta that does not decode is an error.
Result<TemplatePublicationContent> PublicationContent(const TemplatesPO& t);

// The newest version of t: a copy of t when nothing is staged; else the copy with the staged
// content over its content columns and status = review_status. The staged upload time, or (when
// none) the live one while the version still carries the same work file. A review_content that
// does not decode fails with the JSON decoding error.
Result<TemplatesPO> LatestTemplatePublication(const TemplatesPO& t);

// Decides the first-publication time of an approval of previous (the row before the change) with
// the visibility visible, in tx. A public approval of a never-published template sets
// "first_published_at" = now in changes while the template is in its initial review ("pending" or
// "rejected") or its earlier approvals were all private author versions on record; a private
// approval in the initial review of a never-published template writes recordPrivateApproval.
Status RecordFirstPublication(const orm::Session& tx, const Context& ctx, orm::ColumnMap* changes,
                              const TemplatesPO& previous, bool visible, int64_t operatorID,
                              Time now);

}  // namespace zelnor::database
