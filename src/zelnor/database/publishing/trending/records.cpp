/*
 * Carries trending template records between their database columns and C++ structs, and declares
 * the table that stores them. On reading, a column type's Scan takes the text out of the orm
 * value, decodes it into a local and only then replaces its member, so a failed read leaves the
 * old contents. On writing, Bind encodes the member back to JSON. The JsonRecord tables name the
 * keys of the nested structs for both directions, and OrmSchema ties the column types to jsonb
 * columns. The records and the schema are each built once, on first use, and then shared.
 */
#include "zelnor/database/publishing/trending/records.h"

#include <string>
#include <utility>

#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"

namespace zelnor::database {
namespace {

// The text of a JSON column value: text and bytes alike (JSON as text). Another kind fails with
// "unsupported type for <type_name>"; NULL gives no text.
Result<std::optional<std::string_view>> trendingColumnText(const orm::Value& value,
                                                           std::string_view type_name) {
  // The result has three outcomes that callers must keep apart: an error for a wrong kind, an
  // empty optional for NULL, and a view for text. Empty text is a present view of length zero, not
  // NULL. The view owns nothing, so it must be used while the value it came from is still alive.
  switch (value.kind()) {
    case orm::Value::Kind::kNull:
      return std::optional<std::string_view>();
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes:
    case orm::Value::Kind::kJson:
      return std::optional<std::string_view>(value.text());
    default:
      return Fail(TrendingJSONWrongKind(type_name));
  }
}

// Decodes a list column: NULL gives the empty list, text the decoded array.
template <class T>
Status scanTrendingList(const orm::Value& value, std::string_view type_name, std::vector<T>* out) {
  Result<std::optional<std::string_view>> text = trendingColumnText(value, type_name);
  if (!text) return Fail(text.error());
  // Decoding goes into a local because the decoder may fail partway through the array; writing
  // straight into *out could leave a mix of old and new items. With NULL the local stays empty, so
  // the move below clears whatever *out held before.
  std::vector<T> fresh;
  if (text->has_value()) {
    // Empty text is not treated as NULL here: it goes to the decoder like any other text, unlike
    // in OutputSchemaJSON::Scan.
    if (Status st = json::Unmarshal(**text, &fresh); !st) return Fail(st.error());
  }
  *out = std::move(fresh);
  return Ok();
}

template <class T>
std::string trendingJSONText(const T& v) {
  Result<std::string> text = json::Marshal(v);
  return text.value_or(std::string());
}

}  // namespace

// Shared by the scans in this namespace and by the JSONMap read policy, so that all of them word
// the refusal alike. A number read into the slots column, for example, gives "unsupported type for
// SlotListJSON".
Error TrendingJSONWrongKind(std::string_view type_name) {
  return Errorf("unsupported type for %s", type_name);
}

// The comparison is exact and case-sensitive. InputFieldType is a plain string, so an unknown kind
// such as "Image" or "text" is accepted as input and simply gives false.
bool IsResourceType(const InputFieldType& type) {
  return type == "image" || type == "video" || type == "audio";
}

const json::Record<InputFieldOption>& InputFieldOption::JsonRecord() {
  // The record is allocated once and deliberately never deleted: the static is only a reference,
  // so no destructor runs at exit and code running during shutdown can still use it. C++ makes the
  // first initialization thread-safe. The other JsonRecord functions and OrmSchema follow the same
  // pattern.
  static const auto& r = *new auto(json::Record<InputFieldOption>("database.InputFieldOption")
                                       .Field("value", &InputFieldOption::Value)
                                       .Field("label", &InputFieldOption::Label));
  return r;
}

// The has_value test must come first, as it guards the dereference. Absent gives true, a stored
// true gives true, and only a stored false hides the slot.
bool InputField::IsVisible() const { return !Visible.has_value() || *Visible; }

// The default 0 and an explicit 1 both give false; 2 is the first count that gives true.
bool InputField::IsElasticSlot() const { return MaxCount > 1; }

// These keys are the format of the stored slots column. Renaming one here cuts the field off from
// rows already written under the old key, so a rename needs the stored data changed too.
const json::Record<InputField>& InputField::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<InputField>("database.InputField")
                    .Field("id", &InputField::ID)
                    .Field("name", &InputField::Name)
                    .Field("type", &InputField::Type)
                    .Field("required", &InputField::Required)
                    .Field("placeholder", &InputField::Placeholder, json::kOmitEmpty)
                    .Field("default", &InputField::Default, json::kOmitEmpty)
                    .Field("accept", &InputField::Accept, json::kOmitEmpty)
                    .Field("role", &InputField::Role, json::kOmitEmpty)
                    .Field("options", &InputField::Options, json::kOmitEmpty)
                    .Field("max_count", &InputField::MaxCount, json::kOmitEmpty)
                    .Field("locked", &InputField::Locked, json::kOmitEmpty)
                    .Field("visible", &InputField::Visible, json::kOmitEmpty));
  return r;
}

