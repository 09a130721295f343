// gatewayOperationsAggregateTime: a point in time read from the result of MIN or MAX over a time
// column, whatever form the driver returns it in (PostgreSQL gives a time, SQLite the stored text).
//
// Reading: NULL gives the zero time; a time value is taken as it is; text or bytes are parsed with
// these layouts in order, the first that fits winning:
//   1. RFC 3339, an optional fraction after the seconds, zone "Z" or a signed hh:mm offset;
//   2. "2006-01-02 15:04:05" with an optional fraction, then a signed hh:mm offset (no blank);
//   3. "2006-01-02 15:04:05" with an optional fraction and no zone (UTC);
//   4. "2006-01-02 15:04:05" without a zone (UTC).
// Text that fits none fails with "parse aggregate time %q"; a value of any other kind fails with
// "unsupported aggregate time type %T" (int64, float64, bool). Writing gives the time itself.
//
//   struct Row { gatewayOperationsAggregateTime Latest; static const orm::Schema& OrmSchema(); };
//   db.Scan(ctx, &rows, "SELECT MAX(created_at) AS latest FROM gateway_request_records");
#pragma once

#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

struct gatewayOperationsAggregateTime {
  Time At;

  // Reads a stored value into this time (left unchanged on error).
  Status Scan(const orm::Value& value);
  orm::Value Value() const;
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::gatewayOperationsAggregateTime> {
  static constexpr SqlKind kKind = SqlKind::kTime;
  static Value Bind(const database::gatewayOperationsAggregateTime& v) { return v.Value(); }
  static Status Scan(Value v, database::gatewayOperationsAggregateTime* out) {
    return out->Scan(v);
  }
  static bool IsZero(const database::gatewayOperationsAggregateTime& v) { return v.At.IsZero(); }
};

}  // namespace zelnor::orm
