/*
 * Grows one vector-leaf regression tree. `build` makes the root entry, then loops through three
 * steps. `Driver::pop` takes a batch: the single best entry under loss-guided growth, otherwise
 * one depth's entries. `grow_batch` applies the admitted splits to the tree, then builds and
 * evaluates the children, in parallel when large enough. `release_unneeded` hands back histograms
 * no later expansion can use. Tree edits, feature draws and leaf filing all happen in serial code
 * on the `Grow` state. At the end the queued entries become leaves, sorted by node id, and
 * `leaf_vectors` fills their outputs.
 */
#include "tree/builder/multi/builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/builder/partition.h"

namespace velmarind::tree::builder {

namespace {

using multi::Candidate;
using multi::Grow;
using multi::Histogram;

// Parent rows from which the two children are evaluated as a fork-join pair.
constexpr std::size_t PARALLEL_CHILD_ROWS = 16384;
// A loss change at or below this neither enters the queue (`enqueue`) nor is admitted
// (`admissible`), whatever `gamma` is.
constexpr float MIN_LOSS_CHG = 1e-6f;

// A queued node: its rows, its histogram, its best split and its tree node. `key` is the smaller
// or larger of the two sibling ids, so ordering follows node ids rather than which side the
// candidate called left.
struct Entry {
  std::vector<std::uint32_t> rows;
  Histogram hist;  // empty once released
  Candidate candidate;
  std::optional<InteractionState> interaction;
  std::size_t node = 0;
  std::uint64_t key = 0;
  std::size_t depth = 0;
};

// A node whose split is already in the tree. It keeps the parent histogram as the base of the
// sibling subtraction, plus both row sides, their sums and the ids of the children receiving them.
struct Expanded {
  Histogram hist;
  std::vector<std::uint32_t> left_rows;  // the candidate's sides
  std::vector<std::uint32_t> right_rows;
  std::vector<GradStats> left_sum;
  std::vector<GradStats> right_sum;
  std::size_t left_id = 0;  // the child receiving the candidate's left side
  std::size_t right_id = 0;
  std::size_t depth = 0;
  std::uint32_t feature = 0;
  std::optional<InteractionState> interaction;
  bool splittable = false;
};

double hess_sum(std::span<const GradStats> side) {
  double h = 0.0;
  for (const GradStats& s : side) h += s.sum_hess;
  return h;
}

struct Driver {
  Grow& g;
  const config::TrainingParams& p;
  ColumnSampler& sampler;
  const float gamma;
  const bool lossguide;
  const std::size_t max_batch;

  Driver(Grow& grow, ColumnSampler& s, std::size_t batch)
      : g(grow),
        p(*grow.config.params),
        sampler(s),
        gamma(static_cast<float>(p.gamma)),
        lossguide(p.grow_policy == config::GrowPolicy::Lossguide),
        max_batch(batch) {}

  // A `max_depth` or `max_leaves` of 0 means no limit.
  bool depth_limited(std::size_t depth) const noexcept { return p.max_depth != 0 && depth >= p.max_depth; }
  bool leaves_spent() const noexcept { return p.max_leaves != 0 && g.n_leaves >= p.max_leaves; }

  // The admission rules that do not depend on the leaf count.
  bool admissible(const Entry& e) const noexcept {
    // An entry already at `max_depth` is refused. One a level above may be admitted, but its
    // children are not evaluated (see `grow_batch`).
    return e.candidate.loss_chg > MIN_LOSS_CHG && e.candidate.loss_chg >= gamma &&
           !(p.max_depth != 0 && e.depth == p.max_depth);
  }
  bool admit(const Entry& e) const noexcept { return admissible(e) && !leaves_spent(); }

  void file_leaf(std::size_t node, std::vector<std::uint32_t>&& rows) {
    g.leaves.push_back(LeafRows{node, std::move(rows)});
  }
  void file(Entry&& e) {
    g.pool.give(std::move(e.hist));
    file_leaf(e.node, std::move(e.rows));
  }

