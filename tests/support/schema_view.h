#pragma once

// A view of a family's table shapes, for the atomicity sweep over schema set-ups (tests only).
//
// The sweep dumps every table of a row before and after each fault and empties them before the
// row; a schema set-up's row names the view instead of its tables. The view lists the tables'
// columns (type, length, nullability, default), indexes, constraints and triggers, so that its dump
// compares what a set-up created; a DELETE from the view does nothing, so the sweep's emptying
// leaves the schema to the row's set-up:
//
//   ZELNOR_ASSERT_OK(testsupport::CreateSchemaView(db_, ctx_, "gateway_ops_schema", tables));
//   SweepRow{.operation = "EnsureGatewayOperationsTables", .tables = {"gateway_ops_schema"},
//            .setup = [&](const Context& ctx) { return testsupport::DropTables(db_, ctx, tables); },
//            ...}

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// Creates (or replaces) the view `view` over the named tables of the current schema.
Status CreateSchemaView(const orm::Session& db, const Context& ctx, const std::string& view,
                        const std::vector<std::string>& tables);

// The same over every table of the current schema whose name starts with `prefix` (tables a
// set-up adds later are in it too).
Status CreateSchemaViewOfPrefix(const orm::Session& db, const Context& ctx, const std::string& view,
                                std::string_view prefix);

// Drops the tables (CASCADE): a schema set-up's row starts from none.
Status DropTables(const orm::Session& db, const Context& ctx,
                  const std::vector<std::string>& tables);

}  // namespace zelnor::testsupport
