/*
 * Finds the best split of one node of a multi-output tree from a histogram holding W gradient
 * statistics per bin. Grow holds the per-node totals, weights, bounds and scores the search reads,
 * builds histograms into buffers from HistPool, and scores pairs of sides with split_gain.
 * evaluate filters the sampled features, runs evaluate_feature on each (in parallel for large
 * nodes) and merges the per-feature Candidates. Each per-feature search builds cumulative sides in
 * a Search, whose offer keeps the running best. evaluate_rows wraps evaluate in search_dividing,
 * so a split whose sides sit within rounding residues is checked against the node's rows.
 */
#include "tree/builder/multi/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/row_presence.h"
#include "tree/hist/walk.h"

namespace velmarind::tree::builder::multi {

namespace {

// The gain split_gain returns for a refused split; offer drops it because the loss change it
// yields is infinite.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// Nodes from which the features of one node are searched in parallel.
constexpr std::size_t PARALLEL_NODE_ROWS = 16384;
// Rows x features from which a histogram is summed feature by feature in
// parallel.
constexpr std::size_t PARALLEL_HIST_CELLS = 65536;
// Rows from which a histogram without dense columns is summed by runs of
// features in parallel.
constexpr std::size_t PARALLEL_ROW_WALK_ROWS = 16384;
// The longest category prefix a sorted partition offers.
constexpr std::size_t MAX_PARTITION_PREFIX = 63;

// A max_delta_step of zero turns the cap off; otherwise the magnitude is capped and the sign kept,
// so with a step of 0.7 a weight of -1.2 becomes -0.7 and 0.5 is unchanged.
double clamp_step(double w, double max_delta_step) noexcept {
  if (max_delta_step != 0.0 && std::fabs(w) > max_delta_step) return std::copysign(max_delta_step, w);
  return w;
}

// The unbounded Newton weight of totals (g, h), f64.
double raw_weight(double g, double h, const BuilderConfig& c) noexcept {
  // Non-positive hessian mass gives weight zero before any division.
  if (h <= 0.0) return 0.0;
  return clamp_step(-soft_threshold(g, c.alpha) / (h + c.lambda), c.max_delta_step);
}

// c(G, H, w) with w an f32 weight whose square is taken in f32.
double cost(const GradStats& s, float w, const BuilderConfig& c) noexcept {
  const double wd = static_cast<double>(w);
  // w * w is a float multiplication, rounded to float before widening; the capped branch of
  // side_gain squares in double instead.
  const double w2 = static_cast<double>(w * w);
  // Example with alpha 0, lambda 1, G = -2, H = 3 and w = 0.5: 2·(-2)·0.5 + 4·0.25 = -2 + 1 = -1,
  // so that side's score is 1.
  return 2.0 * c.alpha * std::fabs(wd) + (2.0 * s.sum_grad * wd + (s.sum_hess + c.lambda) * w2);
}

// One side's term of an unbounded gain.
double side_gain(const GradStats& s, const BuilderConfig& c) noexcept {
  // A side with no positive hessian adds nothing, matching raw_weight's zero weight.
  if (s.sum_hess <= 0.0) return 0.0;
  const double t = soft_threshold(s.sum_grad, c.alpha);
  // Without a step cap the optimal side has the closed form t²/(H + lambda); t = 4, H = 3, lambda
  // = 1 gives 4.
  if (c.max_delta_step == 0.0) return t * t / (s.sum_hess + c.lambda);
  // With a cap the weight may sit at the cap, where the closed form no longer holds, so the cost
  // at the capped weight is negated instead.
  const double w = clamp_step(-t / (s.sum_hess + c.lambda), c.max_delta_step);
  return -(2.0 * c.alpha * std::fabs(w) + (2.0 * s.sum_grad * w + (s.sum_hess + c.lambda) * (w * w)));
}

double mean_hess(std::span<const GradStats> side) noexcept {
  double h = 0.0;
  for (const GradStats& s : side) h += s.sum_hess;
  // Divides by the side's length, W in every call here, so min_child_weight is tested against the
  // average hessian per output rather than any one output.
  return h / static_cast<double>(side.size());
}

// The running best of one search with its scratch sums.
struct Search {
  const Grow& g;
  std::size_t node;
  std::uint32_t feature;
  // The feature's monotone direction, positive, negative or zero, passed to split_gain.
  std::int8_t direction;
  // The node's own score, subtracted from each gain to give the loss change.
  double node_score;
  // Scratch sides of W cells, rewritten before every offer and copied into the best when it wins.
  std::vector<GradStats> left;
  std::vector<GradStats> right;

