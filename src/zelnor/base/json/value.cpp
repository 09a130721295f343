/*
 * Handles storage, number conversion, lookup and comparison for a JSON value kept as a tagged
 * union. `kind_` says which union member is alive, so code that constructs or destroys one by hand
 * has to keep the tag in step. Numbers stay literal text until a conversion splits them into sign,
 * digits and exponent. Edits go through the two mutable accessors or Set, which also drop the
 * source offset, since the bytes once read no longer describe the value.
 */
#include "zelnor/base/json/value.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "zelnor/base/json/decimal.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strings.h"

namespace zelnor::json {
using internal::Decimal;
using internal::SplitNumber;

namespace {

// Follows the wording of Go's strconv errors, as in `strconv.ParseInt: parsing "1.5": invalid
// syntax`. The tests compare the whole text.
Error SyntaxError(std::string_view fn, std::string_view text) {
  return Errorf("strconv.%s: parsing %q: invalid syntax", fn, text);
}
Error RangeError(std::string_view fn, std::string_view text) {
  return Errorf("strconv.%s: parsing %q: value out of range", fn, text);
}

// The magnitude of an integral decimal, or nullopt-like failure flags.
enum class IntStatus { kOk, kSyntax, kRange };
IntStatus Magnitude(const Decimal& d, unsigned __int128& out) {
  out = 0;
  if (!d.valid) return IntStatus::kSyntax;
  if (d.zero) return IntStatus::kOk;
  // Relies on trailing zeros being gone from `digits`: 1.0 has to arrive with exponent 0 to count
  // as an integer, while 1.5 keeps a negative exponent and is refused.
  if (d.exponent < 0) return IntStatus::kSyntax;  // leaves a fraction
  // 2^64 - 1 has 20 digits, so a longer number fits neither target. The cap also keeps `out` below
  // 10^20, well inside 128 bits, and bounds the loop below: 1e999999999999 is turned away here
  // instead of being multiplied out.
  if (static_cast<int64_t>(d.digits.size()) + d.exponent > 20) return IntStatus::kRange;
  for (char c : d.digits) out = out * 10 + static_cast<unsigned>(c - '0');
  for (int64_t i = 0; i < d.exponent; ++i) out *= 10;
  return IntStatus::kOk;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

const std::string& Value::EmptyString() {
  // Built on first use and never freed, so a reference handed out by an accessor stays valid even
  // while static objects are destroyed at exit.
  static const std::string& empty = *new std::string();
  return empty;
}

const std::vector<Value>& Value::EmptyItems() {
  static const std::vector<Value>& empty = *new std::vector<Value>();
  return empty;
}

const std::vector<Member>& Value::EmptyMembers() {
  static const std::vector<Member>& empty = *new std::vector<Member>();
  return empty;
}

Value::Value() = default;

Value::Value(const Value& other) { CopyFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is made before anything is destroyed: `other` may sit inside this value, and a copy
    // that throws leaves this value unchanged.
    Value copy(other);
    Destroy();
    MoveFrom(copy);
  }
  return *this;
}

void Value::Destroy() noexcept {
  // A container's children that are containers are given up before its own vector, which then
  // meets only scalars and nulls. Down to kRecursed levels that is done by recursion; below, with
  // a list of the containers still to take apart, so that input nested as deep as the reader
  // allows is given up on a small stack.
  constexpr int kRecursed = 64;
  struct release {
    static void Children(Value& v, int depth) noexcept {
      auto one = [depth](Value& child) {
        // Depends on kArray and kObject being the last kinds. Scalars are skipped because the
        // vector's own destructor frees their text.
        if (child.kind_ < Kind::kArray) return;
        Container(child, depth + 1);
        // The child's vector is already destroyed. Without this reset, the parent's vector would
        // run ~Value on the child and destroy the same storage again.
        child.kind_ = Kind::kNull;
      };
      if (v.kind_ == Kind::kArray) {
        for (Value& item : v.u_.items) one(item);
      } else {
        for (Member& m : v.u_.members) one(m.value);
      }
    }

    // Destroys the storage of container `v` (its kind is left for the caller to reset).
    static void Container(Value& v, int depth) noexcept {
      // The value being destroyed has depth 0, so depths 0 to 63 recurse and a container at depth
      // 64 switches to the list.
      if (depth < kRecursed) {
        Children(v, depth);
      } else {
        std::vector<Value> pending;
        Take(v, pending);
        while (!pending.empty()) {
          // Moved out rather than referenced, because Take may grow `pending` and reallocate it.
          Value next(std::move(pending.back()));
          pending.pop_back();
          Take(next, pending);
        }  // `next` holds no container by then: its destruction stays at this level
      }
      if (v.kind_ == Kind::kArray) {
        v.u_.items.~vector();
      } else {
        v.u_.members.~vector();
      }
    }

    // Moves the non-empty containers among v's children to `pending`.
    static void Take(Value& v, std::vector<Value>& pending) noexcept {
      auto one = [&](Value& child) {
        // Empty containers stay where they are: nothing nests below them, so freeing them in place
        // cannot recurse further.
        if (child.kind_ >= Kind::kArray && child.size() > 0) pending.push_back(std::move(child));
      };
      if (v.kind_ == Kind::kArray) {
        for (Value& item : v.u_.items) one(item);
      } else if (v.kind_ == Kind::kObject) {
        for (Member& m : v.u_.members) one(m.value);
      }
    }
  };
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString:
      u_.str.~basic_string();
      break;
    case Kind::kArray:
    case Kind::kObject:
      release::Container(*this, 0);
      break;
    default:
      break;
  }
  // Back to the state of a new null value, which MoveFrom needs because it constructs into storage
  // that holds nothing.
  kind_ = Kind::kNull;
  bool_ = false;
  source_ = kNoOffset;
}

// Expects storage that holds nothing. Copying a vector runs the copy constructor on its elements,
// so the whole tree is duplicated, source offsets included.
void Value::CopyFrom(const Value& other) {
  switch (other.kind_) {
    case Kind::kNumber:
    case Kind::kString:
      new (&u_.str) std::string(other.u_.str);
      break;
    case Kind::kArray:
      new (&u_.items) std::vector<Value>(other.u_.items);
      break;
    case Kind::kObject:
      new (&u_.members) std::vector<Member>(other.u_.members);
      break;
    default:
      break;
  }
  // The tag is set last, so if a copy above throws it does not name a union member that was never
  // constructed.
  kind_ = other.kind_;
  bool_ = other.bool_;
  source_ = other.source_;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::NumberLiteral(std::string text) {
  Value v;
  new (&v.u_.str) std::string(std::move(text));
  v.kind_ = Kind::kNumber;
  return v;
}

Value Value::Int(int64_t i) {
  char buf[24];
  // The longest result is 20 characters, a minus sign and 19 digits, so the buffer cannot run out.
  // No terminator is written, hence the use of the end pointer.
  auto res = std::to_chars(buf, buf + sizeof(buf), i);
  return NumberLiteral(std::string(buf, res.ptr));
}

Value Value::Uint(uint64_t u) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), u);
  return NumberLiteral(std::string(buf, res.ptr));
}

