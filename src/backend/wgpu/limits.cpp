/*
 * Sizing rules for device work: rows per prediction block and partial histograms per call.
 */
#include <algorithm>

#include "backend/wgpu/hist.h"
#include "backend/wgpu/model.h"
#include "error/error.h"

namespace velmarind::backend::wgpu {

std::size_t block_rows(std::size_t rows, std::size_t cols, std::size_t k, std::uint64_t binding_limit) noexcept {
  constexpr std::size_t MAX_BLOCK_ROWS = 262144;
  // p counts floats per binding; a 128 MiB limit with 100 cols and k 1 gives 33554432/100 = 335544
  // rows, capped at 262144.
  const std::uint64_t p = binding_limit / 4;
  const std::uint64_t m = std::min(
      {static_cast<std::uint64_t>(rows), p / std::max<std::size_t>(cols, 1), p / std::max<std::size_t>(k, 1)});
  return static_cast<std::size_t>(std::min<std::uint64_t>(m, MAX_BLOCK_ROWS));
}

std::size_t slice_count(std::size_t total_bins) noexcept {
  // Zero bins keep the maximum and avoid dividing by zero.
  if (total_bins == 0) return 64;
  return std::clamp<std::size_t>(std::size_t{67108864} / (total_bins * 16), 1, 64);
}

}  // namespace velmarind::backend::wgpu
