#include "zelnor/database/operations/gatewayops/aggregate_time.h"

#include <string>

namespace zelnor::database {
namespace {

bool aggregateTimeDigit(char c) { return c >= '0' && c <= '9'; }

// "+hh:mm" or "-hh:mm".
bool aggregateTimeNumericOffset(std::string_view s) {
  return s.size() == 6 && (s[0] == '+' || s[0] == '-') && aggregateTimeDigit(s[1]) &&
         aggregateTimeDigit(s[2]) && s[3] == ':' && aggregateTimeDigit(s[4]) &&
         aggregateTimeDigit(s[5]);
}

// The text forms of layouts 1 to 4 of aggregate_time.h; the error text of a text that fits none.
Result<Time> parseGatewayOperationsAggregateTime(std::string_view text) {
  // 1. RFC 3339 ("T" between date and time, "Z" or an offset).
  if (Result<Time> t = Time::ParseRFC3339(text); t) return *t;
  // 2 to 4: a blank between date and time; what follows the seconds and their optional fraction
  // is a numeric offset (2) or nothing (3, 4: UTC). Each is RFC 3339 once the blank is a "T".
  constexpr size_t kSeconds = 19;  // "2006-01-02 15:04:05"
  if (text.size() >= kSeconds && text[10] == ' ') {
    size_t end = kSeconds;
    if (end + 1 < text.size() && (text[end] == '.' || text[end] == ',') &&
        aggregateTimeDigit(text[end + 1])) {
      ++end;
      while (end < text.size() && aggregateTimeDigit(text[end])) ++end;
    }
    const std::string_view zone = text.substr(end);
    if (zone.empty() || aggregateTimeNumericOffset(zone)) {
      std::string rfc3339(text);
      rfc3339[10] = 'T';
      if (zone.empty()) rfc3339 += 'Z';
      if (Result<Time> t = Time::ParseRFC3339(rfc3339); t) return *t;
    }
  }
  return Fail(Errorf("parse aggregate time %q", text));
}

}  // namespace

Status gatewayOperationsAggregateTime::Scan(const orm::Value& value) {
  switch (value.kind()) {
    case orm::Value::Kind::kNull:
      At = Time();
      return Ok();
    case orm::Value::Kind::kTime:
      return orm::ColumnType<Time>::Scan(value, &At);
    case orm::Value::Kind::kText:
    case orm::Value::Kind::kBytes: {
      Result<Time> t = parseGatewayOperationsAggregateTime(value.text());
      if (!t) return Fail(t.error());
      At = *t;
      return Ok();
    }
    case orm::Value::Kind::kInt:
      return Errorf("unsupported aggregate time type %s", "int64");
    case orm::Value::Kind::kFloat:
      return Errorf("unsupported aggregate time type %s", "float64");
    case orm::Value::Kind::kBool:
      return Errorf("unsupported aggregate time type %s", "bool");
    case orm::Value::Kind::kJson:
      return Errorf("unsupported aggregate time type %s", "json.RawMessage");
  }
  return Errorf("unsupported aggregate time type %s", value.KindName());
}

orm::Value gatewayOperationsAggregateTime::Value() const { return orm::ColumnType<Time>::Bind(At); }

}  // namespace zelnor::database
