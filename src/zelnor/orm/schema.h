// Row records: one declaration per record type drives DDL, migration, inserts, updates and row
// mapping.
//
//   struct ProjectPO {
//     int64_t ID = 0;
//     std::string Title;
//     std::optional<std::string> CoverURL;
//     Time CreatedAt, UpdatedAt;
//     static const orm::Schema& OrmSchema();  // or a free OrmSchema(const ProjectPO*) (ADL)
//   };
//
//   const orm::Schema& ProjectPO::OrmSchema() {
//     static const orm::Schema schema =
//         orm::Declare<ProjectPO>("projects")
//             .Field("ID", &ProjectPO::ID, orm::PrimaryKey, orm::AutoIncrement)
//             .Field("Title", &ProjectPO::Title, orm::Size(255), orm::NotNull, orm::Default("''"))
//             .Field("CoverURL", &ProjectPO::CoverURL)
//             .Field("CreatedAt", &ProjectPO::CreatedAt)
//             .Field("UpdatedAt", &ProjectPO::UpdatedAt)
//             .Check("chk_projects_title", "title <> 'x'")
//             .BeforeCreate([](const Context& ctx, orm::Session& tx, ProjectPO& p) { ... })
//             .Build();
//     return schema;
//   }
//
// Field modifiers are given with the field (orm::PrimaryKey, orm::Size(n), ...) or called after it
// (.PrimaryKey(), .Size(n), ...: they apply to the field declared last). Column names default to
// the snake case of the field name (an initialism is one word: "GlobalUID" -> "global_uid"). Fields
// named CreatedAt / UpdatedAt of a time type are filled automatically (on insert when zero;
// UpdatedAt on every update through the record). A record without a table name is a projection: it
// maps result rows but has no table.
//
// Inserts write every stored field, zero values included, except: an auto-increment key holding
// zero, and a field with a Default holding its zero value (unless InsertZero), which the database
// fills; both are read back into the record (RETURNING).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/value.h"

namespace zelnor::orm {

class Session;

// Typed access to one field of a record, erased to void* records.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  virtual Value Bind(const void* record) const = 0;
  virtual Status Scan(void* record, Value value) const = 0;
  // Reads a result cell in place: the same as Scan(record, CellValue(cell)).
  virtual Status ScanCell(void* record, const Cell& cell) const;
  virtual bool IsZero(const void* record) const = 0;
  // Sets a time field (Time or std::optional<Time>) to t; false for fields of other types.
  virtual bool SetTime(void* record, const Time& t) const = 0;
};

struct FieldDef {
  std::string name;    // the C++ field name
  std::string column;  // the column name
  SqlKind kind = SqlKind::kText;
  bool optional = false;  // std::optional<...>: nullable, nullopt is NULL
  bool is_time = false;   // Time or std::optional<Time>
  std::string sql_type;   // explicit column type; empty: derived from kind and size
  int size = 0;           // varchar(n) for text
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  std::string default_sql;   // DEFAULT expression, SQL text
  bool insert_zero = false;  // with a default: write the zero value rather than the default
  bool stored = true;        // false: not a column at all (excluded from the table)
  bool migrate = true;       // false: read and written, but not created by the migration
  bool auto_create_time = false;
  bool auto_update_time = false;
  bool soft_delete = false;  // the record's soft-delete time
  std::shared_ptr<const FieldAccess> access;
};

// An index. columns are column names (quoted when written) or SQL expressions ("lower(title)",
// "updated_at DESC"), written as they are.
struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;   // partial index predicate
  std::string method;  // USING method ("gin", "gist"), empty for the default
};

// A named table constraint; definition is its SQL after the name: "CHECK (revision >= 1)",
// "EXCLUDE USING gist (room WITH =, during WITH &&)", "UNIQUE (a, b)".
struct ConstraintDef {
  std::string name;
  std::string definition;
};

// A hook on a record: runs with the statement's context and session (the transaction when there is
// one); an error aborts the operation and is returned as it is.
using Hook = std::function<Status(const Context&, Session&, void* record)>;

class Schema {
 public:
  Schema() = default;
  // Lookups point into the field list: a schema moves but does not copy.
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  Schema(Schema&&) = default;
  Schema& operator=(Schema&&) = default;

