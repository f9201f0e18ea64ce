// The statistics an online model keeps in its approximate mode: for every
// tree, per-node gradient sums and (at reached internal nodes) a full
// gradient histogram, and per row the gradient pair the tree was grown
// from. Histograms and gradient arrays are immutable shared buffers: a
// copy of the cache shares them, and an update replaces only the buffers it
// writes, so the committed cache never changes under an update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/grad_pair.h"
#include "data/quantile.h"
#include "model/boosted_model.h"
#include "tree/grad_stats.h"
#include "tree/regtree.h"

namespace velmarind::training::online {

using Histogram = std::vector<tree::GradStats>;

struct NodeCache {
  // One cell per bin of all features; null for leaves and unreached nodes.
  std::shared_ptr<const Histogram> hist;
  double sum_grad = 0.0;
  double sum_hess = 0.0;
};

struct TreeCache {
  // Indexed by the tree's node ids.
  std::vector<NodeCache> nodes;
  // One pair per row of the online model's data: the pairs this tree's
  // statistics were summed from.
  std::shared_ptr<const std::vector<data::GradPair>> grads;
};

struct Cache {
  data::HistCuts cuts;
  std::vector<TreeCache> trees;
  double tolerance = 1.0;
  // Every row of the data has a value for every feature.
  bool complete = true;

  // A copy sharing every histogram and gradient array.
  Cache clone() const { return *this; }
  // The bytes of every histogram and gradient array held.
  std::uint64_t bytes() const;
};

// The memory the cache may take: creation refuses an estimate above the
// limit, an update refuses to allocate past it.
class CacheBudget {
 public:
  CacheBudget(std::uint64_t limit, std::uint64_t used) noexcept : limit_(limit), used_(used) {}
  // Counts `bytes` more; `IncompatibleModel` for `model` past the limit.
  void charge(std::uint64_t bytes);
  // Counts `count` cells of `size` bytes (overflow counts as past it).
  void charge_cells(std::uint64_t count, std::uint64_t size);
  std::uint64_t used() const noexcept { return used_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t used_;
};

// The approximate mode's regularisation: lambda, alpha, min_child_weight
// and max_delta_step (the effective one) rounded to f32 and widened back,
// eta as f32, gamma as configured.
struct LeafRule {
  double lambda = 1.0;
  double alpha = 0.0;
  double min_child_weight = 1.0;
  double max_delta_step = 0.0;  // 0: unbounded
  float eta = 0.3f;
  double gamma = 0.0;

  static LeafRule of(const config::TrainingParams& params);
  // The regularised weight -T(G) / (H + lambda), limited by max_delta_step.
  double weight(double sum_grad, double sum_hess) const noexcept;
  // A leaf's value: 0 when H <= 0 or H < min_child_weight, else
  // f32(eta) * f32(weight), in f32.
  float leaf_value(double sum_grad, double sum_hess) const noexcept;
};

// Whether every row of `matrix` has a value in every column.
bool all_present(const data::DMatrix& matrix);

// Adds each row of `rows` (ascending) to the statistics of the nodes of
// `tree` its walk passes from `start` on: the pair `grads[row]` to the
// sums, and at internal nodes to the histogram cell of each of its bins in
// `index` (allocated zeroed at the first row, charged to `budget`). The
// sums of every cell are taken in row order. `nodes` has the tree's node
// count; the histograms it holds at those nodes must be null or unshared.
void accumulate_rows(const tree::RegTree& tree, std::size_t start, const data::DMatrix& matrix,
                     const data::GHistIndex& index, std::span<const data::GradPair> grads,
                     std::span<const std::uint32_t> rows, std::vector<NodeCache>& nodes, CacheBudget& budget);

// The node a row of `matrix` reaches walking `tree` from `start`.
std::size_t leaf_of(const tree::RegTree& tree, std::size_t start, const data::DMatrix& matrix, std::size_t row);

// The upper bound creation checks: every internal node x total bins x 16
// plus trees x rows x 8, saturated.
std::uint64_t estimated_bytes(const model::BoostedModel& model, std::size_t total_bins, std::size_t n_rows);

// Builds the cache of `model` over its training data; refuses an estimate
// above `limit` before anything else is allocated, and a first tree whose
// leaves these parameters do not give on this data.
Cache build_cache(const model::BoostedModel& model, const config::TrainingParams& params, const data::DMatrix& data,
                  double tolerance, std::uint64_t limit);

}  // namespace velmarind::training::online
