// The process-wide Metal context and its buffers.
//
// The context (device, command queue, the eight pipelines compiled from the
// embedded kernel source) is built once, on first use, by whichever thread
// asks first; a failure is kept as text and repeated, never retried. Every
// buffer is in shared storage and filled in place by the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "backend/metal/api.h"

namespace velmarind::backend::metal {

// The kernels in pipeline order.
enum class Kernel : std::uint8_t {
  HistGather,
  HistScatterU16,
  HistMergePieces,
  HistScanU16,
  HistScanU32,
  HistMerge,
  ForestPredict,
  ForestPredict8,
};
inline constexpr std::array<const char*, 8> KERNEL_NAMES = {
    "hist_gather",   "hist_scatter_u16", "hist_merge_pieces", "hist_scan_u16",
    "hist_scan_u32", "hist_merge",       "forest_predict",    "forest_predict8"};

struct MetalContext {
  std::string name;
  std::shared_ptr<api::Device> device;
  std::unique_ptr<api::CommandQueue> queue;
  std::array<std::unique_ptr<api::Pipeline>, 8> pipelines;

  const api::Pipeline& pipeline(Kernel k) const noexcept { return *pipelines[static_cast<std::size_t>(k)]; }
};

// The context, or (null and) its construction failure text.
struct ContextState {
  std::shared_ptr<const MetalContext> context;
  std::string failure;
};

// Builds a context on `device` (null: "no system default Metal device").
ContextState build_context(std::shared_ptr<api::Device> device);

// Builds the process's context on first use; later calls return the stored
// result.
const ContextState& force_context();

// Two i64 grain sums, the device form of one histogram bin.
struct I64Pair {
  std::int64_t grad = 0;
  std::int64_t hess = 0;
};

// One shared-storage buffer of at least 16 bytes.
class GpuBuffer {
 public:
  // Throws GpuBackend "allocating a Metal buffer failed".
  static GpuBuffer allocate(api::Device& device, std::size_t length);

  std::size_t length() const noexcept { return buffer_->length(); }
  const std::shared_ptr<api::Buffer>& raw() const noexcept { return buffer_; }
  // Copies `bytes` to the buffer at `offset`; refuses an overrun.
  void write(std::size_t offset, std::span<const std::byte> bytes);
  // The first `count` elements as a mutable typed view (T = float, I64Pair).
  template <class T>
  std::span<T> as_slice_mut(std::size_t count);

 private:
  explicit GpuBuffer(std::shared_ptr<api::Buffer> b) : buffer_(std::move(b)) {}
  std::shared_ptr<api::Buffer> buffer_;
};

// The buffers of one histogram call, sized for any node of the dataset.
struct CallBuffers {
  GpuBuffer rows;      // u32 row ids of the node
  GpuBuffer partials;  // 64 partial histograms per chunk of 65536 entries
  GpuBuffer hist;      // the merged histogram, I64Pair per bin

  // Chunks of 65536 rows a dataset of `rows` rows needs (at least 1).
  static std::size_t chunks(std::size_t rows) noexcept;
  // Throws GpuBackend "allocating a Metal buffer failed" (sizes included).
  static CallBuffers allocate(api::Device& device, std::size_t rows, std::size_t total_bins);
};

// Waits for `cb`, then fails with "a Metal command buffer failed: {}" unless
// it completed.
void completed(api::CommandBuffer& cb);

// A new command buffer of the context's queue; throws GpuBackend.
std::shared_ptr<api::CommandBuffer> command_buffer(const MetalContext& ctx);

// One bound buffer of a launch.
struct Binding {
  const GpuBuffer* buffer;
  std::size_t offset;
};

// Encodes one launch of `kernel` with its own encoder: the buffers at
// indices 0.., then each argument record at the following indices.
struct Launch {
  Kernel kernel;
  std::vector<Binding> buffers;
  std::vector<std::span<const std::byte>> records;
  api::Size3 grid;
  api::Size3 threads;
  bool whole_groups;  // grid counts threadgroups (else threads)
};
void encode(const MetalContext& ctx, api::CommandBuffer& cb, const Launch& launch);

namespace testing {
// Makes the process's context come from `device_source` instead of the
// platform; call before anything forces the context.
void use_device_source(std::function<std::shared_ptr<api::Device>()> device_source);
// How many times the process's context was built.
std::uint64_t context_builds() noexcept;
}  // namespace testing

}  // namespace velmarind::backend::metal