  Search(const Grow& grow, std::size_t n, std::uint32_t f)
      : g(grow),
        node(n),
        feature(f),
        direction(grow.config.monotone_of(f)),
        node_score(grow.node_scores[n]),
        left(grow.width),
        right(grow.width) {}

  // Scores the current sides and offers them to `best`; returns whether
  // they replaced it.
  bool offer(Candidate& best, Candidate::Form form, std::size_t bin, bool default_left) const {
    const double gain = g.split_gain(node, direction, left, right);
    // Narrowed to float, the type of Candidate::loss_chg; a refused split's -inf stays infinite
    // and is rejected next.
    const float delta = static_cast<float>(gain - node_score);
    if (std::isinf(delta)) return false;
    // Against a best from a lower or equal feature only a strictly greater change wins; a lower
    // feature also wins an equal change. Within one feature the earliest of equal candidates
    // stays.
    const bool better = feature >= best.feature ? delta > best.loss_chg : !(delta < best.loss_chg);
    if (!better) return false;
    best.loss_chg = delta;
    best.feature = feature;
    best.form = form;
    best.bin = bin;
    best.default_left = default_left;
    best.left_sum = left;
    best.right_sum = right;
    return true;
  }
};

// Bin-major layout: bin b's W cells start at b·W; W = 3 and bin 5 give cells 15..17.
std::span<const GradStats> cells_of(std::span<const GradStats> hist, std::size_t bin, std::size_t w) {
  return hist.subspan(bin * w, w);
}

// Whether no row of the node falls in the bin. Such a bin repeats the
// candidate before it, which cannot replace the running best: it is skipped.
bool empty_bin(std::span<const GradStats> cells) {
  // The test is exact, so a bin whose gradients cancel to zero in every output is skipped too.
  return std::all_of(cells.begin(), cells.end(),
                     [](const GradStats& c) { return c.sum_grad == 0.0 && c.sum_hess == 0.0; });
}

// Given the node's rows per bin (`rows`, of bins b0 .. b1), a bin without
// rows is the one skipped, and only candidates with rows on both sides are
// offered.
void numeric(const Grow& g, std::size_t node, std::span<const GradStats> hist, std::uint32_t f, std::size_t b0,
             std::size_t b1, Candidate& best, const BinRows* rows) {
  const std::size_t w = g.width;
  const std::span<const GradStats> total = g.sums_of(node);
  auto skipped = [&](std::size_t b, std::span<const GradStats> cells) {
    // Counted rows are indexed relative to b0.
    return rows != nullptr ? rows->bins[b - b0] == 0 : empty_bin(cells);
  };
  Search s(g, node, f);
  std::vector<GradStats> acc(w);
  std::size_t side_rows = 0;
  // Forward sweep: left holds bins b0..b, right the rest plus rows missing the feature, so missing
  // rows go right. At the last bin right holds only missing rows; with none its hessian is zero
  // and split_gain refuses it.
  for (std::size_t b = b0; b < b1; ++b) {
    const auto cells = cells_of(hist, b, w);
    if (skipped(b, cells)) continue;
    for (std::size_t k = 0; k < w; ++k) {
      acc[k] += cells[k];
      s.left[k] = acc[k];
      s.right[k] = total[k] - acc[k];
    }
    // side_rows counts the left side's rows here.
    if (rows != nullptr) side_rows += rows->bins[b - b0];
    if (!admits(rows, side_rows)) continue;
    s.offer(best, Candidate::Form::Bin, b, false);
  }
  bool missing = false;
  // acc now holds every bin; an exact difference from the totals in any output starts the backward
  // sweep.
  for (std::size_t k = 0; k < w; ++k) missing = missing || !(acc[k] == total[k]);
  if (!missing) return;
  std::fill(acc.begin(), acc.end(), GradStats{});
  side_rows = 0;
  // Backward sweep: right holds bins q..b1-1, left the lower bins plus missing rows, offered as a
  // split at q-1 with missing going left. Example: bins 10..13 and q = 12 give right {12, 13}
  // offered as Bin 11; q = 10 leaves only missing rows left, the BelowAll form.
  for (std::size_t q = b1; q-- > b0;) {
    const auto cells = cells_of(hist, q, w);
    if (skipped(q, cells)) continue;
    for (std::size_t k = 0; k < w; ++k) {
      acc[k] += cells[k];
      s.right[k] = acc[k];
      s.left[k] = total[k] - acc[k];
    }
    // Here side_rows counts the right side.
    if (rows != nullptr) side_rows += rows->bins[q - b0];
    if (!admits(rows, side_rows)) continue;
    if (q > b0) {
      s.offer(best, Candidate::Form::Bin, q - 1, true);
    } else {
      s.offer(best, Candidate::Form::BelowAll, 0, true);
    }
  }
}

// The category code of a categorical bin, read from its cut value.
std::uint32_t code_of(const data::HistCuts& cuts, std::size_t bin) { return category_of(cuts.cut_values[bin]); }

// Given `rows`, only candidates with rows on both sides are offered.
void one_hot(const Grow& g, std::size_t node, std::span<const GradStats> hist, std::uint32_t f, std::size_t b0,
             std::size_t b1, Candidate& best, const BinRows* rows) {
  const std::size_t w = g.width;
  const std::span<const GradStats> total = g.sums_of(node);
  // missing starts at the node totals and loses every bin, leaving the sums of rows with no bin of
  // this feature; missing_rows does the same with counts.
  std::vector<GradStats> missing(total.begin(), total.end());
  std::size_t missing_rows = rows == nullptr ? 0 : rows->node_rows;
  for (std::size_t b = b0; b < b1; ++b) {
    const auto cells = cells_of(hist, b, w);
    for (std::size_t k = 0; k < w; ++k) missing[k] -= cells[k];
    if (rows != nullptr) missing_rows -= rows->bins[b - b0];
  }
  auto rows_of = [&](std::size_t b) -> std::size_t { return rows == nullptr ? 0 : rows->bins[b - b0]; };
  Search s(g, node, f);
  // Each category is tried twice as the right side: alone with missing rows going left, then
  // together with the missing rows. Only a winning offer sets categories to the single code of bin
  // b.
  for (std::size_t b = b0; b < b1; ++b) {
    const auto cells = cells_of(hist, b, w);
    for (std::size_t k = 0; k < w; ++k) {
      s.left[k] = total[k] - cells[k];
      s.right[k] = cells[k];
    }
    if (admits(rows, rows_of(b)) && s.offer(best, Candidate::Form::Categories, b, true)) {
      best.categories = {code_of(g.index.cuts, b)};
    }
    for (std::size_t k = 0; k < w; ++k) {
      s.right[k] = cells[k] + missing[k];
      s.left[k] = total[k] - s.right[k];
    }
    if (admits(rows, rows_of(b) + missing_rows) && s.offer(best, Candidate::Form::Categories, b, false)) {
      best.categories = {code_of(g.index.cuts, b)};
    }
  }
}

// Given `rows`, only candidates with rows on both sides are offered.
void partition(const Grow& g, std::size_t node, std::span<const GradStats> hist, std::uint32_t f, std::size_t b0,
               std::size_t b1, Candidate& best, const BinRows* rows) {
  const std::size_t w = g.width;
  const std::size_t n = b1 - b0;
  const std::span<const GradStats> total = g.sums_of(node);
  std::vector<double> v(w);
  // The node's unbounded weight vector, one weight per output.
  for (std::size_t k = 0; k < w; ++k) v[k] = raw_weight(total[k].sum_grad, total[k].sum_hess, g.config);
  std::vector<double> score(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto cells = cells_of(hist, b0 + i, w);
    // A category's score is the dot product of its own unbounded weight vector with v; with W = 2
    // and v = (0.5, -1), a bin with weights (1, 1) scores -0.5.
    for (std::size_t k = 0; k < w; ++k)
      score[i] += raw_weight(cells[k].sum_grad, cells[k].sum_hess, g.config) * v[k];
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so equal scores keep bin order and the result is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] < score[b]; });
  // Prefix lengths tried per pass: at most 63 and always fewer than n, so no side takes every
  // category; n = 5 gives 4, n = 100 gives 63.
  const std::size_t steps = std::min(n, MAX_PARTITION_PREFIX + 1) - 1;
  // The right side of a pass's best: the `count` lowest-scored categories.
  auto finish_pass = [&](Candidate&& pass, std::size_t count) {
    if (count == 0) return;  // the pass found no split
    std::vector<std::uint32_t> codes;
    codes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) codes.push_back(code_of(g.index.cuts, b0 + order[i]));
    // Put ascending, as Candidate requires of categories.
    std::sort(codes.begin(), codes.end());
    pass.categories = std::move(codes);
    // Merging a finished pass keeps the categories paired with its winner and applies the feature
    // tie rule.
    best.merge(std::move(pass));
  };
  Search s(g, node, f);
  std::vector<GradStats> acc(w);
  std::size_t acc_rows = 0;
  // Adds the category at `position` of `order` to the running side.
  auto take = [&](std::size_t position) {
    const auto cells = cells_of(hist, b0 + order[position], w);
    for (std::size_t k = 0; k < w; ++k) acc[k] += cells[k];
    // order holds positions relative to b0, the indexing of rows->bins.
    if (rows != nullptr) acc_rows += rows->bins[order[position]];
  };
  // A fresh Candidate has loss change 0 and feature 0, so offer keeps only strictly positive
  // changes, and first_count stays 0 when no prefix gains.
  Candidate first;
  std::size_t first_count = 0;
  // First pass: right grows from the lowest-scored categories while missing rows stay left.
  for (std::size_t i = 1; i <= steps; ++i) {
    take(i - 1);
    for (std::size_t k = 0; k < w; ++k) {
      s.right[k] = acc[k];
      s.left[k] = total[k] - acc[k];
    }
    if (admits(rows, acc_rows) && s.offer(first, Candidate::Form::Categories, 0, true)) first_count = i;
  }
  finish_pass(std::move(first), first_count);
  std::fill(acc.begin(), acc.end(), GradStats{});
  acc_rows = 0;
  Candidate second;
  std::size_t second_count = 0;
  // Second pass: left grows from the highest-scored end; right keeps the n - i lowest plus missing
  // rows, so second_count names the right side's categories.
  for (std::size_t i = 1; i <= steps; ++i) {
    take(n - i);
    for (std::size_t k = 0; k < w; ++k) {
      s.left[k] = acc[k];
      s.right[k] = total[k] - acc[k];
    }
    if (admits(rows, acc_rows) && s.offer(second, Candidate::Form::Categories, 0, false)) second_count = n - i;
  }
  finish_pass(std::move(second), second_count);
}

}  // namespace

