// The Metal histogram backend: node histograms summed on the device as
// exact integer grain sums, equal bit for bit to the CPU backend's. A
// histogram the device cannot build, or may not build exactly, is built by
// the CPU backend instead, silently.
#pragma once

#include <cstdint>
#include <memory>

#include "data/ghist.h"
#include "tree/hist/backend.h"

namespace velmarind::backend::metal {

// The backend for one binned training matrix; throws GpuBackend when the
// context failed or a buffer cannot be had, InvalidData for data beyond
// the backend's limits.
std::unique_ptr<tree::hist::HistogramBackend> new_hist_backend(const data::GHistIndex& index);

// Why histograms were built where they were, counted over the process.
struct HistogramCounts {
  std::uint64_t register_scan = 0;  // built on the device by the register scan
  std::uint64_t scatter = 0;        // built on the device by the scatter path
  std::uint64_t cpu = 0;            // built by the CPU backend
};
HistogramCounts histogram_counts() noexcept;

}  // namespace velmarind::backend::metal
