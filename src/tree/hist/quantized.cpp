/*
 * Quantises gradient pairs into packed i32 level words and sums them into exact per-bin integer
 * histograms. `quantize` first scans the pairs for their largest magnitudes, sets the units and
 * the level bound, then rounds each pair into one word; the result is shared read-only. `build`
 * picks a route from the row count, the thread count and the column layout. Each route fills cells
 * of the width class of the node's row count, adding words through an i32 scratch when the cells
 * are wider. Children come from one build plus a subtraction from the parent, and
 * `dequantize_into` turns cells back into f64 sums.
 */
#include "tree/hist/quantized.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/hist/walk.h"

namespace velmarind::tree::hist::quantized {

namespace {

// The per-row step in the counter of `draw`, so a row's draw depends only on the stream seed and
// the row id, not on which thread quantises it.
constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15;
constexpr float SMALLEST_F32 = std::numeric_limits<float>::denorm_min();  // 2^-149
// A level sum below this fits the signed 16-bit halves of an i32 cell.
constexpr std::size_t I32_LIMIT = 32768;
// A level sum below this fits the signed 32-bit halves of an i64 cell.
constexpr std::size_t I64_LIMIT = std::size_t{1} << 31;
// Features summed by one task of the feature route.
constexpr std::size_t FEATURES_PER_TASK = 4;

// Cells change width by unpacking to levels and repacking, because the gradient sits in the upper
// half and plain sign extension would leave it at bit 16. Example: the i32 cell 65535 (G = 1, H =
// -1) becomes the i64 cell -1 + 2^32 = 4294967295.
template <class To, class From>
To convert_cell(From c) noexcept {
  if constexpr (std::is_same_v<To, From>) {
    return c;
  } else {
    return pack<To>(unpack(c));
  }
}

// The feature route's pass over `n` words for K features: each word
// widened once and added to the cell of its row's id in each column. The
// slices' pointers and bounds are held in locals, so that the stores to
// the cells need not reload them. False when an id lies outside its
// feature's bins (that cell is not written).
template <std::size_t K, class Cell, class Id>
bool feature_group(const std::int32_t* words, std::size_t n, const Id* const* columns,
                   const FeatureSlice<Cell>* slices) {
  const Id* col[K];
  Cell* cells[K];
  std::size_t first[K];
  std::size_t size[K];
  for (std::size_t q = 0; q < K; ++q) {
    col[q] = columns[q];
    cells[q] = slices[q].cells.data();
    first[q] = slices[q].first_bin;
    size[q] = slices[q].cells.size();
  }
  bool inside = true;
  for (std::size_t k = 0; k < n; ++k) {
    const Cell w = convert_cell<Cell>(words[k]);
    for (std::size_t q = 0; q < K; ++q) {
      // An id below first_bin wraps around in the unsigned subtraction to a huge value, so ids on
      // either side of the slice fail `at < size` and clear `inside` rather than writing.
      const std::size_t at = static_cast<std::size_t>(col[q][k]) - first[q];
      if (at < size[q]) {
        cells[q][at] += w;
      } else {
        inside = false;
      }
    }
  }
  return inside;
}

// The unit of a largest magnitude m over `levels` levels, in f32.
float unit_of(float m, float levels) noexcept { return m > 0.0f ? std::max(m / levels, SMALLEST_F32) : 0.0f; }

// Zero for a zero or non-finite unit, so every value then scales to 0 and rounds to level 0, since
// draws stay below 1.
double scale_of(double unit) noexcept { return unit > 0.0 && std::isfinite(unit) ? 1.0 / unit : 0.0; }

// Largest magnitudes (NaN ignored) and whether every hessian equals the first.
struct PairStats {
  float max_grad = 0.0f;
  float max_hess = 0.0f;
  bool const_hess = true;
};

}  // namespace

Width width_class(std::size_t n, std::size_t max_level) noexcept {
  // Guards the product against size_t overflow; such a count takes the widest class outright.
  if (max_level != 0 && n > std::numeric_limits<std::size_t>::max() / max_level) return Width::I128;
  const std::size_t l = n * max_level;
  // Example: 200 rows at max level 127 give L = 25400 and I32; 300 rows give 38100 and I64.
  if (l < I32_LIMIT) return Width::I32;
  if (l < I64_LIMIT) return Width::I64;
  return Width::I128;
}

// H is the low 16 bits read as signed, and subtracting it undoes the borrow a negative H took from
// the upper half before the shift. Example: the word 65535 gives H = -1 and G = (65535 + 1) >> 16
// = 1.
Levels unpack(std::int32_t cell) noexcept {
  const auto h = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(cell)));
  return Levels{(static_cast<std::int64_t>(cell) - h) >> 16, h};
}