void Candidate::merge(Candidate&& other) {
  if (std::isinf(other.loss_chg)) return;
  // An equal change from the same feature keeps the current candidate.
  if (other.loss_chg > loss_chg || (other.loss_chg == loss_chg && other.feature < feature)) {
    *this = std::move(other);
  }
}

std::pair<partition::AppliedSplit, bool> Candidate::applied(const data::HistCuts& cuts) const {
  partition::AppliedSplit out;
  out.feature = feature;
  if (form == Form::Categories) {
    // The candidate lists its right side while the applied condition is read as the left, hence
    // the flipped direction and the true flag.
    out.default_left = !default_left;
    out.condition = categories;
    return {std::move(out), true};
  }
  out.default_left = default_left;
  VELMARIND_CHECK(form == Form::BelowAll || bin < cuts.cut_values.size(), "a split bin lies in the cuts");
  // Bin is the global last bin of the left side; BelowAll has none, leaving only missing rows
  // left.
  out.condition = form == Form::Bin ? std::optional<std::size_t>(bin) : std::nullopt;
  return {std::move(out), false};
}

Histogram HistPool::take() {
  Histogram out;
  {
    // Counting happens under the lock, but zeroing runs after it, so other threads do not wait on
    // a large fill.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      out = std::move(free_.back());
      free_.pop_back();
    }
    ++live_;
    peak_ = std::max(peak_, live_);
  }
  try {
    // A reused buffer of the pool size is only zeroed; a fresh or other-sized one is reallocated,
    // which may throw.
    if (out.size() != cells_) {
      out.assign(cells_, GradStats{});
    } else {
      std::fill(out.begin(), out.end(), GradStats{});
    }
  } catch (...) {
    // A failed allocation undoes the live count so it keeps matching buffers handed out.
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
    throw;
  }
  return out;
}

