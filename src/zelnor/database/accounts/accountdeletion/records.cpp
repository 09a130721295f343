#include "zelnor/database/accounts/accountdeletion/records.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/writer.h"

namespace zelnor::database {

const orm::Schema& AccountDeletionFencePO::OrmSchema() {
  using R = AccountDeletionFencePO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("Key", &R::Key, orm::PrimaryKey, orm::Size(64))
          .Field("OperationID", &R::OperationID, orm::Size(255), orm::NotNull)
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull, orm::Default("''"),
                 orm::InsertZero, orm::Index("idx_account_deletion_fences_workspace"))
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Build());
  return schema;
}

const json::Record<AccountDeletionIdentity>& AccountDeletionIdentity::JsonRecord() {
  using R = AccountDeletionIdentity;
  static const auto& record =
      *new auto(json::Record<R>("AccountDeletionIdentity")
                    .Field("global_uid", &R::GlobalUID)
                    .Field("alias_global_uids", &R::AliasGlobalUIDs, json::kOmitEmpty)
                    .Field("product_user_ids", &R::ProductUserIDs, json::kOmitEmpty)
                    .Field("external_id", &R::ExternalID, json::kOmitEmpty));
  return record;
}

const json::Record<AccountDeletionUser>& AccountDeletionUser::JsonRecord() {
  using R = AccountDeletionUser;
  static const auto& record = *new auto(json::Record<R>("AccountDeletionUser")
                                            .Field("id", &R::ID)
                                            .Field("global_uid", &R::GlobalUID)
                                            .Field("external_id", &R::ExternalID)
                                            .Field("created_at", &R::CreatedAt));
  return record;
}

const json::Record<AccountDeletionWorkspace>& AccountDeletionWorkspace::JsonRecord() {
  using R = AccountDeletionWorkspace;
  static const auto& record =
      *new auto(json::Record<R>("AccountDeletionWorkspace")
                    .Field("workspace_id", &R::WorkspaceID)
                    .Field("ostrande_workspace_id", &R::OstrandeWorkspaceID)
                    .Field("owner_id", &R::OwnerID)
                    .Field("created_at", &R::CreatedAt)
                    .Field("owned", &R::Owned)
                    .Field("members", &R::Members)
                    .Field("closed_by_operation", &R::ClosedByOperation, json::kOmitEmpty));
  return record;
}

const json::Record<AccountDeletionThreadHandoff>& AccountDeletionThreadHandoff::JsonRecord() {
  using R = AccountDeletionThreadHandoff;
  static const auto& record = *new auto(json::Record<R>("AccountDeletionThreadHandoff")
                                            .Field("workspace_id", &R::WorkspaceID)
                                            .Field("ostrande_workspace_id", &R::OstrandeWorkspaceID)
                                            .Field("created_at", &R::CreatedAt)
                                            .Field("owner", &R::Owner));
  return record;
}

const json::Record<AccountDeletionInventory>& AccountDeletionInventory::JsonRecord() {
  using R = AccountDeletionInventory;
  static const auto& record =
      *new auto(json::Record<R>("AccountDeletionInventory")
                    .Field("profile_version", &R::ProfileVersion)
                    .Field("identity", &R::Identity)
                    .Field("users", &R::Users)
                    .Field("workspaces", &R::Workspaces)
                    .Field("thread_handoffs", &R::ThreadHandoffs, json::kOmitEmpty)
                    .Field("rows", &R::Rows)
                    .Field("unchecked", &R::Unchecked));
  return record;
}

AccountDeletionRow::AccountDeletionRow(std::initializer_list<value_type> columns) {
  columns_.reserve(columns.size());
  for (const value_type& column : columns) insert(column);
}

AccountDeletionRow::AccountDeletionRow(const AccountDeletionRow& other)
    : shared_(other.shared_), columns_(other.columns_) {
  if (other.own_ == nullptr) return;
  own_ = std::make_unique<std::string>(*other.own_);
  const auto from = reinterpret_cast<uintptr_t>(other.own_->data());
  const uintptr_t to = reinterpret_cast<uintptr_t>(own_->data());
  for (value_type& column : columns_) {
    const auto at = reinterpret_cast<uintptr_t>(column.first.data());
    if (at >= from && at < from + other.own_->size()) {
      column.first =
          std::string_view(reinterpret_cast<const char*>(to + (at - from)), column.first.size());
    }
  }
}