Levels unpack(std::int64_t cell) noexcept {
  const auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(cell)));
  // The subtraction is done in i128 because cell - h can leave the i64 range when h is negative.
  return Levels{static_cast<std::int64_t>((static_cast<i128>(cell) - h) >> 32), h};
}

Levels unpack(i128 cell) noexcept {
  const auto h = static_cast<std::int64_t>(static_cast<std::uint64_t>(cell));
  // When the low half is negative the upper 64 bits hold G - 1, so one is added back.
  const auto g = static_cast<std::int64_t>(cell >> 64) + (h < 0 ? 1 : 0);
  return Levels{g, h};
}

template <>
std::int32_t pack<std::int32_t>(Levels l) noexcept {
  // Unsigned addition makes the wrap of a negative H into the upper half well defined.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(l.hess) + (static_cast<std::uint32_t>(l.grad) << 16));
}
template <>
std::int64_t pack<std::int64_t>(Levels l) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(l.hess) + (static_cast<std::uint64_t>(l.grad) << 32));
}
template <>
i128 pack<i128>(Levels l) noexcept {
  __extension__ using u128 = unsigned __int128;
  return static_cast<i128>(static_cast<u128>(static_cast<i128>(l.hess)) +
                           (static_cast<u128>(static_cast<i128>(l.grad)) << 64));
}

// The variant alternatives follow the order of Width, so width() reads the variant index back as
// the width.
QuantHistogram QuantHistogram::zeroed(Width width, std::size_t n_bins) {
  QuantHistogram h;
  switch (width) {
    case Width::I32: h.cells = std::vector<std::int32_t>(n_bins, 0); break;
    case Width::I64: h.cells = std::vector<std::int64_t>(n_bins, 0); break;
    case Width::I128: h.cells = std::vector<i128>(n_bins, 0); break;
  }
  return h;
}

std::size_t QuantHistogram::size() const noexcept {
  return std::visit([](const auto& v) { return v.size(); }, cells);
}

// `bin` must be below size(); the cells are indexed without a check.
Levels QuantHistogram::at(std::size_t bin) const noexcept {
  return std::visit([bin](const auto& v) { return unpack(v[bin]); }, cells);
}

QuantHistogram QuantHistogram::widened(Width width) const {
  VELMARIND_CHECK(width >= this->width(), "a histogram is converted only to a wider width");
  if (width == this->width()) return *this;
  QuantHistogram out = zeroed(width, size());
  std::visit(
      [](auto& to, const auto& from) {
        using To = typename std::decay_t<decltype(to)>::value_type;
        for (std::size_t i = 0; i < from.size(); ++i) to[i] = convert_cell<To>(from[i]);
      },
      out.cells, cells);
  return out;
}

// `a` is taken by value so its storage becomes the result; `b` is copied into a wider temporary
// only when it is the narrower one.
QuantHistogram subtract(QuantHistogram a, const QuantHistogram& b) {
  VELMARIND_CHECK(a.size() == b.size(), "subtracted histograms have the same bins");
  const Width w = std::max(a.width(), b.width());
  if (a.width() != w) a = a.widened(w);
  const QuantHistogram wide_b = b.width() == w ? QuantHistogram{} : b.widened(w);
  const QuantHistogram& bb = b.width() == w ? b : wide_b;
  std::visit(
      [](auto& x, const auto& y) {
        using X = typename std::decay_t<decltype(x)>::value_type;
        using Y = typename std::decay_t<decltype(y)>::value_type;
        // The visit instantiates every pair of cell types; after widening only the equal pair is
        // reached, and the others do nothing.
        if constexpr (std::is_same_v<X, Y>) {
          for (std::size_t i = 0; i < x.size(); ++i) x[i] -= y[i];
        }
      },
      a.cells, bb.cells);
  return a;
}