void HistPool::give(Histogram&& hist) {
  if (hist.empty()) return;
  Histogram h = std::move(hist);
  // Leaves the caller's buffer empty, so giving it again is ignored.
  hist = Histogram{};
  std::lock_guard<std::mutex> lock(mutex_);
  VELMARIND_CHECK(live_ > 0, "a released histogram was taken from the pool");
  --live_;
  // live_ is already decremented; if storing fails for memory, h is freed at scope end and the
  // count stays right.
  try {
    free_.push_back(std::move(h));
  } catch (const std::bad_alloc&) {
    // The buffer is freed instead of kept.
  }
}

std::size_t HistPool::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

std::size_t HistPool::peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

namespace {

std::size_t hist_cells(const data::GHistIndex& index, std::size_t width) {
  std::size_t cells = 0;
  // Total bins times W; a cell count or byte size that overflows throws before the pool is built.
  if (__builtin_mul_overflow(index.cuts.total_bins(), width, &cells) ||
      cells > std::numeric_limits<std::size_t>::max() / sizeof(GradStats)) {
    throw std::bad_array_new_length();
  }
  return cells;
}

bool any_monotone(const BuilderConfig& c) {
  return std::any_of(c.monotone.begin(), c.monotone.end(), [](std::int8_t d) { return d != 0; });
}

}  // namespace

