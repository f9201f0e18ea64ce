// The JSON value model shared by the configuration, the model formats and
// the bindings: null, boolean, unsigned and signed 64-bit integers and f64
// kept apart, string, array, and object.
//
// Number kinds: a JSON integer that fits u64 is U64; a negative integer that
// fits i64 is I64 (I64 never holds a value >= 0 when produced by the
// reader); every other number is F64.
//
// Objects keep their members in the order they were given (document order
// for parsed text), duplicates included, so that typed readers can report
// "duplicate field" and the first fault in document order. The generic view
// of an object is ordered by key bytes with the last duplicate winning:
// `find` returns the last member with a key, `sorted_members` gives the
// key-ordered, de-duplicated view, and the writer always writes that view.
//
// Single-precision reading: an F64 holds the number correctly rounded to
// f64. Rounding that f64 to f32 gives the f32 nearest to the written decimal
// except when the f64 lies exactly halfway between two f32 values while the
// decimal does not (double rounding). The reader detects exactly that case
// and records which neighbour the decimal rounds to, so `number_as_f32`
// rounds every number read from text once, directly to the nearest f32.
//
// Destruction, copying, equality and writing are iterative: values built in
// code may nest deeper than the reader's limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmarind::json {

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

// 1-based line and column of the first character of a parsed value; line 0
// for values that were built in code.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept : kind_(Kind::Null) { u_.u = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  explicit Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  static Value from_u64(std::uint64_t v) noexcept {
    Value x;
    x.kind_ = Kind::U64;
    x.u_.u = v;
    return x;
  }
  // Stores a non-negative value as U64, as the reader does.
  static Value from_i64(std::int64_t v) noexcept {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Value x;
    x.kind_ = Kind::I64;
    x.u_.i = v;
    return x;
  }
  static Value from_f64(double v) noexcept {
    Value x;
    x.kind_ = Kind::F64;
    x.u_.f = v;
    return x;
  }
  static Value from_string(std::string s);
  static Value from_array(Array a);
  static Value from_object(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_), f32_tie_(other.f32_tie_), pos_(other.pos_), u_(other.u_) {
    other.kind_ = Kind::Null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // `other` may live inside this value's tree: take it out first.
      Value tmp(std::move(other));
      if (kind_ >= Kind::String) destroy();
      kind_ = tmp.kind_;
      f32_tie_ = tmp.f32_tie_;
      pos_ = tmp.pos_;
      u_ = tmp.u_;
      tmp.kind_ = Kind::Null;
    }
    return *this;
  }
  // Strings, arrays and objects (the kinds that own memory) come last in
  // `Kind`.
  ~Value() {
    if (kind_ >= Kind::String) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_number() const noexcept { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
  bool is_integer() const noexcept { return kind_ == Kind::U64 || kind_ == Kind::I64; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Unchecked accessors: the caller has checked kind() first.
  bool as_bool() const noexcept { return u_.b; }
  std::uint64_t as_u64() const noexcept { return u_.u; }
  std::int64_t as_i64() const noexcept { return u_.i; }
  double as_f64() const noexcept { return u_.f; }
  // Any number as f64 (integers converted with rounding).
  double number_as_f64() const noexcept;
  // Any number as the nearest f32 (integers rounded once; an F64 read from
  // text rounded as its decimal text would be, see above).
  float number_as_f32() const noexcept;
  const std::string& as_string() const noexcept { return *u_.s; }
  std::string& as_string() noexcept { return *u_.s; }
  const Array& as_array() const noexcept { return u_.a->items; }
  Array& as_array() noexcept { return u_.a->items; }
  const Object& as_object() const noexcept { return u_.o->items; }
  Object& as_object() noexcept { return u_.o->items; }

  // Object lookups (the last member with the key); nullptr when absent or
  // when this is not an object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Sets `key`, replacing every earlier member with that key (in the place
  // of the first). A null value becomes an object first; any other
  // non-object is an invariant failure.
  void set(std::string key, Value v);
  // The key-ordered, de-duplicated (last wins) view of an object's members.
  std::vector<const Member*> sorted_members() const;

  Position position() const noexcept { return pos_; }
  void set_position(Position p) noexcept { pos_ = p; }
  // For arrays and objects: the position of the closing bracket or brace
  // (line 0 when built in code); for other kinds: line 0.
  Position end_position() const noexcept;
  void set_end_position(Position p) noexcept;

  // For an F64 that is exactly halfway between two f32 values: +1 when the
  // decimal it was read from rounds to the f32 above it, -1 when to the one
  // below, 0 when ordinary rounding of the f64 applies. Set by the reader.
  std::int8_t f32_tie_break() const noexcept { return f32_tie_; }
  void set_f32_tie_break(std::int8_t t) noexcept { f32_tie_ = t; }

  // Deep structural equality; numbers compare by kind and value, objects by
  // their key-ordered views, positions are ignored. Not noexcept: comparing
  // objects allocates their key-ordered views.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class T>
  struct Box {
    T items;
    Position end{};
  };
  void destroy() noexcept;
  void copy_from(const Value& other);
  Kind kind_;
  std::int8_t f32_tie_ = 0;
  Position pos_{};
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string* s;
    Box<Array>* a;
    Box<Object>* o;
  } u_;
};

}  // namespace velmarind::json