std::uint64_t mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9;
  z ^= z >> 27;
  z *= 0x94d049bb133111eb;
  z ^= z >> 31;
  return z;
}

double draw(std::uint64_t stream, std::size_t row) noexcept {
  // The counter starts at 1 for row 0. The top 53 bits of the mixed value times 2^-53 give a
  // double in [0, 1).
  const std::uint64_t counter = static_cast<std::uint64_t>(row) + 1;
  return static_cast<double>(mix(stream + counter * GOLDEN) >> 11) * 0x1.0p-53;
}

std::int32_t level_of(double x, double u, std::int32_t bound) noexcept {
  // Adding u before truncating toward zero rounds by magnitude. With u = 0.5: 2.3 gives 2, 2.6
  // gives 3 and -2.5 gives -3. With a uniform u, 2.3 becomes 3 with probability 0.3.
  const double v = std::trunc(x >= 0.0 ? x + u : x - u);
  std::int32_t level = 0;
  if (std::isnan(v)) {
    level = 0;
  } else if (v >= 2147483647.0) {
    level = std::numeric_limits<std::int32_t>::max();
  } else if (v <= -2147483648.0) {
    level = std::numeric_limits<std::int32_t>::min();
  } else {
    level = static_cast<std::int32_t>(v);
  }
  return std::clamp(level, -bound, bound);
}

std::shared_ptr<const QuantizedGradients> QuantizedGradients::quantize(std::span<const data::GradPair> grads,
                                                                       std::uint32_t bins, bool stochastic_rounding,
                                                                       std::uint64_t seed) {
  // With B at most 127, max_level is at most 127, so a narrow block holds at least floor(32767 /
  // 127) = 258 rows.
  VELMARIND_CHECK(bins >= 2 && bins <= 127, "the quantisation bin count lies in [2, 127]");
  const std::size_t n = grads.size();
  // Example: B = 64 gives gradient levels in [-32, 32] and hessian levels in [-64, 64].
  const auto bound_g = static_cast<std::int32_t>(bins / 2);
  const auto bound_h = static_cast<std::int32_t>(bins);
  // Ceiling division; n = 0 gives no chunks, so neither parallel pass runs and grads[0] is never
  // read.
  const std::size_t chunks = (n + QUANTIZE_CHUNK - 1) / QUANTIZE_CHUNK;
  std::vector<PairStats> partial(chunks);
  parallel::for_each_index(chunks, [&](std::size_t c) {
    PairStats s;
    // Every chunk compares against the first pair's hessian, so const_hess means all hessians are
    // equal. A NaN hessian compares unequal and clears it.
    const float first = grads[0].hess;
    for (std::size_t i = c * QUANTIZE_CHUNK; i < std::min(n, (c + 1) * QUANTIZE_CHUNK); ++i) {
      // NaN magnitudes fail the > comparisons and leave the maxima unchanged.
      const float g = std::fabs(grads[i].grad);
      const float h = std::fabs(grads[i].hess);
      if (g > s.max_grad) s.max_grad = g;
      if (h > s.max_hess) s.max_hess = h;
      s.const_hess = s.const_hess && grads[i].hess == first;
    }
    // Each chunk writes only its own slot; the slots are then reduced in order.
    partial[c] = s;
  });
  PairStats stats;
  for (const PairStats& s : partial) {
    stats.max_grad = std::max(stats.max_grad, s.max_grad);
    stats.max_hess = std::max(stats.max_hess, s.max_hess);
    stats.const_hess = stats.const_hess && s.const_hess;
  }

  auto q = std::make_shared<QuantizedGradients>();
  // The largest |grad| lands on level bound_g. Example: a maximum of 3.2 over 32 levels gives a
  // unit of 0.1.
  q->grad_unit_ = unit_of(stats.max_grad, static_cast<float>(bound_g));
  if (stats.const_hess) {
    // With every hessian equal, each hessian level is 1 and the unit is that hessian itself, sign
    // included.
    q->hess_unit_ = n == 0 ? 0.0 : static_cast<double>(grads[0].hess);
  } else {
    q->hess_unit_ = unit_of(stats.max_hess, static_cast<float>(bins));
  }
  // Gradient levels reach bound_g, and constant hessians stay at level 1 (bound_g >= 1 because B
  // >= 2). Otherwise hessian levels reach B, which bounds both.
  q->max_level_ = stats.const_hess ? static_cast<std::size_t>(std::max(bound_g, 1)) : bins;
  const double scale_g = scale_of(q->grad_unit_);
  const double scale_h = scale_of(q->hess_unit_);
  // The two tags give distinct streams for a row's gradient and hessian draws from one seed.
  const std::uint64_t grad_stream = mix(seed ^ GRAD_STREAM_TAG);
  const std::uint64_t hess_stream = mix(seed ^ HESS_STREAM_TAG);
  q->packed_.resize(n);
  parallel::for_each_index(chunks, [&](std::size_t c) {
    for (std::size_t r = c * QUANTIZE_CHUNK; r < std::min(n, (c + 1) * QUANTIZE_CHUNK); ++r) {
      // A draw of 0.5 gives round to nearest, halves away from zero.
      const double ug = stochastic_rounding ? draw(grad_stream, r) : 0.5;
      const std::int32_t g = level_of(scale_g * static_cast<double>(grads[r].grad), ug, bound_g);
      std::int32_t h = 1;
      if (!stats.const_hess) {
        const double uh = stochastic_rounding ? draw(hess_stream, r) : 0.5;
        h = level_of(scale_h * static_cast<double>(grads[r].hess), uh, bound_h);
      }
      // Each row writes only its own word, so the chunks share no output.
      q->packed_[r] = pack<std::int32_t>(Levels{g, h});
    }
  });
  return q;
}

