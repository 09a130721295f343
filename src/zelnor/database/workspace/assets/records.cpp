#include "zelnor/database/workspace/assets/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& AvatarPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<AvatarPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& GarmentAssetPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<GarmentAssetPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