AccountDeletionRow& AccountDeletionRow::operator=(const AccountDeletionRow& other) {
  if (this != &other) *this = AccountDeletionRow(other);
  return *this;
}

const std::vector<std::string>& AccountDeletionRow::SharedNames(
    std::span<const std::string> names) {
  struct Lists {
    std::mutex mu;
    std::vector<std::unique_ptr<const std::vector<std::string>>> lists;
  };
  static Lists& kept = *new Lists();
  std::lock_guard lock(kept.mu);
  for (const auto& list : kept.lists) {
    if (std::equal(list->begin(), list->end(), names.begin(), names.end())) return *list;
  }
  kept.lists.push_back(
      std::make_unique<const std::vector<std::string>>(names.begin(), names.end()));
  return *kept.lists.back();
}

std::string_view AccountDeletionRow::keepName(std::string_view name) {
  if (own_ == nullptr) {
    // Room for the names of a row made column by column (a live row read for a check) at once.
    own_ = std::make_unique<std::string>();
    own_->reserve(std::max<size_t>(name.size(), 96));
  }
  // name may view this row's own names (a column erased): append copies it before it frees them.
  const auto from = reinterpret_cast<uintptr_t>(own_->data());
  const size_t held = own_->size();
  own_->append(name);
  const auto to = reinterpret_cast<uintptr_t>(own_->data());
  if (to != from) {
    for (value_type& column : columns_) {
      const auto at = reinterpret_cast<uintptr_t>(column.first.data());
      if (at >= from && at < from + held) {
        column.first =
            std::string_view(reinterpret_cast<const char*>(to + (at - from)), column.first.size());
      }
    }
  }
  return std::string_view(*own_).substr(held);
}

AccountDeletionRow::iterator AccountDeletionRow::lowerBound(std::string_view column) {
  return std::lower_bound(
      columns_.begin(), columns_.end(), column,
      [](const value_type& c, std::string_view name) { return c.first < name; });
}

AccountDeletionRow::const_iterator AccountDeletionRow::lowerBound(std::string_view column) const {
  return std::lower_bound(
      columns_.begin(), columns_.end(), column,
      [](const value_type& c, std::string_view name) { return c.first < name; });
}

json::Value& AccountDeletionRow::operator[](std::string_view column) {
  auto it = lowerBound(column);
  if (it == columns_.end() || it->first != column) {
    shared_ = nullptr;
    it = columns_.emplace(it, keepName(column), json::Value());
  }
  return it->second;
}

namespace {

// Whether a column's name is name: lengths and first bytes are compared before the rest.
bool deletionIsColumn(std::string_view column, std::string_view name) {
  return column.size() == name.size() &&
         (name.empty() || (column[0] == name[0] && column.substr(1) == name.substr(1)));
}

}  // namespace

// A row has a few columns: a look-up walks them, comparing lengths and first bytes before the
// rest, which a binary search by the names' order would compare at every step.
AccountDeletionRow::iterator AccountDeletionRow::find(std::string_view column) {
  return std::find_if(columns_.begin(), columns_.end(),
                      [&](const value_type& c) { return deletionIsColumn(c.first, column); });
}

AccountDeletionRow::const_iterator AccountDeletionRow::find(std::string_view column) const {
  return std::find_if(columns_.begin(), columns_.end(),
                      [&](const value_type& c) { return deletionIsColumn(c.first, column); });
}

json::Value& AccountDeletionRow::at(std::string_view column) {
  auto it = find(column);
  if (it == columns_.end()) throw std::out_of_range("AccountDeletionRow::at");
  return it->second;
}

const json::Value& AccountDeletionRow::at(std::string_view column) const {
  auto it = find(column);
  if (it == columns_.end()) throw std::out_of_range("AccountDeletionRow::at");
  return it->second;
}

