/*
 * Implements the parts of Value that allocate or walk a tree. Strings, arrays and objects live on
 * the heap behind u_, and arrays and objects sit in a Box that also holds the closing position.
 * Destruction, copying and equality walk nested values without recursion: destroy threads parent
 * pointers through pos_, while copying and equality keep an explicit stack, so nesting depth is
 * bounded by memory rather than by the call stack. Objects may hold repeated keys, and find, set
 * and sorted_members all let the last member with a key stand for that key.
 */
#include "json/value.h"

#include "error/invariant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmarind::json {

namespace {

// While a tree is torn down, the `pos_` bytes of each container value on the
// path being emptied hold a pointer to its parent value: the walk needs no
// memory of its own, so destruction can neither recurse nor fail.
static_assert(sizeof(Value*) <= sizeof(Position));

bool container_kind(Kind k) noexcept { return k == Kind::Array || k == Kind::Object; }

}  // namespace

Value Value::from_string(std::string s) {
  Value x;
  x.u_.s = new std::string(std::move(s));
  x.kind_ = Kind::String;
  return x;
}

Value Value::from_array(Array a) {
  Value x;
  x.u_.a = new Box<Array>{std::move(a), Position{}};
  x.kind_ = Kind::Array;
  return x;
}

Value Value::from_object(Object o) {
  Value x;
  x.u_.o = new Box<Object>{std::move(o), Position{}};
  x.kind_ = Kind::Object;
  return x;
}

Value::Value(const Value& other) : Value() { copy_from(other); }

// Copying into tmp first leaves *this unchanged if an allocation throws, and keeps other intact
// even when it lies inside this value's tree.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

// Tears a container down without recursion. cur moves down into the last non-empty container of
// each level, recording its parent in that child's pos_. Each round erases the trailing elements
// that are not non-empty containers, whose own destroy ends at once. When cur has no elements
// left, the walk returns to its parent, whose now empty last element is erased in the next round.
// For [[1],[2]]: descend into [2], erase 2, return, erase the empty [2], descend into [1], and so
// on until the root is empty.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String: delete u_.s; break;
    case Kind::Array:
    case Kind::Object: {
      auto size_of = [](const Value* v) noexcept {
        return v->kind_ == Kind::Array ? v->u_.a->items.size() : v->u_.o->items.size();
      };
      auto last_of = [](Value* v) noexcept -> Value* {
        return v->kind_ == Kind::Array ? &v->u_.a->items.back() : &v->u_.o->items.back().second;
      };
      auto set_parent = [](Value* v, Value* parent) noexcept {
        std::memcpy(static_cast<void*>(&v->pos_), &parent, sizeof parent);
      };
      auto parent_of = [](const Value* v) noexcept {
        Value* parent;
        std::memcpy(&parent, &v->pos_, sizeof parent);
        return parent;
      };
      auto is_open = [&](const Value& v) noexcept { return container_kind(v.kind_) && size_of(&v) != 0; };
      Value* cur = this;
      set_parent(cur, nullptr);
      for (;;) {
        // Drop the trailing elements that own no further elements (their
        // destructors do not come back here with work), then descend into
        // the last element that does, if any.
        std::size_t n = size_of(cur);
        if (cur->kind_ == Kind::Array) {
          Array& items = cur->u_.a->items;
          while (n != 0 && !is_open(items[n - 1])) --n;
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
        } else {
          Object& items = cur->u_.o->items;
          while (n != 0 && !is_open(items[n - 1].second)) --n;
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
        }
        if (n != 0) {
          Value* last = last_of(cur);
          set_parent(last, cur);
          cur = last;
          continue;
        }
        if (cur == this) break;
        cur = parent_of(cur);
      }
      if (kind_ == Kind::Array) {
        delete u_.a;
      } else {
        delete u_.o;
      }
      break;
    }
    default: break;
  }
  // Leaves a null, so move assignment can refill the value and the destructor has nothing more to
  // do.
  kind_ = Kind::Null;
  u_.u = 0;
}

// Builds the copy in out with an explicit stack of source and target pairs, so nesting costs heap
// rather than call stack; *this is replaced only once the whole copy has succeeded. Each container
// first receives shallow copies of all its children, and then its container children are queued.
void Value::copy_from(const Value& other) {
  // Copies one value without its children: containers come out empty with
  // room for their elements.
  auto shallow = [](const Value& src) {
    Value v;
    switch (src.kind_) {
      case Kind::String: v = from_string(*src.u_.s); break;
      case Kind::Array: {
        Array a;
        // Reserving the full size keeps the later push_backs from reallocating, which the queued
        // target pointers depend on.
        a.reserve(src.u_.a->items.size());
        v = from_array(std::move(a));
        v.u_.a->end = src.u_.a->end;
        break;
      }
      case Kind::Object: {
        Object o;
        o.reserve(src.u_.o->items.size());
        v = from_object(std::move(o));
        v.u_.o->end = src.u_.o->end;
        break;
      }
      default:
        v.kind_ = src.kind_;
        v.u_ = src.u_;
        break;
    }
    // The tie flag and the position travel with the value, so the copy rounds to f32 the same way
    // and reports the same place.
    v.f32_tie_ = src.f32_tie_;
    v.pos_ = src.pos_;
    return v;
  };

  Value out = shallow(other);
  struct Pending {
    const Value* src;
    Value* dst;
  };
  std::vector<Pending> work;
  if (container_kind(other.kind_)) work.push_back({&other, &out});
  while (!work.empty()) {
    const Pending p = work.back();
    work.pop_back();
    if (p.src->kind_ == Kind::Array) {
      Array& dst = p.dst->u_.a->items;
      for (const Value& child : p.src->u_.a->items) dst.push_back(shallow(child));
      // `dst` is not resized again, so the element addresses stay valid.
      for (std::size_t i = 0; i < dst.size(); ++i) {
        if (container_kind(dst[i].kind_)) work.push_back({&p.src->u_.a->items[i], &dst[i]});
      }
    } else {
      Object& dst = p.dst->u_.o->items;
      for (const Member& m : p.src->u_.o->items) dst.emplace_back(m.first, shallow(m.second));
      for (std::size_t i = 0; i < dst.size(); ++i) {
        if (container_kind(dst[i].second.kind_)) work.push_back({&p.src->u_.o->items[i].second, &dst[i].second});
      }
    }
  }
  *this = std::move(out);
}

