// Quantised gradients and their exact integer histograms.
//
// At the root of a tree the gradient pairs become small signed integers, a
// gradient level in [-floor(B/2), floor(B/2)] and a hessian level in
// [-B, B] (B = num_grad_quant_bins), packed into one i32 word as
// h + g * 65536 (a wrapping sum, so a negative h borrows from the upper
// half). Packed cells of width 2W hold H + G * 2^W and add and subtract as
// plain integers, so a node histogram is an exact sum whatever the route
// or the thread count. A node's cells are as narrow as its row count
// allows (i32, i64 or i128); the split search sees them only after
// dequantisation into ordinary f64 sums (levels times units).
//
// Rounding is to nearest (halves away from zero) or stochastic, with
// draws from a counter-based SplitMix64 stream keyed by the row id alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/hist/backend.h"

namespace velmarind::tree::hist::quantized {

__extension__ using i128 = __int128;

enum class Width : std::uint8_t { I32, I64, I128 };

// The narrowest width holding the level sums of `n` rows whose levels are
// at most `max_level` in magnitude: L = n * max_level below 32768 gives
// I32, below 2^31 I64, else I128.
Width width_class(std::size_t n, std::size_t max_level) noexcept;

// A level pair (G, H) and its packed cells.
struct Levels {
  std::int64_t grad = 0;
  std::int64_t hess = 0;
  friend bool operator==(const Levels&, const Levels&) = default;
};
Levels unpack(std::int32_t cell) noexcept;
Levels unpack(std::int64_t cell) noexcept;
Levels unpack(i128 cell) noexcept;
template <class Cell>
Cell pack(Levels l) noexcept;

// One node's histogram: one packed cell per global bin of the index.
struct QuantHistogram {
  std::variant<std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<i128>> cells;

  static QuantHistogram zeroed(Width width, std::size_t n_bins);
  Width width() const noexcept { return static_cast<Width>(cells.index()); }
  std::size_t size() const noexcept;
  // The cells converted to `width` (at least as wide as this one's).
  QuantHistogram widened(Width width) const;
  Levels at(std::size_t bin) const noexcept;
};

// `a` - `b`, cell by cell, in the wider of the two widths.
QuantHistogram subtract(QuantHistogram a, const QuantHistogram& b);

// How `QuantizedGradients::build` sums a node.
enum class Route : std::uint8_t {
  Serial,     // one walk in row order
  Features,   // one task per feature over dense columns (contiguous rows)
  RowChunks,  // partial histograms of row chunks, added in chunk order
};
// The routes take their row thresholds and reduction pieces from the float
// histograms' (PARALLEL_MIN_ROWS, CHUNK_TARGET_ROWS, REDUCE_PIECE).
inline constexpr std::size_t QUANTIZE_CHUNK = 8192;

Route choose_route(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                   std::size_t threads) noexcept;

// The row-chunk route's plan for n rows on `threads` threads: K0 =
// min(n / 4096, threads) target chunks, chunks of `len` rows, `count`
// chunks.
struct ChunkPlan {
  std::size_t len = 0;
  std::size_t count = 0;
};
ChunkPlan chunk_plan(std::size_t n, std::size_t threads) noexcept;

// Rows of one block of narrow accumulation: the most whose level sums
// surely fit 16-bit halves.
inline std::size_t narrow_block_rows(std::size_t max_level) noexcept { return 32767 / max_level; }

class QuantizedGradients {
 public:
  // The quantised form of every pair of `grads` with B = `bins` (2..127).
  static std::shared_ptr<const QuantizedGradients> quantize(std::span<const data::GradPair> grads,
                                                            std::uint32_t bins, bool stochastic_rounding,
                                                            std::uint64_t seed);

  std::span<const std::int32_t> packed() const noexcept { return packed_; }
  double grad_unit() const noexcept { return grad_unit_; }
  double hess_unit() const noexcept { return hess_unit_; }
  std::size_t max_level() const noexcept { return max_level_; }

  // The histogram of `rows` in the width class of their count, by the
  // route the current pool's thread count selects.
  QuantHistogram build(const data::GHistIndex& index, std::span<const std::uint32_t> rows) const;
  // The same by a given route (`threads` sizes the row chunks); every
  // route gives the same cells.
  QuantHistogram build_by(Route route, const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                          std::size_t threads) const;
  // Adds the words of `rows` into wide cells through an i32 scratch, in
  // blocks of floor(32767 / max_level) rows.
  void accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                         std::span<std::int64_t> out) const;
  void accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                         std::span<i128> out) const;
  // The level sums of `rows` times the units.
  GradStats totals(std::span<const std::uint32_t> rows) const;
  // The absolute hessian levels of `rows` summed, times the unit.
  double abs_hess(std::span<const std::uint32_t> rows) const;

 private:
  template <class Cell>
  void narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<Cell> out) const;
  void fill_serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows, QuantHistogram& h) const;

  std::vector<std::int32_t> packed_;
  double grad_unit_ = 0.0;
  double hess_unit_ = 0.0;
  std::size_t max_level_ = 1;
};

// Clears `out` and appends one GradStats per cell: G * grad_unit and
// H * hess_unit in f64.
void dequantize_into(const QuantHistogram& hist, std::vector<GradStats>& out, double grad_unit, double hess_unit);

// The quantised state of one node of a tree grown from quantised
// gradients.
struct QuantNode {
  QuantHistogram histogram;
  std::shared_ptr<const QuantizedGradients> gradients;
};

// The children's histograms of a split of a node whose histogram is
// `parent`: the smaller child's (the left one on a tie) built from its
// rows, the other `parent` minus it in the wider width. (left, right).
std::pair<QuantHistogram, QuantHistogram> child_histograms(const QuantizedGradients& gradients,
                                                           const data::GHistIndex& index,
                                                           std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right,
                                                           QuantHistogram parent);

// SplitMix64's output function.
std::uint64_t mix(std::uint64_t z) noexcept;
// The stream seeds of the gradient and hessian draws of a tree seed.
inline constexpr std::uint64_t GRAD_STREAM_TAG = 0x677261645f716e74;  // "grad_qnt"
inline constexpr std::uint64_t HESS_STREAM_TAG = 0x686573735f716e74;  // "hess_qnt"
// Draw `row` of the stream seeded `stream`: uniform in [0, 1).
double draw(std::uint64_t stream, std::size_t row) noexcept;
// The level of x with draw u: trunc(x + u) for x >= 0, trunc(x - u)
// otherwise, saturated to i32 (NaN gives 0), then clamped to [-bound, bound].
std::int32_t level_of(double x, double u, std::int32_t bound) noexcept;

}  // namespace velmarind::tree::hist::quantized