std::pair<AccountDeletionRow::iterator, bool> AccountDeletionRow::insert(value_type column) {
  auto it = lowerBound(column.first);
  if (it != columns_.end() && it->first == column.first) return {it, false};
  shared_ = nullptr;
  column.first = keepName(column.first);
  return {columns_.insert(it, std::move(column)), true};
}

AccountDeletionRow::iterator AccountDeletionRow::emplace_hint(const_iterator hint,
                                                              std::string_view column,
                                                              json::Value value) {
  if (hint == columns_.cend() && (columns_.empty() || columns_.back().first < column)) {
    shared_ = nullptr;
    const std::string_view name = keepName(column);
    columns_.emplace_back(name, std::move(value));
    return columns_.end() - 1;
  }
  return emplace(column, std::move(value)).first;
}

bool AccountDeletionRow::SameColumns(const AccountDeletionRow& other) const {
  if (shared_ != nullptr && shared_ == other.shared_ && size() == shared_->size() &&
      other.size() == shared_->size()) {
    return true;
  }
  // Names viewed in one place are equal.
  return size() == other.size() &&
         std::equal(begin(), end(), other.begin(), [](const value_type& x, const value_type& y) {
           return (x.first.data() == y.first.data() && x.first.size() == y.first.size()) ||
                  x.first == y.first;
         });
}

size_t AccountDeletionRow::erase(std::string_view column) {
  auto it = find(column);
  if (it == columns_.end()) return 0;
  shared_ = nullptr;
  columns_.erase(it);
  return 1;
}