// The output_slot and show_on_canvas keys lack kOmitEmpty, unlike model, depends_on and
// task_params, so their empty or false values are not dropped from the written step.
const json::Record<ExecutionStep>& ExecutionStep::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ExecutionStep>("database.ExecutionStep")
                    .Field("step_id", &ExecutionStep::StepID)
                    .Field("name", &ExecutionStep::Name)
                    .Field("type", &ExecutionStep::Type)
                    .Field("prompt", &ExecutionStep::Prompt)
                    .Field("model", &ExecutionStep::Model, json::kOmitEmpty)
                    .Field("depends_on", &ExecutionStep::DependsOn, json::kOmitEmpty)
                    .Field("output_slot", &ExecutionStep::OutputSlot)
                    .Field("show_on_canvas", &ExecutionStep::ShowOnCanvas)
                    .Field("task_params", &ExecutionStep::TaskParams, json::kOmitEmpty));
  return r;
}

const json::Record<OutputField>& OutputField::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<OutputField>("database.OutputField")
                    .Field("type", &OutputField::Type)
                    .Field("name", &OutputField::Name, json::kOmitEmpty)
                    .Field("aspect_ratio", &OutputField::AspectRatio, json::kOmitEmpty)
                    .Field("resolution", &OutputField::Resolution, json::kOmitEmpty)
                    .Field("render_mode", &OutputField::RenderMode, json::kOmitEmpty));
  return r;
}

const json::Record<FrameSourceConfig>& FrameSourceConfig::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<FrameSourceConfig>("database.FrameSourceConfig")
                    .Field("type", &FrameSourceConfig::Type)
                    .Field("slot_id", &FrameSourceConfig::SlotID, json::kOmitEmpty)
                    .Field("image", &FrameSourceConfig::Image, json::kOmitEmpty));
  return r;
}

// Both frames are optional and omitted when absent, so a configuration may name just one of them,
// or neither.
const json::Record<FrameConfig>& FrameConfig::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<FrameConfig>("database.FrameConfig")
                    .Field("first_frame", &FrameConfig::FirstFrame, json::kOmitEmpty)
                    .Field("last_frame", &FrameConfig::LastFrame, json::kOmitEmpty));
  return r;
}

Status SlotListJSON::Scan(const orm::Value& value) {
  return scanTrendingList(value, "SlotListJSON", &items);
}

orm::Value SlotListJSON::Bind() const { return orm::Value::Json(trendingJSONText(items)); }

Status ExecutionStepsJSON::Scan(const orm::Value& value) {
  return scanTrendingList(value, "ExecutionStepsJSON", &items);
}

orm::Value ExecutionStepsJSON::Bind() const { return orm::Value::Json(trendingJSONText(items)); }

Status OutputSchemaJSON::Scan(const orm::Value& value) {
  Result<std::optional<std::string_view>> text = trendingColumnText(value, "OutputSchemaJSON");
  if (!text) return Fail(text.error());
  std::vector<OutputField> fresh;
  // Empty text counts as NULL here and gives the empty list without reaching the decoder.
  if (text->has_value() && !(*text)->empty()) {
    // The array form is tried first and the single object only after it fails. For
    // {"type":"image"} the array decode fails, the object decode succeeds, and the list ends up
    // with one item whose Type is "image".
    if (Status st = json::Unmarshal(**text, &fresh); !st) {
      OutputField single;
      if (Status one = json::Unmarshal(**text, &single); !one) {
        // Both decoder errors are dropped for this one fixed message, since neither attempt alone
        // would tell the reader that two forms are accepted.
        return Fail(Errorf("output_schema must be JSON array or single object"));
      }
      // Assigning the whole list, not appending to it, discards any items the failed array decode
      // may have left in it.
      fresh = {std::move(single)};
    }
  }
  items = std::move(fresh);
  return Ok();
}

orm::Value OutputSchemaJSON::Bind() const {
  // An empty list and NULL are the same state for this column: a stored "[]" reads as no items and
  // is written back as NULL.
  if (items.empty()) return orm::Value::Null();
  return orm::Value::Json(trendingJSONText(items));
}

Status FrameConfigJSON::Scan(const orm::Value& value) {
  Result<std::optional<std::string_view>> text = trendingColumnText(value, "FrameConfigJSON");
  if (!text) return Fail(text.error());
  if (!text->has_value()) {
    // NULL must clear the optional explicitly; otherwise a reused object would keep the
    // configuration of an earlier row.
    config.reset();
    return Ok();
  }
  FrameConfig fresh;
  if (Status st = json::Unmarshal(**text, &fresh); !st) return Fail(st.error());
  // Any text that decodes makes the configuration present, even if neither frame is set. Such a
  // value is written back as a JSON object, while only an absent one becomes NULL.
  config = std::move(fresh);
  return Ok();
}

