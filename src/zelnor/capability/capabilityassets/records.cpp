/*
 * Ties the fields of the asset wire structs to their JSON keys. Each JsonRecord builds its table
 * on the first call and returns the same one afterwards. Keys are written in the order of the
 * Field calls, so moving a line changes the encoded text. A field with kOmitEmpty is left out when
 * empty; the others are written even then.
 */
#include "zelnor/capability/capabilityassets/records.h"

namespace zelnor::capabilityassets {

using json::kOmitEmpty;

const json::Record<Asset>& Asset::JsonRecord() {
  // The static is initialised once, even with concurrent first calls. The table is never deleted,
  // so the reference stays valid while other statics are destroyed at exit.
  static const auto& r = *new auto(json::Record<Asset>("Asset")
                                       .Field("resource_id", &Asset::ResourceID)
                                       .Field("version_id", &Asset::VersionID)
                                       .Field("workspace_id", &Asset::WorkspaceID)
                                       .Field("asset_id", &Asset::AssetID, kOmitEmpty)
                                       .Field("name", &Asset::Name)
                                       .Field("state", &Asset::State));
  return r;
}

const json::Record<Mutation>& Mutation::JsonRecord() {
  // An empty Name leaves out the key, so the encoded text cannot tell an empty name from none.
  static const auto& r = *new auto(json::Record<Mutation>("Mutation")
                                       .Field("resource_id", &Mutation::ResourceID)
                                       .Field("version_id", &Mutation::VersionID)
                                       .Field("name", &Mutation::Name, kOmitEmpty));
  return r;
}

const json::Record<UploadRequest>& UploadRequest::JsonRecord() {
  // No field is optional here: a size of 0 is written as "size_bytes":0.
  static const auto& r = *new auto(json::Record<UploadRequest>("UploadRequest")
                                       .Field("client_request_id", &UploadRequest::ClientRequestID)
                                       .Field("filename", &UploadRequest::Filename)
                                       .Field("content_type", &UploadRequest::ContentType)
                                       .Field("size_bytes", &UploadRequest::SizeBytes)
                                       .Field("sha256", &UploadRequest::SHA256));
  return r;
}

const json::Record<Upload>& Upload::JsonRecord() {
  // Completed disappears when it holds no value, whereas UploadHeaders has no kOmitEmpty and
  // becomes null.
  static const auto& r = *new auto(json::Record<Upload>("Upload")
                                       .Field("completed", &Upload::Completed, kOmitEmpty)
                                       .Field("upload_id", &Upload::UploadID)
                                       .Field("upload_url", &Upload::UploadURL)
                                       .Field("upload_method", &Upload::UploadMethod)
                                       .Field("upload_headers", &Upload::UploadHeaders)
                                       .Field("expires_at", &Upload::ExpiresAt));
  return r;
}

const json::Record<UploadComplete>& UploadComplete::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<UploadComplete>("UploadComplete").Field("upload_id", &UploadComplete::UploadID));
  return r;
}

}  // namespace zelnor::capabilityassets
