/*
 * Computes the ROC and precision-recall areas for binary labels. eval and eval_info only check
 * sizes and cut label matrices into strided columns, each of which goes to eval_column. Auc ranks
 * all scores once with midranks and applies the rank-sum formula. AucPr orders rows by descending
 * score and adds one trapezoid per block of tied scores.
 */
#include "metric/curve.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/float_order.h"
#include "data/order.h"
#include "data/radix_sort.h"
#include "parallel/parallel.h"

namespace velmarind::metric {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A NaN label compares false, so it counts as negative.
bool positive(float label) noexcept { return label > 0.5f; }

// Sorts words (key << 32 | row), whose rows ascend, stably by key, so that
// they end ordered by (key, row): the order of a stable sort of the rows by
// key.
void sort_by_key(std::vector<std::uint64_t>& words) {
  constexpr std::size_t SMALL = 256;
  if (words.size() <= SMALL) {
    // Packs (key << 32 | row). For small inputs a plain sort of whole words gives the same (key,
    // row) order, because the row sits in the low 32 bits.
    std::sort(words.begin(), words.end());
    return;
  }
  std::vector<std::uint64_t> twin;
  std::vector<std::uint32_t> counts;
  data::radix_sort(words, twin, counts, [](std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); });
}

// The mid-rank of every row: the rows sorted ascending by the total order
// of their scores (ties keeping row order), each block of scores equal
// under f32 == ranked at the mean of its 1-based positions.
std::vector<double> midranks(const StridedColumn& scores, std::size_t n) {
  std::vector<double> rank(n, 0.0);
  auto assign = [&](auto score_at, auto row_at) {
    std::size_t s = 0;
    while (s < n) {
      const float v = score_at(s);
      std::size_t e = s + 1;
      while (e < n && score_at(e) == v) ++e;
      // Block [s, e) covers the 1-based positions s+1 to e, whose mean is (s+e+1)/2. For s=2 and
      // e=5, the three tied rows each get rank 4.
      const double r = static_cast<double>(s + e + 1) / 2.0;
      for (std::size_t j = s; j < e; ++j) rank[row_at(j)] = r;
      s = e;
    }
  };
  // Packing needs every row index to fit in the low 32 bits. Larger inputs instead use a parallel
  // stable sort of row indices under the same total order.
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    std::vector<std::uint64_t> words(n);
    for (std::size_t r = 0; r < n; ++r) {
      words[r] = (static_cast<std::uint64_t>(data::total_order_key(scores[r])) << 32) | r;
    }
    sort_by_key(words);
    assign([&](std::size_t j) { return data::from_total_order_key(static_cast<std::uint32_t>(words[j] >> 32)); },
           [&](std::size_t j) { return static_cast<std::size_t>(words[j] & 0xFFFFFFFFu); });
  } else {
    std::vector<std::size_t> order(n);
    for (std::size_t r = 0; r < n; ++r) order[r] = r;
    auto less = [&](std::size_t a, std::size_t b) { return data::total_less(scores[a], scores[b]); };
    parallel::parallel_stable_sort(std::span<std::size_t>(order), less);
    assign([&](std::size_t j) { return scores[order[j]]; }, [&](std::size_t j) { return order[j]; });
  }
  return rank;
}

}  // namespace

double CurveMetric::eval(std::span<const float> preds, std::span<const float> labels, Weights weights) const {
  if (preds.size() != labels.size()) return NaN;
  if (weights && weights->size() != preds.size()) return NaN;
  return eval_column(StridedColumn::whole(preds), StridedColumn::whole(labels), weights);
}

