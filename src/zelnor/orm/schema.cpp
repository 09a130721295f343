/*
 * Turns a chain of record declarations into a finished schema and answers lookups on it. The
 * builder appends fields one by one, and a modifier changes the newest field, so call order
 * matters. Index requests are only noted along the way; Build resolves them into index definitions
 * and fills the lookup tables once the field list can no longer grow. The first error met is kept
 * while building goes on, and it ends up on the schema instead of being thrown. Build moves the
 * schema out, so a builder is good for one schema.
 */
#include "zelnor/orm/schema.h"

#include <algorithm>
#include <map>

#include "zelnor/base/strings.h"

namespace zelnor::orm {

// Fallback for accessors without a direct cell reader: it converts the cell to a Value, then goes
// through the virtual Scan. A failed conversion returns before the record is touched.
Status FieldAccess::ScanCell(void* record, const Cell& cell) const {
  Result<Value> v = CellValue(cell);
  if (!v) return Fail(v.error());
  return Scan(record, std::move(*v));
}

const FieldDef* Schema::FindColumn(std::string_view column) const {
  auto it = by_column_.find(column);
  return it == by_column_.end() ? nullptr : &fields_[it->second];
}

const FieldDef* Schema::FindColumnAfter(std::string_view column, size_t* next) const {
  // Stored columns are distinct in a schema without error, so the field of the name is the one
  // FindColumn gives.
  if (error_.IsNil()) {
    // Works on a copy, so a miss leaves *next alone. For Probe with *next = 16, the loop steps
    // over the unstored Scratch to 17; "created_at" matches there and *next becomes 18.
    size_t i = *next;
    while (i < fields_.size() && !fields_[i].stored) ++i;
    if (i < fields_.size() && fields_[i].column == column) {
      *next = i + 1;
      return &fields_[i];
    }
  }
  const FieldDef* f = FindColumn(column);
  // A column out of order moves the position to just past its field, so the columns after it can
  // match directly again. An unknown column leaves *next unchanged.
  if (f != nullptr) *next = static_cast<size_t>(f - fields_.data()) + 1;
  return f;
}

const FieldDef* Schema::FindField(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &fields_[it->second];
}

SchemaBuilder::SchemaBuilder(std::string table, std::type_index type) {
  schema_.table_ = std::move(table);
  schema_.type_ = type;
}

// The returned pointer holds only until the next field is appended, since the vector may then
// reallocate.
FieldDef* SchemaBuilder::Last(const char* modifier) {
  if (schema_.fields_.empty()) {
    if (error_.IsNil()) {
      error_ = Errorf("orm: declaration of %q: %s before any field", schema_.table_, modifier);
    }
    // The modifier still needs something to write to, so it gets a throwaway field, reset on each
    // call and part of no schema.
    static FieldDef& dummy = *new FieldDef();
    dummy = FieldDef();
    return &dummy;
  }
  return &schema_.fields_.back();
}

void SchemaBuilder::AddField(std::string name, SqlKind kind, bool optional, bool is_time,
                             std::shared_ptr<const FieldAccess> access) {
  FieldDef f;
  // Must run before name is moved from on the next line.
  f.column = SnakeCase(name);
  f.name = std::move(name);
  f.kind = kind;
  f.optional = optional;
  f.is_time = is_time;
  f.access = std::move(access);
  // The name alone is not enough: a CreatedAt of an integer type gets no automatic time. Modifiers
  // run later and can override this.
  if (is_time && f.name == "CreatedAt") f.auto_create_time = true;
  if (is_time && f.name == "UpdatedAt") f.auto_update_time = true;
  schema_.fields_.push_back(std::move(f));
}

void SchemaBuilder::AddEmbedded(
    const Schema& inner,
    const std::function<std::shared_ptr<const FieldAccess>(std::shared_ptr<const FieldAccess>)>&
        wrap) {
  if (!inner.error().IsNil() && error_.IsNil()) error_ = inner.error();
  for (const FieldDef& f : inner.fields()) {
    // Flags are copied too, so a key field of the inner record also becomes a key field of the
    // outer one.
    FieldDef copy = f;
    // The inner accessor expects a pointer to the inner record; wrap adds the step from the outer
    // record to that member.
    copy.access = wrap(f.access);
    schema_.fields_.push_back(std::move(copy));
  }
}

void SchemaBuilder::Apply(const FieldOption& o) {
  using K = FieldOption::Kind;
  // There is no default branch, so a new Kind without a case here would be silently ignored.
  switch (o.kind) {
    case K::kColumn:
      Column(o.text);
      break;
    case K::kType:
      Type(o.text);
      break;
    case K::kSize:
      Size(o.number);
      break;
    case K::kPrimaryKey:
      PrimaryKey();
      break;
    case K::kAutoIncrement:
      AutoIncrement();
      break;
    case K::kNotNull:
      NotNull();
      break;
    case K::kDefault:
      Default(o.text);
      break;
    case K::kInsertZero:
      InsertZero();
      break;
    case K::kIndex:
      Index(o.text, o.number, false);
      break;
    case K::kUniqueIndex:
      Index(o.text, o.number, true);
      break;
    case K::kNotStored:
      NotStored();
      break;
    case K::kNoMigrate:
      NoMigrate();
      break;
    case K::kSoftDelete:
      SoftDelete();
      break;
    case K::kAutoCreateTime:
      AutoCreateTime();
      break;
    case K::kAutoUpdateTime:
      AutoUpdateTime();
      break;
    case K::kNoAutoTime:
      NoAutoTime();
      break;
  }
}

void SchemaBuilder::Column(std::string column) { Last("Column")->column = std::move(column); }
void SchemaBuilder::Type(std::string sql_type) { Last("Type")->sql_type = std::move(sql_type); }
void SchemaBuilder::Size(int n) { Last("Size")->size = n; }
void SchemaBuilder::PrimaryKey() { Last("PrimaryKey")->primary_key = true; }
void SchemaBuilder::AutoIncrement() { Last("AutoIncrement")->auto_increment = true; }
void SchemaBuilder::NotNull() { Last("NotNull")->not_null = true; }
void SchemaBuilder::Default(std::string sql) { Last("Default")->default_sql = std::move(sql); }
void SchemaBuilder::InsertZero() { Last("InsertZero")->insert_zero = true; }
// The field stays in the list, so code that walks fields() has to test stored.
void SchemaBuilder::NotStored() { Last("NotStored")->stored = false; }
void SchemaBuilder::NoMigrate() { Last("NoMigrate")->migrate = false; }

void SchemaBuilder::SoftDelete() {
  FieldDef* f = Last("SoftDelete");
  if (!(f->is_time && f->optional) && error_.IsNil() && !schema_.fields_.empty()) {
    error_ = Errorf("orm: declaration of %q: soft-delete field %s must be a std::optional<Time>",
                    schema_.table_, f->name);
  }
  f->soft_delete = true;
}

void SchemaBuilder::AutoCreateTime() {
  FieldDef* f = Last("AutoCreateTime");
  f->auto_create_time = true;
  // The two automatic times exclude each other and the last call wins: on a field named UpdatedAt
  // this replaces the stamp on update with one on create.
  f->auto_update_time = false;
}

void SchemaBuilder::AutoUpdateTime() {
  FieldDef* f = Last("AutoUpdateTime");
  f->auto_update_time = true;
  f->auto_create_time = false;
}

void SchemaBuilder::NoAutoTime() {
  FieldDef* f = Last("NoAutoTime");
  f->auto_create_time = false;
  f->auto_update_time = false;
}

void SchemaBuilder::Index(std::string name, int priority, bool unique) {
  // Called only to record the error when there is no field yet.
  Last(unique ? "UniqueIndex" : "Index");
  // Without this return, size() - 1 below would wrap around on an empty list.
  if (schema_.fields_.empty()) return;
  // Keeps the field's position, not its column name, so a Column() call after Index() still takes
  // effect.
  field_indexes_.push_back(FieldIndex{std::move(name), priority, unique, schema_.fields_.size() - 1,
                                      field_indexes_.size()});
}

void SchemaBuilder::AddIndex(IndexDef index) { schema_.indexes_.push_back(std::move(index)); }

void SchemaBuilder::AddConstraint(std::string name, std::string definition) {
  schema_.constraints_.push_back(ConstraintDef{std::move(name), std::move(definition)});
}

void SchemaBuilder::SetBeforeCreate(Hook hook) { schema_.before_create_ = std::move(hook); }
void SchemaBuilder::SetBeforeUpdate(Hook hook) { schema_.before_update_ = std::move(hook); }

Schema SchemaBuilder::Build() {
  Schema& s = schema_;
  // Indexes declared on fields come first, in declaration order of their first field.
  std::vector<IndexDef> field_level;
  std::map<std::string, size_t> named;
  // Runs parallel to field_level: members[i] holds the requests that make up index i.
  std::vector<std::vector<const FieldIndex*>> members;
  for (const FieldIndex& fi : field_indexes_) {
    const FieldDef& f = s.fields_[fi.field];
    if (fi.name.empty()) {
      IndexDef def;
      def.name = "idx_" + s.table_ + "_" + f.column;
      def.unique = fi.unique;
      field_level.push_back(std::move(def));
      members.push_back({&fi});
      continue;
    }
    // The current size is the slot a new index is about to take; for a name already seen, emplace
    // keeps the earlier slot.
    auto [it, inserted] = named.emplace(fi.name, field_level.size());
    if (inserted) {
      IndexDef def;
      def.name = fi.name;
      field_level.push_back(std::move(def));
      members.emplace_back();
    }
    // One unique request makes the whole composite index unique.
    field_level[it->second].unique = field_level[it->second].unique || fi.unique;
    members[it->second].push_back(&fi);
  }
  for (size_t i = 0; i < field_level.size(); ++i) {
    // Stability keeps declaration order among equal priorities: a, b, c with 2, 1, 1 become b, c,
    // a.
    std::stable_sort(
        members[i].begin(), members[i].end(),
        [](const FieldIndex* a, const FieldIndex* b) { return a->priority < b->priority; });
    for (const FieldIndex* fi : members[i])
      field_level[i].columns.push_back(s.fields_[fi->field].column);
  }
  field_level.insert(field_level.end(), std::make_move_iterator(s.indexes_.begin()),
                     std::make_move_iterator(s.indexes_.end()));
  s.indexes_ = std::move(field_level);

  s.by_column_.clear();
  s.by_name_.clear();
  s.primary_key_.clear();
  s.soft_delete_ = nullptr;
  for (size_t i = 0; i < s.fields_.size(); ++i) {
    const FieldDef& f = s.fields_[i];
    // The keys are views of strings inside fields_, so no field may be added or renamed after
    // this. With repeated names the first field wins, and unstored fields are included.
    s.by_name_.emplace(f.name, i);
    if (!f.stored) continue;
    if (!s.by_column_.emplace(f.column, i).second && error_.IsNil()) {
      error_ = Errorf("orm: declaration of %q: two fields on column %q", s.table_, f.column);
    }
    if (f.primary_key) s.primary_key_.push_back(&f);
    // With several soft-delete fields the last stored one is used.
    if (f.soft_delete) s.soft_delete_ = &f;
  }
  s.error_ = error_;
  // Moving a vector hands over its buffer, so the pointers and views into fields_ remain valid in
  // the returned schema.
  return std::move(schema_);
}

}  // namespace zelnor::orm