Result<Value> Value::Double(double d) {
  auto text = FormatDouble(d);
  if (!text) return Fail(text.error());
  return NumberLiteral(std::move(*text));
}

Value Value::String(std::string s) {
  Value v;
  new (&v.u_.str) std::string(std::move(s));
  v.kind_ = Kind::kString;
  return v;
}

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  new (&v.u_.items) std::vector<Value>(std::move(items));
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  new (&v.u_.members) std::vector<Member>(std::move(members));
  v.kind_ = Kind::kObject;
  return v;
}

Result<int64_t> Value::ToInt64() const {
  std::string_view text = NumberText();
  Decimal d = SplitNumber(text);
  unsigned __int128 m;
  switch (Magnitude(d, m)) {
    case IntStatus::kSyntax:
      return Fail(SyntaxError("ParseInt", text));
    case IntStatus::kRange:
      return Fail(RangeError("ParseInt", text));
    case IntStatus::kOk:
      break;
  }
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  if (d.negative) {
    if (m > kMax + 1) return Fail(RangeError("ParseInt", text));
    // A magnitude of 9223372036854775808 is allowed for negatives but does not fit int64_t, so the
    // minimum is returned directly instead of by cast and negation.
    return m == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
  }
  if (m > kMax) return Fail(RangeError("ParseInt", text));
  return static_cast<int64_t>(m);
}

