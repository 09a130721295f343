// Internal to the family: single-row reads that answer nullopt for a missing row.
#pragma once

#include <optional>
#include <utility>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

enum class RowPick { kFirst, kTake };

namespace internal {

// The query's row (First: ordered by key; Take: in the query's own order), or nullopt when it
// has none; orm::ErrRecordNotFound never leaves.
template <class T>
Result<std::optional<T>> optionalRow(const orm::Query<T>& q, const Context& ctx, RowPick pick) {
  T row;
  Status st = pick == RowPick::kFirst ? q.First(ctx, &row) : q.Take(ctx, &row);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<T>();
    return Fail(st.error());
  }
  return std::optional<T>(std::move(row));
}

}  // namespace internal

}  // namespace zelnor::database