namespace {

// The row's value under column; nullptr when absent.
const json::Value* deletionRowValue(const AccountDeletionRow& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view DeletionRowTextView(const AccountDeletionRow& row, std::string_view column) {
  const json::Value* v = deletionRowValue(row, column);
  if (v == nullptr) return {};
  switch (v->kind()) {
    case json::Kind::kString:
      return v->AsString();
    case json::Kind::kNumber:
      return v->NumberText();
    case json::Kind::kBool:
      return v->AsBool() ? "true" : "false";
    default:
      return {};
  }
}

std::string DeletionRowText(const AccountDeletionRow& row, std::string_view column) {
  return std::string(DeletionRowTextView(row, column));
}

int64_t DeletionLocatorInt64(const AccountDeletionRow& row, std::string_view column) {
  const std::string_view text = DeletionRowTextView(row, column);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  // Accumulate towards the sign's bound so that the most negative value is reachable.
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        value = std::numeric_limits<int64_t>::min();
        saturated = true;
        continue;
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        value = std::numeric_limits<int64_t>::max();
        saturated = true;
        continue;
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

bool DeletionRowFlag(const AccountDeletionRow& row, std::string_view column) {
  const json::Value* v = deletionRowValue(row, column);
  return v != nullptr && v->IsBool() && v->AsBool();
}

namespace {

// The project's workspace reference as AccountDeletionProjectScope reads it, without a copy.
std::pair<bool, std::string_view> deletionProjectScopeView(const AccountDeletionRow& project) {
  const std::string_view publicID = DeletionRowTextView(project, "ostrande_workspace_id");
  if (!publicID.empty()) return {true, publicID};
  return {false, DeletionRowTextView(project, "workspace_id")};
}

}  // namespace

AccountDeletionProjectScope AccountDeletionProjectScopeOf(const AccountDeletionRow& project) {
  const auto [isPublic, scope] = deletionProjectScopeView(project);
  return {isPublic, std::string(scope)};
}

bool AccountDeletionProjectBelongsToWorkspace(const AccountDeletionRow& project,
                                              const AccountDeletionWorkspace& workspace) {
  const auto [isPublic, scope] = deletionProjectScopeView(project);
  if (scope.empty()) return false;
  return isPublic ? scope == workspace.OstrandeWorkspaceID : scope == workspace.WorkspaceID;
}

namespace {

// The eight bytes of text from at (zeros past its end) as a number that orders as they do.
uint64_t deletionTextChunk(std::string_view text, size_t at) {
  uint64_t chunk = 0;
  for (size_t i = at; i < at + 8; ++i) {
    chunk = chunk << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0U);
  }
  return chunk;
}

// A text's place in the order: its position, its eight bytes at the depth sorted and how many of
// them it has (9 when it goes on past them).
struct DeletionSortKey {
  uint64_t chunk;
  uint8_t length;
  size_t item;
};

// Orders keys[begin, end), whose texts agree on their first depth bytes, by the rest of their
// texts, eight bytes at a time: sorted by the chunk at depth (a text that ends there before one
// with the same bytes), each run of texts that agree on the chunk and go on is sorted by the
// next. Equal texts end in any order.
template <class TextOf>
void deletionSortByChunks(std::vector<DeletionSortKey>& keys, size_t begin, size_t end,
                          size_t depth, const TextOf& text) {
  bool allSame = true;
  for (size_t i = begin; i < end; ++i) {
    const std::string_view t = text(keys[i].item);
    keys[i].chunk = deletionTextChunk(t, depth);
    keys[i].length =
        static_cast<uint8_t>(std::min<size_t>(t.size() - std::min(t.size(), depth), 9));
    allSame = allSame && keys[i].chunk == keys[begin].chunk && keys[i].length == keys[begin].length;
  }
  // Bytes every text shares (a common time's date) need no sorting.
  if (allSame) {
    if (end - begin > 1 && keys[begin].length == 9) {
      deletionSortByChunks(keys, begin, end, depth + 8, text);
    }
    return;
  }
  std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin),
            keys.begin() + static_cast<std::ptrdiff_t>(end),
            [](const DeletionSortKey& a, const DeletionSortKey& b) {
              return a.chunk != b.chunk ? a.chunk < b.chunk : a.length < b.length;
            });
  for (size_t run = begin; run < end;) {
    size_t next = run + 1;
    while (next < end && keys[next].chunk == keys[run].chunk &&
           keys[next].length == keys[run].length) {
      ++next;
    }
    if (next - run > 1 && keys[run].length == 9)
      deletionSortByChunks(keys, run, next, depth + 8, text);
    run = next;
  }
}

// The positions of texts in the texts' byte order.
template <class TextOf>
std::vector<DeletionSortKey> deletionTextOrder(size_t n, const TextOf& text) {
  std::vector<DeletionSortKey> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = {0, 0, i};
  deletionSortByChunks(order, 0, n, 0, text);
  return order;
}

// Orders rows of the same columns by their JSON texts without writing them whole. The texts
// agree up to the first value that differs; that value and the separator after it in the text
// ("," or, after the last column, "}") decide, since no value's text continues with its
// separator. So the rows are sorted by their first column's value and separator, and each run of
// rows equal there by the next column, and so on: most runs end at the first column (a creation
// time). order[begin, end) holds the positions of rows equal before column; false when a value
// cannot be written.
bool deletionSortByColumns(const std::vector<AccountDeletionRow>& rows, std::vector<size_t>& order,
                           size_t begin, size_t end, size_t column) {
  static const json::WriteOptions kOptions{};
  const size_t columns = rows[order[begin]].size();
  std::string texts;
  std::vector<size_t> ends;
  ends.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    const json::Value& value = rows[order[i]].begin()[static_cast<std::ptrdiff_t>(column)].second;
    if (!json::Codec<AccountDeletionRow>::AppendValue(texts, value, kOptions)) return false;
    texts.push_back(column + 1 == columns ? '}' : ',');
    ends.push_back(texts.size());
  }
  auto text = [&](size_t i) {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(texts).substr(start, ends[i] - start);
  };
  const std::vector<DeletionSortKey> sorted = deletionTextOrder(end - begin, text);
  std::vector<size_t> positions(end - begin);
  for (size_t i = 0; i < sorted.size(); ++i) positions[i] = order[begin + sorted[i].item];
  std::copy(positions.begin(), positions.end(), order.begin() + static_cast<std::ptrdiff_t>(begin));
  if (column + 1 == columns) return true;  // rows equal in every column are equal
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t run = 0; run < sorted.size();) {
    size_t next = run + 1;
    while (next < sorted.size() && text(sorted[next].item) == text(sorted[run].item)) ++next;
    if (next - run > 1) runs.emplace_back(begin + run, begin + next);
    run = next;
  }
  for (const auto& [from, to] : runs) {
    if (!deletionSortByColumns(rows, order, from, to, column + 1)) return false;
  }
  return true;
}

}  // namespace

