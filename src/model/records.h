// The optional records that make a model an explainable boosting machine
// (`EbmInfo`) or a Boulevard fit (`BoulevardInfo`), with their rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/dmatrix.h"
#include "error/error.h"
#include "tree/regtree.h"

namespace velmarind::ebm {

struct TermGrid;
struct TermShape;

// One training stage of a Boulevard EBM: its terms [terms_begin, terms_end),
// its trees [trees_begin, trees_end), `index` 0 for the main-term stage and
// 1 for the pair stage, and the rounds its trees form (one tree per term
// and round).
struct Stage {
  std::size_t terms_begin = 0;
  std::size_t terms_end = 0;
  std::size_t trees_begin = 0;
  std::size_t trees_end = 0;
  std::size_t index = 0;
  std::size_t rounds = 0;
  friend bool operator==(const Stage&, const Stage&) = default;
};

}  // namespace velmarind::ebm

namespace velmarind::model {

class BoostedModel;

// The Boulevard settings of an EBM trained in Boulevard mode.
struct EbmBoulevard {
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
  friend bool operator==(const EbmBoulevard&, const EbmBoulevard&) = default;
};

struct EbmInfo {
  // One feature (a main effect) or two (a pair), strictly ascending.
  std::vector<std::vector<std::uint32_t>> terms;
  // The term of each tree, in tree order.
  std::vector<std::uint32_t> tree_terms;
  // One finite value per term.
  std::vector<double> term_means;
  std::optional<EbmBoulevard> boulevard;

  // Throws `VelmarindError::ModelFormat` "invalid EBM record: ..." for the
  // first rule `model` breaks.
  void validate(const BoostedModel& model) const;

  // The stages of a Boulevard EBM, main stage first: whole rounds of the
  // main terms, then whole rounds of the pairs. Reads only `terms` and
  // `tree_terms`; throws the invalid-record error for a record whose trees
  // do not form such stages.
  std::vector<ebm::Stage> stages() const;

  // The following live with the grids (src/ebm) and assume a record that
  // `validate` accepted for `trees`; `term` must be below the term count.
  //
  // The trees t < min(trees, tree_terms) of `term`, in tree order.
  std::vector<const tree::RegTree*> term_trees(std::span<const tree::RegTree> trees, std::size_t term) const;
  ebm::TermGrid grid(std::span<const tree::RegTree> trees, std::size_t term) const;
  // The term's summed leaf values per cell of `grid` (its own grid).
  std::vector<double> raw_values(std::span<const tree::RegTree> trees, std::size_t term,
                                 const ebm::TermGrid& grid) const;
  // The mean raw value of every term over the rows of `matrix` (NaN for a
  // matrix without rows).
  std::vector<double> term_means_on(std::span<const tree::RegTree> trees, const data::DMatrix& matrix) const;
  // The term's raw values less its stored mean, on its grid.
  ebm::TermShape shape(const BoostedModel& model, std::size_t term) const;

  friend bool operator==(const EbmInfo&, const EbmInfo&) = default;
};

// The EBM record error around `message`.
VelmarindError invalid_ebm_record(const std::string& message);

// The Boulevard training settings a model was fitted with.
struct BoulevardInfo {
  double dropout = 0.0;
  double learning_rate = 1.0;
  double subsample = 1.0;
  double reg_lambda = 0.0;
  std::optional<double> truncation;
  std::uint64_t seed = 0;
  bool intercept_from_labels = false;

  // Throws `VelmarindError::ModelFormat` "invalid Boulevard record: ..."
  // for the first rule `model` breaks.
  void validate(const BoostedModel& model) const;

  friend bool operator==(const BoulevardInfo&, const BoulevardInfo&) = default;
};

}  // namespace velmarind::model
