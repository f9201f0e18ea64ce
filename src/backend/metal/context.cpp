/*
 * Builds the process-wide Metal context and wraps the host-side calls the backend makes on it.
 * force_context builds the device, queue and one pipeline per entry of KERNEL_NAMES once, from a
 * replaceable device source, and keeps the outcome, failure text included. GpuBuffer bounds-checks
 * host access to shared buffers, and CallBuffers sizes the row, partial and histogram buffers of
 * one call. command_buffer, encode and completed then create, fill and finish a command buffer in
 * that order.
 */
#include "backend/metal/context.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "backend/metal/kernels.h"
#include "error/error.h"

namespace velmarind::backend::metal {

namespace {

// Smallest allocation; a request for 0 bytes still gets a buffer.
constexpr std::size_t MIN_BUFFER = 16;
constexpr std::size_t CHUNK_ROWS = 65536;
constexpr std::size_t PARTIAL_BIN_BYTES = 1024;  // 64 slices x 16 bytes

std::function<std::shared_ptr<api::Device>()>& device_source() {
  static std::function<std::shared_ptr<api::Device>()> source = api::system_default_device;
  return source;
}
std::atomic<std::uint64_t> BUILDS{0};

[[noreturn]] void overrun(std::size_t bytes, std::size_t offset, std::size_t length) {
  throw VelmarindError::gpu_backend("a " + std::to_string(bytes) + "-byte access at offset " +
                                    std::to_string(offset) + " overruns a " + std::to_string(length) +
                                    "-byte Metal buffer");
}

}  // namespace

ContextState build_context(std::shared_ptr<api::Device> device) {
  // Each failure returns a null context with a reason instead of throwing, and force_context keeps
  // that state.
  if (!device) return {nullptr, "no system default Metal device"};
  auto ctx = std::make_shared<MetalContext>();
  ctx->device = std::move(device);
  ctx->queue = ctx->device->new_command_queue();
  if (!ctx->queue) return {nullptr, "creating the Metal command queue failed"};
  std::string error;
  const std::unique_ptr<api::Library> library = ctx->device->new_library(kernels::SOURCE, error);
  if (!library) return {nullptr, "compiling the Metal kernels failed: " + error};
  // pipelines[k] is built from KERNEL_NAMES[k], so the pipelines follow the kernel list's order.
  // The library is released when the function returns.
  for (std::size_t k = 0; k < KERNEL_NAMES.size(); ++k) {
    const std::unique_ptr<api::Function> function = library->new_function(KERNEL_NAMES[k]);
    if (!function) return {nullptr, std::string("kernel `") + KERNEL_NAMES[k] + "` is missing from the library"};
    ctx->pipelines[k] = ctx->device->new_pipeline(*function, error);
    if (!ctx->pipelines[k]) {
      return {nullptr, std::string("building the `") + KERNEL_NAMES[k] + "` pipeline failed: " + error};
    }
  }
  ctx->name = ctx->device->name();
  return {std::move(ctx), {}};
}

const ContextState& force_context() {
  // Static initialization runs this once, even under concurrent calls. A failure that is returned
  // is cached and not retried. A build that throws leaves the state uninitialised, so the next
  // call tries again.
  static const ContextState state = [] {
    BUILDS.fetch_add(1, std::memory_order_relaxed);
    return build_context(device_source()());
  }();
  return state;
}

GpuBuffer GpuBuffer::allocate(api::Device& device, std::size_t length) {
  std::shared_ptr<api::Buffer> b = device.new_buffer(std::max(length, MIN_BUFFER));
  if (!b) throw VelmarindError::gpu_backend("allocating a Metal buffer failed");
  return GpuBuffer(std::move(b));
}

void GpuBuffer::write(std::size_t offset, std::span<const std::byte> bytes) {
  // Empty writes return before the bounds check, so any offset is accepted for them.
  if (bytes.empty()) return;
  std::size_t end = 0;
  // The sum is checked for overflow first, so a huge offset cannot wrap past the length test.
  if (__builtin_add_overflow(offset, bytes.size(), &end) || end > length()) {
    overrun(bytes.size(), offset, length());
  }
  buffer_->host_writes();
  std::memcpy(static_cast<std::byte*>(buffer_->contents()) + offset, bytes.data(), bytes.size());
}

template <class T>
std::span<T> GpuBuffer::as_slice_mut(std::size_t count) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) {
    throw VelmarindError::gpu_backend("a Metal buffer view overflows `usize`");
  }
  if (bytes > length()) overrun(bytes, 0, length());
  void* p = buffer_->contents();
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) {
    throw VelmarindError::gpu_backend("a Metal buffer is misaligned");
  }
  // A mutable view may be written through, so it counts as a host write.
  buffer_->host_writes();
  return std::span<T>(static_cast<T*>(p), count);
}

