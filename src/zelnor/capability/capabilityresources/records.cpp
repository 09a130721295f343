/*
 * Defines how the resource records map to JSON keys, and the size limit that applies to an upload
 * request. Each JsonRecord builds its table of keys and member pointers on the first call and
 * hands out the same table afterwards. The order of the Field calls is the order of the keys in
 * the output, and a member that is not listed is neither written nor read. The upload capacity is
 * such a member: WithCapacity sets it in process and MaxSizeBytes turns it into a limit.
 */
#include "zelnor/capability/capabilityresources/records.h"

namespace zelnor::capabilityresources {

using json::kOmitEmpty;

const json::Record<Resource>& Resource::JsonRecord() {
  // The table is allocated once and never deleted, so the returned reference stays valid even
  // while other static objects are destroyed at exit. Initialising a function-local static is
  // thread-safe.
  static const auto& r = *new auto(json::Record<Resource>("Resource")
                                       .Field("project_id", &Resource::ProjectID)
                                       .Field("workspace_id", &Resource::WorkspaceID)
                                       .Field("resource_id", &Resource::ResourceID)
                                       .Field("version_id", &Resource::VersionID)
                                       .Field("name", &Resource::Name)
                                       .Field("media_type", &Resource::MediaType)
                                       .Field("status", &Resource::Status));
  return r;
}

const json::Record<Page>& Page::JsonRecord() {
  // Items has no kOmitEmpty, so a page without items still writes "items":null, while an empty
  // cursor drops its key.
  static const auto& r = *new auto(json::Record<Page>("Page")
                                       .Field("items", &Page::Items)
                                       .Field("next_cursor", &Page::NextCursor, kOmitEmpty)
                                       .Field("total", &Page::Total));
  return r;
}

const json::Record<GetRequest>& GetRequest::JsonRecord() {
  // An empty version_id is sent as "" because the field lacks kOmitEmpty; adding it would change
  // the request text.
  static const auto& r = *new auto(json::Record<GetRequest>("GetRequest")
                                       .Field("project_id", &GetRequest::ProjectID)
                                       .Field("resource_id", &GetRequest::ResourceID)
                                       .Field("version_id", &GetRequest::VersionID));
  return r;
}

const json::Record<ListRequest>& ListRequest::JsonRecord() {
  // Only project_id is written unconditionally. A Limit of 0 drops the key, so zero cannot be sent
  // as an explicit limit.
  static const auto& r = *new auto(json::Record<ListRequest>("ListRequest")
                                       .Field("project_id", &ListRequest::ProjectID)
                                       .Field("cursor", &ListRequest::Cursor, kOmitEmpty)
                                       .Field("limit", &ListRequest::Limit, kOmitEmpty)
                                       .Field("type", &ListRequest::Type, kOmitEmpty));
  return r;
}

const json::Record<Download>& Download::JsonRecord() {
  // Embed puts the keys of Base at the top level instead of in a nested object. ObjectHash and
  // StorageBinding are left out on purpose of the table, which keeps them in process. For the
  // optional CanDownload, kOmitEmpty drops only the unset state; a stored false is still written.
  static const auto& r = *new auto(json::Record<Download>("Download")
                                       .Embed(&Download::Base)
                                       .Field("url", &Download::URL)
                                       .Field("mime_type", &Download::MimeType)
                                       .Field("expires_at", &Download::ExpiresAt)
                                       .Field("can_download", &Download::CanDownload, kOmitEmpty));
  return r;
}

UploadRequest UploadRequest::WithCapacity(int64_t capacity_bytes) const {
  // Works on a copy, so the request it is called on keeps its own capacity.
  UploadRequest copy = *this;
  copy.capacity_bytes_ = capacity_bytes;
  return copy;
}

int64_t UploadRequest::MaxSizeBytes() const {
  // An exact match, not a threshold: 52428800 gives 52428800, but 52428799 and 52428801 both give
  // 33554432.
  return capacity_bytes_ == kHostManagedUploadBytes ? kHostManagedUploadBytes : kDefaultUploadBytes;
}

const json::Record<UploadRequest>& UploadRequest::JsonRecord() {
  // capacity_bytes_ must stay out of this table, or tool arguments could raise their own limit.
  // The defaulted equality does compare it, so two requests with the same JSON can still be
  // unequal.
  static const auto& r = *new auto(json::Record<UploadRequest>("UploadRequest")
                                       .Field("project_id", &UploadRequest::ProjectID)
                                       .Field("client_request_id", &UploadRequest::ClientRequestID)
                                       .Field("filename", &UploadRequest::Filename)
                                       .Field("content_type", &UploadRequest::ContentType)
                                       .Field("size_bytes", &UploadRequest::SizeBytes)
                                       .Field("sha256", &UploadRequest::SHA256));
  return r;
}

const json::Record<Upload>& Upload::JsonRecord() {
  // An upload without address, method, headers or completed resource shrinks to upload_id and
  // expires_at, the two keys written in every case.
  static const auto& r = *new auto(json::Record<Upload>("Upload")
                                       .Field("upload_id", &Upload::UploadID)
                                       .Field("upload_url", &Upload::UploadURL, kOmitEmpty)
                                       .Field("upload_method", &Upload::UploadMethod, kOmitEmpty)
                                       .Field("upload_headers", &Upload::UploadHeaders, kOmitEmpty)
                                       .Field("expires_at", &Upload::ExpiresAt)
                                       .Field("completed", &Upload::Completed, kOmitEmpty));
  return r;
}

const json::Record<UploadComplete>& UploadComplete::JsonRecord() {
  static const auto& r = *new auto(json::Record<UploadComplete>("UploadComplete")
                                       .Field("project_id", &UploadComplete::ProjectID)
                                       .Field("upload_id", &UploadComplete::UploadID));
  return r;
}

}  // namespace zelnor::capabilityresources