Grow::Grow(const BuilderConfig& c, const data::GHistIndex& idx, const TreeGradients& grads)
    : config(c),
      index(idx),
      gradients(grads),
      width(grads.split_width),
      bounded(any_monotone(c)),
      pool(hist_cells(idx, grads.split_width)) {
  // mean_hess divides by W and every layout uses it as a stride.
  VELMARIND_CHECK(width > 0, "the split search sees at least one output");
}

void Grow::resize_nodes(std::size_t n_nodes) {
  std::size_t cells = 0;
  // Per-output arrays hold n_nodes·W entries, checked for overflow; resize keeps existing entries.
  if (__builtin_mul_overflow(n_nodes, width, &cells)) throw std::bad_array_new_length();
  node_sums.resize(cells);
  node_weights.resize(cells);
  node_scores.resize(n_nodes);
  // New nodes start with no effective bound: float lowest and max.
  if (bounded) {
    lower_bounds.resize(cells, std::numeric_limits<float>::lowest());
    upper_bounds.resize(cells, std::numeric_limits<float>::max());
  }
}

std::span<const GradStats> Grow::sums_of(std::size_t node) const {
  VELMARIND_CHECK(node < node_scores.size(), "a node's totals lie inside the tree");
  return std::span<const GradStats>(node_sums).subspan(node * width, width);
}