  // Whether `a` is expanded before `b` under loss-guided growth.
  static bool outranks(const Entry& a, const Entry& b) noexcept {
    // Larger loss change first; equal loss changes fall back to the smaller key.
    if (a.candidate.loss_chg != b.candidate.loss_chg) return a.candidate.loss_chg > b.candidate.loss_chg;
    return a.key < b.key;
  }

  // Releases the histograms of queued entries that can no longer be
  // expanded with evaluated children.
  void release_unneeded(std::vector<Entry>& queue) {
    // Visits the queue in the order it would be expanded: by `outranks` under loss-guided growth,
    // else by depth and then key.
    std::vector<std::size_t> order(queue.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (lossguide) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return outranks(queue[a], queue[b]); });
    } else {
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return queue[a].depth != queue[b].depth ? queue[a].depth < queue[b].depth : queue[a].key < queue[b].key;
      });
    }
    // Admissions that still leave room for evaluated children.
    std::size_t budget = std::numeric_limits<std::size_t>::max();
    // A split admitted as the count reaches `max_leaves` gets no evaluated children, hence the
    // extra 1. Example: max_leaves 8 with 5 leaves gives budget 2; with 7 or more leaves the
    // budget is 0.
    if (p.max_leaves != 0) budget = g.n_leaves + 1 < p.max_leaves ? p.max_leaves - 1 - g.n_leaves : 0;
    std::size_t ahead = 0;
    bool ended = false;  // loss-guided growth stops at the first entry it cannot admit
    for (std::size_t i : order) {
      Entry& e = queue[i];
      const bool ok = admissible(e);
      // A histogram is kept only for an admissible entry that meets three conditions. Loss-guided
      // growth has not ended before it, fewer than `budget` admissible entries precede it, and its
      // children are not depth-limited. Every other histogram returns to the pool now.
      const bool keep = ok && !ended && ahead < budget && !depth_limited(e.depth + 1);
      if (!keep) g.pool.give(std::move(e.hist));
      if (ok) {
        ++ahead;
      } else if (lossguide) {
        ended = true;
      }
    }
  }

  // Admits `e` into `batch` or files it as a leaf.
  void take(Entry&& e, std::vector<Entry>& batch) {
    // Each admission counts one more leaf, which `leaves_spent` and the next `release_unneeded`
    // see. A refused entry is filed as a leaf with its rows.
    if (admit(e)) {
      ++g.n_leaves;
      batch.push_back(std::move(e));
    } else {
      file(std::move(e));
    }
  }

  std::vector<Entry> pop(std::vector<Entry>& queue) {
    std::vector<Entry> batch;
    if (queue.empty()) return batch;
    // Takes exactly one entry, the best by a linear scan. If it is refused, the batch comes back
    // empty and `build` stops.
    if (lossguide) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < queue.size(); ++i) {
        if (outranks(queue[i], queue[best])) best = i;
      }
      Entry e = std::move(queue[best]);
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(best));
      take(std::move(e), batch);
      return batch;
    }
    // Sorting keys downward puts the smallest key at the back, and its depth fixes the batch.
    // Entries are then taken from the back while they share that depth, up to `max_batch`. Refused
    // ones are filed, so the batch may be empty even though entries were removed.
    std::stable_sort(queue.begin(), queue.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
    const std::size_t depth = queue.back().depth;
    while (!queue.empty() && queue.back().depth == depth && batch.size() < max_batch) {
      Entry e = std::move(queue.back());
      queue.pop_back();
      take(std::move(e), batch);
    }
    return batch;
  }

  // The weights of the candidate's two sides for output k under the
  // parent's bounds and the feature's monotone direction.
  std::pair<float, float> child_weights(std::size_t parent, const Candidate& c, std::size_t k) const {
    float wl = g.weight(parent, k, c.left_sum[k].sum_grad, c.left_sum[k].sum_hess);
    float wr = g.weight(parent, k, c.right_sum[k].sum_grad, c.right_sum[k].sum_hess);
    const std::int8_t dir = g.config.monotone_of(c.feature);
    // When the weights break the monotone direction, both sides take one shared weight. Example:
    // for a rising feature, right 0.1 below left 0.3.
    if (g.bounded && ((dir > 0 && wr < wl) || (dir < 0 && wr > wl))) {
      wl = wr = g.shared_weight(parent, k, c.left_sum[k], c.right_sum[k]);
    }
    return {wl, wr};
  }

  Expanded apply(Entry&& e, bool splittable) {
    const Candidate& c = e.candidate;
    const std::size_t w = g.width;
    const std::size_t parent = e.node;
    std::vector<float> wl(w);
    std::vector<float> wr(w);
    for (std::size_t k = 0; k < w; ++k) std::tie(wl[k], wr[k]) = child_weights(parent, c, k);
    // For a categorical candidate the tree's right child receives the candidate's left side, so
    // the covers given to `expand` and the child ids are swapped to match.
    const bool cat = c.form == Candidate::Form::Categories;
    NodeSplit split;
    split.feature = c.feature;
    const auto [applied, swapped] = c.applied(g.index.cuts);
    split.default_left = applied.default_left;
    if (cat) {
      split.rule.rule = SplitRule::Categories{c.categories};
    } else {
      const auto& cuts = g.index.cuts.cut_values;
      // Only the `Bin` form reads a cut value; any other non-categorical form gets the lowest
      // float as its threshold.
      const float threshold = c.form == Candidate::Form::Bin ? cuts[c.bin] : std::numeric_limits<float>::lowest();
      split.rule.rule = SplitRule::Threshold{threshold};
    }
    const double hl = hess_sum(c.left_sum);
    const double hr = hess_sum(c.right_sum);
    const auto [tree_left, tree_right] = g.tree.expand(parent, split, 0.0f, static_cast<float>(cat ? hr : hl), 0.0f,
                                                       static_cast<float>(cat ? hl : hr));
    g.tree.nodes[parent].sum_hess = static_cast<float>(hl + hr);
    g.tree.nodes[parent].split_gain = c.loss_chg;
    const std::size_t left_id = cat ? tree_right : tree_left;
    const std::size_t right_id = cat ? tree_left : tree_right;
    // The per-node arrays must cover the two new ids before `store` writes their w-wide slices at
    // id*w.
    g.resize_nodes(g.tree.num_nodes());
    auto store = [&](std::size_t id, const std::vector<GradStats>& sums, const std::vector<float>& weights) {
      std::copy(sums.begin(), sums.end(), g.node_sums.begin() + static_cast<std::ptrdiff_t>(id * w));
      std::copy(weights.begin(), weights.end(), g.node_weights.begin() + static_cast<std::ptrdiff_t>(id * w));
      g.node_scores[id] = g.score(sums, weights);
    };
    store(left_id, c.left_sum, wl);
    store(right_id, c.right_sum, wr);
    if (g.bounded) {
      const std::int8_t dir = g.config.monotone_of(c.feature);
      for (std::size_t k = 0; k < w; ++k) {
        const float lo = g.lower_bounds[parent * w + k];
        const float up = g.upper_bounds[parent * w + k];
        // The midpoint of the child weights splits the parent's range. Example: for a rising
        // feature, 0.2 and 0.6 give mid 0.4, left [lo, 0.4] and right [0.4, up]. With no
        // direction, both children keep the parent's bounds.
        const float mid = wl[k] + (wr[k] - wl[k]) * 0.5f;
        float l_lo = lo, l_up = up, r_lo = lo, r_up = up;
        if (dir > 0) {
          l_up = mid;
          r_lo = mid;
        } else if (dir < 0) {
          l_lo = mid;
          r_up = mid;
        }
        g.lower_bounds[left_id * w + k] = l_lo;
        g.upper_bounds[left_id * w + k] = l_up;
        g.lower_bounds[right_id * w + k] = r_lo;
        g.upper_bounds[right_id * w + k] = r_up;
      }
    }
    auto [lrows, rrows] = partition::partition_rows(g.index, e.rows, applied);
    // Swapping back when `applied` reports swapped sides keeps each row list matched with its
    // candidate sums and child id.
    if (swapped) std::swap(lrows, rrows);
    Expanded x;
    x.hist = std::move(e.hist);
    x.left_rows = std::move(lrows);
    x.right_rows = std::move(rrows);
    x.left_sum = c.left_sum;
    x.right_sum = c.right_sum;
    x.left_id = left_id;
    x.right_id = right_id;
    x.depth = e.depth;
    x.feature = c.feature;
    x.interaction = std::move(e.interaction);
    x.splittable = splittable;
    return x;
  }

  // Both children of `x`, evaluated: (candidate-left child, other).
  std::pair<Entry, Entry> children(Expanded&& x, const FeatureSet& left_features,
                                   const FeatureSet& right_features) const {
    VELMARIND_CHECK(x.hist.size() == g.pool.cells(), "an expanded node keeps its histogram");
    // Only the side with the smaller hessian sum is summed from rows; the other is the parent
    // minus it. Example: sums 10 and 30 build the left side. This is why an expanded node must
    // still hold its histogram.
    const bool build_left = hess_sum(x.left_sum) <= hess_sum(x.right_sum);
    Histogram built = g.pool.take();
    g.build_hist(build_left ? x.left_rows : x.right_rows, built);
    Histogram sibling = std::move(x.hist);
    for (std::size_t i = 0; i < sibling.size(); ++i) sibling[i] -= built[i];
    Entry l;
    Entry r;
    l.hist = build_left ? std::move(built) : std::move(sibling);
    r.hist = build_left ? std::move(sibling) : std::move(built);
    const std::size_t parent_rows = x.left_rows.size() + x.right_rows.size();
    l.rows = std::move(x.left_rows);
    r.rows = std::move(x.right_rows);
    l.interaction = g.config.next_allowed(x.interaction, x.feature);
    r.interaction = l.interaction;
    l.node = x.left_id;
    r.node = x.right_id;
    l.key = std::min(x.left_id, x.right_id);
    r.key = std::max(x.left_id, x.right_id);
    l.depth = r.depth = x.depth + 1;
    auto eval_left = [&] {
      l.candidate = g.evaluate_rows(l.node, l.hist, left_features, l.interaction, l.rows, l.depth);
    };
    auto eval_right = [&] {
      r.candidate = g.evaluate_rows(r.node, r.hist, right_features, r.interaction, r.rows, r.depth);
    };
    if (parent_rows >= PARALLEL_CHILD_ROWS && parallel::num_threads() >= 2) {
      parallel::join(eval_left, eval_right);
    } else {
      eval_left();
      eval_right();
    }
    return {std::move(l), std::move(r)};
  }

  void enqueue(std::vector<Entry>& queue, Entry&& e) {
    // Nodes without a useful split become leaves at once. Gamma, depth and leaf limits are applied
    // later, when the entry is popped.
    if (e.candidate.loss_chg > MIN_LOSS_CHG) {
      queue.push_back(std::move(e));
    } else {
      file(std::move(e));
    }
  }

  void grow_batch(std::vector<Entry>& queue, std::vector<Entry>&& batch) {
    const std::size_t depth = batch.front().depth;
    // Computed once for the whole batch, after its admissions raised the leaf count. If the batch
    // reaches `max_leaves`, none of its children are evaluated.
    const bool splittable = !depth_limited(depth + 1) && !leaves_spent();
    std::vector<Expanded> expanded;
    expanded.reserve(batch.size());
    for (Entry& e : batch) expanded.push_back(apply(std::move(e), splittable));
    std::vector<std::pair<FeatureSet, FeatureSet>> features;
    std::vector<std::size_t> open;  // the expanded nodes whose children are evaluated
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      Expanded& x = expanded[i];
      if (x.splittable) {
        // Drawn on the driver thread in a fixed order, left then right per open node, before any
        // parallel work.
        FeatureSet fl = sampler.sample(x.depth + 1);
        FeatureSet fr = sampler.sample(x.depth + 1);
        features.emplace_back(std::move(fl), std::move(fr));
        open.push_back(i);
      } else {
        g.pool.give(std::move(x.hist));
        file_leaf(x.left_id, std::move(x.left_rows));
        file_leaf(x.right_id, std::move(x.right_rows));
      }
    }
    // Results are stored by open-node position and enqueued in that order, independent of thread
    // scheduling.
    std::vector<std::optional<std::pair<Entry, Entry>>> made(open.size());
    auto make = [&](std::size_t j) {
      made[j] = children(std::move(expanded[open[j]]), features[j].first, features[j].second);
    };
    if (open.size() >= 2 && parallel::num_threads() >= 2) {
      parallel::for_each_index(open.size(), make);
    } else {
      for (std::size_t j = 0; j < open.size(); ++j) make(j);
    }
    for (auto& m : made) {
      VELMARIND_CHECK(m.has_value(), "every open node has its children evaluated");
      enqueue(queue, std::move(m->first));
      enqueue(queue, std::move(m->second));
    }
  }

  Entry root(std::span<const std::uint32_t> rows) {
    const std::size_t w = g.width;
    const auto& split = g.gradients.split;
    std::vector<GradStats> sums(w);
    double mass = 0.0;
    for (std::uint32_t r : rows) {
      for (std::size_t k = 0; k < w; ++k) {
        const data::GradPair& p = split[static_cast<std::size_t>(r) * w + k];
        sums[k].add(p);
        // The mass sums absolute hessians over all rows and outputs, and `SumScale::with_mass`
        // receives it with the row count.
        mass += std::fabs(static_cast<double>(p.hess));
      }
    }
    g.scale = SumScale::with_mass(g.index, mass, rows.size());
    float cover = 0.0f;
    for (const GradStats& s : sums) cover += static_cast<float>(s.sum_hess);
    g.tree = RegTree::with_root(0.0f, cover, g.gradients.leaf_width);
    g.resize_nodes(1);
    std::vector<float> weights(w);
    for (std::size_t k = 0; k < w; ++k) weights[k] = g.weight(0, k, sums[k].sum_grad, sums[k].sum_hess);
    std::copy(sums.begin(), sums.end(), g.node_sums.begin());
    std::copy(weights.begin(), weights.end(), g.node_weights.begin());
    g.node_scores[0] = g.score(sums, weights);
    Entry e;
    e.hist = g.pool.take();
    g.build_hist(rows, e.hist);
    const FeatureSet features = sampler.sample(0);
    e.candidate = g.evaluate_rows(0, e.hist, features, std::nullopt, rows, 0);
    e.rows.assign(rows.begin(), rows.end());
    return e;
  }

  void leaf_vectors() {
    const std::size_t lw = g.gradients.leaf_width;
    for (const LeafRows& leaf : g.leaves) {
      float* out = g.tree.leaf_vectors.data() + leaf.node_id * lw;
      // Without leaf gradients the two widths are equal (checked in `check_inputs`), so the node
      // weights are copied as they stand.
      if (!g.gradients.leaf) {
        std::copy_n(g.node_weights.begin() + static_cast<std::ptrdiff_t>(leaf.node_id * g.width), lw, out);
        continue;
      }
      const auto grads = *g.gradients.leaf;
      std::vector<GradStats> sums(lw);
      for (std::uint32_t r : leaf.rows) {
        for (std::size_t k = 0; k < lw; ++k) sums[k].add(grads[static_cast<std::size_t>(r) * lw + k]);
      }
      for (std::size_t k = 0; k < lw; ++k) {
        double v = 0.0;
        if (sums[k].sum_hess > 0.0) {
          // Computes a Newton weight: minus the soft-thresholded gradient sum, divided by the
          // hessian sum plus lambda. It is clipped to max_delta_step when that is non-zero; e.g.
          // -2.5 with step 1 gives -1. A non-positive hessian sum leaves 0.
          v = -soft_threshold(sums[k].sum_grad, g.config.alpha) / (sums[k].sum_hess + g.config.lambda);
          if (g.config.max_delta_step != 0.0 && std::fabs(v) > g.config.max_delta_step) {
            v = std::copysign(g.config.max_delta_step, v);
          }
        }
        out[k] = static_cast<float>(v);
      }
    }
  }
};