Result<uint64_t> Value::ToUint64() const {
  std::string_view text = NumberText();
  Decimal d = SplitNumber(text);
  // Tested before the size, so -1e30 reports invalid syntax and not out of range. Negative zero
  // passes and yields 0.
  if (d.valid && d.negative && !d.zero) return Fail(SyntaxError("ParseUint", text));
  unsigned __int128 m;
  switch (Magnitude(d, m)) {
    case IntStatus::kSyntax:
      return Fail(SyntaxError("ParseUint", text));
    case IntStatus::kRange:
      return Fail(RangeError("ParseUint", text));
    case IntStatus::kOk:
      break;
  }
  if (m > std::numeric_limits<uint64_t>::max()) return Fail(RangeError("ParseUint", text));
  return static_cast<uint64_t>(m);
}

Result<double> Value::ToDouble() const {
  std::string_view text = NumberText();
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return out;
  Decimal d = SplitNumber(text);
  if (!d.valid) return Fail(SyntaxError("ParseFloat", text));
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (Go's rule); overflow is an error.
    int64_t magnitude = static_cast<int64_t>(d.digits.size()) + d.exponent;
    // Digits plus exponent place the decimal point: 1e-400 gives 1 - 400 = -399, too small, so
    // zero with the literal's sign; 1e400 gives 401, too large. from_chars reports both with the
    // same error code.
    if (d.zero || magnitude <= 0) return d.negative ? -0.0 : 0.0;
    return Fail(RangeError("ParseFloat", text));
  }
  return Fail(SyntaxError("ParseFloat", text));
}

std::vector<Value>& Value::MutableItems() {
  assert(kind_ == Kind::kArray || kind_ == Kind::kNull);
  if (kind_ != Kind::kArray) *this = Array();
  // Cleared even if the caller then changes nothing, because writes through the returned reference
  // cannot be seen here.
  source_ = kNoOffset;
  return u_.items;
}

std::vector<Member>& Value::MutableMembers() {
  assert(kind_ == Kind::kObject || kind_ == Kind::kNull);
  if (kind_ != Kind::kObject) *this = Object();
  source_ = kNoOffset;
  return u_.members;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  // Runs from the back so that the last of several equal keys wins. Testing before the decrement
  // lets the unsigned index stop at 0, also for an empty object.
  for (size_t i = u_.members.size(); i-- > 0;) {
    if (u_.members[i].key == key) return &u_.members[i].value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

const Value* Value::FindFold(std::string_view key) const {
  if (const Value* exact = Find(key)) return exact;
  // Find answers null both for a missing key and for a non-object, so the kind is checked before
  // the members are read.
  if (kind_ != Kind::kObject) return nullptr;
  for (const Member& m : u_.members) {
    if (EqualFold(m.key, key)) return &m.value;
  }
  return nullptr;
}

void Value::Set(std::string key, Value v) {
  // On a null value this finds nothing, and Append then turns it into an object. The search is
  // linear in the number of members.
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    // Clears the object's own offset; on the other path Append does so through MutableMembers.
    source_ = kNoOffset;
    return;
  }
  Append(std::move(key), std::move(v));
}

void Value::Append(std::string key, Value v) {
  MutableMembers().push_back(Member{std::move(key), std::move(v)});
}

void Value::Push(Value v) { MutableItems().push_back(std::move(v)); }

size_t Value::size() const {
  switch (kind_) {
    case Kind::kArray:
      return u_.items.size();
    case Kind::kObject:
      return u_.members.size();
    default:
      return 0;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Source offsets take no part in the comparison, so a parsed value can equal one built by hand.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString:
      return a.u_.str == b.u_.str;
    case Kind::kArray:
      return a.u_.items == b.u_.items;
    case Kind::kObject: {
      // Sizes come first so that one index is valid for both vectors. Member has no operator== of
      // its own, hence the loop.
      if (a.u_.members.size() != b.u_.members.size()) return false;
      for (size_t i = 0; i < a.u_.members.size(); ++i) {
        if (a.u_.members[i].key != b.u_.members[i].key) return false;
        if (!(a.u_.members[i].value == b.u_.members[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace zelnor::json
