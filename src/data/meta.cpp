/*
 * Implements the query-group offset arithmetic and the layout check of the borrowed meta view.
 * GroupInfo turns group sizes into offsets and back. MetaInfo::check_layout compares each present
 * array's length with the row count, and cell_weights runs that check before spreading row weights
 * over the label cells.
 */
#include "data/meta.h"

#include <limits>
#include <string>

#include "error/error.h"

namespace velmarind::data {

GroupInfo GroupInfo::from_sizes(std::span<const std::size_t> sizes) {
  GroupInfo info;
  info.offsets.reserve(sizes.size() + 1);
  std::size_t sum = 0;
  info.offsets.push_back(0);
  for (std::size_t s : sizes) {
    // The wrapped sum is replaced by SIZE_MAX, and every later offset then stays at SIZE_MAX.
    if (__builtin_add_overflow(sum, s, &sum)) sum = std::numeric_limits<std::size_t>::max();
    info.offsets.push_back(sum);
  }
  return info;
}

std::vector<std::pair<std::size_t, std::size_t>> GroupInfo::iter_ranges() const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // With no offsets, offsets.size() - 1 would wrap, so both listings return early.
  if (offsets.size() < 2) return out;
  out.reserve(offsets.size() - 1);
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) out.emplace_back(offsets[g], offsets[g + 1]);
  return out;
}

std::vector<std::size_t> GroupInfo::sizes() const {
  std::vector<std::size_t> out;
  if (offsets.size() < 2) return out;
  out.reserve(offsets.size() - 1);
  for (std::size_t g = 0; g + 1 < offsets.size(); ++g) out.push_back(offsets[g + 1] - offsets[g]);
  return out;
}

namespace {

std::string count_message(std::size_t count, const char* name, std::size_t rows) {
  return std::to_string(count) + " " + name + " for " + std::to_string(rows) + " rows";
}

std::string labels_message(std::size_t labels, std::size_t rows, std::size_t targets) {
  return std::to_string(labels) + " labels for " + std::to_string(rows) + " rows of " + std::to_string(targets) +
         " targets";
}

}  // namespace

void MetaInfo::check_layout() const {
  // Without labels the count of targets is taken as 1, so only n_rows is checked; with labels, 10
  // rows of 3 targets need 30 labels.
  const std::size_t m = labels ? n_targets : 1;
  std::size_t cells = 0;
  if (__builtin_mul_overflow(n_rows, m, &cells)) {
    throw invalid_data("labels",
                       std::to_string(m) + " targets for " + std::to_string(n_rows) + " rows overflow usize");
  }
  if (labels && labels->size() != cells) {
    throw invalid_data("labels", labels_message(labels->size(), n_rows, n_targets));
  }
  if (weights && weights->size() != n_rows) {
    throw invalid_data("weights", count_message(weights->size(), "weights", n_rows));
  }
  if (label_lower_bound && label_lower_bound->size() != n_rows) {
    throw invalid_data("label_lower_bound", count_message(label_lower_bound->size(), "label_lower_bound", n_rows));
  }
  if (label_upper_bound && label_upper_bound->size() != n_rows) {
    throw invalid_data("label_upper_bound", count_message(label_upper_bound->size(), "label_upper_bound", n_rows));
  }
}

std::optional<std::vector<float>> MetaInfo::cell_weights() const {
  check_layout();
  // Missing labels are reported as 0 labels for n_rows rows of 1 target.
  if (!labels) throw invalid_data("labels", labels_message(0, n_rows, 1));
  if (!weights) return std::nullopt;
  std::vector<float> out;
  out.reserve(n_rows * n_targets);  // checked by check_layout
  // With 3 targets, weights [2, 5] become [2, 2, 2, 5, 5, 5].
  for (float w : *weights) out.insert(out.end(), n_targets, w);
  return out;
}

}  // namespace velmarind::data
