/*
 * Turns a Failure into an error value, maps both envelope forms to JSON and reads an envelope back
 * out of a tool result. ReadFailure narrows step by step, from error flag and item count to item
 * shape, decoding and code, and answers nullopt at the first step that fails. The record tables
 * and patterns are built on first use and never freed, so references to them stay valid until the
 * process ends.
 */
#include "zelnor/capability/capabilityimage/failure.h"

#include "zelnor/base/regex.h"

namespace zelnor::capabilityimage {

Error Failure::AsError() const { return Error::Typed<Failure>(Code, *this); }

const json::Record<Failure>& Failure::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Failure>("Failure")
                    .Field("code", &Failure::Code)
                    .Field("message", &Failure::Message)
                    .Field("retry_action", &Failure::RetryAction)
                    .Field("invocation_id", &Failure::InvocationID)
                    .Field("retry_after_ms", &Failure::RetryAfterMS)
                    .Field("active_task_id", &Failure::ActiveTaskID, json::kOmitEmpty));
  return r;
}

// Embedding Base first puts its keys at the top level, ahead of the three extras, where a reader
// of the plain Failure finds them.
const json::Record<ExtendedFailure>& ExtendedFailure::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ExtendedFailure>("ExtendedFailure")
                    .Embed(&ExtendedFailure::Base)
                    .Field("field", &ExtendedFailure::Field, json::kOmitEmpty)
                    .Field("reason", &ExtendedFailure::Reason, json::kOmitEmpty)
                    .Field("detail", &ExtendedFailure::Detail, json::kOmitEmpty));
  return r;
}

namespace {

// The text of a text content item; nullptr for any other item.
const std::string* TextOf(const json::Value& item) {
  if (!item.IsObject()) return nullptr;
  const json::Value* type = item.Find("type");
  const json::Value* text = item.Find("text");
  // The null test has to come first, since Find gives nullptr for an absent key.
  if (type == nullptr || !type->IsString() || type->AsString() != "text") return nullptr;
  if (text == nullptr || !text->IsString()) return nullptr;
  return &text->AsString();
}

}  // namespace

std::optional<Failure> ReadFailure(bool is_error, std::span<const json::Value> content) {
  if (!is_error || content.size() != 1) return std::nullopt;
  const std::string* text = TextOf(content.front());
  if (text == nullptr) return std::nullopt;
  Failure failure;
  if (!json::Unmarshal(*text, &failure, json::kLenient)) return std::nullopt;
  // Text such as {"message":"m"} decodes without error and leaves Code empty, so only this check
  // turns it away.
  if (failure.Code.empty()) return std::nullopt;
  return failure;
}

const Regex& RequestIDPattern() {
  // The anchors make even a partial match cover the whole string: 16 allowed characters pass, 15
  // or 129 do not.
  static const Regex& re = *new Regex(Regex::MustCompile("^[A-Za-z0-9_-]{16,128}$"));
  return re;
}

const Regex& CreditAmountPattern() {
  // "0.5" matches as 0 plus .5. "01" fails because only a dot may follow a leading 0, and "1."
  // fails because a dot needs a digit after it.
  static const Regex& re = *new Regex(Regex::MustCompile(R"(^(0|[1-9][0-9]*)(\.[0-9]+)?$)"));
  return re;
}

}  // namespace zelnor::capabilityimage
