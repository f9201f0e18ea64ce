/*
 * Renders values as JSON text. Writer appends to one buffer and keeps two pieces of state: a stack
 * with one flag per open array or object, and a flag for the spot just after a key. Every emitter
 * first calls before_value, which places the comma and, in pretty form, the line break and indent.
 * Begin and end calls must pair up, and a key must come before each member value. The Value
 * overload walks a tree with an explicit stack, and write and write_pretty run it on a fresh
 * writer and move the text out.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "text/number.h"

namespace velmarind::json {

namespace {

// Marks the bytes that cannot appear raw inside a JSON string: 0x00 to 0x1F, the quote and the
// backslash. Every other byte, 0x7F and bytes from 0x80 up included, is copied unchanged.
struct EscapeTable {
  bool needs[256];
  constexpr EscapeTable() : needs() {
    for (int i = 0; i < 0x20; ++i) needs[i] = true;
    needs[static_cast<int>('"')] = true;
    needs[static_cast<int>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

template <class I>
void append_integer(std::string& out, I v) {
  // 24 bytes hold the longest 64-bit decimal, which is 20 characters for the most negative signed
  // value, so to_chars always has room here.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // run is the start of the pending span of bytes that need no escape, and each span is appended
  // in one call. For the bytes a, line feed, b the writer appends a, then the two-character
  // escape, then b after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscape.needs[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  // depth is the number of open containers, so depth 2 with indent 2 writes four spaces.
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  // A value right after a key sits on the key's line with no comma. The flag is cleared so the
  // next item is separated normally.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // An empty stack means a top-level value, which takes no separator.
  if (has_items_.empty()) return;
  // The comma goes before every item except the first of its container.
  if (has_items_.back() != 0) out_.push_back(',');
  has_items_.back() = 1;
  if (pretty_) newline_indent(has_items_.size());
}

void Writer::open(char bracket) {
  // The bracket is itself an item of the enclosing container, so it takes its separator before the
  // new level is pushed.
  before_value();
  out_.push_back(bracket);
  has_items_.push_back(0);
}

void Writer::close(char bracket) {
  // This is read before the pop, and the newline uses the enclosing depth. A filled container
  // therefore closes on its own line at its parent's level, while an empty one stays [] or {}. It
  // needs a matching open call.
  const bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (pretty_ && had) newline_indent(has_items_.size());
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::value(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::value(double v) {
  before_value();
  if (std::isfinite(v)) {
    text::append_json_number_f64(out_, v);
  } else {
    out_.append("null");
  }
}

void Writer::value(float v) {
  before_value();
  if (std::isfinite(v)) {
    text::append_json_number_f32(out_, v);
  } else {
    out_.append("null");
  }
}

void Writer::value(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::value_u64(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void Writer::value_i64(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}

void Writer::array_f32(const float* data, std::size_t n) {
  begin_array();
  for (std::size_t i = 0; i < n; ++i) value(data[i]);
  end_array();
}

void Writer::array_f64(const double* data, std::size_t n) {
  begin_array();
  for (std::size_t i = 0; i < n; ++i) value(data[i]);
  end_array();
}

void Writer::value(const Value& root) {
  // Containers being written, with the next child to write.
  struct Open {
    const Value* v;
    std::size_t next;
    std::vector<const Member*> members;  // objects: the key-ordered view
  };
  std::vector<Open> stack;
  // v is the value still to emit. nullptr means the last step closed a container, so the loop only
  // advances the container now on top.
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->kind()) {
        case Kind::Null: null(); break;
        case Kind::Bool: value(v->as_bool()); break;
        case Kind::U64: value_u64(v->as_u64()); break;
        case Kind::I64: value_i64(v->as_i64()); break;
        case Kind::F64: value(v->as_f64()); break;
        case Kind::String: value(std::string_view(v->as_string())); break;
        case Kind::Array:
          begin_array();
          stack.push_back(Open{v, 0, {}});
          break;
        case Kind::Object:
          begin_object();
          // The key-ordered view is taken once, when the object opens, and is indexed by next
          // after that.
          stack.push_back(Open{v, 0, v->sorted_members()});
          break;
      }
    }
    // A scalar root returns on the first pass; otherwise the walk ends once the outermost
    // container closes.
    if (stack.empty()) return;
    Open& top = stack.back();
    if (top.v->is_array()) {
      const Array& a = top.v->as_array();
      if (top.next < a.size()) {
        v = &a[top.next++];
        continue;
      }
      end_array();
    } else {
      if (top.next < top.members.size()) {
        const Member* m = top.members[top.next++];
        key(m->first);
        v = &m->second;
        continue;
      }
      end_object();
    }
    stack.pop_back();
    v = nullptr;
  }
}

std::string write(const Value& v) {
  Writer w = Writer::compact();
  w.value(v);
  return w.take();
}

std::string write_pretty(const Value& v, int indent) {
  Writer w = Writer::pretty(indent);
  w.value(v);
  return w.take();
}

}  // namespace velmarind::json
