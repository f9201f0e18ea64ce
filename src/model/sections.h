// The section table: the body of every container frame, a list of named
// byte blobs each marked required or optional.
//
// Body layout (little-endian, no padding):
//
//   u32 count
//   count directory entries: u8 name length, name (UTF-8), u8 flags,
//                            u64 data length
//   the data blobs, in directory order, back to back
//   rest: whatever follows the last blob (the format reader judges it)
//
// Flags bit 0 set means required: a reader that does not know the name must
// refuse the data. Writers write the flags 1 and 0 only; readers look at bit
// 0 only.
//
// Section contents follow fixed conventions: a scalar is exactly 8 bytes
// (u64, or f64 bits); an array is a whole number of fixed-width
// little-endian elements with no count prefix; text is UTF-8 without
// terminator.
//
// Every reading failure is VelmarindError::ModelFormat. The body comes from
// users: every length is checked against the bytes present before it is
// used, and nothing is reserved from a stated count before the directory has
// been checked against the body.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/error.h"

namespace velmarind::model {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Little-endian encoding of fixed-width numbers.
namespace le {

template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) void put(Bytes& out, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
  }
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, raw, sizeof(T));
}

// Reads a T from the first sizeof(T) bytes at `p` (no alignment needed).
template <class T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) T get(const std::uint8_t* p)
noexcept {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
  }
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

}  // namespace le

// The first invalid UTF-8 sequence of `bytes`, described as "invalid utf-8
// sequence of {n} bytes from index {i}" (n being the length of the maximal
// invalid prefix, 1 to 3) or "incomplete utf-8 byte sequence from index {i}"
// (the bytes end inside a sequence); nothing when all of `bytes` is valid.
std::optional<std::string> utf8_fault(ByteView bytes);

inline bool is_utf8(ByteView bytes) { return !utf8_fault(bytes).has_value(); }

namespace sections {

// "unknown `{what}` value `{value}`".
VelmarindError unknown_value(std::string_view what, std::string_view value);
// A model-format error carrying `message` as is.
VelmarindError format_error(std::string message);

// Collects sections in order and serialises them as one body. Names are
// fixed texts (the writer keeps only a view) of at most 255 bytes; nothing
// checks for repeated names.
class Writer {
 public:
  // Appends an entry with flags 1 when `required`, else 0.
  void entry(std::string_view name, bool required, Bytes data);
  void entry_u64(std::string_view name, bool required, std::uint64_t value);
  void entry_f64(std::string_view name, bool required, double value);
  void entry_text(std::string_view name, bool required, std::string_view text);

  // Appends a required entry holding the values' little-endian bytes in
  // iteration order, sizeof(T) bytes each.
  template <std::ranges::input_range R>
  requires std::is_arithmetic_v<std::ranges::range_value_t<R>>
  void array(std::string_view name, R&& values) {
    using T = std::ranges::range_value_t<R>;
    Bytes data;
    if constexpr (std::ranges::contiguous_range<R> && std::endian::native == std::endian::little) {
      const std::size_t n = static_cast<std::size_t>(std::ranges::size(values));
      data.resize(n * sizeof(T));
      if (n != 0) std::memcpy(data.data(), std::ranges::data(values), n * sizeof(T));
    } else {
      if constexpr (std::ranges::sized_range<R>) {
        data.reserve(static_cast<std::size_t>(std::ranges::size(values)) * sizeof(T));
      }
      for (auto&& v : values) le::put<T>(data, static_cast<T>(v));
    }
    entry(name, true, std::move(data));
  }

  std::size_t size() const noexcept { return entries_.size(); }
  // The number of bytes `finish` appends.
  std::size_t body_size() const noexcept;

  // Appends the body to `out` (growing it once, by the body size) and
  // releases the writer's storage.
  void finish(Bytes& out) &&;

 private:
  struct Entry {
    std::string_view name;
    std::uint8_t flags;
    Bytes data;
  };
  std::vector<Entry> entries_;
};

}  // namespace sections

// The parsed view of one body; it borrows the body bytes.
class Sections {
 public:
  using KnownName = std::function<bool(std::string_view)>;

  // Parses `body`. Sections whose names `known` accepts are recorded;
  // unknown optional ones are skipped; an unknown required one is refused.
  // Failures: "truncated data", "section name is not UTF-8" (whole directory
  // checked first), then in the data pass "truncated data", "section `{}`
  // appears twice", "the data needs section `{}`, which this version cannot
  // read".
  static Sections parse(ByteView body, const KnownName& known);

  bool has(std::string_view name) const;
  // "missing section `{}`" when absent.
  ByteView bytes(std::string_view name) const;
  // "section `{}` has the wrong length" when the length differs or
  // `expected` is empty (a size that overflowed).
  ByteView bytes_exact(std::string_view name, std::optional<std::size_t> expected) const;
  // "section `{}` is not UTF-8".
  std::string_view str(std::string_view name) const;
  // "section `{}` is not one value" unless exactly 8 bytes.
  std::uint64_t u64(std::string_view name) const;
  std::size_t usize(std::string_view name) const;
  double f64(std::string_view name) const;

  // Whole sections as arrays: "section `{}` is not a whole number of values"
  // when the length is not a multiple of the width.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) std::vector<T> array(std::string_view name)
  const {
    const ByteView data = bytes(name);
    if (data.size() % sizeof(T) != 0) throw not_whole(name);
    return decode<T>(data);
  }

  // Exactly `n` values: "section `{}` has the wrong length" when the length
  // is not n times the width (or that product overflows).
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool>) std::vector<T> array_exact(std::string_view name,
                                                                                         std::size_t n)
  const {
    const ByteView data = bytes(name);
    if (n > data.size() / sizeof(T) || n * sizeof(T) != data.size()) throw wrong_length(name);
    return decode<T>(data);
  }

  // The bytes after the last blob.
  ByteView rest() const noexcept { return rest_; }

 private:
  template <class T>
  static std::vector<T> decode(ByteView data) {
    std::vector<T> out(data.size() / sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
      if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
    } else {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = le::get<T>(data.data() + i * sizeof(T));
    }
    return out;
  }
  static VelmarindError not_whole(std::string_view name);
  static VelmarindError wrong_length(std::string_view name);

  std::unordered_map<std::string_view, ByteView> map_;
  ByteView rest_;
};

}  // namespace velmarind::model