  // Empty for a projection.
  const std::string& table() const { return table_; }
  bool has_table() const { return !table_.empty(); }
  // Every field in declaration order, embedded records flattened in place.
  const std::vector<FieldDef>& fields() const { return fields_; }
  // Stored fields only, by column name / C++ name.
  const FieldDef* FindColumn(std::string_view column) const;
  // FindColumn for the columns of a result read in order: the stored field after *next is tried
  // first (a table's rows list its columns in declaration order), and *next is set past the field
  // found. Start with *next = 0.
  const FieldDef* FindColumnAfter(std::string_view column, size_t* next) const;
  const FieldDef* FindField(std::string_view name) const;
  // The primary key fields in declaration order (empty when the record has none).
  const std::vector<const FieldDef*>& primary_key() const { return primary_key_; }
  const FieldDef* soft_delete() const { return soft_delete_; }
  const std::vector<IndexDef>& indexes() const { return indexes_; }
  const std::vector<ConstraintDef>& constraints() const { return constraints_; }
  const Hook& before_create() const { return before_create_; }
  const Hook& before_update() const { return before_update_; }
  std::type_index type() const { return type_; }
  // Non-nil when the declaration is inconsistent (two fields on one column, a modifier before any
  // field, ...); every operation on the record then fails with it.
  const Error& error() const { return error_; }

 private:
  template <class T>
  friend class Declare;
  friend class SchemaBuilder;

  std::string table_;
  std::vector<FieldDef> fields_;
  std::vector<const FieldDef*> primary_key_;
  const FieldDef* soft_delete_ = nullptr;
  std::vector<IndexDef> indexes_;
  std::vector<ConstraintDef> constraints_;
  std::unordered_map<std::string_view, size_t> by_column_;
  std::unordered_map<std::string_view, size_t> by_name_;
  Hook before_create_;
  Hook before_update_;
  std::type_index type_ = typeid(void);
  Error error_;
};

// ---- finding the declaration of a type ----------------------------------------------------------

template <class T>
concept HasMemberSchema = requires {
  { T::OrmSchema() } -> std::convertible_to<const Schema&>;
};
template <class T>
concept HasAdlSchema = requires(const T* p) {
  { OrmSchema(p) } -> std::convertible_to<const Schema&>;
};
// A record or projection type with a declaration.
template <class T>
concept Declared = HasMemberSchema<T> || HasAdlSchema<T>;

template <Declared T>
const Schema& SchemaOf() {
  if constexpr (HasMemberSchema<T>) {
    return T::OrmSchema();
  } else {
    return OrmSchema(static_cast<const T*>(nullptr));
  }
}

// ---- the declaration builder --------------------------------------------------------------------

namespace schema_internal {

template <class T, class F>
class MemberAccess final : public FieldAccess {
 public:
  explicit MemberAccess(F T::*member) : member_(member) {}
  Value Bind(const void* record) const override {
    return ColumnType<F>::Bind(static_cast<const T*>(record)->*member_);
  }
  Status Scan(void* record, Value value) const override {
    return ColumnType<F>::Scan(std::move(value), &(static_cast<T*>(record)->*member_));
  }
  Status ScanCell(void* record, const Cell& cell) const override {
    return CellScan<F>::Scan(cell, &(static_cast<T*>(record)->*member_));
  }
  bool IsZero(const void* record) const override {
    return ColumnType<F>::IsZero(static_cast<const T*>(record)->*member_);
  }
  bool SetTime(void* record, const Time& t) const override {
    if constexpr (std::is_same_v<F, Time> || std::is_same_v<F, std::optional<Time>>) {
      static_cast<T*>(record)->*member_ = t;
      return true;
    } else {
      return false;
    }
  }

 private:
  F T::*member_;
};

// A field of an embedded record, reached through the member that holds it.
template <class Outer, class Inner>
class EmbeddedAccess final : public FieldAccess {
 public:
  EmbeddedAccess(Inner Outer::*member, std::shared_ptr<const FieldAccess> inner)
      : member_(member), inner_(std::move(inner)) {}
  Value Bind(const void* record) const override {
    return inner_->Bind(&(static_cast<const Outer*>(record)->*member_));
  }
  Status Scan(void* record, Value value) const override {
    return inner_->Scan(&(static_cast<Outer*>(record)->*member_), std::move(value));
  }
  Status ScanCell(void* record, const Cell& cell) const override {
    return inner_->ScanCell(&(static_cast<Outer*>(record)->*member_), cell);
  }
  bool IsZero(const void* record) const override {
    return inner_->IsZero(&(static_cast<const Outer*>(record)->*member_));
  }
  bool SetTime(void* record, const Time& t) const override {
    return inner_->SetTime(&(static_cast<Outer*>(record)->*member_), t);
  }

 private:
  Inner Outer::*member_;
  std::shared_ptr<const FieldAccess> inner_;
};

}  // namespace schema_internal