double Value::number_as_f64() const noexcept {
  switch (kind_) {
    // Above 2^53 integers round: 9007199254740993 gives 9007199254740992.
    case Kind::U64: return static_cast<double>(u_.u);
    case Kind::I64: return static_cast<double>(u_.i);
    case Kind::F64: return u_.f;
    default: return std::nan("");
  }
}

float Value::number_as_f32() const noexcept {
  switch (kind_) {
    case Kind::U64: return static_cast<float>(u_.u);
    case Kind::I64: return static_cast<float>(u_.i);
    case Kind::F64: {
      const double d = u_.f;
      // The cast rounds to nearest with ties to even under the default rounding mode, so for a
      // halfway d it may pick the neighbour that the decimal did not round to. If the flag says up
      // and the cast landed below d, nextafter moves one f32 up; the next line does the same
      // downward.
      float f = static_cast<float>(d);
      if (f32_tie_ > 0 && static_cast<double>(f) < d) f = std::nextafter(f, HUGE_VALF);
      if (f32_tie_ < 0 && static_cast<double>(f) > d) f = std::nextafter(f, -HUGE_VALF);
      return f;
    }
    default: return std::nanf("");
  }
}

Position Value::end_position() const noexcept {
  if (kind_ == Kind::Array) return u_.a->end;
  if (kind_ == Kind::Object) return u_.o->end;
  return Position{};
}

void Value::set_end_position(Position p) noexcept {
  if (kind_ == Kind::Array) u_.a->end = p;
  if (kind_ == Kind::Object) u_.o->end = p;
}

// Scans from the back, so with duplicate keys the last member wins, matching sorted_members.
const Value* Value::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  const Object& o = u_.o->items;
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Example: with members a:1, b:2, a:3, set("a", 4) gives a:4, b:2, and the first a keeps its
// place.
void Value::set(std::string key, Value v) {
  if (kind_ == Kind::Null) *this = from_object({});
  VELMARIND_CHECK(kind_ == Kind::Object, "json::Value::set on a value that is not an object");
  Object& o = u_.o->items;
  auto same = [&](const Member& m) { return m.first == key; };
  auto first = std::find_if(o.begin(), o.end(), same);
  if (first == o.end()) {
    o.emplace_back(std::move(key), std::move(v));
    return;
  }
  first->second = std::move(v);
  // Later duplicates are dropped so that find and sorted_members see the new value.
  o.erase(std::remove_if(first + 1, o.end(), same), o.end());
}

std::vector<const Member*> Value::sorted_members() const {
  std::vector<const Member*> view;
  if (kind_ != Kind::Object) return view;
  const Object& o = u_.o->items;
  view.reserve(o.size());
  for (const Member& m : o) view.push_back(&m);
  // Byte order: std::string compares its characters as unsigned char.
  std::stable_sort(view.begin(), view.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  // Within a run of equal keys the last one (in document order) wins.
  std::size_t out = 0;
  for (std::size_t i = 0; i < view.size(); ++i) {
    // The stable sort kept equal keys in document order, so only the last member of each run is
    // kept: keys b, a, b give a and the second b.
    if (i + 1 < view.size() && view[i + 1]->first == view[i]->first) continue;
    view[out++] = view[i];
  }
  view.resize(out);
  return view;
}

// Compares through a worklist of pairs rather than by recursion and returns false at the first
// mismatch. Kinds must match, so U64 5 and F64 5.0 differ. F64 uses ==, so 0.0 equals -0.0 and NaN
// equals nothing. Objects compare through their de-duplicated views, so {a:1, a:2} equals {a:2}.
// Positions and tie flags are not compared.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Kind::Null: break;
      case Kind::Bool:
        if (x->u_.b != y->u_.b) return false;
        break;
      case Kind::U64:
        if (x->u_.u != y->u_.u) return false;
        break;
      case Kind::I64:
        if (x->u_.i != y->u_.i) return false;
        break;
      case Kind::F64:
        if (!(x->u_.f == y->u_.f)) return false;
        break;
      case Kind::String:
        if (*x->u_.s != *y->u_.s) return false;
        break;
      case Kind::Array: {
        const Array& xa = x->u_.a->items;
        const Array& ya = y->u_.a->items;
        if (xa.size() != ya.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::Object: {
        const auto xs = x->sorted_members();
        const auto ys = y->sorted_members();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (xs[i]->first != ys[i]->first) return false;
          work.emplace_back(&xs[i]->second, &ys[i]->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace velmarind::json
