#include "training/multi_output.h"

#include "error/error.h"

namespace velmarind::training::multi_output {

void reject_split_gradient(const objective::Loss& loss, std::size_t iteration,
                           std::span<const data::GradPair> pairs) {
  if (loss.split_gradient(iteration, pairs)) {
    throw invalid_parameter("objective",
                            "reduced split gradients require `multi_strategy=multi_output_tree` with more than one "
                            "output");
  }
}

}  // namespace velmarind::training::multi_output
