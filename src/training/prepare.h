// Run preparation: the structure a tree-boosting run grows its trees from
// (the binned training matrix and the histogram backend for `hist` and
// `auto`, a hessian-weighted binned matrix for `approx`, the sorted columns
// for `exact`), and the one entry through which every tree of a run is
// grown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "config/params.h"
#include "data/dmatrix.h"
#include "data/ghist.h"
#include "data/grad_pair.h"
#include "model/once_cell.h"
#include "tree/builder/exact/sorted_columns.h"
#include "tree/builder/hist_builder.h"
#include "tree/hist/backend.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace velmarind::training {

struct Run;

// A binned matrix built once, on first use, and then shared.
using IndexSlot = model::OnceCell<data::GHistIndex>;

// What one tree is grown from.
struct TreeInput {
  // The pairs of the tree's output, one per training row.
  std::span<const data::GradPair> grads;
  // The training rows the tree is grown on (ascending).
  std::span<const std::uint32_t> rows;
  // The slot shared by the trees of one output within one round (`approx`
  // runs whose hessian varies), or null.
  const IndexSlot* approx_cache = nullptr;
};

class Prepared {
 public:
  // `hist` and `auto`: the binned training matrix and the backend.
  struct Hist {
    data::GHistIndex index;
    std::unique_ptr<tree::hist::HistogramBackend> backend;
    // No row weight equals 0.
    bool no_zero_weights = true;
  };
  // `approx`: the hessian-weighted binned matrix, built once per run when
  // the loss's hessian is constant.
  struct Approx {
    IndexSlot cache;
    bool const_hess = false;
  };

  // `exact`: the training matrix's cells sorted per feature, once per run.
  struct Exact {
    tree::builder::exact::SortedColumns columns;
  };

  explicit Prepared(Hist hist) : variant_(std::move(hist)) {}
  explicit Prepared(Approx approx) : variant_(std::move(approx)) {}
  explicit Prepared(Exact exact) : variant_(std::move(exact)) {}

  const Hist* hist() const noexcept { return std::get_if<Hist>(&variant_); }
  const Approx* approx() const noexcept { return std::get_if<Approx>(&variant_); }
  const Exact* exact() const noexcept { return std::get_if<Exact>(&variant_); }

  // Grows one tree (leaf values without the learning rate). Its leaf rows
  // are returned only with `keep_rows`. With `reuse` (the run's reuse
  // penalties) the tree's candidates pay the penalties and the finished
  // tree is recorded in it; such trees are grown one at a time. Without,
  // may run for several trees at once.
  tree::builder::GrownTree build_tree(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                      const TreeInput& input, tree::ColumnSampler& sampler, tree::ReuseSet* reuse,
                                      std::uint64_t seed, bool keep_rows) const;

  // For an `approx` run with a constant hessian: builds the run's binned
  // matrix from `grads` unless it exists. Nothing for other runs.
  void fill_approx_cache(const config::TrainingParams& params, const data::DMatrix& dtrain,
                         std::span<const data::GradPair> grads) const;

 private:
  std::variant<Hist, Approx, Exact> variant_;
};

// Prepares a tree-boosting run; throws for settings the tree methods
// refuse.
Prepared prepare(const Run& run);

// The binned matrix over cut points weighted by each row's hessian (times
// its row weight); `streaming` chooses how columns feed the sketch.
data::GHistIndex approx_index(std::size_t max_bin, const data::DMatrix& dtrain,
                              std::span<const data::GradPair> grads, bool streaming);

}  // namespace velmarind::training
