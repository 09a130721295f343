// The JSON value: null, boolean, number (kept as its literal text), string, array or object
// (members in the order read or added). Built by the reader, by hand, or from records.
#pragma once

#include <cassert>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"

namespace zelnor::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

class Value;
struct Member;

class Value {
 public:
  Value();  // null
  Value(const Value&);
  // Moves are inline (the reader and the codecs move values a great deal); defined below Member.
  Value(Value&& other) noexcept { MoveFrom(other); }
  Value& operator=(const Value&);
  Value& operator=(Value&& other) noexcept;
  // Null and boolean values own nothing, a string or a number only its text, freed in place: only
  // a container's destruction costs a call.
  ~Value() {
    if (kind_ == Kind::kNumber || kind_ == Kind::kString) {
      u_.str.~basic_string();
    } else if (kind_ >= Kind::kArray) {
      Destroy();
    }
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number from its literal JSON text; the caller guarantees the text is a valid JSON number.
  static Value NumberLiteral(std::string text);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  // Go's encoding of a float64 (shortest form, exponent outside [1e-6, 1e21)); fails for NaN and
  // Inf with Go's text "json: unsupported value: NaN".
  static Result<Value> Double(double d);
  static Value String(std::string s);
  // Empty ones without a defaulted argument: clang instantiates a default vector argument where
  // it is declared, before Member is complete.
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors (inline, defined below Member); calling one on the wrong kind is a programming
  // error (asserts in debug builds, and returns an empty value otherwise).
  bool AsBool() const;
  // The string of a string value, or the literal text of a number.
  const std::string& AsString() const;
  std::string_view NumberText() const;

  // Conversions of a number's literal text, with Go's rules: an integer target refuses fractions,
  // exponents that leave a fraction, and out-of-range values.
  Result<int64_t> ToInt64() const;
  Result<uint64_t> ToUint64() const;
  Result<double> ToDouble() const;

  const std::vector<Value>& Items() const;
  std::vector<Value>& MutableItems();
  const std::vector<Member>& Members() const;
  std::vector<Member>& MutableMembers();

  // Object lookups. Find: the last member with exactly this key. FindFold: an exact match if there
  // is one, else the first whose key matches under Unicode simple case folding (Go's rule).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  const Value* FindFold(std::string_view key) const;
  // Sets key: replaces the last member with that key, or appends one.
  void Set(std::string key, Value v);
  // Appends (keeps duplicates).
  void Append(std::string key, Value v);
  void Push(Value v);  // arrays

  size_t size() const;  // items or members; 0 for scalars

  // Where the reader found this value: the offset of its first byte in the text it was parsed
  // from, or kNoSource for a value built by hand, changed through a Mutable accessor, Set, Append
  // or Push since, or read from a text of 4 GiB or more. SourceBytes (reader.h) turns it into the
  // value's bytes as written.
  static constexpr size_t kNoSource = static_cast<size_t>(-1);
  size_t SourceOffset() const { return source_ == kNoOffset ? kNoSource : source_; }
  // Used by the reader.
  void SetSourceOffset(size_t offset) {
    source_ = offset < kNoOffset ? static_cast<uint32_t>(offset) : kNoOffset;
  }

  // Structural equality: kinds equal, numbers equal as literal text, strings equal, arrays
  // element-wise, objects with the same members in the same order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // What the accessors answer for a value of another kind.
  static const std::string& EmptyString();
  static const std::vector<Value>& EmptyItems();
  static const std::vector<Member>& EmptyMembers();

  void Destroy() noexcept;
  // Takes other's contents into this value's storage (holding nothing) and leaves other null.
  void MoveFrom(Value& other) noexcept;
  void CopyFrom(const Value& other);

  // A compact tagged representation: the kind, the boolean, the source offset, and one of a string
  // (string values and number literals), an item vector or a member vector, stored in place. No
  // node is allocated on its own; only string contents beyond the small-string buffer and the
  // vectors' element arrays are.
  static constexpr uint32_t kNoOffset = UINT32_MAX;
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  uint32_t source_ = kNoOffset;  // fits in the padding before the union
  union Storage {
    Storage() {}
    ~Storage() {}
    std::string str;
    std::vector<Value> items;
    std::vector<Member> members;
  } u_;
};

struct Member {
  std::string key;
  Value value;
};

inline bool Value::AsBool() const {
  assert(kind_ == Kind::kBool);
  return kind_ == Kind::kBool && bool_;
}

inline const std::string& Value::AsString() const {
  assert(kind_ == Kind::kString || kind_ == Kind::kNumber);
  return kind_ == Kind::kString || kind_ == Kind::kNumber ? u_.str : EmptyString();
}

inline std::string_view Value::NumberText() const {
  assert(kind_ == Kind::kNumber);
  return kind_ == Kind::kNumber ? std::string_view(u_.str) : std::string_view();
}

inline const std::vector<Value>& Value::Items() const {
  assert(kind_ == Kind::kArray);
  return kind_ == Kind::kArray ? u_.items : EmptyItems();
}

inline const std::vector<Member>& Value::Members() const {
  assert(kind_ == Kind::kObject);
  return kind_ == Kind::kObject ? u_.members : EmptyMembers();
}

inline void Value::MoveFrom(Value& other) noexcept {
  kind_ = other.kind_;
  bool_ = other.bool_;
  source_ = other.source_;
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString:
      new (&u_.str) std::string(std::move(other.u_.str));
      other.u_.str.~basic_string();
      break;
    case Kind::kArray:
      new (&u_.items) std::vector<Value>(std::move(other.u_.items));
      other.u_.items.~vector();
      break;
    case Kind::kObject:
      new (&u_.members) std::vector<Member>(std::move(other.u_.members));
      other.u_.members.~vector();
      break;
    default:
      break;
  }
  other.kind_ = Kind::kNull;
  other.bool_ = false;
  other.source_ = kNoOffset;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (kind_ != Kind::kArray && kind_ != Kind::kObject) {
    // Nothing of `other` can live inside a scalar.
    if (kind_ != Kind::kNull && kind_ != Kind::kBool) Destroy();
    MoveFrom(other);
  } else if (this != &other) {
    // `other` may live inside this value (assigning a child to its parent): take it out first.
    Value taken;
    taken.MoveFrom(other);
    Destroy();
    MoveFrom(taken);
  }
  return *this;
}

}  // namespace zelnor::json
