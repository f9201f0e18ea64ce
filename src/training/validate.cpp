/*
 * Validates a training request before any work and checks a trained model's structure afterwards.
 * `validate_request` checks, in order, the parameters, the multi-output tree rules, early
 * stopping, query bagging, labels and balanced bagging. It then checks the training matrix and
 * each evaluation matrix against the training matrix's shape, followed by constraints, booster
 * rules, shrinkage with base margins, and the iteration size. `validate_booster` uses
 * `validate_boulevard_request` both for the Boulevard booster and for EBM with `ebm_boulevard`.
 * Each check throws at its first broken rule, so later checks can rely on earlier ones having
 * passed.
 */
#include "training/validate.h"

#include <string>

#include "error/error.h"
#include "objective/build.h"

namespace velmarind::training::validate {

namespace {

using config::BoosterType;

bool has_base_margin(const data::DMatrix& m) { return m.base_margin().has_value(); }

// The inner text of an error embedded in a model-format message: the
// message of a model-format error, else the whole display text.
std::string inner_text(const VelmarindError& e) {
  // A model-format error contributes only its message; any other kind contributes its full display
  // text.
  return e.kind() == ErrorKind::ModelFormat ? e.message() : e.display();
}

void check_bagging_by_query(const RequestView& r) {
  if (!r.params.bagging_by_query) return;
  const auto& groups = r.dtrain.groups();
  if (!groups) {
    throw invalid_data("group_sizes", "`bagging_by_query` requires query group sizes on the training dataset");
  }
  const std::vector<std::size_t>& o = groups->offsets;
  // The offsets must start at 0, end at the row count and increase strictly, so every group is
  // non-empty. With 5 rows, {0, 3, 5} passes, while {0, 3, 3, 5} fails at the repeated 3. An empty
  // offset list fails too.
  bool ok = !o.empty() && o.front() == 0 && o.back() == r.dtrain.n_rows();
  for (std::size_t i = 1; ok && i < o.size(); ++i) ok = o[i - 1] < o[i];
  if (!ok) {
    throw invalid_data("group_sizes",
                       "`bagging_by_query` requires non-empty query groups covering all training rows");
  }
}

void check_balanced_bagging(const RequestView& r) {
  if (!r.params.balanced_bagging) return;
  if (r.dtrain.n_targets() != 1) throw invalid_data("labels", "balanced bagging requires exactly one label column");
  const auto& labels = r.dtrain.labels();
  // Missing labels are reported as an empty dataset, separately from the general labels check that
  // runs before this one.
  if (!labels) throw VelmarindError::empty_dataset("train: balanced bagging requires binary labels");
  for (float y : *labels) {
    // The negated form also rejects NaN labels.
    if (!(y == 0.0f || y == 1.0f)) throw invalid_data("labels", "balanced bagging requires labels exactly 0 or 1");
  }
}

}  // namespace

void validate_request(const RequestView& request, const objective::Loss& loss) {
  const config::TrainingParams& p = request.params;
  const data::DMatrix& dtrain = request.dtrain;
  p.validate();
  const bool trees = p.booster.type() != BoosterType::Gblinear;
  // The multi-output tree rules apply only to tree boosters.
  if (p.multi_strategy == config::MultiStrategy::MultiOutputTree && trees) {
    if (p.tree_method == config::TreeMethod::Exact || p.tree_method == config::TreeMethod::Approx) {
      throw invalid_parameter("multi_strategy", "`multi_output_tree` requires `tree_method=hist` (or `auto`)");
    }
    // The device rule applies only when the loss has more than one output.
    if (loss.n_outputs() > 1 && p.device.kind != config::Device::Kind::Cpu) {
      throw invalid_parameter("device", "`" + p.device.to_string() +
                                            "` does not support `multi_strategy = multi_output_tree` (the "
                                            "vector-leaf builder has its own histogram loop)");
    }
  }
  // Early stopping needs at least one evaluation set to score.
  if (request.early_stopping_rounds > 0 && request.evals.empty()) {
    throw invalid_parameter("early_stopping_rounds", "requires at least one evaluation dataset");
  }
  check_bagging_by_query(request);
  if (loss.requires_labels() && !dtrain.labels()) {
    throw VelmarindError::empty_dataset("train: dtrain has no labels");
  }
  check_balanced_bagging(request);
  // Every matrix is held to the training matrix's targets and columns and the loss's output count.
  const ReferenceShape shape{dtrain.n_targets(), dtrain.n_cols(), loss.n_outputs()};
  validate_dataset(loss, dtrain, shape, "dtrain");
  for (const EvalSet& set : request.evals) validate_dataset(loss, *set.matrix, shape, set.name);
  validate_constraints(p, dtrain.n_cols());
  validate_booster(request, loss);
  validate_shrinkage_margins(request);
  model::BoostedModel::check_iteration_size(loss.n_outputs(), p.num_parallel_tree);
}

void validate_dataset(const objective::Loss& loss, const data::DMatrix& matrix, const ReferenceShape& reference,
                      std::string_view name) {
  const std::size_t n_rows = matrix.n_rows();
  if (const auto& labels = matrix.labels()) {
    std::size_t expected = 0;
    // The expected label length is n_rows × n_targets; for example, 100 rows and 2 targets expect
    // 200. An overflowing product is an error of its own.
    if (__builtin_mul_overflow(n_rows, reference.n_targets, &expected)) {
      throw invalid_data("labels", "expected length overflows usize");
    }
    if (labels->size() != expected) {
      throw VelmarindError::dimension_mismatch("labels length (n_rows * training n_targets)", expected,
                                               labels->size());
    }
  } else if (loss.requires_labels()) {
    throw VelmarindError::invalid_data("labels", std::string(name), "missing; the objective needs labels");
  }
  if (matrix.n_cols() != reference.n_cols) {
    throw VelmarindError::dimension_mismatch("dataset feature count", reference.n_cols, matrix.n_cols());
  }
  if (const auto& margins = matrix.base_margin()) {
    std::size_t expected = 0;
    if (__builtin_mul_overflow(n_rows, reference.n_outputs, &expected)) {
      throw invalid_data("base_margin", "expected length overflows usize");
    }
    // A base margin may have either one value per row or one per row and output. With 100 rows and
    // 3 outputs, 100 or 300 both pass; any other length reports 300 as expected.
    if (margins->size() != n_rows && margins->size() != expected) {
      throw VelmarindError::dimension_mismatch("base_margin length", expected, margins->size());
    }
  }
  // The loss's own check of the matrix info runs under the dataset's name.
  with_dataset(name, [&] { loss.validate_info(matrix.info()); });
}

void validate_datasets(const objective::Loss& loss, const data::DMatrix& dtrain) {
  // The shape comes from the training matrix itself, so only the labels, base margin and loss
  // checks can fail.
  validate_dataset(loss, dtrain, ReferenceShape{dtrain.n_targets(), dtrain.n_cols(), loss.n_outputs()}, "dtrain");
}

void validate_training_data(const config::TrainingParams& params, const data::DMatrix& dtrain) {
  const std::shared_ptr<const objective::Loss> loss = objective::training_loss(params, dtrain.n_targets());
  // This uses no evaluation sets and no early stopping, so the checks that depend on them pass.
  validate_request(RequestView{params, dtrain, {}, 0}, *loss);
}

void validate_constraints(const config::TrainingParams& params, std::size_t n_features) {
  // Fewer monotone entries than features pass; only a longer list is rejected.
  if (params.monotone_constraints.size() > n_features) {
    throw invalid_parameter("monotone_constraints", "contains more entries than the training matrix has features");
  }
  for (const std::vector<std::uint32_t>& group : params.interaction_constraints) {
    if (group.empty()) throw invalid_parameter("interaction_constraints", "constraint groups cannot be empty");
    for (std::uint32_t f : group) {
      // Each feature index in an interaction group must be below the feature count.
      if (f >= n_features) throw VelmarindError::feature_out_of_bounds(f, n_features);
    }
  }
}

void validate_booster(const RequestView& request, const objective::Loss& loss) {
  const config::TrainingParams& p = request.params;
  const data::DMatrix& dtrain = request.dtrain;
  const BoosterType type = p.booster.type();
  // Feature weights guide column sampling. Linear and refresh runs do no column sampling, so the
  // weights are rejected for them.
  if (type == BoosterType::Gblinear && dtrain.feature_weights()) {
    throw invalid_data("feature_weights", "gblinear does not sample columns");
  }
  if (p.process_type && dtrain.feature_weights()) {
    throw invalid_data("feature_weights", "`process_type=update` does not sample columns");
  }
  if (type == BoosterType::Boulevard) validate_boulevard_request(request, loss, "booster = boulevard");
  // All rules after this point apply only to EBM.
  if (type != BoosterType::Ebm) return;
  const config::EbmGroup& ebm = *p.booster.ebm_group();
  const std::string prefix = "`booster = ebm`: ";
  // EBM's own early stopping and the request's early stopping cannot both be set.
  if (request.early_stopping_rounds > 0 && ebm.ebm_early_stopping) {
    throw invalid_parameter("early_stopping_rounds",
                            prefix +
                                "cannot be combined with `ebm_early_stopping_rounds`: the two stopping rules "
                                "would pick different models");
  }
  if (dtrain.n_targets() != 1) {
    throw invalid_data("labels", prefix + "needs one label column, got " + std::to_string(dtrain.n_targets()));
  }
  if (loss.n_outputs() != 1) {
    throw invalid_parameter("objective", prefix + "needs a single-output objective, got `" + loss.name() + "`");
  }
  if (has_base_margin(dtrain)) {
    throw invalid_data("base_margin",
                       prefix +
                           "base margins are not supported: the terms and their centering assume the intercept "
                           "alone");
  }
  // EBM's early stopping is not allowed together with query groups.
  if (ebm.ebm_early_stopping && dtrain.groups()) {
    throw invalid_parameter("ebm_early_stopping_rounds",
                            prefix +
                                "early stopping scores each bag's held-out rows, which split the query groups; "
                                "not supported with query groups");
  }
  if (dtrain.feature_weights()) throw invalid_data("feature_weights", "`booster = ebm` does not sample columns");
  if (ebm.ebm_boulevard) validate_boulevard_request(request, loss, "ebm_boulevard");
}

void validate_boulevard_request(const RequestView& request, const objective::Loss& loss, std::string_view label) {
  const data::DMatrix& dtrain = request.dtrain;
  std::string prefix = "`";
  prefix.append(label);
  prefix.append("`: ");
  if (request.early_stopping_rounds > 0) {
    throw invalid_parameter("early_stopping_rounds",
                            prefix + "the model averages every round, so it cannot stop at a best iteration");
  }
  // The loss name must match exactly.
  if (loss.name() != "reg:squarederror") {
    throw invalid_parameter("objective", prefix + "supports reg:squarederror only, got `" + loss.name() + "`");
  }
  if (dtrain.n_targets() != 1 || loss.n_outputs() != 1) {
    throw invalid_data("labels", prefix + "needs one label column, got " + std::to_string(dtrain.n_targets()));
  }
  if (const auto& w = dtrain.weights()) {
    for (float v : *w) {
      // Any row weight other than exactly 1 is rejected, including NaN.
      if (v != 1.0f) throw invalid_data("weights", prefix + "row weights other than 1 are not supported");
    }
  }
  if (has_base_margin(dtrain)) {
    throw VelmarindError::invalid_data("base_margin", "dtrain", prefix + "base margins are not supported");
  }
  // Base margins are checked on the evaluation sets too, each reported under its own name.
  for (const EvalSet& set : request.evals) {
    if (has_base_margin(*set.matrix)) {
      throw VelmarindError::invalid_data("base_margin", set.name, prefix + "base margins are not supported");
    }
  }
}

void validate_shrinkage_margins(const RequestView& request) {
  const config::TrainingParams& p = request.params;
  // Both model shrinkage and posterior sampling fall under this rule, and both report the same
  // message.
  if (!p.model_shrink && !p.posterior_sampling) return;
  const std::string message = "model shrinkage (`model_shrink_rate`) is not supported with a `base_margin`";
  if (has_base_margin(request.dtrain)) throw VelmarindError::invalid_data("base_margin", "dtrain", message);
  for (const EvalSet& set : request.evals) {
    if (has_base_margin(*set.matrix)) throw VelmarindError::invalid_data("base_margin", set.name, message);
  }
}

void validate_trained_model(const model::BoostedModel& model) {
  try {
    model.validate_structure();
  } catch (const VelmarindError& e) {
    // Any structural error is rethrown as a model-format error, with its inner text kept after the
    // prefix.
    throw model_format("training produced an invalid model: " + inner_text(e));
  }
}

}  // namespace velmarind::training::validate
