// Filling a configuration record from environment variables.
//
// A record declares, once and in order, which of its fields come from which variable through an env
// tag:
//
//   struct Settings {
//     std::string Region;
//     int64_t Workers = 0;
//     bool Enabled = false;
//     static const env::EnvRecord<Settings>& EnvFields();
//   };
//   const env::EnvRecord<Settings>& Settings::EnvFields() {
//     static const auto r = env::EnvRecord<Settings>()
//                               .Field("Region", &Settings::Region, "REGION,default=eu-1")
//                               .Field("Workers", &Settings::Workers, "WORKERS,required")
//                               .Field("Enabled", &Settings::Enabled, "ENABLED,default=true");
//     return r;
//   }
//
//   Status st = env::LoadConfigFromEnv(&settings);            // the process environment
//   Status st = env::LoadConfigFromEnvFile(path, &settings);  // a KEY=VALUE file, then the
//   environment
//
// The tag is "KEY", optionally followed by ",required" and ",default=TEXT" (the default runs to the
// end of the tag, commas included). A variable that is present is used as it is, even empty; an
// absent one takes the default, fails when required, and otherwise leaves the field alone. Messages
// quote the field's name, not the variable's.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/panic.h"

namespace zelnor::common::env {

// Where variables are read and written. The process environment by default; tests pass a map.
struct Environment {
  // The variable's value when it is set (empty included), nullopt when it is not.
  std::function<std::optional<std::string>(const std::string& key)> lookup;
  // Sets a variable; false when it cannot be set (an empty key, a NUL byte).
  std::function<bool(const std::string& key, const std::string& value)> set;
};

// getenv / setenv of this process. Only start-up code, before other threads exist, may set
// variables.
const Environment& ProcessEnvironment();
// An environment backed by *vars (which must outlive it), with the process environment's rules for
// what can be set.
Environment MapEnvironment(std::map<std::string, std::string>* vars);

// The deployment label that metrics carry, from the process variable ENV: "dev" when unset or
// empty, "dev", "beta" or "prod" as given, "unknown" for anything else.
std::string MetricsEnvironment();

// ---- tags
// ---------------------------------------------------------------------------------------------

struct EnvTag {
  std::string key;
  bool required = false;
  std::optional<std::string>
      default_value;  // nullopt: no default (an empty default counts as none)
};

EnvTag ParseEnvTag(std::string_view tag);

// ---- field conversion
// ---------------------------------------------------------------------------------

// How text becomes a field of type T. The supported kinds are bool, signed and unsigned integers of
// every width, float and double, std::string, std::vector<int64_t> (a list of integers) and
// std::vector<std::string>; every other type fails at load time with "unsupported field type %s for
// field %s" (or "unsupported slice type for field %s" for other lists).
namespace detail {
Status SetBool(bool& out, std::string_view value, std::string_view name);
Status SetSigned(int64_t& out, std::string_view value, std::string_view name);
Status SetUnsigned(uint64_t& out, std::string_view value, std::string_view name);
Status SetFloat(double& out, std::string_view value, std::string_view name);
Status SetIntList(std::vector<int64_t>& out, std::string_view value, std::string_view name);
void SetStringList(std::vector<std::string>& out, std::string_view value);
Error UnsupportedSlice(std::string_view name);
Error UnsupportedType(std::string_view kind, std::string_view name);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// The lower-case kind name of a type the loader cannot fill.
template <class T>
constexpr std::string_view UnsupportedKindName() {
  if constexpr (IsMap<T>::value) {
    return "map";
  } else if constexpr (IsComplex<T>::value) {
    return sizeof(T) == 8 ? "complex64" : "complex128";
  } else if constexpr (std::is_pointer_v<T>) {
    return "ptr";
  } else if constexpr (std::is_array_v<T>) {
    return "array";
  } else if constexpr (std::is_function_v<T>) {
    return "func";
  } else {
    return "struct";
  }
}
}  // namespace detail

// Converts value into *out, naming the field `name` in errors.
template <class T>
Status SetFieldValue(T& out, std::string_view value, std::string_view name) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::SetBool(out, value, name);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    Status s = detail::SetSigned(v, value, name);
    if (s.ok()) out = static_cast<T>(v);  // a narrower field keeps the low bits
    return s;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t v = 0;
    Status s = detail::SetUnsigned(v, value, name);
    if (s.ok()) out = static_cast<T>(v);
    return s;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    Status s = detail::SetFloat(v, value, name);
    if (s.ok()) out = static_cast<T>(v);
    return s;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.assign(value);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    return detail::SetIntList(out, value, name);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    detail::SetStringList(out, value);
    return Ok();
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::UnsupportedSlice(name);
  } else {
    return detail::UnsupportedType(detail::UnsupportedKindName<T>(), name);
  }
}

// ---- record declarations
// ------------------------------------------------------------------------------

