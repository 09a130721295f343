// Wire records of the asset library's write side: upload, upload completion and the entry
// mutations (create, rename, remove).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::capabilityassets {

struct Asset {
  std::string ResourceID;
  std::string VersionID;
  std::string WorkspaceID;
  std::string AssetID;
  std::string Name;
  std::string State;

  static const json::Record<Asset>& JsonRecord();
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Mutation {
  std::string ResourceID;
  std::string VersionID;
  std::string Name;

  static const json::Record<Mutation>& JsonRecord();
  friend bool operator==(const Mutation&, const Mutation&) = default;
};

struct UploadRequest {
  std::string ClientRequestID;
  std::string Filename;
  std::string ContentType;
  int64_t SizeBytes = 0;
  std::string SHA256;

  static const json::Record<UploadRequest>& JsonRecord();
  friend bool operator==(const UploadRequest&, const UploadRequest&) = default;
};

// Unlike the resources Upload, completed comes first and the address, method and headers are
// always written.
struct Upload {
  std::optional<Asset> Completed;
  std::string UploadID;
  std::string UploadURL;
  std::string UploadMethod;
  std::optional<std::map<std::string, std::string>> UploadHeaders;  // null when absent
  Time ExpiresAt;

  static const json::Record<Upload>& JsonRecord();
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct UploadComplete {
  std::string UploadID;

  static const json::Record<UploadComplete>& JsonRecord();
  friend bool operator==(const UploadComplete&, const UploadComplete&) = default;
};

}  // namespace zelnor::capabilityassets
