// Train/test splits of rows for cross-validation: shuffled k-fold, forward
// chaining over time-ordered rows, and purged forward folds over rows whose
// labels are observed over a time span. The generators are pure functions
// of their arguments; every refusal comes before any fold is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmarind::training::cv {

struct Fold {
  std::vector<std::uint64_t> train;  // row indices used for training
  std::vector<std::uint64_t> test;   // row indices evaluated

  // `nfold` folds over the rows shuffled by `Rng(seed)` and dealt round
  // robin: fold j tests the rows dealt to it (in dealing order) and trains
  // on every other fold's rows, fold by fold.
  static std::vector<Fold> k_fold(std::uint64_t n_rows, std::uint64_t nfold, std::uint64_t seed);

  // `n_splits` expanding windows: the rows split into n_splits + 1 blocks
  // of floor(n_rows / (n_splits + 1)) rows at the end; fold i tests block
  // i + 1 and trains on every earlier row but the `gap` rows just before
  // the test block.
  static std::vector<Fold> forward_chaining(std::uint64_t n_rows, std::uint64_t n_splits, std::uint64_t gap);

  // `blocks` forward folds over the latest distinct decision times (about
  // `validation_fraction` of them, later when fewer than `min_train` rows
  // could train before the first block): each block tests the rows decided
  // in it and trains on the rows decided before it whose label window has
  // closed by its start.
  static std::vector<Fold> purged_forward(std::span<const std::int64_t> decision_at,
                                          std::span<const std::int64_t> label_end, double validation_fraction,
                                          std::uint64_t blocks, std::uint64_t min_train);
};

}  // namespace velmarind::training::cv