void DeletionSortRows(std::vector<AccountDeletionRow>& rows) {
  // The rows' positions are sorted by the rows' texts and the rows moved once into that order.
  // When every row has the same columns, they are sorted a column at a time
  // (deletionSortByColumns). Otherwise every row's text goes into one buffer, a row that cannot be
  // written as "". The texts are sorted eight bytes at a time as numbers (deletionSortByChunks):
  // the rows of a table share long runs of bytes (a column's name, a common time), which a
  // comparison of whole texts would read again at every step. Rows of equal texts are equal.
  if (rows.size() < 2) return;
  const bool sameColumns =
      std::all_of(rows.begin(), rows.end(),
                  [&](const AccountDeletionRow& row) { return row.SameColumns(rows[0]); });
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!sameColumns || rows[0].empty() || !deletionSortByColumns(rows, order, 0, rows.size(), 0)) {
    std::string texts;
    std::vector<size_t> ends;
    ends.reserve(rows.size());
    for (const AccountDeletionRow& row : rows) {
      const size_t start = texts.size();
      if (!json::AppendMarshal(texts, row)) texts.resize(start);
      ends.push_back(texts.size());
    }
    auto text = [&](size_t i) {
      const size_t start = i == 0 ? 0 : ends[i - 1];
      return std::string_view(texts).substr(start, ends[i] - start);
    };
    const std::vector<DeletionSortKey> sorted = deletionTextOrder(rows.size(), text);
    for (size_t i = 0; i < sorted.size(); ++i) order[i] = sorted[i].item;
  }
  // Each row moves once into its place, along the cycles of the order.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    AccountDeletionRow held = std::move(rows[start]);
    size_t at = start;
    while (order[at] != start) {
      const size_t from = order[at];
      rows[at] = std::move(rows[from]);
      order[at] = at;
      at = from;
    }
    rows[at] = std::move(held);
    order[at] = at;
  }
}

void DeletionSortTexts(std::vector<std::string_view>& texts) {
  const std::vector<DeletionSortKey> order =
      deletionTextOrder(texts.size(), [&](size_t i) { return texts[i]; });
  std::vector<std::string_view> sorted;
  sorted.reserve(texts.size());
  for (const DeletionSortKey& key : order) sorted.push_back(texts[key.item]);
  texts = std::move(sorted);
}

}  // namespace zelnor::database

namespace zelnor::json {

Status Codec<database::AccountDeletionRow>::Encode(std::string& out, const Row& row,
                                                   const WriteOptions& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : row) {  // sorted by their bytes
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key, o.escape_html);
    out.push_back(':');
    if (Status s = AppendValue(out, value, o); !s) return Fail(s.error());
  }
  out.push_back('}');
  return Ok();
}

Status Codec<database::AccountDeletionRow>::AppendValue(std::string& out, const Value& value,
                                                        const WriteOptions& o) {
  // Scalars, which rows hold, written here as the value writer writes them.
  switch (value.kind()) {
    case Kind::kNull:
      out.append("null");
      return Ok();
    case Kind::kBool:
      out.append(value.AsBool() ? "true" : "false");
      return Ok();
    case Kind::kNumber:
      out.append(value.NumberText());
      return Ok();
    case Kind::kString:
      AppendString(out, value.AsString(), o.escape_html);
      return Ok();
    default:
      return Codec<Value>::Encode(out, value, o);
  }
}

Status Codec<database::AccountDeletionRow>::Decode(const Value& v, Row& out, DecodeState& st) {
  if (!v.IsObject()) return st.TypeError(KindName(v.kind()), GoType());
  for (const Member& m : v.Members()) {
    Value element;
    if (!m.value.IsNull()) {
      Status s = Codec<Value>::Decode(m.value, element, st);
      if (!s) return Fail(s.error());
    }
    out[m.key] = std::move(element);
  }
  return Ok();
}

Value Codec<database::AccountDeletionRow>::JsonSchema(const SchemaOptions& options) {
  Value s = Value::Object();
  s.Append("type", Value::String("object"));
  s.Append("additionalProperties", SchemaFor<Value>(options));
  return s;
}

}  // namespace zelnor::json