// A field modifier given with the field: .Field("ID", &T::ID, orm::PrimaryKey, orm::AutoIncrement).
// Each does what the Declare modifier of the same name does.
struct FieldOption {
  enum class Kind : uint8_t {
    kColumn,
    kType,
    kSize,
    kPrimaryKey,
    kAutoIncrement,
    kNotNull,
    kDefault,
    kInsertZero,
    kIndex,
    kUniqueIndex,
    kNotStored,
    kNoMigrate,
    kSoftDelete,
    kAutoCreateTime,
    kAutoUpdateTime,
    kNoAutoTime,
  };
  Kind kind;
  std::string text;
  int number = 0;
};

// A modifier without an argument, a constant: it becomes a FieldOption where it is given.
struct FieldFlag {
  FieldOption::Kind kind;
  operator FieldOption() const { return FieldOption{kind}; }  // NOLINT: implicit by design
};

inline constexpr FieldFlag PrimaryKey{FieldOption::Kind::kPrimaryKey};
inline constexpr FieldFlag AutoIncrement{FieldOption::Kind::kAutoIncrement};
inline constexpr FieldFlag NotNull{FieldOption::Kind::kNotNull};
inline constexpr FieldFlag InsertZero{FieldOption::Kind::kInsertZero};
inline constexpr FieldFlag Unique{FieldOption::Kind::kUniqueIndex};
inline constexpr FieldFlag NotStored{FieldOption::Kind::kNotStored};
inline constexpr FieldFlag NoMigrate{FieldOption::Kind::kNoMigrate};
inline constexpr FieldFlag SoftDelete{FieldOption::Kind::kSoftDelete};
inline constexpr FieldFlag AutoCreateTime{FieldOption::Kind::kAutoCreateTime};
inline constexpr FieldFlag AutoUpdateTime{FieldOption::Kind::kAutoUpdateTime};
inline constexpr FieldFlag NoAutoTime{FieldOption::Kind::kNoAutoTime};
inline FieldOption ColumnName(std::string column) {
  return FieldOption{FieldOption::Kind::kColumn, std::move(column)};
}
inline FieldOption SqlType(std::string sql_type) {
  return FieldOption{FieldOption::Kind::kType, std::move(sql_type)};
}
inline FieldOption Size(int n) { return FieldOption{FieldOption::Kind::kSize, {}, n}; }
inline FieldOption Default(std::string sql) {
  return FieldOption{FieldOption::Kind::kDefault, std::move(sql)};
}
inline FieldOption Index(std::string name = {}, int priority = 0) {
  return FieldOption{FieldOption::Kind::kIndex, std::move(name), priority};
}
inline FieldOption UniqueIndex(std::string name = {}, int priority = 0) {
  return FieldOption{FieldOption::Kind::kUniqueIndex, std::move(name), priority};
}

// The untyped part of Declare<T>.
class SchemaBuilder {
 public:
  SchemaBuilder(std::string table, std::type_index type);

  // Field modifiers (apply to the field declared last).
  void Column(std::string column);
  void Type(std::string sql_type);
  void Size(int n);
  void PrimaryKey();
  void AutoIncrement();
  void NotNull();
  void Default(std::string sql);
  void InsertZero();
  void Index(std::string name, int priority, bool unique);
  void NotStored();
  void NoMigrate();
  void SoftDelete();
  void AutoCreateTime();
  void AutoUpdateTime();
  void NoAutoTime();

  void Apply(const FieldOption& option);

  void AddField(std::string name, SqlKind kind, bool optional, bool is_time,
                std::shared_ptr<const FieldAccess> access);
  void AddEmbedded(const Schema& inner, const std::function<std::shared_ptr<const FieldAccess>(
                                            std::shared_ptr<const FieldAccess>)>& wrap);
  void AddIndex(IndexDef index);
  void AddConstraint(std::string name, std::string definition);
  void SetBeforeCreate(Hook hook);
  void SetBeforeUpdate(Hook hook);
  Schema Build();

 private:
  FieldDef* Last(const char* modifier);
  struct FieldIndex {
    std::string name;  // empty: the default idx_<table>_<column>
    int priority;
    bool unique;
    size_t field;
    size_t order;
  };

  Schema schema_;
  std::vector<FieldIndex> field_indexes_;
  std::vector<int> explicit_auto_time_;  // per field: -1 none given, 0 disabled, 1 create, 2 update
  Error error_;
};

template <class T>
class Declare {
 public:
  // A record stored in `table`; Declare<T>() declares a projection (no table).
  explicit Declare(std::string table = {}) : b_(std::move(table), typeid(T)) {}

