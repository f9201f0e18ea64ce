// The trained ensemble: the one record that training produces, that every
// model format reads and writes and that every prediction walks.
//
// Output layout: the trees per iteration are `num_parallel_tree` when the
// trees carry vector leaves (each tree feeds every output), else
// `n_outputs` x `num_parallel_tree`; iteration r owns trees r x that count
// up to (r + 1) x that count, and scalar-leaf tree t feeds output
// (t / num_parallel_tree) mod n_outputs.
//
// A model is shared read-only once built. Its two caches, the output
// transform and the compact forest, fill themselves once on first use; the
// few mutating operations empty the cache that depends on what they change
// and are used only while the model is private to its builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "data/uninit_allocator.h"
#include "model/objective.h"
#include "model/once_cell.h"
#include "model/records.h"
#include "model/rows.h"
#include "model/transform.h"
#include "objective/dist.h"
#include "tree/compact.h"
#include "tree/regtree.h"

namespace velmarind::model {

namespace compact {
class CompactModel;
struct ModelSizeReport;
}  // namespace compact

// The multiplier of each tree's leaf values: unit (every tree 1.0, no list)
// or one f32 per tree.
struct TreeWeights {
  std::optional<std::vector<float>> per_tree;

  static TreeWeights unit() { return {}; }
  static TreeWeights of(std::vector<float> weights) { return {std::move(weights)}; }

  bool is_unit() const noexcept { return !per_tree.has_value(); }
  // The weight of tree `t`: 1 for unit weights, else entry t (which must
  // exist).
  float weight(std::size_t t) const {
    if (!per_tree) return 1.0f;
    VELMARIND_CHECK(t < per_tree->size(), "a tree has no weight");
    return (*per_tree)[t];
  }
  // Makes the list explicit with exactly `n` entries (unit with n = 0 stays
  // unit): cut, or extended with 1.0.
  void materialize(std::size_t n);
  // The weights of the trees of `count` iterations start, start + step, ...
  // (`per_iteration` trees each), in order; unit stays unit, and so does a
  // selection of no tree.
  TreeWeights select(std::size_t start, std::size_t count, std::size_t step, std::size_t per_iteration) const;

  friend bool operator==(const TreeWeights&, const TreeWeights&) = default;
};

// The linear booster's record.
struct LinearModel {
  std::vector<float> weights;  // n_features x n_outputs, feature-major
  std::vector<float> bias;     // one per output
  friend bool operator==(const LinearModel&, const LinearModel&) = default;
};

// The per-tree weights and intercepts a shrinkage record derives.
struct ShrinkScaling {
  std::vector<float> weights;  // iterations x trees per iteration
  std::vector<float> intercepts;
};

// The model-shrinkage record: one coefficient per iteration (the first 1,
// every one in (0, 1]) and the intercepts before any shrinkage. Before the
// trees of iteration k are added, everything built so far is multiplied by
// factors[k].
struct Shrinkage {
  std::vector<double> factors;
  std::vector<float> base_score;

  // Throws the model format error of a record that cannot describe a model
  // of `iterations` iterations and `n_outputs` outputs.
  void validate(std::size_t iterations, std::size_t n_outputs) const;
  // The weights of the first `iterations` iterations (accumulated in f64
  // from the last iteration backwards, each rounded to f32) and the
  // intercepts, which carry every coefficient.
  ShrinkScaling scaling(std::size_t iterations, std::size_t per_iteration) const;
  // Whether `weights` and `base_score` have the bits `scaling` derives from
  // every coefficient.
  bool matches(std::size_t per_iteration, const TreeWeights& weights, std::span<const float> base_score) const;

  friend bool operator==(const Shrinkage&, const Shrinkage&) = default;
};

enum class ImportanceType : std::uint8_t { Weight, TotalGain, Gain, TotalCover, Cover };

// The leaf every row reaches in every tree, rows x trees. The buffer is
// made without zeroing it, which on one thread would take a second or more
// for a large array outside every poll of the cancel token; `predict_leaf`
// zeroes it in polled chunks on the pool.
using LeafIndices = Predictions<std::uint32_t, data::UninitAllocator<std::uint32_t>>;

// Contributions or interactions with their shape.
struct Attribution {
  std::vector<float> values;
  std::vector<std::size_t> shape;
};

// The members of a virtual ensemble: the model after each member's
// iteration count, with margins and transformed predictions member-major.
struct VirtualEnsembles {
  std::vector<std::size_t> iterations;
  std::vector<float> margins;      // members x rows x n_outputs
  std::vector<float> predictions;  // members x rows x width
  std::size_t rows = 0;
  std::size_t n_outputs = 0;
  std::size_t width = 0;
};

// One row-major f64 matrix of an uncertainty estimate.
struct UncertaintyPart {
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t width = 0;
};

// The mean prediction of a virtual ensemble with its knowledge
// (between-member), data (within-member) and total uncertainty.
struct Uncertainty {
  UncertaintyPart mean;
  UncertaintyPart knowledge;
  std::optional<UncertaintyPart> data;
  std::optional<UncertaintyPart> total;
};

// Gives the weight of tree t.
using WeightFn = std::function<float(std::size_t)>;

class BoostedModel {
 public:
  // No trees, unit weights, one output of base score 0, one feature, the
  // objective "reg:squarederror".
  BoostedModel() = default;