// The raw levels are summed in i64 and the units are applied once at the end.
GradStats QuantizedGradients::totals(std::span<const std::uint32_t> rows) const {
  std::int64_t g = 0;
  std::int64_t h = 0;
  for (std::uint32_t r : rows) {
    VELMARIND_CHECK(r < packed_.size(), "a row id lies outside the quantised gradients");
    const Levels l = unpack(packed_[r]);
    g += l.grad;
    h += l.hess;
  }
  return GradStats{static_cast<double>(g) * grad_unit_, static_cast<double>(h) * hess_unit_};
}

double QuantizedGradients::abs_hess(std::span<const std::uint32_t> rows) const {
  std::uint64_t h = 0;
  for (std::uint32_t r : rows) {
    VELMARIND_CHECK(r < packed_.size(), "a row id lies outside the quantised gradients");
    const std::int32_t level = unpack(packed_[r]).hess;
    // A negative level is negated in i64 before the unsigned add.
    h += static_cast<std::uint64_t>(level < 0 ? -static_cast<std::int64_t>(level) : level);
  }
  return static_cast<double>(h) * hess_unit_;
}

template <class Cell>
void QuantizedGradients::narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                std::span<Cell> out) const {
  // The bound keeps the block size at least 1 and every block's level sums within the 16-bit
  // halves of the scratch.
  VELMARIND_CHECK(max_level_ >= 1 && max_level_ <= 32767, "a quantisation level bound lies in [1, 32767]");
  VELMARIND_CHECK(out.size() == index.cuts.total_bins(), "a histogram has one cell per bin");
  // Example: max_level 127 gives blocks of 258 rows, whose sums stay within 258 * 127 = 32766.
  const std::size_t block = narrow_block_rows(max_level_);
  std::vector<std::int32_t> scratch(out.size(), 0);
  for (std::size_t begin = 0; begin < rows.size(); begin += block) {
    const std::size_t len = std::min(block, rows.size() - begin);
    walk::accumulate(index, rows.subspan(begin, len), packed_, scratch);
    for (std::size_t c = 0; c < out.size(); ++c) {
      // Each scratch cell is repacked into the wide layout before adding, because the halves sit
      // at other bit positions. It is then zeroed so the next block starts from zero.
      out[c] += convert_cell<Cell>(scratch[c]);
      scratch[c] = 0;
    }
  }
}

