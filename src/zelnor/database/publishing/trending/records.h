// The trending templates of the operations database: ready-made generation recipes with their input
// slots, preset resources, prompt or steps, output schema, counters, weight and publication flag.
//
// The five JSON column types read text, bytes and JSON alike (NULL gives the empty value) and
// refuse any other kind with "unsupported type for <type>". Lists write "[]" when empty, except the
// output schema, which writes NULL; the map writes "{}"; an absent frame configuration writes NULL.
// A stored output schema that is a single object reads as a one-element list (and is written back
// as an array). Decoding errors come as the JSON decoder gives them.
//
// Trending templates, on OperationsDatabase. One record with five JSON column types of its own
// (text and bytes read alike, any other kind refused with "unsupported type for <type>"; a stored
// single output object reads as a one-element list and is written back as an array). Every
// operation is one statement but BatchUpdateSortWeights, one transaction over its map in ascending
// id order (overlapping batches lock their common rows in one order); the counters are one UPDATE
// over their own value without updated_at; update maps go through the session's checked Updates.
// Admin keywords are not escaped (% and _ are wildcards).
//
// sweep plan: exempt Scan, the column types' reading of one value, no statement
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/database/publishing/templaterecords/string_array.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// The kind of an input slot ("image", "video", "audio", "text", ...).
using InputFieldType = std::string;

// True for exactly "image", "video" or "audio".
bool IsResourceType(const InputFieldType& type);

struct InputFieldOption {
  std::string Value;
  std::string Label;

  static const json::Record<InputFieldOption>& JsonRecord();
  friend bool operator==(const InputFieldOption&, const InputFieldOption&) = default;
};

// One input slot of a recipe.
struct InputField {
  std::string ID;
  std::string Name;
  InputFieldType Type;
  bool Required = false;
  std::string Placeholder;
  std::string Default;
  std::string Accept;
  std::string Role;
  std::vector<InputFieldOption> Options;
  int MaxCount = 0;
  bool Locked = false;
  std::optional<bool> Visible;  // absent counts as visible

  // visible is absent or true.
  bool IsVisible() const;
  // max_count is above 1.
  bool IsElasticSlot() const;

  static const json::Record<InputField>& JsonRecord();
  friend bool operator==(const InputField&, const InputField&) = default;
};

// One step of a multi-step recipe.
struct ExecutionStep {
  std::string StepID;
  std::string Name;
  std::string Type;
  std::string Prompt;
  std::string Model;
  std::vector<std::string> DependsOn;
  std::string OutputSlot;
  bool ShowOnCanvas = false;
  std::map<std::string, std::string> TaskParams;

  static const json::Record<ExecutionStep>& JsonRecord();
  friend bool operator==(const ExecutionStep&, const ExecutionStep&) = default;
};

// One expected output.
struct OutputField {
  std::string Type;
  std::string Name;
  std::string AspectRatio;
  std::string Resolution;
  std::string RenderMode;

  static const json::Record<OutputField>& JsonRecord();
  friend bool operator==(const OutputField&, const OutputField&) = default;
};

// Where the first or last frame comes from.
struct FrameSourceConfig {
  std::string Type;
  std::string SlotID;
  std::string Image;

  static const json::Record<FrameSourceConfig>& JsonRecord();
  friend bool operator==(const FrameSourceConfig&, const FrameSourceConfig&) = default;
};

struct FrameConfig {
  std::optional<FrameSourceConfig> FirstFrame;
  std::optional<FrameSourceConfig> LastFrame;

  static const json::Record<FrameConfig>& JsonRecord();
  friend bool operator==(const FrameConfig&, const FrameConfig&) = default;
};

// The column types. Scan leaves the destination untouched on failure.
struct SlotListJSON {
  std::vector<InputField> items;
  Status Scan(const orm::Value& value);
  orm::Value Bind() const;  // "[]" when empty
  friend bool operator==(const SlotListJSON&, const SlotListJSON&) = default;
};