  BoostedModel(const BoostedModel&) = default;
  BoostedModel(BoostedModel&&) = default;
  BoostedModel& operator=(const BoostedModel&) = default;
  BoostedModel& operator=(BoostedModel&&) = default;

  // --- Fields -------------------------------------------------------------
  std::vector<float> base_score{0.0f};
  std::size_t num_class = 0;
  std::size_t n_outputs = 1;
  std::size_t n_targets = 1;
  std::size_t n_features = 1;
  std::optional<std::size_t> best_iteration;
  TreeWeights tree_weights;
  std::size_t num_parallel_tree = 1;
  std::optional<LinearModel> linear;
  std::optional<Shrinkage> shrinkage;
  std::optional<BoulevardInfo> boulevard;
  std::optional<EbmInfo> ebm;

  const std::vector<tree::RegTree>& trees() const noexcept { return trees_; }
  // Mutable access to the trees; empties the compact-forest cache.
  std::vector<tree::RegTree>& trees_mut();
  const ModelObjective& objective() const noexcept { return objective_; }
  double max_delta_step() const noexcept { return max_delta_step_; }

  // --- Building ------------------------------------------------------------
  // A model of `trees` with this model's intercepts, objective and output
  // layout; unit weights and no optional record. A built transform is kept.
  BoostedModel with_trees(std::vector<tree::RegTree> trees) const;
  // Replaces the objective; empties the transform cache.
  void set_objective(ModelObjective objective, double max_delta_step);
  // Appends a tree with its weight (the weights become explicit); empties
  // the compact-forest cache.
  void push_tree_weighted(tree::RegTree tree, float weight);

  // --- Layout --------------------------------------------------------------
  bool has_vector_leaves() const noexcept { return !trees_.empty() && trees_[0].size_leaf_vector > 1; }
  std::size_t trees_per_iteration() const noexcept {
    return has_vector_leaves() ? num_parallel_tree : n_outputs * num_parallel_tree;
  }
  // The output a scalar-leaf tree feeds.
  std::size_t output_of_tree(std::size_t t) const noexcept { return (t / num_parallel_tree) % n_outputs; }
  std::size_t num_boost_rounds() const;
  std::size_t effective_num_trees() const;
  // Throws when outputs x num_parallel_tree overflows.
  static void check_iteration_size(std::size_t outputs, std::size_t num_parallel_tree);
  bool has_non_unit_tree_weights() const noexcept;
  float tree_weight(std::size_t t) const { return tree_weights.weight(t); }

  // --- Caches --------------------------------------------------------------
  const Transform& transform() const;
  // The compact forest of the trees; a model beyond the compact encoding's
  // limits is an invariant failure here (see compact_forest_if_fits).
  const tree::CompactForest& compact_forest() const;
  // The compact forest, or null when the trees exceed the encoding's limits
  // (a split column of 2^27 or more, ...): prediction then walks the trees
  // themselves, with the same values.
  const tree::CompactForest* compact_forest_if_fits() const;

  // --- Checks --------------------------------------------------------------
  // Every structural rule; throws the first failure.
  void validate_structure() const;
  // The rules of a shrinkage record against the model (passes without one).
  void validate_shrinkage() const;
  // The model as it stood after its first `k` iterations of `record`.
  BoostedModel shrunk_prefix(const Shrinkage& record, std::size_t k) const;
  // `what` names the request in messages and must be static text.
  IterationRange resolve_iterations(const Iterations& iterations, std::string_view what) const;
  // The range of a margin request: `resolve_iterations`, and for a model
  // trained with model shrinkage only ranges that start at 0.
  IterationRange resolve_margin_iterations(const Iterations& iterations) const;

  // --- Prediction ------------------------------------------------------------
  void transform_margins_into(std::span<const float> margins, std::span<float> out) const;
  // The predicted class of one row over iterations [start, end).
  std::size_t row_class(std::span<const float> row, std::size_t start, std::size_t end) const;

  std::map<std::size_t, double> feature_importance(ImportanceType type) const;

