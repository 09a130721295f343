#include "zelnor/database/conversations/conversations/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& MessagePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<MessagePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& MessageFeedbackPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<MessageFeedbackPO>(std::string(TableName()))
                                        .Field("Reasons", &MessageFeedbackPO::Reasons)
                                        .Build();
  return schema;
}

const orm::Schema& ThreadPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<ThreadPO>(std::string(TableName()))
                                        .Field("ThreadID", &ThreadPO::ThreadID, orm::PrimaryKey)
                                        .Field("UserID", &ThreadPO::UserID)
                                        .Field("ProjectID", &ThreadPO::ProjectID)
                                        .Field("Type", &ThreadPO::Type)
                                        .Build();
  return schema;
}

const orm::Schema& SharePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<SharePO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