template std::span<float> GpuBuffer::as_slice_mut<float>(std::size_t);
template std::span<I64Pair> GpuBuffer::as_slice_mut<I64Pair>(std::size_t);

std::size_t CallBuffers::chunks(std::size_t rows) noexcept {
  // Zero rows still give one chunk; 65537 and 131072 rows give 2, and 131073 rows give 3.
  return rows <= CHUNK_ROWS ? 1 : (rows + CHUNK_ROWS - 1) / CHUNK_ROWS;
}

CallBuffers CallBuffers::allocate(api::Device& device, std::size_t rows, std::size_t total_bins) {
  std::size_t row_bytes = 0;
  std::size_t partial_bytes = 0;
  std::size_t hist_bytes = 0;
  // Rows take 4 bytes each, the partial buffer 1024 bytes per bin per chunk, and the histogram one
  // I64Pair per bin. For 100000 rows and 256 bins that is 2 chunks, 400000 row bytes and 524288
  // partial bytes. An overflowing size throws the same error as a failed allocation.
  if (__builtin_mul_overflow(rows, std::size_t{4}, &row_bytes) ||
      __builtin_mul_overflow(total_bins, chunks(rows), &partial_bytes) ||
      __builtin_mul_overflow(partial_bytes, PARTIAL_BIN_BYTES, &partial_bytes) ||
      __builtin_mul_overflow(total_bins, sizeof(I64Pair), &hist_bytes)) {
    throw VelmarindError::gpu_backend("allocating a Metal buffer failed");
  }
  GpuBuffer r = GpuBuffer::allocate(device, row_bytes);
  GpuBuffer p = GpuBuffer::allocate(device, partial_bytes);
  GpuBuffer h = GpuBuffer::allocate(device, hist_bytes);
  return CallBuffers{std::move(r), std::move(p), std::move(h)};
}

void completed(api::CommandBuffer& cb) {
  cb.wait_until_completed();
  const std::uint64_t status = cb.status();
  if (status == api::STATUS_COMPLETED) return;
  const std::optional<std::string> error = cb.error_text();
  // Without error text the message carries the raw status, such as status 5 for STATUS_ERROR.
  throw VelmarindError::gpu_backend("a Metal command buffer failed: " +
                                    (error ? *error : "status " + std::to_string(status)));
}

std::shared_ptr<api::CommandBuffer> command_buffer(const MetalContext& ctx) {
  std::shared_ptr<api::CommandBuffer> cb = ctx.queue->command_buffer();
  if (!cb) throw VelmarindError::gpu_backend("creating a Metal command buffer failed");
  return cb;
}

void encode(const MetalContext& ctx, api::CommandBuffer& cb, const Launch& launch) {
  const std::unique_ptr<api::ComputeEncoder> enc = cb.compute_encoder();
  if (!enc) throw VelmarindError::gpu_backend("encoder creation failed");
  enc->set_pipeline(ctx.pipeline(launch.kernel));
  std::uint32_t index = 0;
  // Buffers take indices from 0 in launch order and records continue the count, so a kernel's
  // argument indices must follow that layout.
  for (const Binding& b : launch.buffers) enc->set_buffer(b.buffer->raw(), b.offset, index++);
  for (std::span<const std::byte> r : launch.records) enc->set_bytes(r.data(), r.size(), index++);
  // With whole_groups the grid counts threadgroups; otherwise it counts threads.
  if (launch.whole_groups) {
    enc->dispatch_threadgroups(launch.grid, launch.threads);
  } else {
    enc->dispatch_threads(launch.grid, launch.threads);
  }
  enc->end_encoding();
}

// Takes effect only before the first force_context, whose state is built once and kept.
void testing::use_device_source(std::function<std::shared_ptr<api::Device>()> source) {
  device_source() = std::move(source);
}

std::uint64_t testing::context_builds() noexcept { return BUILDS.load(std::memory_order_relaxed); }

}  // namespace velmarind::backend::metal