  // --- Compact form (model/compact) ----------------------------------------
  // The model encoded in the compact format and decoded back, so that it
  // has passed the decoder's checks.
  compact::CompactModel to_compact() const;
  // The sealed native size against the compact size, with the compact
  // dictionary statistics.
  compact::ModelSizeReport size_report() const;

  Predictions<float> predict(const data::DMatrix& matrix, const Iterations& iterations) const;
  Predictions<float> margins_of(const Rows& rows, const Iterations& iterations) const;
  // Initial margins plus the trees [t0, t1) (or the linear booster).
  std::vector<float> margin_from_trees(const Rows& rows, std::size_t t0, std::size_t t1) const;
  // Adds weight(t) x value of every tree t of [t0, t1) to `margins`.
  void accumulate_forest(const Rows& rows, std::span<float> margins, std::size_t t0, std::size_t t1,
                         const WeightFn& weight) const;
  // Adds `weight` x what tree `t` gives row `r` of `rows` to that row's
  // margins `out` (n_outputs values), walking the tree itself: its leaf (or
  // linear leaf) value to the tree's output, or its leaf vector to every
  // output. The path of linear leaves and of forests the compact encoding
  // cannot hold.
  void add_walked_tree(const Rows& rows, std::size_t r, std::size_t t, float weight, std::span<float> out) const;

  // Turns `margins`, the margins after `start` iterations, into those after
  // `end`: for each iteration k, every element is rescaled by factors[k]
  // (rounded to f32; skipped for 1.0), then its trees add their values
  // with weight 1.
  void shrink_and_add(std::span<const double> factors, const Rows& rows, std::span<float> margins,
                      std::size_t start, std::size_t end) const;

  // The margins after each prefix of `ends` iterations (non-decreasing, at
  // most the model's iterations), one rows x outputs buffer per end,
  // concatenated; every tree is walked once. Each buffer has the bits
  // `margins_of` gives for its iterations.
  std::vector<float> prefix_margins(const data::DMatrix& matrix, std::span<const std::size_t> ends) const;
  // The margins over every tree with the trees whose mask byte has bit 0
  // set weighing 0; trees beyond the mask are kept.
  std::vector<float> predict_margin_dropout(const data::DMatrix& matrix, std::span<const std::uint8_t> drop) const;

  // One predicted distribution per row of a model trained with a `dist:*`
  // objective.
  std::vector<objective::Dist> predict_distribution(const data::DMatrix& matrix,
                                                    const Iterations& iterations) const;
  // The iteration counts of `count` members, all in the last half of the
  // boosting sequence (up to best_iteration), the last the whole model.
  std::vector<std::size_t> virtual_ensemble_iterations(std::size_t count) const;
  VirtualEnsembles predict_virtual_ensembles(const data::DMatrix& matrix, std::size_t count) const;
  Uncertainty predict_uncertainty(const data::DMatrix& matrix, std::size_t count) const;

  // Single-row prediction, on the calling thread.
  IterationRange row_request(std::span<const float> row, const Iterations& iterations) const;
  void margin_row(std::span<const float> row, std::size_t start, std::size_t end, std::size_t lo, std::size_t hi,
                  std::span<float> out) const;
  // With `unit_weight` every tree weighs 1, else its tree weight.
  void add_row_trees(std::span<const float> row, std::size_t tree_lo, std::size_t tree_hi, std::size_t lo,
                     std::size_t hi, bool unit_weight, std::span<float> out) const;

  LeafIndices predict_leaf(const data::DMatrix& matrix, const Iterations& iterations) const;
  // Leaf indices over the whole model.
  LeafIndices predict_leaf(const data::DMatrix& matrix) const;

  Attribution predict_contribs(const data::DMatrix& matrix, const Iterations& iterations) const;
  Attribution predict_interactions(const data::DMatrix& matrix, const Iterations& iterations) const;

 private:
  std::vector<tree::RegTree> trees_;
  ModelObjective objective_;
  double max_delta_step_ = 0.0;
  OnceCell<Transform> transform_;
  OnceCell<std::optional<tree::CompactForest>> forest_;
};

// Refuses a matrix whose column count differs from the model's feature
// count, or whose base margins hold neither one value per row nor one per
// row and output.
void check_prediction_matrix(const BoostedModel& model, const data::DMatrix& matrix);

// The transform of a model's margins: the argmax for "multi:softmax", the
// loss's transform for another built-in objective, identity for a custom
// objective or one whose loss cannot be built.
Transform output_transform(const ModelObjective& objective, std::size_t n_targets, double max_delta_step);

// The list in bracketed debug form: "[0.5, 1.0, NaN]".
std::string debug_list(std::span<const float> values);

}  // namespace velmarind::model
