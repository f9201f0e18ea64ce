// UBJSON (Universal Binary JSON) to and from the JSON value tree.
//
// Decoding, with these decisions of our own:
// - `C` decodes to a number (the byte's value), not a string;
// - `N` (no-op) is skipped only between elements and around the top-level
//   value; `M` and every other unknown marker are refused;
// - `H` holds a JSON number as text (an integer that fits 64 bits stays an
//   integer, anything else becomes a double);
// - typed containers must carry a count, and only fixed-width numeric
//   element types (`C`, `U`, `i`, `I`, `d`, `l`, `D`, `L`) may be typed;
// - non-finite `d` and `D` values are refused (the value tree cannot hold
//   them), or kept as the strings "NaN", "inf", "-inf" when the caller asks
//   (json::NonFinite::AsText: XGBoost writes NaN where a value is unused);
// - containers nest at most 128 deep (json::MAX_DEPTH);
// - a repeated object key keeps its first value;
// - every count is checked against the bytes that remain before anything is
//   reserved for it.
// Errors are VelmarindError::ModelFormat "UBJSON at byte {offset}: {message}".
// The walk keeps its own stack: no input can exhaust the C++ stack.
//
// Encoding writes null `Z`, booleans `T`/`F`, integers in the smallest of
// `i`, `I`, `l`, `L` whose range (both type limits excluded) holds them,
// doubles as `d` when binary32 holds them exactly and `D` otherwise, strings
// as `S` with an `L` length, arrays with an `L` count and no closing `]`,
// objects in ascending key order (the key-ordered view of json/value.h)
// with `}` and no count. A caller-supplied chooser may name an element type
// for an object member holding an array, which is then written as a typed
// array. Errors are VelmarindError::ModelFormat with the message alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "json/reader.h"
#include "json/value.h"

namespace velmarind::model::ubjson {

// The fixed-width numeric element types of typed arrays, in the order of the
// markers "dDiUIlL".
enum class ElementType : std::uint8_t { F32, F64, I8, U8, I16, I32, I64 };

char marker(ElementType t) noexcept;
// "F32", "F64", "I8", "U8", "I16", "I32", "I64".
std::string_view debug_name(ElementType t) noexcept;

// Appends the payload of the number `v` in type `t` (big-endian) and returns
// true when `t` holds it exactly; else writes nothing and returns false.
// F32: a double equal to its binary32 rounding, or an integer that survives
// the round trip through binary32; F64: any double, or an integer that
// survives binary64; the integer types: integers within their full range,
// no double.
bool push(ElementType t, const json::Value& v, std::vector<std::uint8_t>& out);

// Decodes one top-level value: `N` bytes may surround it; anything else
// after it fails with "trailing bytes after the top-level value".
json::Value decode(std::span<const std::uint8_t> bytes, json::NonFinite non_finite = json::NonFinite::Refuse);

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes,
                   json::NonFinite non_finite = json::NonFinite::Refuse) noexcept
      : bytes_(bytes), non_finite_(non_finite) {}

  // The top-level value and nothing after it but `N` bytes.
  json::Value document();
  std::size_t position() const noexcept { return pos_; }

 private:
  struct Frame;
  // Starts the value of `marker` (just consumed) at `depth`: a scalar is
  // decoded and returned; a container's header is read and its frame pushed
  // on `stack` (nothing is returned).
  std::optional<json::Value> begin_value(std::uint8_t marker, std::size_t depth, std::vector<Frame>& stack);
  void begin_container(bool object, std::size_t depth, std::vector<Frame>& stack);
  json::Value scalar(std::uint8_t marker);
  std::optional<std::int64_t> integer(std::uint8_t marker);
  std::uint64_t length();
  std::string string();
  std::span<const std::uint8_t> take(std::size_t n);
  json::Value floating(double v);
  void skip_noops() noexcept;
  std::uint8_t next_marker();
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  [[noreturn]] void fail(std::string_view message) const;

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  json::NonFinite non_finite_;
};

// Names an element type for the member `key` of `object`, or none.
using TypedArrayChooser =
    std::function<std::optional<ElementType>(std::string_view key, const json::Value& object)>;

class Encoder {
 public:
  // `chooser` (may be empty: no typed arrays) is borrowed for the encoder's
  // life.
  explicit Encoder(const TypedArrayChooser* chooser = nullptr) noexcept : chooser_(chooser) {}

  // Appends the UBJSON form of `v`. Failures: "UBJSON: integer {} exceeds
  // the int64 range", "UBJSON: unrepresentable number {}", "UBJSON:
  // `{key}[{index}]` = {element} does not fit a {type} typed array".
  void value(const json::Value& v);

  const std::vector<std::uint8_t>& output() const noexcept { return out_; }
  std::vector<std::uint8_t> take() noexcept { return std::move(out_); }

 private:
  void scalar(const json::Value& v);
  void typed_array(std::string_view key, const json::Array& items, ElementType t);
  void length(std::uint64_t n);

  const TypedArrayChooser* chooser_;
  std::vector<std::uint8_t> out_;
};

// One value as UBJSON bytes.
std::vector<std::uint8_t> encode(const json::Value& v, const TypedArrayChooser* chooser = nullptr);

}  // namespace velmarind::model::ubjson
