// Wire records of the resource tools. One Resource is one version of a resource.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::capabilityresources {

// Upload limits: the capacity of the host's own upload path and the default.
inline constexpr int64_t kHostManagedUploadBytes = 52428800;  // 50 MiB
inline constexpr int64_t kDefaultUploadBytes = 33554432;      // 32 MiB

struct Resource {
  std::string ProjectID;
  std::string WorkspaceID;
  std::string ResourceID;
  std::string VersionID;
  std::string Name;
  std::string MediaType;
  std::string Status;

  static const json::Record<Resource>& JsonRecord();
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Page {
  std::optional<std::vector<Resource>> Items;  // null when absent
  std::string NextCursor;
  int64_t Total = 0;

  static const json::Record<Page>& JsonRecord();
  friend bool operator==(const Page&, const Page&) = default;
};

struct GetRequest {
  std::string ProjectID;
  std::string ResourceID;
  std::string VersionID;  // sent as "" when empty

  static const json::Record<GetRequest>& JsonRecord();
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

struct ListRequest {
  std::string ProjectID;
  std::string Cursor;
  int64_t Limit = 0;
  std::string Type;

  static const json::Record<ListRequest>& JsonRecord();
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

// A signed download address for one resource version: the seven Resource keys, then url,
// mime_type, expires_at and can_download (only when set).
struct Download {
  Resource Base;               // embedded
  std::string ObjectHash;      // in process only
  std::string StorageBinding;  // in process only
  std::string URL;             // signed HTTPS address, valid until ExpiresAt
  std::string MimeType;
  Time ExpiresAt;
  std::optional<bool> CanDownload;

  static const json::Record<Download>& JsonRecord();
  friend bool operator==(const Download&, const Download&) = default;
};

struct UploadRequest {
  std::string ProjectID;
  std::string ClientRequestID;
  std::string Filename;
  std::string ContentType;
  int64_t SizeBytes = 0;
  std::string SHA256;  // hex SHA-256 of the content

  // A copy carrying a private upload capacity. Only the host's own upload path sets one: JSON never
  // carries it, so a request decoded from tool arguments has capacity zero.
  UploadRequest WithCapacity(int64_t capacity_bytes) const;
  // The largest size the request may declare: 50 MiB when the capacity is exactly 50 MiB, 32 MiB
  // for every other capacity.
  int64_t MaxSizeBytes() const;

  static const json::Record<UploadRequest>& JsonRecord();
  friend bool operator==(const UploadRequest&, const UploadRequest&) = default;

 private:
  int64_t capacity_bytes_ = 0;
};

struct Upload {
  std::string UploadID;
  std::string UploadURL;
  std::string UploadMethod;
  std::map<std::string, std::string> UploadHeaders;
  Time ExpiresAt;
  // The resource of an upload this request already completed; then no bytes are to be sent.
  std::optional<Resource> Completed;

  static const json::Record<Upload>& JsonRecord();
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct UploadComplete {
  std::string ProjectID;
  std::string UploadID;

  static const json::Record<UploadComplete>& JsonRecord();
  friend bool operator==(const UploadComplete&, const UploadComplete&) = default;
};

}  // namespace zelnor::capabilityresources
