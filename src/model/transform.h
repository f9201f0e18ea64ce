// The iterations a caller asks for, a model's output transform and the
// row-major result matrix of batch prediction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error/invariant.h"
#include "objective/loss.h"

namespace velmarind::model {

// One end of an iteration range.
struct Bound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::size_t value = 0;

  static Bound unbounded() noexcept { return {}; }
  static Bound included(std::size_t v) noexcept { return {Kind::Included, v}; }
  static Bound excluded(std::size_t v) noexcept { return {Kind::Excluded, v}; }
};

// The iterations a prediction uses: the model's default (up to and
// including its best iteration when it has one, else all), or explicit
// bounds.
struct Iterations {
  bool is_default = true;
  Bound start;
  Bound end;

  static Iterations model_default() noexcept { return {}; }
  static Iterations range(Bound start, Bound end) noexcept { return {false, start, end}; }
  // Every iteration (`..`).
  static Iterations all() noexcept { return range(Bound::unbounded(), Bound::unbounded()); }
  // start..end, both plain indices (end excluded).
  static Iterations between(std::size_t start, std::size_t end) noexcept {
    return range(Bound::included(start), Bound::excluded(end));
  }
};

// A half-open range of iterations.
struct IterationRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const IterationRange&, const IterationRange&) = default;
};

// How raw margins become predictions.
class Transform {
 public:
  enum class Kind : std::uint8_t { Identity, ByLoss, Argmax };

  static Transform identity() { return Transform(Kind::Identity, nullptr); }
  static Transform by_loss(std::shared_ptr<const objective::Loss> loss) {
    return Transform(Kind::ByLoss, std::move(loss));
  }
  static Transform argmax() { return Transform(Kind::Argmax, nullptr); }

  Kind kind() const noexcept { return kind_; }
  const std::shared_ptr<const objective::Loss>& loss() const noexcept { return loss_; }

  // Transforms whole rows of `width` values in place; returns the width
  // after the transform (1 for `Argmax`, whose classes fill the first rows
  // of the slice).
  std::size_t apply(std::span<float> values, std::size_t width) const;

 private:
  Transform(Kind kind, std::shared_ptr<const objective::Loss> loss) : kind_(kind), loss_(std::move(loss)) {}
  Kind kind_;
  std::shared_ptr<const objective::Loss> loss_;
};

// The index of the largest of `row` (ties and NaN keep the lower index).
std::size_t argmax_class(std::span<const float> row) noexcept;

// A row-major result matrix.
template <class T, class Allocator = std::allocator<T>>
struct Predictions {
  using Values = std::vector<T, Allocator>;

  Values values;
  std::size_t rows = 0;
  std::size_t width = 0;

  std::span<const T> row(std::size_t i) const {
    VELMARIND_CHECK(i < rows && (i + 1) * width <= values.size(), "a prediction row lies beyond the values");
    return std::span<const T>(values).subspan(i * width, width);
  }
};

}  // namespace velmarind::model