namespace detail {
// One declared field. Trivially copyable: declaring a field allocates nothing of its own, and the
// loader walks a plain array. The member pointer is kept as bytes and `set`, instantiated for the
// record and field types, turns them back into the member pointer.
struct EnvField {
  std::string_view name;  // a string literal, or a string the record owns
  std::string_view tag;
  Status (*set)(void* record, const EnvField& field, std::string_view value);
  alignas(std::ptrdiff_t) unsigned char member[sizeof(std::ptrdiff_t)];
};
static_assert(std::is_trivially_copyable_v<EnvField>);

template <class R, class F>
Status SetMember(void* record, const EnvField& field, std::string_view value) {
  F R::*member;
  std::memcpy(&member, field.member, sizeof member);
  return SetFieldValue(static_cast<R*>(record)->*member, value, field.name);
}

template <class R, class F>
EnvField MakeEnvField(std::string_view name, F R::*member, std::string_view tag) {
  static_assert(sizeof member == sizeof EnvField::member, "a data member pointer is an offset");
  static_assert(std::is_trivially_copyable_v<F R::*>);
  EnvField field{name, tag, &SetMember<R, F>, {}};
  std::memcpy(field.member, &member, sizeof member);
  return field;
}

Status Load(std::span<const EnvField> fields, void* record, const Environment& environment);
}  // namespace detail

template <class R>
class EnvRecord {
 public:
  // A field filled from the variable its tag names. An empty tag leaves the field out of loading.
  // Name and tag given as string literals (every configuration record's declaration, built at
  // start-up) are used in place; other strings are copied into storage the record and its copies
  // share. On a temporary (a chained declaration) each call moves the record along.
  template <class F, size_t N, size_t M>
  EnvRecord& Field(const char (&name)[N], F R::*member, const char (&tag)[M]) & {
    fields_.push_back(detail::MakeEnvField(std::string_view(name), member, std::string_view(tag)));
    return *this;
  }
  template <class F, size_t N, size_t M>
  EnvRecord&& Field(const char (&name)[N], F R::*member, const char (&tag)[M]) && {
    return std::move(Field(name, member, tag));
  }
  template <class F>
  EnvRecord& Field(std::string name, F R::*member, std::string tag) & {
    std::string_view owned_name = Own(std::move(name));
    std::string_view owned_tag = Own(std::move(tag));
    fields_.push_back(detail::MakeEnvField(owned_name, member, owned_tag));
    return *this;
  }
  template <class F>
  EnvRecord&& Field(std::string name, F R::*member, std::string tag) && {
    return std::move(Field(std::move(name), member, std::move(tag)));
  }

  const std::vector<detail::EnvField>& fields() const { return fields_; }

 private:
  std::string_view Own(std::string text) {
    owned_.push_back(std::make_shared<const std::string>(std::move(text)));
    return *owned_.back();
  }

  std::vector<detail::EnvField> fields_;
  // The copied names and tags, on the heap so that fields_' views survive copies and moves.
  std::vector<std::shared_ptr<const std::string>> owned_;
};

template <class R>
concept HasEnvRecord = requires { R::EnvFields(); };

// ---- loading
// ------------------------------------------------------------------------------------------

// Fills *config from the environment, field by field in declaration order; the first failure ends
// the load (fields visited before it keep their new values). A null config fails with "config must
// be a pointer to a struct".
template <class R>
  requires HasEnvRecord<R>
Status LoadConfigFromEnv(R* config, const Environment& environment = ProcessEnvironment()) {
  if (config == nullptr) return Error::New("config must be a pointer to a struct");
  return detail::Load(R::EnvFields().fields(), config, environment);
}

// Sets the variables of a KEY=VALUE file in the environment. Lines are trimmed; blank lines and
// lines beginning with "#" are skipped; the value is everything after the first "=", trimmed, with
// one pair of matching surrounding quotes (double or single) removed. Lines are numbered from 1
// counting every physical line. Variables of lines before a failing line stay set.
Status LoadEnvFromFile(std::string_view path,
                       const Environment& environment = ProcessEnvironment());

// LoadEnvFromFile, then LoadConfigFromEnv: the file's variables win over the environment's. A file
// failure reads "failed to load environment file %s: %w".
template <class R>
  requires HasEnvRecord<R>
Status LoadConfigFromEnvFile(std::string_view file_path, R* config,
                             const Environment& environment = ProcessEnvironment()) {
  if (Status s = LoadEnvFromFile(file_path, environment); !s) {
    return Errorf("failed to load environment file %s: %w", file_path, s.error());
  }
  return LoadConfigFromEnv(config, environment);
}

// Ends the process as an unrecoverable start-up failure (base/panic.h: "panic: " and the message on
// standard error, exit status 2, no stack trace).
using ::zelnor::Panic;

// The Load functions, ending the process on failure with "failed to load config from environment:
// %v" and "failed to load config from environment file: %v".
template <class R>
  requires HasEnvRecord<R>
void MustLoadConfigFromEnv(R* config, const Environment& environment = ProcessEnvironment()) {
  if (Status s = LoadConfigFromEnv(config, environment); !s) {
    Panic(Sprintf("failed to load config from environment: %v", s.error()));
  }
}

template <class R>
  requires HasEnvRecord<R>
void MustLoadConfigFromEnvFile(std::string_view file_path, R* config,
                               const Environment& environment = ProcessEnvironment()) {
  if (Status s = LoadConfigFromEnvFile(file_path, config, environment); !s) {
    Panic(Sprintf("failed to load config from environment file: %v", s.error()));
  }
}

}  // namespace zelnor::common::env