struct ExecutionStepsJSON {
  std::vector<ExecutionStep> items;
  Status Scan(const orm::Value& value);
  orm::Value Bind() const;  // "[]" when empty
  friend bool operator==(const ExecutionStepsJSON&, const ExecutionStepsJSON&) = default;
};

struct OutputSchemaJSON {
  std::vector<OutputField> items;
  Status Scan(const orm::Value& value);
  orm::Value Bind() const;  // NULL when empty
  friend bool operator==(const OutputSchemaJSON&, const OutputSchemaJSON&) = default;
};

// The error of a trending JSON column read from a value of another kind.
Error TrendingJSONWrongKind(std::string_view type_name);

// A text-to-text map (a JSONColumn): NULL reads as the empty map, other text as the decoder reads a
// map of texts (the JSON null as the empty map, blank text failing with the decoder's error); an
// absent map writes "{}".
struct TrendingJSONMapReads : JSONReadPolicy {
  using Holder = JSONItems<std::optional<std::map<std::string, std::string>>>;
  using Decoded = std::map<std::string, std::string>;
  static constexpr JSONShape kShape = JSONShape::kAnyValue;
  static Error WrongKind(orm::Value::Kind) { return TrendingJSONWrongKind("JSONMap"); }
};
using JSONMap = JSONColumn<TrendingJSONMapReads>;

struct FrameConfigJSON {
  std::optional<FrameConfig> config;
  Status Scan(const orm::Value& value);
  orm::Value Bind() const;  // NULL when absent
  friend bool operator==(const FrameConfigJSON&, const FrameConfigJSON&) = default;
};

// The execution mode of a recipe: empty, "faas", "avatar", ...
using ExecutionMode = std::string;

inline constexpr std::string_view kTrendingExecutionModeFaaS = "faas";
inline constexpr std::string_view kTrendingExecutionModeAvatar = "avatar";

// One recipe (table trending_templates, operations database).
struct TrendingTemplatePO {
  int64_t ID = 0;
  std::string Slug;  // unique
  std::string Name;
  std::string Description;
  std::string CoverPath;
  std::string VideoCoverPath;
  std::string Category;
  StringArray Tags;
  SlotListJSON Slots;
  JSONMap PresetResources;
  std::string Prompt;
  ExecutionStepsJSON ExecutionSteps;
  StringArray ExampleOutputs;
  OutputSchemaJSON OutputSchema;
  int CreditCost = 0;
  int64_t ViewCount = 0;
  int64_t UseCount = 0;
  int SortWeight = 0;  // higher comes first
  bool IsPublished = false;
  int64_t CreatedBy = 0;
  database::ExecutionMode ExecutionMode;
  std::string FaasPlayID;
  std::string DefaultModel;
  std::string DefaultGenType;
  int DefaultDuration = 0;
  int RepeatCount = 0;
  std::string GenerationMode;
  FrameConfigJSON FrameConfig;
  Time CreatedAt;
  Time UpdatedAt;

  // ExecutionSteps holds a step.
  bool IsMultiStep() const;
  // ExecutionMode is exactly "faas".
  bool IsFaaSMode() const;
  // ExecutionMode is exactly "avatar".
  bool IsAvatarMode() const;

  static constexpr std::string_view TableName() { return "trending_templates"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database

namespace zelnor::orm {

template <class T>
struct TrendingJSONColumn {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const T& v) { return v.Bind(); }
  static Status Scan(Value v, T* out) { return out->Scan(v); }
  static bool IsZero(const T& v) { return v == T(); }
};

template <>
struct ColumnType<database::SlotListJSON> : TrendingJSONColumn<database::SlotListJSON> {};
template <>
struct ColumnType<database::ExecutionStepsJSON> : TrendingJSONColumn<database::ExecutionStepsJSON> {
};
template <>
struct ColumnType<database::OutputSchemaJSON> : TrendingJSONColumn<database::OutputSchemaJSON> {};
template <>
struct ColumnType<database::FrameConfigJSON> : TrendingJSONColumn<database::FrameConfigJSON> {};

}  // namespace zelnor::orm