void Grow::build_hist(std::span<const std::uint32_t> rows, std::span<GradStats> out) const {
  VELMARIND_CHECK(out.size() == pool.cells(), "a histogram holds one cell per bin and output");
  std::fill(out.begin(), out.end(), GradStats{});
  const std::size_t w = width;
  const data::GradPair* grads = gradients.split.data();
  const std::size_t nf = index.n_features;
  std::size_t cells = 0;
  // A large node has rows × features of at least 65536, or an overflowing product; 1000 rows × 70
  // features = 70000 qualifies.
  const bool big = __builtin_mul_overflow(rows.size(), nf, &cells) || cells >= PARALLEL_HIST_CELLS;
  // Dense columns store one bin id per (feature, row), column-major, so each task walks one
  // feature's column and writes only that feature's slice; each cell still receives rows in row
  // order.
  if (index.columns.kind == data::ColumnKind::Dense && big && nf >= 1 && parallel::num_threads() >= 2) {
    const auto slices = tree::hist::feature_slices(index, out, w);
    index.columns.ids.visit([&](const auto& ids) {
      parallel::for_each_index(nf, [&](std::size_t f) {
        const auto* col = ids.data() + f * index.n_rows;
        GradStats* dst = slices[f].cells.data();
        const std::size_t first = slices[f].first_bin;
        for (std::uint32_t r : rows) {
          GradStats* cell = dst + (static_cast<std::size_t>(col[r]) - first) * w;
          const data::GradPair* src = grads + static_cast<std::size_t>(r) * w;
          for (std::size_t k = 0; k < w; ++k) cell[k].add(src[k]);
        }
      });
    });
    return;
  }
  // Row by row; a large node in a pool of several threads splits the bins
  // into runs of whole features, each walked by one task over all rows.
  // Either way every cell receives its rows in row order.
  const std::size_t threads = parallel::num_threads();
  // Tasks are capped by the feature count; a small node or lone thread uses one walk.
  const std::size_t tasks = rows.size() >= PARALLEL_ROW_WALK_ROWS && threads >= 2 ? std::min(threads, nf) : 1;
  const auto& ptrs = index.cuts.cut_ptrs;
  index.bins.visit([&](const auto& ids) {
    auto walk = [&](std::size_t lo, std::size_t hi) {
      for (std::uint32_t r : rows) {
        const data::GradPair* src = grads + static_cast<std::size_t>(r) * w;
        for (std::size_t p = index.row_ptr[r]; p < index.row_ptr[r + 1]; ++p) {
          const std::size_t bin = ids[p];
          if (bin < lo || bin >= hi) continue;
          GradStats* cell = out.data() + bin * w;
          for (std::size_t k = 0; k < w; ++k) cell[k].add(src[k]);
        }
      }
    };
    if (tasks <= 1) {
      // One walk uses an unbounded range, so every bin counts.
      walk(0, std::numeric_limits<std::size_t>::max());
      return;
    }
    // Task t takes features nf·t/tasks up to nf·(t+1)/tasks; nf = 10 and tasks = 4 give [0,2),
    // [2,5), [5,7), [7,10). Bin ranges are disjoint, so no two tasks write the same cell.
    parallel::for_each_index(tasks, [&](std::size_t t) { walk(ptrs[nf * t / tasks], ptrs[nf * (t + 1) / tasks]); });
  });
}

float Grow::bound(std::size_t node, std::size_t k, float w) const {
  const std::size_t i = node * width + k;
  if (w < lower_bounds[i]) return lower_bounds[i];
  if (w > upper_bounds[i]) return upper_bounds[i];
  return w;
}

float Grow::weight(std::size_t node, std::size_t k, double g, double h) const {
  const float w = static_cast<float>(raw_weight(g, h, config));
  return bounded ? bound(node, k, w) : w;
}

float Grow::shared_weight(std::size_t node, std::size_t k, const GradStats& left, const GradStats& right) const {
  const double h = left.sum_hess + right.sum_hess;
  float w = 0.0f;
  if (h > 0.0) {
    // Both sides' sums are used with alpha and lambda doubled; lambda 1 makes the denominator H_l
    // + H_r + 2.
    const double t = soft_threshold(left.sum_grad + right.sum_grad, 2.0 * config.alpha);
    w = static_cast<float>(clamp_step(-t / (h + 2.0 * config.lambda), config.max_delta_step));
  }
  // Always clamps, so it needs bounds; split_gain calls it only when bounded.
  return bound(node, k, w);
}

double Grow::score(std::span<const GradStats> sums, std::span<const float> w) const {
  double s = 0.0;
  for (std::size_t k = 0; k < sums.size(); ++k) s -= cost(sums[k], w[k], config);
  return s;
}

double Grow::split_gain(std::size_t node, std::int8_t direction, std::span<const GradStats> left,
                        std::span<const GradStats> right) const {
  const double hl = mean_hess(left);
  const double hr = mean_hess(right);
  const double m = config.min_child_weight;
  // The negated test also refuses NaN. Example: W = 2 and left hessians {1, 3} give mean 2,
  // refused under min_child_weight 2.5 although one output has 3.
  if (!(hl > 0.0 && hr > 0.0 && hl >= m && hr >= m)) return NEG_INF;
  double gain = 0.0;
  if (!bounded) {
    for (std::size_t k = 0; k < width; ++k) {
      gain += side_gain(left[k], config);
      gain += side_gain(right[k], config);
    }
    return gain;
  }
  for (std::size_t k = 0; k < width; ++k) {
    float wl = weight(node, k, left[k].sum_grad, left[k].sum_hess);
    float wr = weight(node, k, right[k].sum_grad, right[k].sum_hess);
    // A positive direction needs left weight at most right weight, a negative one the reverse; a
    // violating output gives both sides the shared weight, which equal weights satisfy.
    if ((direction > 0 && wl > wr) || (direction < 0 && wl < wr)) {
      wl = wr = shared_weight(node, k, left[k], right[k]);
    }
    gain -= cost(left[k], wl, config);
    gain -= cost(right[k], wr, config);
  }
  return gain;
}