void QuantizedGradients::accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<std::int64_t> out) const {
  narrow(index, rows, out);
}

void QuantizedGradients::accumulate_narrow(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<i128> out) const {
  narrow(index, rows, out);
}

void QuantizedGradients::fill_serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                     QuantHistogram& h) const {
  std::visit(
      [&](auto& cells) {
        using Cell = typename std::decay_t<decltype(cells)>::value_type;
        // I32 cells come from a row count whose width class already keeps the level sums within
        // 16-bit halves, so one walk needs no blocking.
        if constexpr (std::is_same_v<Cell, std::int32_t>) {
          walk::accumulate(index, rows, packed_, std::span<std::int32_t>(cells));
        } else {
          narrow(index, rows, std::span<Cell>(cells));
        }
      },
      h.cells);
}

Route choose_route(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                   std::size_t threads) noexcept {
  if (rows.size() < PARALLEL_MIN_ROWS || threads <= 1) return Route::Serial;
  // The feature route reads column ids and words as slices from the first row, so it needs dense
  // columns and one contiguous run of rows.
  if (index.columns.kind == data::ColumnKind::Dense && walk::contiguous(rows)) return Route::Features;
  return Route::RowChunks;
}

ChunkPlan chunk_plan(std::size_t n, std::size_t threads) noexcept {
  // k0 aims at CHUNK_TARGET_ROWS rows per chunk, with at most one chunk per thread and at least
  // one chunk. len = ceil(n / k0) and count = ceil(n / len) <= k0; n = 0 gives len 1 and count 0.
  // Example: n = 10 * CHUNK_TARGET_ROWS on 4 threads gives k0 = 4, len = 2.5 * CHUNK_TARGET_ROWS
  // and count 4.
  const std::size_t k0 = std::max<std::size_t>(std::min(n / CHUNK_TARGET_ROWS, threads), 1);
  const std::size_t len = std::max<std::size_t>((n + k0 - 1) / k0, 1);
  return ChunkPlan{len, (n + len - 1) / len};
}

QuantHistogram QuantizedGradients::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows) const {
  // The thread count is read once, so the route and the chunk plan see the same value.
  const std::size_t threads = parallel::num_threads();
  return build_by(choose_route(index, rows, threads), index, rows, threads);
}

