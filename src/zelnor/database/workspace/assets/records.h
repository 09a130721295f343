// The row records of avatars and garment assets.
#pragma once

#include <string_view>

#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A row of avatars; its columns are declared by the store of assets.
struct AvatarPO {
  static constexpr std::string_view TableName() { return TableOf<AvatarPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of garment_assets; its columns are declared by the store of assets.
struct GarmentAssetPO {
  static constexpr std::string_view TableName() { return TableOf<GarmentAssetPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
