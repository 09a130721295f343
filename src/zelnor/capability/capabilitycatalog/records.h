// Wire records of the asset library's read side: listings, single assets, downloads and the
// projects an asset can be used in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"

namespace zelnor::capabilitycatalog {

// Strings left empty are still written as keys. Decoding leaves a member empty when its key is
// absent, so the two cases look alike afterwards.
struct Asset {
  std::string ResourceID;
  std::string VersionID;
  std::string Name;
  std::string MediaType;
  std::string Status;

  static const json::Record<Asset>& JsonRecord();
  // The defaulted comparison covers every member, including ones added later.
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct AssetPage {
  std::optional<std::vector<Asset>> Items;  // null when absent
  std::string NextCursor;

  static const json::Record<AssetPage>& JsonRecord();
  friend bool operator==(const AssetPage&, const AssetPage&) = default;
};

struct AssetRequest {
  std::string ResourceID;
  std::string VersionID;

  static const json::Record<AssetRequest>& JsonRecord();
  friend bool operator==(const AssetRequest&, const AssetRequest&) = default;
};

// The initialisers matter: without them LibraryOnly and Limit would be indeterminate in a
// default-initialised request, and encoding decides by their values whether to write the keys.
struct ListRequest {
  bool LibraryOnly = false;
  std::string ProjectID;
  std::string Cursor;
  int64_t Limit = 0;

  static const json::Record<ListRequest>& JsonRecord();
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct Download {
  // The type is qualified because the member has the same name, which would otherwise change the
  // meaning of Asset within the struct.
  capabilitycatalog::Asset Asset;
  std::string URL;
  Time ExpiresAt;

  static const json::Record<Download>& JsonRecord();
  friend bool operator==(const Download&, const Download&) = default;
};

struct Project {
  std::string ProjectID;
  std::string Name;
  std::string Type;

  static const json::Record<Project>& JsonRecord();
  friend bool operator==(const Project&, const Project&) = default;
};

}  // namespace zelnor::capabilitycatalog
