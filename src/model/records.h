// The optional records that make a model an explainable boosting machine
// (`EbmInfo`) or a Boulevard fit (`BoulevardInfo`), with their rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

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
