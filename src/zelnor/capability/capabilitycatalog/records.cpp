/*
 * Maps the catalog structs to JSON by binding key names to member pointers, one table per struct.
 * The JsonRecord functions build their table on the first call and return the same object
 * afterwards. Fields are encoded in the order they are added, so moving a line changes the output
 * text.
 */
#include "zelnor/capability/capabilitycatalog/records.h"

namespace zelnor::capabilitycatalog {

using json::kOmitEmpty;

const json::Record<Asset>& Asset::JsonRecord() {
  // The table is allocated with new and never deleted, so it has no destructor run at exit and
  // stays usable during shutdown. Initialisation of a function-local static is thread-safe.
  static const auto& r = *new auto(json::Record<Asset>("Asset")
                                       .Field("resource_id", &Asset::ResourceID)
                                       .Field("version_id", &Asset::VersionID)
                                       .Field("name", &Asset::Name)
                                       .Field("media_type", &Asset::MediaType)
                                       .Field("status", &Asset::Status));
  return r;
}

const json::Record<AssetPage>& AssetPage::JsonRecord() {
  // items lacks kOmitEmpty, so unset items appear as null, while an empty next_cursor drops its
  // key.
  static const auto& r = *new auto(json::Record<AssetPage>("AssetPage")
                                       .Field("items", &AssetPage::Items)
                                       .Field("next_cursor", &AssetPage::NextCursor, kOmitEmpty));
  return r;
}

const json::Record<AssetRequest>& AssetRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<AssetRequest>("AssetRequest")
                                       .Field("resource_id", &AssetRequest::ResourceID)
                                       .Field("version_id", &AssetRequest::VersionID));
  return r;
}

const json::Record<ListRequest>& ListRequest::JsonRecord() {
  // With kOmitEmpty on all four fields a default request encodes as {}. A false library_only or a
  // limit of 0 therefore looks the same as one not given.
  static const auto& r = *new auto(json::Record<ListRequest>("ListRequest")
                                       .Field("library_only", &ListRequest::LibraryOnly, kOmitEmpty)
                                       .Field("project_id", &ListRequest::ProjectID, kOmitEmpty)
                                       .Field("cursor", &ListRequest::Cursor, kOmitEmpty)
                                       .Field("limit", &ListRequest::Limit, kOmitEmpty));
  return r;
}

const json::Record<Download>& Download::JsonRecord() {
  static const auto& r = *new auto(json::Record<Download>("Download")
                                       .Field("asset", &Download::Asset)
                                       .Field("url", &Download::URL)
                                       .Field("expires_at", &Download::ExpiresAt));
  return r;
}

const json::Record<Project>& Project::JsonRecord() {
  static const auto& r = *new auto(json::Record<Project>("Project")
                                       .Field("project_id", &Project::ProjectID)
                                       .Field("name", &Project::Name)
                                       .Field("type", &Project::Type));
  return r;
}

}  // namespace zelnor::capabilitycatalog
