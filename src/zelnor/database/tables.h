// The table registry: the name table of the row records that several stores share, expanded from
// tables.def.
//
// A record of the registry is declared by the store family that owns it and takes its table name
// from here, so each name is written once:
//
//   struct ThreadPO {
//     ...
//     static constexpr std::string_view TableName() { return TableOf<ThreadPO>::kTable; }
//     static const orm::Schema& OrmSchema();
//   };
//
// A record outside the registry returns its own name from TableName().
#pragma once

#include <span>
#include <string_view>

namespace zelnor::database {

// The record and table names of one record of the registry; TableOf<R> exists for exactly the
// records of tables.def.
template <class Record>
struct TableOf;

#define ZELNOR_TABLE(record, table)                      \
  struct record;                                         \
  template <>                                            \
  struct TableOf<record> {                               \
    static constexpr std::string_view kRecord = #record; \
    static constexpr std::string_view kTable = table;    \
  };
#include "zelnor/database/tables.def"
#undef ZELNOR_TABLE

// One entry of the registry, for code that walks every shared table.
struct RegisteredTable {
  std::string_view record;  // the record's type name
  std::string_view table;
};

// The records of the registry in the order of tables.def.
inline constexpr RegisteredTable kTableRegistry[] = {
#define ZELNOR_TABLE(record, table) {TableOf<record>::kRecord, TableOf<record>::kTable},
#include "zelnor/database/tables.def"
#undef ZELNOR_TABLE
};

inline std::span<const RegisteredTable> TableRegistry() { return kTableRegistry; }

}  // namespace zelnor::database
