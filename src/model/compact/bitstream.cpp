/*
 * Implements both sides of the compact model's least-significant-bit-first stream: the reader
 * pulls fields and checks stated counts against the remaining bits, and the writer appends fields
 * into a growing byte vector.
 */
#include "model/compact/bitstream.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmarind::model::compact {

VelmarindError format_error(std::string_view message) {
  return VelmarindError::model_format("compact model: " + std::string(message));
}

std::uint32_t BitReader::read(std::uint32_t width) {
  if (width > 32) throw format_error("field width " + std::to_string(width) + " exceeds 32 bits");
  if (remaining() < width) throw format_error("truncated bit stream");
  const std::uint32_t value = load_field(data_, pos_, width);
  pos_ += width;
  return value;
}

bool BitReader::read_bool() {
  if (remaining() == 0) throw format_error("truncated bit stream");
  return read(1) != 0;
}

bool BitReader::fits(std::uint64_t count, std::uint64_t bits_each) const noexcept {
  std::uint64_t total = 0;
  // Example: 2^40 counts of 2^30 bits overflow 64 bits and do not fit, instead of wrapping to a
  // small product.
  return !__builtin_mul_overflow(count, bits_each, &total) && total <= remaining();
}

void BitReader::ensure_fits(std::uint64_t count, std::uint64_t bits_each, std::string_view what) const {
  if (!fits(count, bits_each)) {
    throw format_error(std::string(what) + " count " + std::to_string(count) + " exceeds the data");
  }
}

std::vector<float> BitReader::read_finite_f32s(std::uint64_t count, std::string_view what) {
  ensure_fits(count, 32, what);
  std::vector<float> out(static_cast<std::size_t>(count));
  bool finite = true;
  for (float& v : out) {
    v = read_f32();
    finite = finite && std::isfinite(v);
  }
  // Every value is read before this check, so the reader has passed all `count` fields even when
  // this throws.
  if (!finite) throw format_error(std::string(what) + "s must be finite");
  return out;
}

void BitWriter::write(std::uint32_t value, std::uint32_t width) {
  std::uint64_t v = value;
  std::uint32_t left = width;
  while (left > 0) {
    const std::uint32_t used = static_cast<std::uint32_t>(bits_ % 8);
    // A new byte starts zeroed, so OR-ing bits in is enough. Example: 5 in 3 bits at bits_ = 6
    // puts bits 01 at the top of this byte and 1 in a fresh byte.
    if (used == 0) bytes_.push_back(0);
    const std::uint32_t take = std::min(left, 8 - used);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | ((v & ((1u << take) - 1)) << used));
    v >>= take;
    left -= take;
    bits_ += take;
  }
}

void BitWriter::zeros(std::uint64_t n) {
  const std::uint64_t used = bits_ % 8;
  const std::uint64_t free_bits = used == 0 ? 0 : 8 - used;
  // The free bits of the last byte are already zero, so only the count moves; otherwise zero bytes
  // are appended up to the new count.
  if (n <= free_bits) {
    bits_ += n;
    return;
  }
  bits_ += n;
  bytes_.resize(static_cast<std::size_t>((bits_ + 7) / 8), 0);
}

}  // namespace velmarind::model::compact
