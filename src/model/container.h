// The section container: the byte envelope of every binary model file.
//
// Raw frame (little-endian):
//
//   offset 0      u32 magic (the format's tag)
//   offset 4      u8 version (a reader accepts exactly this value)
//   offset 5      body: one section table (model/sections.h)
//   offset 5 + n  u64 XXH64 (seed 0) of bytes 0 .. 5 + n - 1
//
// The sealed form is one zstd frame whose content is the raw frame, or the
// raw frame itself when it expands beyond the reader's bound (a ratio over
// 4096 and more than 256 MiB); readers tell them apart by the zstd magic at
// offset 0.
//
// Writing: build a sections::Writer, then `seal` (or `frame_into` for a
// frame embedded unsealed). Reading: `unpack`, `section_table`, then
// Sections::parse on the body.
//
// Stored bytes come from users: decompression grows its buffer as output
// arrives and never produces more than `expansion_bound` of the compressed
// length; the size a zstd frame states is never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "model/sections.h"

namespace velmarind::model {

// One constant per format.
struct ContainerFormat {
  std::uint32_t magic;    // the first four bytes of the frame, little-endian
  std::uint8_t version;   // the one version a reader accepts
  std::string_view name;  // the `{}` of every frame error message

  // Appends one raw frame to `out` (bytes already in `out` are kept and are
  // not covered by the checksum), growing it once by the frame size.
  void frame_into(sections::Writer&& writer, Bytes& out) const;

  // The frame, zstd-compressed at level 3 unless the raw frame is longer
  // than the expansion bound of the compressed length. A compressor failure
  // is VelmarindError::Io.
  Bytes seal(sections::Writer&& writer) const;
};

// The magic whose little-endian bytes are a, b, c, d.
constexpr std::uint32_t magic_of(char a, char b, char c, char d) noexcept {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

namespace container {

// The zstd frame magic 28 B5 2F FD read little-endian.
inline constexpr std::uint32_t ZSTD_MAGIC = 0xFD2FB528u;
inline constexpr std::uint64_t MIN_EXPANSION_BOUND = 268435456;  // 256 MiB

// XXH64 with seed 0.
std::uint64_t xxh64(ByteView bytes) noexcept;

// max(4096 * compressed_len, 256 MiB), the product saturating.
std::uint64_t expansion_bound(std::uint64_t compressed_len) noexcept;

// Whether `seal` keeps the raw frame: raw_len > expansion_bound(compressed_len).
bool keeps_raw(std::uint64_t raw_len, std::uint64_t compressed_len) noexcept;

// The raw frame of stored bytes: a view of the input itself when it does not
// start with the zstd magic, else a buffer it owns holding the decompressed
// content. Move-only, so that the view of an owned buffer stays valid.
class Unpacked {
 public:
  static Unpacked borrowed(ByteView input) noexcept { return Unpacked(input, {}, false); }
  static Unpacked owned(Bytes buffer) noexcept { return Unpacked({}, std::move(buffer), true); }
  Unpacked(Unpacked&&) noexcept = default;
  Unpacked& operator=(Unpacked&&) noexcept = default;
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;

  ByteView bytes() const noexcept { return owned_ ? ByteView(buffer_) : view_; }
  bool is_owned() const noexcept { return owned_; }
  // The owned buffer (empty for a borrowed view).
  Bytes take_buffer() && noexcept { return std::move(buffer_); }

 private:
  Unpacked(ByteView view, Bytes buffer, bool owned) noexcept
      : view_(view), buffer_(std::move(buffer)), owned_(owned) {}
  ByteView view_;
  Bytes buffer_;
  bool owned_;
};

// Undoes the compression of `seal`. Failures (VelmarindError::ModelFormat):
// "zstd: {}" for data that zstd refuses (or a frame cut short: "zstd:
// incomplete frame"), "zstd frame expands too far" beyond the bound.
Unpacked unpack(ByteView input);

// `unpack` with a given bound in place of expansion_bound(input size).
Unpacked unpack_within(ByteView input, std::uint64_t bound);

// Checks a raw frame against `format` and returns its body (bytes 5 to
// length - 9). Checks, in order: "invalid {} header", "truncated {}" (the
// magic alone), "unsupported {} version {}", "truncated {}" (shorter than 13
// bytes), "{} checksum mismatch", `{}` being the format's name.
ByteView section_table(ByteView frame, const ContainerFormat& format);

}  // namespace container
}  // namespace velmarind::model