Candidate Grow::evaluate_feature(std::size_t node, std::span<const GradStats> hist, std::uint32_t feature,
                                 const RowPresence* presence) const {
  Candidate best;
  const auto& ptrs = index.cuts.cut_ptrs;
  VELMARIND_CHECK(static_cast<std::size_t>(feature) + 1 < ptrs.size(), "a sampled feature lies inside the cuts");
  const std::size_t b0 = ptrs[feature];
  const std::size_t b1 = ptrs[feature + 1];
  VELMARIND_CHECK(b0 <= b1 && b1 * width <= hist.size(), "a feature's bins lie inside the histogram");
  // A feature without bins yields the default Candidate, loss change 0, which found() rejects.
  if (b0 == b1) return best;
  std::optional<BinRows> counted;
  if (presence != nullptr) counted = presence->feature(b0, b1 - b0);
  const BinRows* rows = counted ? &*counted : nullptr;
  if (index.cuts.is_categorical(feature)) {
    // Fewer than four categories go one-hot, four or more to the sorted partition.
    if (b1 - b0 < 4) {
      one_hot(*this, node, hist, feature, b0, b1, best, rows);
    } else {
      partition(*this, node, hist, feature, b0, b1, best, rows);
    }
  } else {
    numeric(*this, node, hist, feature, b0, b1, best, rows);
  }
  return best;
}

Candidate Grow::evaluate(std::size_t node, std::span<const GradStats> hist, const FeatureSet& features,
                         const std::optional<InteractionState>& allowed, std::size_t row_count,
                         const RowPresence* presence) const {
  std::vector<std::uint32_t> list;
  for (std::uint32_t f : features.features()) {
    if (allowed) {
      const auto& a = allowed->allowed;
      // Longer lists are binary-searched, so they must be sorted.
      const bool ok = a.size() == 1 ? a[0] == f : std::binary_search(a.begin(), a.end(), f);
      if (!ok) continue;
    }
    list.push_back(f);
  }
  Candidate best;
  if (row_count >= PARALLEL_NODE_ROWS && list.size() >= 2 && parallel::num_threads() >= 2) {
    // Each task writes its own slot; merging in list order gives the serial loop's winner.
    std::vector<Candidate> per(list.size());
    parallel::for_each_index(list.size(),
                             [&](std::size_t i) { per[i] = evaluate_feature(node, hist, list[i], presence); });
    for (Candidate& c : per) best.merge(std::move(c));
  } else {
    for (std::uint32_t f : list) best.merge(evaluate_feature(node, hist, f, presence));
  }
  return best;
}

Candidate Grow::evaluate_rows(std::size_t node, std::span<const GradStats> hist, const FeatureSet& features,
                              const std::optional<InteractionState>& allowed, std::span<const std::uint32_t> rows,
                              std::size_t depth) const {
  const double residue = scale.residue_bound(depth);
  auto exceeds_residue = [&](std::span<const GradStats> side) {
    return std::any_of(side.begin(), side.end(),
                       [&](const GradStats& s) { return std::fabs(s.sum_hess) > residue; });
  };
  return search_dividing(
      index, rows,
      [&](const RowPresence* presence) { return evaluate(node, hist, features, allowed, rows.size(), presence); },
      [&](const Candidate& best) -> std::optional<partition::AppliedSplit> {
        // nullopt asks for no row check: nothing was found, or some output's hessian exceeds the
        // residue on both sides; otherwise the applied division is returned.
        if (!best.found() || (exceeds_residue(best.left_sum) && exceeds_residue(best.right_sum))) {
          return std::nullopt;
        }
        return best.applied(index.cuts).first;
      });
}

}  // namespace velmarind::tree::builder::multi
