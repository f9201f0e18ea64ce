/*
 * Writes and reads the byte envelope of container.h. frame_into lays down magic, version, the
 * section body and an XXH64 of those bytes, and seal compresses such a frame with zstd unless a
 * reader's expansion bound would reject the result. Reading streams the decompression into a
 * buffer that doubles up to a fixed limit, then section_table checks magic, version, length and
 * checksum before giving out the body. A zstd allocation failure becomes std::bad_alloc in both
 * directions; other zstd errors are format errors when reading and I/O errors when writing.
 */
#include "model/container.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <xxhash.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace velmarind::model {

namespace {

constexpr int COMPRESSION_LEVEL = 3;
// The first output buffer of a decompression (it doubles from there).
constexpr std::size_t FIRST_OUTPUT = 128 * 1024;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Frees the decompression context on every way out of unpack_within, thrown errors included.
struct DctxFree {
  void operator()(ZSTD_DCtx* p) const noexcept { ZSTD_freeDCtx(p); }
};

[[noreturn]] void zstd_read_error(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw model_format(cat({"zstd: ", ZSTD_getErrorName(code)}));
}

[[noreturn]] void zstd_write_error(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
  throw VelmarindError::io(IoKind::Other, ZSTD_getErrorName(code));
}

}  // namespace

void ContainerFormat::frame_into(sections::Writer&& writer, Bytes& out) const {
  // magic, version and checksum around the body.
  out.reserve(out.size() + 13 + writer.body_size());
  const std::size_t start = out.size();
  le::put<std::uint32_t>(out, magic);
  out.push_back(version);
  std::move(writer).finish(out);
  // The checksum starts at `start`, so bytes already in `out` before this frame are left out of
  // it.
  const std::uint64_t sum = container::xxh64(ByteView(out).subspan(start));
  le::put<std::uint64_t>(out, sum);
}

Bytes ContainerFormat::seal(sections::Writer&& writer) const {
  Bytes raw;
  frame_into(std::move(writer), raw);
  const std::size_t cap = ZSTD_compressBound(raw.size());
  if (ZSTD_isError(cap)) zstd_write_error(cap);
  // A zero bound would leave no room to compress into, so it is reported as a size error.
  if (cap == 0) throw VelmarindError::io(IoKind::Other, ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  Bytes compressed(cap);
  const std::size_t n = ZSTD_compress(compressed.data(), cap, raw.data(), raw.size(), COMPRESSION_LEVEL);
  if (ZSTD_isError(n)) zstd_write_error(n);
  // Example: a 1 GiB raw frame compressing to 100 KiB meets a bound of max(409,600 KiB, 256 MiB) =
  // 256 MiB, so the raw frame is returned.
  if (container::keeps_raw(raw.size(), n)) return raw;
  compressed.resize(n);
  compressed.shrink_to_fit();
  return compressed;
}

namespace container {

std::uint64_t xxh64(ByteView bytes) noexcept {
  // An empty span may hold a null pointer; pointing at a static byte gives XXH64 a real address
  // while the length stays 0.
  static constexpr std::uint8_t empty = 0;
  const void* p = bytes.empty() ? static_cast<const void*>(&empty) : bytes.data();
  return XXH64(p, bytes.size(), 0);
}

std::uint64_t expansion_bound(std::uint64_t compressed_len) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A product past max / 4096 would wrap, so it saturates at the largest value instead.
  const std::uint64_t scaled = compressed_len > max / 4096 ? max : compressed_len * 4096;
  return std::max(scaled, MIN_EXPANSION_BOUND);
}

bool keeps_raw(std::uint64_t raw_len, std::uint64_t compressed_len) noexcept {
  return raw_len > expansion_bound(compressed_len);
}

Unpacked unpack(ByteView input) { return unpack_within(input, expansion_bound(input.size())); }

Unpacked unpack_within(ByteView input, std::uint64_t bound) {
  // Input shorter than 4 bytes, or without the zstd magic, is handed back as a view with nothing
  // copied.
  if (input.size() < 4 || le::get<std::uint32_t>(input.data()) != ZSTD_MAGIC) {
    return Unpacked::borrowed(input);
  }
  // Output stops at bound + 1 bytes: one byte past the bound shows that the
  // data expands too far.
  const std::uint64_t limit64 = bound == std::numeric_limits<std::uint64_t>::max() ? bound : bound + 1;
  const std::size_t limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit64, std::numeric_limits<std::size_t>::max()));

  const std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();

  Bytes out;
  std::size_t filled = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  while (filled < limit) {
    if (filled == out.size()) {
      // Grow by doubling, from a first size proportional to the input, never
      // past the limit: the size a frame states is not consulted.
      const std::size_t first = std::max(FIRST_OUTPUT, input.size() > limit / 4 ? limit : input.size() * 4);
      const std::size_t grown = out.empty() ? first : (out.size() > limit / 2 ? limit : out.size() * 2);
      out.resize(std::min(grown, limit));
    }
    ZSTD_outBuffer ob{out.data() + filled, out.size() - filled, 0};
    const std::size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(r)) zstd_read_error(r);
    filled += ob.pos;
    // All input is used up: r == 0 means the frame has ended and flushed. With output room still
    // free, the decompressor needs more input than exists; a full buffer instead loops back to
    // grow and flush the rest.
    if (in.pos == in.size) {
      if (r == 0) break;  // the last frame is complete and flushed
      // With input left to give and room left in the output, the
      // decompressor stops only when the frame is cut short.
      if (ob.pos < ob.size) throw model_format("zstd: incomplete frame");
    }
  }
  // The loop also stops once `filled` reaches the limit, one byte past the bound, and that case
  // ends here.
  if (filled > bound) throw model_format("zstd frame expands too far");
  out.resize(filled);
  return Unpacked::owned(std::move(out));
}

ByteView section_table(ByteView frame, const ContainerFormat& format) {
  const std::size_t len = frame.size();
  if (len < 4 || le::get<std::uint32_t>(frame.data()) != format.magic) {
    throw model_format(cat({"invalid ", format.name, " header"}));
  }
  // The magic alone, with no version byte.
  if (len == 4) throw model_format(cat({"truncated ", format.name}));
  if (frame[4] != format.version) {
    throw model_format(cat({"unsupported ", format.name, " version ", std::to_string(frame[4])}));
  }
  // Under 13 bytes there is no room for version and checksum; exactly 13 gives an empty body.
  if (len <= 12) throw model_format(cat({"truncated ", format.name}));
  const std::uint64_t stored = le::get<std::uint64_t>(frame.data() + len - 8);
  if (xxh64(frame.first(len - 8)) != stored) throw model_format(cat({format.name, " checksum mismatch"}));
  return frame.subspan(5, len - 13);
}

}  // namespace container
}  // namespace velmarind::model