void check_inputs(const BuilderConfig& config, const data::GHistIndex& index, const multi::TreeGradients& grads,
                  std::span<const std::uint32_t> rows) {
  VELMARIND_CHECK(config.params != nullptr, "the builder configuration carries its parameters");
  VELMARIND_CHECK(grads.split_width > 0 && grads.leaf_width >= 2, "a vector-leaf tree has at least two outputs");
  VELMARIND_CHECK(grads.leaf || grads.split_width == grads.leaf_width,
                  "without leaf gradients the split gradients are the leaf gradients");
  // The row count comes from the split gradients. Leaf gradients may hold more rows, and every row
  // id must also lie inside the binned index.
  const std::size_t n = grads.split.size() / grads.split_width;
  VELMARIND_CHECK(n * grads.split_width == grads.split.size(), "split gradients hold whole rows");
  VELMARIND_CHECK(!grads.leaf || grads.leaf->size() / grads.leaf_width >= n,
                  "leaf gradients cover the split gradients' rows");
  VELMARIND_CHECK(index.row_ptr.size() == index.n_rows + 1, "the binned index has row offsets");
  const std::size_t limit = std::min(n, index.n_rows);
  for (std::uint32_t r : rows) VELMARIND_CHECK(r < limit, "a row lies inside the gradients and the index");
}

}  // namespace

