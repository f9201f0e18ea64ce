/*
 * Turns margins into predictions and chooses the iterations that produce them. initial_margins
 * seeds the row-major n x k margin buffer from the matrix's base margin or from the model's base
 * score. resolve_iterations turns a caller's Iterations into a half-open IterationRange checked
 * against the model's rounds. Transform::apply and transform_margins_into then apply the output
 * transform: identity, the loss's pred_transform (split into chunks on large inputs) or a per-row
 * argmax.
 */
#include "model/transform.h"

#include <limits>
#include <string>

#include "error/error.h"
#include "model/boosted_model.h"
#include "parallel/parallel.h"

namespace velmarind::model {

namespace {

// Rows per chunk of a parallel loss transform, and the smallest input that
// goes parallel.
constexpr std::size_t TRANSFORM_CHUNK_ROWS = 4096;
constexpr std::size_t TRANSFORM_PARALLEL_MIN = 32768;

}  // namespace

// The strict > keeps the first of equal values; an empty row returns 0.
std::size_t argmax_class(std::span<const float> row) noexcept {
  std::size_t best = 0;
  for (std::size_t j = 1; j < row.size(); ++j) {
    if (row[j] > row[best]) best = j;
  }
  return best;
}

std::size_t Transform::apply(std::span<float> values, std::size_t width) const {
  switch (kind_) {
    case Kind::Identity: return width;
    case Kind::ByLoss: {
      const std::size_t n = values.size();
      std::size_t chunk = 0;
      // Chunks are width x TRANSFORM_CHUNK_ROWS floats, so each holds whole rows. Width 3, for
      // example, gives 12288-float chunks, and the input must then hold at least 32768 floats and
      // more than one chunk. An overflowing multiply takes the sequential path.
      const bool big =
          n >= TRANSFORM_PARALLEL_MIN && !__builtin_mul_overflow(width, TRANSFORM_CHUNK_ROWS, &chunk) && n > chunk;
      if (big && parallel::num_threads() >= 2) {
        parallel::for_each_chunk(values, chunk,
                                 [&](std::size_t, std::span<float> part) { loss_->pred_transform(part); });
      } else {
        loss_->pred_transform(values);
      }
      return width;
    }
    case Kind::Argmax: {
      VELMARIND_CHECK(width > 0, "an argmax transform needs at least one value per row");
      // With fewer values than one row, nothing is written but the reported width is still 1; a
      // trailing partial row is likewise ignored.
      if (values.size() < width) return 1;
      const std::size_t rows = values.size() / width;
      for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t c = argmax_class(values.subspan(i * width, width));
        // Writing class i to values[i] never overwrites an unread row, since later rows start at
        // (i+1) x width > i.
        values[i] = static_cast<float>(c);
      }
      return 1;
    }
  }
  return width;
}

// A base margin is used when it holds n x k entries, copied as is, or n entries, each repeated
// across the k outputs. Any other size falls back to base_score per output. For example, n 2, k 3
// and base margin {a, b} give {a, a, a, b, b, b}.
std::vector<float> initial_margins(std::span<const float> base_score, const Rows& rows) {
  const std::size_t n = rows.n_rows();
  const std::size_t k = base_score.size();
  std::size_t cells = 0;
  // The checked multiply guards the buffer size before anything is allocated.
  if (__builtin_mul_overflow(n, k, &cells)) throw std::bad_array_new_length();
  if (const data::DMatrix* m = rows.matrix(); m && m->base_margin()) {
    const std::vector<float>& bm = *m->base_margin();
    if (bm.size() == cells) return bm;
    if (bm.size() == n) {
      std::vector<float> out(cells);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t j = 0; j < k; ++j) out[r * k + j] = bm[r];
      }
      return out;
    }
  }
  std::vector<float> out(cells);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < k; ++j) out[r * k + j] = base_score[j];
  }
  return out;
}

IterationRange BoostedModel::resolve_iterations(const Iterations& iterations, std::string_view what) const {
  Bound start = iterations.start;
  Bound end = iterations.end;
  // The default range runs through best_iteration when there is one, otherwise over every round. A
  // best_iteration at the size_t maximum is replaced by an included bound, since best + 1 would
  // wrap to 0.
  if (iterations.is_default) {
    start = Bound::unbounded();
    end = best_iteration ? Bound::excluded(*best_iteration + 1) : Bound::unbounded();
    if (best_iteration && *best_iteration == std::numeric_limits<std::size_t>::max()) {
      end = Bound::included(*best_iteration);
    }
  }
  // gblinear models accept only a range from 0 with no end, such as `..` or a default without
  // best_iteration, and always yield {0, 0}.
  if (linear) {
    const bool from_zero =
        start.kind == Bound::Kind::Unbounded || (start.kind == Bound::Kind::Included && start.value == 0);
    if (from_zero && end.kind == Bound::Kind::Unbounded) return {0, 0};
    throw VelmarindError::incompatible_model(what,
                                             "gblinear models have no boosting iterations to select; pass `..`");
  }
  const std::size_t rounds = num_boost_rounds();
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  std::size_t s = 0;
  switch (start.kind) {
    case Bound::Kind::Unbounded: s = 0; break;
    case Bound::Kind::Included: s = start.value; break;
    case Bound::Kind::Excluded:
      if (start.value == MAX) throw invalid_parameter(what, "range bound overflows");
      s = start.value + 1;
      break;
  }
  std::size_t e = rounds;
  switch (end.kind) {
    case Bound::Kind::Unbounded: e = rounds; break;
    case Bound::Kind::Included:
      if (end.value == MAX) throw invalid_parameter(what, "range bound overflows");
      e = end.value + 1;
      break;
    case Bound::Kind::Excluded: e = end.value; break;
  }
  // Only explicit ends are checked against rounds. With 10 rounds, between(2, 12) throws, while an
  // unbounded end becomes 10. A start past rounds with an unbounded end surfaces as an inverted
  // range.
  if (end.kind != Bound::Kind::Unbounded && e > rounds) {
    throw VelmarindError::incompatible_model(what, std::to_string(s) + ".." + std::to_string(e) +
                                                       " is out of range for a model with " +
                                                       std::to_string(rounds) + " iterations");
  }
  if (s > e) {
    throw invalid_parameter(what, std::to_string(s) + ".." + std::to_string(e) + " is an inverted range");
  }
  return {s, e};
}

// out must hold one value per row for argmax and one per margin otherwise. Argmax reads the
// margins directly; every other kind copies them and applies the transform in place.
void BoostedModel::transform_margins_into(std::span<const float> margins, std::span<float> out) const {
  const std::size_t n = n_outputs;
  VELMARIND_CHECK(n > 0, "a model has at least one output");
  const std::size_t count = margins.size();
  if (count % n != 0) {
    // The expected count reported is the next whole-row size, so 7 margins for 3 outputs report 9
    // expected.
    throw VelmarindError::dimension_mismatch("margins (whole rows of the model's outputs)", count + n - count % n,
                                             count);
  }
  const std::size_t rows = count / n;
  const Transform& t = transform();
  const std::size_t expected = t.kind() == Transform::Kind::Argmax ? rows : count;
  if (out.size() != expected) {
    throw VelmarindError::dimension_mismatch("transformed predictions", expected, out.size());
  }
  if (t.kind() == Transform::Kind::Argmax) {
    for (std::size_t r = 0; r < rows; ++r) {
      out[r] = static_cast<float>(argmax_class(margins.subspan(r * n, n)));
    }
    return;
  }
  std::copy(margins.begin(), margins.end(), out.begin());
  t.apply(out, n);
}

}  // namespace velmarind::model
