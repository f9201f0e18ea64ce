// The bit stream of the compact model: fields of 0 to 32 bits packed least
// significant bit first, bit p being bit (p mod 8) of byte p / 8.
//
// The reader takes every field with one unaligned 64-bit little-endian load,
// a shift and a mask, so the buffer it reads must hold 8 readable bytes past
// its last data byte (the compact model keeps 8 zero bytes there). Every
// count the data states is checked against the bits present
// (`ensure_fits`) before anything is sized from it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "model/sections.h"

namespace velmarind::model::compact {

// "compact model: {message}" as a model-format error.
VelmarindError format_error(std::string_view message);

// The number of binary digits of n: bits(0) = 0, bits(1) = 1, bits(4) = 3.
constexpr std::uint32_t bits(std::uint64_t n) noexcept { return static_cast<std::uint32_t>(std::bit_width(n)); }

// The width of an index over k things: 0 for k <= 1 (one thing needs no
// bits), else bits(k - 1).
constexpr std::uint32_t index_width(std::uint64_t k) noexcept { return k == 0 ? 0 : bits(k - 1); }

// The field of `width` (at most 32) bits at bit `pos` of `data`, which holds
// at least pos / 8 + 8 bytes.
inline std::uint32_t load_field(const std::uint8_t* data, std::uint64_t pos, std::uint32_t width) noexcept {
  const std::uint64_t word = le::get<std::uint64_t>(data + pos / 8) >> (pos % 8);
  return static_cast<std::uint32_t>(word & ((std::uint64_t{1} << width) - 1));
}

class BitReader {
 public:
  // Reads bits [pos, end) of `data`, which has 8 readable bytes past bit
  // `end`.
  BitReader(const std::uint8_t* data, std::uint64_t pos, std::uint64_t end) noexcept
      : data_(data), pos_(pos), end_(end) {}

  std::uint64_t position() const noexcept { return pos_; }
  std::uint64_t remaining() const noexcept { return end_ - pos_; }
  void skip(std::uint64_t n) noexcept { pos_ += n; }

  // "field width {} exceeds 32 bits", "truncated bit stream".
  std::uint32_t read(std::uint32_t width);
  bool read_bool();
  float read_f32() { return std::bit_cast<float>(read(32)); }
  // Whether count x bits_each bits neither overflow nor exceed what remains.
  bool fits(std::uint64_t count, std::uint64_t bits_each) const noexcept;
  // "{what} count {count} exceeds the data" unless `fits`. Moves nothing.
  void ensure_fits(std::uint64_t count, std::uint64_t bits_each, std::string_view what) const;
  // `count` binary32 fields; "{what}s must be finite" after reading them all
  // when one is infinite or NaN.
  std::vector<float> read_finite_f32s(std::uint64_t count, std::string_view what);

 private:
  const std::uint8_t* data_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

// Appends fields least significant bit first; the stream is zero-padded to
// a whole byte.
class BitWriter {
 public:
  // `value` must fit in `width` (at most 32) bits.
  void write(std::uint32_t value, std::uint32_t width);
  void write_bool(bool b) { write(b ? 1 : 0, 1); }
  void write_f32(float v) { write(std::bit_cast<std::uint32_t>(v), 32); }
  // `n` zero bits.
  void zeros(std::uint64_t n);

  std::uint64_t bit_count() const noexcept { return bits_; }
  const Bytes& bytes() const noexcept { return bytes_; }
  void reserve_bits(std::uint64_t n) { bytes_.reserve(static_cast<std::size_t>((n + 7) / 8)); }

 private:
  Bytes bytes_;
  std::uint64_t bits_ = 0;
};

}  // namespace velmarind::model::compact