QuantHistogram QuantizedGradients::build_by(Route route, const data::GHistIndex& index,
                                            std::span<const std::uint32_t> rows, std::size_t threads) const {
  const std::size_t n = rows.size();
  const std::size_t total = index.cuts.total_bins();
  // Computed for every route but required only by the feature route.
  const bool rows_contiguous = walk::check_rows(rows, std::min(packed_.size(), index.n_rows));
  // The width depends only on the row count, so every route fills cells of the same width and,
  // adding integers, the same values.
  QuantHistogram out = QuantHistogram::zeroed(width_class(n, max_level_), total);
  switch (route) {
    case Route::Serial: fill_serial(index, rows, out); break;
    case Route::Features: {
      VELMARIND_CHECK(index.columns.kind == data::ColumnKind::Dense && rows_contiguous,
                      "the feature route needs dense columns and contiguous rows");
      if (n == 0) break;
      // The rows are one run starting at rows[0], so the node's words are n consecutive entries of
      // packed_.
      const std::size_t start = rows[0];
      const std::int32_t* words = packed_.data() + start;
      std::visit(
          [&](auto& cells) {
            using Cell = typename std::decay_t<decltype(cells)>::value_type;
            const auto slices = feature_slices(index, std::span<Cell>(cells), 1);
            index.columns.ids.visit([&](const auto& ids) {
              using Id = typename std::decay_t<decltype(ids)>::value_type;
              const std::span<const Id> all(ids);
              // Up to FEATURES_PER_TASK features per task share each pass
              // over the words.
              const std::size_t tasks = (slices.size() + FEATURES_PER_TASK - 1) / FEATURES_PER_TASK;
              parallel::for_each_index(tasks, [&](std::size_t t) {
                const std::size_t f0 = t * FEATURES_PER_TASK;
                const std::size_t nf = std::min(FEATURES_PER_TASK, slices.size() - f0);
                const Id* cols[FEATURES_PER_TASK];
                for (std::size_t j = 0; j < nf; ++j) {
                  // Each column is sliced to rows start..start+n, so index k of the column lines
                  // up with words[k].
                  cols[j] = walk::column(all, f0 + j, index.n_rows, start, start + n).data();
                }
                bool inside = true;
                // nf falls below FEATURES_PER_TASK only for the last task.
                switch (nf) {
                  case 1: inside = feature_group<1>(words, n, cols, &slices[f0]); break;
                  case 2: inside = feature_group<2>(words, n, cols, &slices[f0]); break;
                  case 3: inside = feature_group<3>(words, n, cols, &slices[f0]); break;
                  default: inside = feature_group<4>(words, n, cols, &slices[f0]); break;
                }
                // An id outside its slice leaves that cell unwritten and fails this check after
                // the task's pass.
                VELMARIND_CHECK(inside, "a column id lies inside its feature's bins");
              });
            });
          },
          out.cells);
      break;
    }
    case Route::RowChunks: {
      const ChunkPlan plan = chunk_plan(n, threads);
      // The partials take the width class of one chunk's row count, which can be narrower than the
      // output's; each cell is converted during the reduction.
      const Width partial_width = width_class(plan.len, max_level_);
      std::vector<QuantHistogram> partials(plan.count);
      // Each task fills only its own partial, so no cell is shared between threads.
      parallel::for_each_index(plan.count, [&](std::size_t i) {
        const std::size_t begin = i * plan.len;
        partials[i] = QuantHistogram::zeroed(partial_width, total);
        fill_serial(index, rows.subspan(begin, std::min(plan.len, n - begin)), partials[i]);
      });
      std::visit(
          [&](auto& cells) {
            using Cell = typename std::decay_t<decltype(cells)>::value_type;
            // Bin pieces run in parallel, and within a piece the partials are added in chunk
            // order. Integer addition makes the result equal to the serial walk's.
            parallel::for_chunks(total, REDUCE_PIECE, [&](std::size_t, std::size_t b, std::size_t e) {
              for (const QuantHistogram& p : partials) {
                std::visit(
                    [&](const auto& pc) {
                      for (std::size_t c = b; c < e; ++c) cells[c] += convert_cell<Cell>(pc[c]);
                    },
                    p.cells);
              }
            });
          },
          out.cells);
      break;
    }
  }
  return out;
}

std::pair<QuantHistogram, QuantHistogram> child_histograms(const QuantizedGradients& gradients,
                                                           const data::GHistIndex& index,
                                                           std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right,
                                                           QuantHistogram parent) {
  // The tie goes to the left child. Only the smaller side is walked, which is at most half of the
  // node's rows.
  const bool build_left = left.size() <= right.size();
  QuantHistogram built = gradients.build(index, build_left ? left : right);
  // The parent is moved in, so its storage becomes the other child's cells.
  QuantHistogram other = subtract(std::move(parent), built);
  if (build_left) return {std::move(built), std::move(other)};
  return {std::move(other), std::move(built)};
}

void dequantize_into(const QuantHistogram& hist, std::vector<GradStats>& out, double grad_unit, double hess_unit) {
  out.clear();
  out.reserve(hist.size());
  std::visit(
      [&](const auto& cells) {
        for (const auto& c : cells) {
          // Each cell is unpacked to its level pair, and each half is multiplied by its unit in
          // f64.
          const Levels l = unpack(c);
          out.push_back(
              GradStats{grad_unit * static_cast<double>(l.grad), hess_unit * static_cast<double>(l.hess)});
        }
      },
      hist.cells);
}

}  // namespace velmarind::tree::hist::quantized