GrownTree MultiTreeBuilder::build(const BuilderConfig& config, const data::GHistIndex& index,
                                  const multi::TreeGradients& gradients, std::span<const std::uint32_t> rows,
                                  ColumnSampler& sampler, MultiGrowthProbe* probe) {
  check_inputs(config, index, gradients, rows);
  const std::size_t max_batch = probe ? probe->max_batch : MultiGrowthProbe{}.max_batch;
  VELMARIND_CHECK(max_batch > 0, "a depth-wise batch holds at least one node");
  Grow g(config, index, gradients);
  Driver d(g, sampler, max_batch);
  std::vector<Entry> queue;
  queue.push_back(d.root(rows));
  // Runs before the loop so the root releases its histogram if it can never get evaluated
  // children.
  d.release_unneeded(queue);
  while (!queue.empty()) {
    std::vector<Entry> batch = d.pop(queue);
    if (batch.empty()) {
      // Loss-guided growth refused its best node: nothing else can be
      // admitted. A depth-wise batch refused the rest of a level, which
      // says nothing of the deeper nodes already queued.
      if (d.lossguide) break;
      continue;
    }
    d.grow_batch(queue, std::move(batch));
    d.release_unneeded(queue);
  }
  // Entries still queued when the loop ends, or when loss-guided growth stops, become leaves and
  // return their histograms.
  for (Entry& e : queue) d.file(std::move(e));
  // Leaves were filed in growth order; this sort gives node-id order.
  std::stable_sort(g.leaves.begin(), g.leaves.end(),
                   [](const LeafRows& a, const LeafRows& b) { return a.node_id < b.node_id; });
  d.leaf_vectors();
  VELMARIND_CHECK(g.pool.live() == 0, "every histogram is released when the tree is grown");
  if (probe) probe->peak_histograms = g.pool.peak();
  return GrownTree{std::move(g.tree), std::move(g.leaves)};
}

}  // namespace velmarind::tree::builder
