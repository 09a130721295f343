// SocialPublisherJSONMap, the JSON object column of the social publishing records, is one of the
// core's column types (database/column_types.h, where its reading and writing are described), so
// that the records of other domains use it without linking this family.
#pragma once

#include "zelnor/base/error.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// The error of a JSON column read from a value of another kind: "unsupported JSON scan type %T",
// the placeholder naming the kind (int64, float64, bool, time.Time, <nil>); one table for every
// JSON column type of the family.
inline Error UnsupportedSocialPublisherScanType(orm::Value::Kind kind) {
  return UnsupportedJSONScanType(kind);
}

}  // namespace zelnor::database
