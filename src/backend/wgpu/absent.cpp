// The WebGPU backend of a build without wgpu-native's headers: the context
// fails with a fixed text and every user reports it.
#include "backend/wgpu/context.h"
#include "backend/wgpu/hist.h"
#include "backend/wgpu/model.h"
#include "error/error.h"

namespace velmarind::backend::wgpu {

namespace {

[[noreturn]] void unavailable() { throw VelmarindError::gpu_backend(force_context().failure); }

}  // namespace

const ContextState& force_context() {
  static const ContextState state{nullptr,
                                  "loading the wgpu library failed: this build has no wgpu support (the wgpu "
                                  "package's headers were not found when it was built)"};
  return state;
}

void set_library_directory(std::string) {}

std::optional<std::string> uncaptured_error() { return std::nullopt; }

HistogramCounts histogram_counts() noexcept { return {}; }

void testing::break_next_command() noexcept {}

void testing::raise_uncaptured_error() {}

void testing::force_addition_note(std::string) {}

std::unique_ptr<tree::hist::HistogramBackend> new_hist_backend(const data::GHistIndex&) { unavailable(); }

std::shared_ptr<const GpuModel> to_wgpu(const model::BoostedModel&) { unavailable(); }

}  // namespace velmarind::backend::wgpu
