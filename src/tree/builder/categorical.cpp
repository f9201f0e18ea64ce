#include "tree/builder/categorical.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <utility>

#include "error/invariant.h"

namespace velmarind::tree::builder::categorical {

namespace {

// The best candidate of one search or pass. Candidates carry a tag from
// which `list_of(tag)` rebuilds their categories, so that lists are made
// only for a penalty or a commit.
template <class ListOf>
class PassBest {
 public:
  explicit PassBest(ListOf list_of) : list_of_(std::move(list_of)) {}

  void offer(const SplitScorer& scorer, std::uint32_t feature, const CategoricalPenalty* penalty,
             const GradStats& listed, const GradStats& other, bool default_left, std::size_t tag) {
    const std::optional<ScoredSplit> s =
        scorer.loss_chg(other.sum_grad, other.sum_hess, listed.sum_grad, listed.sum_hess);
    if (!s) return;
    float loss = s->loss_chg;
    if (penalty != nullptr) loss -= static_cast<float>(penalty->categorical_penalty(feature, list_of_(tag)));
    if (std::isinf(loss)) return;
    if (!(loss > (found_ ? loss_ : 0.0f))) return;
    found_ = true;
    loss_ = loss;
    listed_ = listed;
    other_ = other;
    listed_weight_ = s->right_weight;
    other_weight_ = s->left_weight;
    default_left_ = default_left;
    tag_ = tag;
  }

  // Offers the pass's best to the node's best split.
  void commit(BestSplit& best, std::uint32_t feature) {
    if (!found_ || !best.accepts(loss_, feature)) return;
    std::vector<std::uint32_t> categories = list_of_(tag_);
    std::sort(categories.begin(), categories.end());
    best.rule = std::move(categories);
    best.loss_chg = static_cast<double>(loss_);
    best.left = listed_;
    best.right = other_;
    best.left_weight = static_cast<double>(listed_weight_);
    best.right_weight = static_cast<double>(other_weight_);
    best.feature = feature;
    best.default_left = default_left_;
    best.right_first = true;
  }

 private:
  ListOf list_of_;
  bool found_ = false;
  float loss_ = 0.0f;
  GradStats listed_;
  GradStats other_;
  float listed_weight_ = 0.0f;
  float other_weight_ = 0.0f;
  bool default_left_ = false;
  std::size_t tag_ = 0;
};

// A category's own leaf weight: the regularised weight with the step limit,
// rounded to f32, or 0 when its hessian is not positive or below
// min_child_weight. No bounds.
float own_weight(const BuilderConfig& c, const GradStats& s) noexcept {
  const double h = s.sum_hess;
  if (!(h > 0.0 && h >= c.min_child_weight)) return 0.0f;
  double w = -soft_threshold(s.sum_grad, c.alpha) / (h + c.lambda);
  if (c.max_delta_step != 0.0 && std::fabs(w) > c.max_delta_step) w = std::copysign(c.max_delta_step, w);
  return static_cast<float>(w);
}

// Sorts `order` stably by ascending key, a NaN key comparing equal to
// everything: insertion sort for short orders, else a bottom-up merge.
void sort_by_weight(std::vector<std::size_t>& order, const std::vector<float>& key) {
  auto less = [&](std::size_t a, std::size_t b) { return key[a] < key[b]; };
  const std::size_t n = order.size();
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t x = order[i];
      std::size_t j = i;
      while (j > 0 && less(x, order[j - 1])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = x;
    }
    return;
  }
  std::vector<std::size_t> buf(n);
  for (std::size_t run = 1; run < n; run *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * run) {
      const std::size_t mid = std::min(lo + run, n);
      const std::size_t hi = std::min(lo + 2 * run, n);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) buf[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) buf[k++] = order[i++];
      while (j < hi) buf[k++] = order[j++];
    }
    order.swap(buf);
  }
}

}  // namespace

void sweep_categorical(BestSplit& best, std::span<const Entry> entries, const SplitScorer& scorer,
                       std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node,
                       const BinRows* rows) {
  const std::size_t count = entries.size();
  if (count == 0) return;
  VELMARIND_CHECK(rows == nullptr || rows->bins.size() == count, "a feature's row counts cover its categories");
  auto rows_of = [rows](std::size_t i) -> std::size_t { return rows == nullptr ? 0 : rows->bins[i]; };

  if (count < ONE_HOT_BELOW) {
    GradStats present;
    std::size_t present_rows = 0;
    for (std::size_t i = 0; i < count; ++i) {
      present += entries[i].stats;
      present_rows += rows_of(i);
    }
    const GradStats missing = node - present;
    const std::size_t missing_rows = rows == nullptr ? 0 : rows->node_rows - present_rows;
    PassBest pass([&](std::size_t i) { return std::vector<std::uint32_t>{entries[i].category}; });
    for (std::size_t i = 0; i < count; ++i) {
      const GradStats& c = entries[i].stats;
      if (admits(rows, rows_of(i))) pass.offer(scorer, feature, penalty, c, node - c, false, i);
      if (admits(rows, rows_of(i) + missing_rows)) {
        pass.offer(scorer, feature, penalty, c + missing, (node - missing) - c, true, i);
      }
    }
    pass.commit(best, feature);
    return;
  }

  const BuilderConfig& config = *scorer.config;
  std::vector<float> weight(count);
  for (std::size_t i = 0; i < count; ++i) weight[i] = own_weight(config, entries[i].stats);
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  sort_by_weight(order, weight);

  // The categories at the first `n` positions of the order.
  auto head = [&](std::size_t n) {
    std::vector<std::uint32_t> out;
    out.reserve(n);
    for (std::size_t p = 0; p < n; ++p) out.push_back(entries[order[p]].category);
    return out;
  };
  const std::size_t steps = std::min(count, MAX_PASS_CATEGORIES) - 1;
  {
    // Ascending: the first j + 1 positions listed, missing rows right.
    PassBest pass([&](std::size_t j) { return head(j + 1); });
    GradStats taken;
    std::size_t taken_rows = 0;
    for (std::size_t j = 0; j < steps; ++j) {
      taken += entries[order[j]].stats;
      taken_rows += rows_of(order[j]);
      if (admits(rows, taken_rows)) pass.offer(scorer, feature, penalty, taken, node - taken, false, j);
    }
    pass.commit(best, feature);
  }
  {
    // Descending: the last j + 1 positions on the right, the rest and the
    // missing rows listed.
    PassBest pass([&](std::size_t j) { return head(count - 1 - j); });
    GradStats taken;
    std::size_t taken_rows = 0;
    for (std::size_t j = 0; j < steps; ++j) {
      taken += entries[order[count - 1 - j]].stats;
      taken_rows += rows_of(order[count - 1 - j]);
      if (admits(rows, taken_rows)) pass.offer(scorer, feature, penalty, node - taken, taken, true, j);
    }
    pass.commit(best, feature);
  }
}

}  // namespace velmarind::tree::builder::categorical
