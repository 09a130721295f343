/*
 * Maps a media binding to and from a JSON object. The keys are the stored format: renaming one
 * would leave values already written under the old key unread.
 */
#include "zelnor/database/publishing/templaterecords/publication_media.h"

namespace zelnor::database {

const json::Record<PublicationMediaBinding>& PublicationMediaBinding::JsonRecord() {
  using B = PublicationMediaBinding;
  // Built on the first call and never destroyed.
  static const auto& r =
      *new auto(json::Record<B>("PublicationMediaBinding")
                    .Field("resource_id", &B::ResourceID)
                    .Field("resource_version_id", &B::ResourceVersionID, json::kOmitEmpty)
                    .Field("object_key", &B::ObjectKey)
                    .Field("media_version", &B::MediaVersion)
                    .Field("sha256", &B::SHA256, json::kOmitEmpty)
                    .Field("etag", &B::ETag, json::kOmitEmpty)
                    .Field("size", &B::Size));
  return r;
}

}  // namespace zelnor::database