double CurveMetric::eval_info(std::span<const float> preds, const data::MetaInfo& info) const {
  const std::span<const float> labels = info.labels.value_or(std::span<const float>{});
  const std::size_t n_columns = info.labels ? info.n_targets : 1;
  if (n_columns <= 1) return eval(preds, labels, info.weights);
  double sum = 0.0;
  for (std::size_t c = 0; c < n_columns; ++c) {
    const StridedColumn scores = StridedColumn::column(preds, c, n_columns);
    const StridedColumn truth = StridedColumn::column(labels, c, n_columns);
    // Every column reuses the same per-row weights, so the weights must match the column's row
    // count. An unreadable column adds NaN, which makes the mean NaN.
    const bool readable = scores.rows() == truth.rows() && (!info.weights || info.weights->size() == truth.rows());
    sum += readable ? eval_column(scores, truth, info.weights) : NaN;
  }
  return sum / static_cast<double>(n_columns);
}

double Auc::eval_column(StridedColumn scores, StridedColumn labels, Weights weights) const {
  const std::size_t n = labels.rows();
  if (scores.rows() != n || (weights && weights->size() != n)) return NaN;
  const std::vector<double> rank = midranks(scores, n);
  double n_pos = 0.0;
  double n_neg = 0.0;
  double rank_sum = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (positive(labels[r])) {
      n_pos += 1.0;
      rank_sum += rank[r];
    } else {
      n_neg += 1.0;
    }
  }
  // With one class missing there are no positive-negative pairs to compare.
  if (n_pos == 0.0 || n_neg == 0.0) return 0.5;
  // Rank sum of the positives minus its minimum n_pos(n_pos+1)/2, divided by the number of pairs.
  // Positives at ranks 3 and 4 of 4 rows give (7-3)/(2*2) = 1.
  return (rank_sum + n_pos * (n_pos + 1.0) * -0.5) / (n_neg * n_pos);
}

double AucPr::eval_column(StridedColumn scores, StridedColumn labels, Weights weights) const {
  const std::size_t n = labels.rows();
  if (scores.rows() != n || (weights && weights->size() != n)) return NaN;
  auto weight = [&](std::size_t r) { return weights ? static_cast<double>((*weights)[r]) : 1.0; };
  double total_pos = 0.0;
  double total_neg = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    (positive(labels[r]) ? total_pos : total_neg) += weight(r);
  }
  // Recall divides by total_pos, so without positive weight the area is 0; it is also 0 without
  // negative weight.
  if (total_pos <= 0.0 || total_neg <= 0.0) return 0.0;

  const std::vector<std::size_t> order = data::argsort_desc_by(n, [&](std::size_t r) { return scores[r]; });
  double tp = 0.0;
  double fp = 0.0;
  double prev_tp = 0.0;
  double prev_fp = 0.0;
  double area = 0.0;
  std::size_t s = 0;
  while (s < n) {
    const float v = scores[order[s]];
    double block_pos = 0.0;
    double block_neg = 0.0;
    std::size_t e = s;
    // Rows whose scores compare equal under f32 == form one block and enter the curve together. A
    // NaN score never equals itself, so it forms a block of its own.
    do {
      const std::size_t r = order[e];
      (positive(labels[r]) ? block_pos : block_neg) += weight(r);
      ++e;
    } while (e < n && scores[order[e]] == v);
    tp += block_pos;
    fp += block_neg;
    // A block of zero total weight adds no point and avoids a division by zero.
    if (fp + tp > 0.0) {
      const double precision = tp / (fp + tp);
      // The first point has no predecessor, so its trapezoid is a rectangle at its own precision.
      // With total_pos 2 and a first block holding one positive, the area grows by 0.5.
      const double prev_precision = prev_fp + prev_tp > 0.0 ? prev_tp / (prev_fp + prev_tp) : precision;
      area += (tp / total_pos - prev_tp / total_pos) * (precision + prev_precision) * 0.5;
    }
    // A block of only negatives adds no area because recall stays the same, but it lowers the
    // precision the next trapezoid starts from.
    prev_tp = tp;
    prev_fp = fp;
    s = e;
  }
  return area;
}

}  // namespace velmarind::metric