orm::Value FrameConfigJSON::Bind() const {
  if (!config.has_value()) return orm::Value::Null();
  return orm::Value::Json(trendingJSONText(*config));
}

// Decided by the step list alone, independently of ExecutionMode, so a template can be multi-step
// and in "faas" or "avatar" mode at once.
bool TrendingTemplatePO::IsMultiStep() const { return !ExecutionSteps.items.empty(); }

bool TrendingTemplatePO::IsFaaSMode() const { return ExecutionMode == kTrendingExecutionModeFaaS; }

bool TrendingTemplatePO::IsAvatarMode() const {
  return ExecutionMode == kTrendingExecutionModeAvatar;
}

const orm::Schema& TrendingTemplatePO::OrmSchema() {
  using R = TrendingTemplatePO;
  // Each Field pairs a column with its member, and the JSON members work here through the
  // ColumnType specializations in the header. Inside the struct, the members ExecutionMode and
  // FrameConfig hide the types of the same name, so R::FrameConfig means the member. Slug's unique
  // index lets the database refuse a second row with the same slug. The created and updated times
  // declare no database default, unlike the counters.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement, orm::SqlType("bigserial"))
          .Field("Slug", &R::Slug, orm::SqlType("text"), orm::NotNull,
                 orm::UniqueIndex("idx_trending_templates_slug"))
          .Field("Name", &R::Name, orm::SqlType("text"), orm::NotNull)
          .Field("Description", &R::Description, orm::SqlType("text"))
          .Field("CoverPath", &R::CoverPath, orm::SqlType("text"))
          .Field("VideoCoverPath", &R::VideoCoverPath, orm::SqlType("text"))
          .Field("Category", &R::Category, orm::SqlType("text"),
                 orm::Index("idx_trending_templates_category"))
          .Field("Tags", &R::Tags, orm::SqlType("text[]"))
          .Field("Slots", &R::Slots, orm::SqlType("jsonb"))
          .Field("PresetResources", &R::PresetResources, orm::SqlType("jsonb"))
          .Field("Prompt", &R::Prompt, orm::SqlType("text"))
          .Field("ExecutionSteps", &R::ExecutionSteps, orm::SqlType("jsonb"))
          .Field("ExampleOutputs", &R::ExampleOutputs, orm::SqlType("text[]"))
          .Field("OutputSchema", &R::OutputSchema, orm::SqlType("jsonb"))
          .Field("CreditCost", &R::CreditCost, orm::SqlType("bigint"), orm::Default("0"))
          .Field("ViewCount", &R::ViewCount, orm::SqlType("bigint"), orm::Default("0"))
          .Field("UseCount", &R::UseCount, orm::SqlType("bigint"), orm::Default("0"))
          .Field("SortWeight", &R::SortWeight, orm::SqlType("bigint"), orm::Default("0"),
                 orm::Index("idx_trending_templates_sort_weight"))
          .Field("IsPublished", &R::IsPublished, orm::Default("false"),
                 orm::Index("idx_trending_templates_is_published"))
          .Field("CreatedBy", &R::CreatedBy, orm::SqlType("bigint"))
          .Field("ExecutionMode", &R::ExecutionMode, orm::SqlType("text"), orm::Default("''"))
          .Field("FaasPlayID", &R::FaasPlayID, orm::SqlType("text"))
          .Field("DefaultModel", &R::DefaultModel, orm::SqlType("text"))
          .Field("DefaultGenType", &R::DefaultGenType, orm::SqlType("text"))
          .Field("DefaultDuration", &R::DefaultDuration, orm::SqlType("bigint"), orm::Default("0"))
          .Field("RepeatCount", &R::RepeatCount, orm::SqlType("bigint"), orm::Default("0"))
          .Field("GenerationMode", &R::GenerationMode, orm::SqlType("text"))
          .Field("FrameConfig", &R::FrameConfig, orm::SqlType("jsonb"))
          .Field("CreatedAt", &R::CreatedAt, orm::SqlType("timestamptz"))
          .Field("UpdatedAt", &R::UpdatedAt, orm::SqlType("timestamptz"))
          // The lists' order (weight, then newest, then id, all descending) read backwards from
          // the index: a page reads its rows, not the table.
          .AddIndex(orm::IndexDef{.name = "idx_trending_templates_list_order",
                                  .columns = {"sort_weight", "created_at", "id"}})
          .Build());
  return schema;
}

}  // namespace zelnor::database