  // A field; modifiers follow as arguments (orm::PrimaryKey, orm::Size(64), ...) or as calls.
  template <class F, class... O>
    requires((std::is_same_v<O, FieldOption> || std::is_same_v<O, FieldFlag>) && ...)
  Declare& Field(std::string name, F T::*member, const O&... options) {
    static_assert(orm::Column<F>, "the field's type has no orm::ColumnType");
    constexpr bool is_time = std::is_same_v<F, Time> || std::is_same_v<F, std::optional<Time>>;
    b_.AddField(std::move(name), ColumnType<F>::kKind, IsOptional<F>::value, is_time,
                std::make_shared<schema_internal::MemberAccess<T, F>>(member));
    (b_.Apply(options), ...);
    return *this;
  }
  // Every field of another declared record (or projection), flattened in place.
  template <Declared E>
  Declare& Embed(E T::*member) {
    b_.AddEmbedded(SchemaOf<E>(), [member](std::shared_ptr<const FieldAccess> inner) {
      return std::shared_ptr<const FieldAccess>(
          std::make_shared<schema_internal::EmbeddedAccess<T, E>>(member, std::move(inner)));
    });
    return *this;
  }

  // ---- modifiers of the last field
  Declare& Column(std::string column) { return b_.Column(std::move(column)), *this; }
  // Column type as SQL ("varchar(64)", "numeric(10,2)", "text"); replaces the derived one.
  Declare& Type(std::string sql_type) { return b_.Type(std::move(sql_type)), *this; }
  // varchar(n) for a text field.
  Declare& Size(int n) { return b_.Size(n), *this; }
  // Part of the primary key (several fields make a composite key, in declaration order).
  Declare& PrimaryKey() { return b_.PrimaryKey(), *this; }
  // Generated by the database (bigserial / serial); a zero value is left out of inserts and read
  // back.
  Declare& AutoIncrement() { return b_.AutoIncrement(), *this; }
  Declare& NotNull() { return b_.NotNull(), *this; }
  // DEFAULT expression (SQL text: "'inherit'", "1000", "CURRENT_TIMESTAMP", "'{}'::jsonb").
  Declare& Default(std::string sql) { return b_.Default(std::move(sql)), *this; }
  // With a Default: insert the zero value as it is instead of leaving the column to the default.
  Declare& InsertZero() { return b_.InsertZero(), *this; }
  // A plain index on this column, named idx_<table>_<column>; with a name, an index of that name
  // (fields naming the same index form a composite one, ordered by priority, then declaration).
  Declare& Index(std::string name = {}, int priority = 0) {
    return b_.Index(std::move(name), priority, false), *this;
  }
  // A unique index, named like Index.
  Declare& UniqueIndex(std::string name = {}, int priority = 0) {
    return b_.Index(std::move(name), priority, true), *this;
  }
  Declare& Unique() { return UniqueIndex(); }
  // Not a column: never read or written (excluded from the table).
  Declare& NotStored() { return b_.NotStored(), *this; }
  // A column that the migration does not create (another script owns it); read and written as
  // usual.
  Declare& NoMigrate() { return b_.NoMigrate(), *this; }
  // The record's soft-delete time (a std::optional<Time>): rows where it is set are left out of
  // reads, counts, updates and deletes through the record unless the query is Unscoped(); Delete
  // sets it.
  Declare& SoftDelete() { return b_.SoftDelete(), *this; }
  Declare& AutoCreateTime() { return b_.AutoCreateTime(), *this; }
  Declare& AutoUpdateTime() { return b_.AutoUpdateTime(), *this; }
  // Turns off the automatic time of a field named CreatedAt or UpdatedAt.
  Declare& NoAutoTime() { return b_.NoAutoTime(), *this; }

  // ---- table-level declarations
  Declare& AddIndex(IndexDef index) { return b_.AddIndex(std::move(index)), *this; }
  Declare& Check(std::string name, std::string expression) {
    return b_.AddConstraint(std::move(name), "CHECK (" + expression + ")"), *this;
  }
  Declare& Constraint(std::string name, std::string definition) {
    return b_.AddConstraint(std::move(name), std::move(definition)), *this;
  }
  template <class F>
  Declare& BeforeCreate(F hook) {
    b_.SetBeforeCreate([hook = std::move(hook)](const Context& ctx, Session& s, void* r) -> Status {
      return hook(ctx, s, *static_cast<T*>(r));
    });
    return *this;
  }
  template <class F>
  Declare& BeforeUpdate(F hook) {
    b_.SetBeforeUpdate([hook = std::move(hook)](const Context& ctx, Session& s, void* r) -> Status {
      return hook(ctx, s, *static_cast<T*>(r));
    });
    return *this;
  }

  Schema Build() { return b_.Build(); }

 private:
  SchemaBuilder b_;
};

}  // namespace zelnor::orm
