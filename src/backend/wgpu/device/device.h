// The WebGPU device context and the operations every device call goes
// through.
//
// Error scopes belong to the device, not to a thread: a scope opened by one
// thread catches another thread's error, and popping an empty stack aborts
// the process. So one process-wide mutex covers every section that raises
// device errors: a scoped section (push three scopes ... submit ... pop
// three), queue writes, map requests, mapped-range reads and unmaps. Waits
// for submitted work and map polls run outside it. A caller proves it holds
// the mutex by passing the `Locked` guard.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backend/wgpu/context.h"
#include "backend/wgpu/device/api.h"

namespace velmarind::backend::wgpu::device {

// Holds the process-wide device mutex.
class Locked {
 public:
  Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// An owned WebGPU object, released with the library's release function.
template <class T>
class Handle {
 public:
  using Release = void (*)(T);
  Handle() = default;
  Handle(T raw, Release release) : raw_(raw), release_(release) {}
  Handle(Handle&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)), release_(o.release_) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = std::exchange(o.raw_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T get() const noexcept { return raw_; }
  // Gives up ownership.
  T take() noexcept { return std::exchange(raw_, nullptr); }
  explicit operator bool() const noexcept { return raw_ != nullptr; }
  void reset() noexcept {
    if (raw_ != nullptr && release_ != nullptr) release_(raw_);
    raw_ = nullptr;
  }

 private:
  T raw_ = nullptr;
  Release release_ = nullptr;
};

using Buffer = Handle<WGPUBuffer>;
using BindGroup = Handle<WGPUBindGroup>;

enum class Kernel : std::size_t { HistGather = 0, HistScatter = 1, HistMerge = 2, ForestPredict = 3 };

// Usage sets of the buffer kinds.
inline constexpr WGPUBufferUsage STORAGE = WGPUBufferUsage_Storage;
inline constexpr WGPUBufferUsage STORAGE_WRITTEN = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
inline constexpr WGPUBufferUsage STORAGE_RESULT =
    WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc;
inline constexpr WGPUBufferUsage UNIFORM = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
inline constexpr WGPUBufferUsage READ_BACK = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

class DeviceContext final : public Context {
 public:
  DeviceContext(const Api& api, std::string name, WGPUInstance instance, WGPUDevice device, WGPULimits limits);
  ~DeviceContext() override;
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  const std::string& adapter_name() const noexcept override { return name_; }
  const std::optional<std::string>& note() const noexcept override { return note_; }

  const Api& api;
  WGPUInstance instance;
  WGPUDevice device;
  WGPUQueue queue;
  std::array<WGPUComputePipeline, 4> pipelines{};
  WGPULimits limits;

  WGPUComputePipeline pipeline(Kernel k) const noexcept { return pipelines[static_cast<std::size_t>(k)]; }
  std::uint64_t storage_binding_limit() const noexcept { return limits.maxStorageBufferBindingSize; }
  std::uint64_t buffer_limit() const noexcept { return limits.maxBufferSize; }

 private:
  friend const ContextState& wgpu::force_context();
  friend void wgpu::testing::force_addition_note(std::string note);
  std::string name_;
  std::optional<std::string> note_;
};

// The context, or `VelmarindError::GpuBackend` with its stored failure.
std::shared_ptr<const DeviceContext> device_context();

// Runs `body` inside the error scopes (out of memory, then validation)
// under the device mutex, closes them in reverse order and waits for each; a caught error throws GpuBackend
// "{label} failed: {}" (the first in closing order); otherwise the body's own exception, if any, passes through.
void scoped(const DeviceContext& ctx, std::string_view label, const std::function<void(const Locked&)>& body);

// Refuses a storage buffer of `bytes` (InvalidData, "data") beyond either
// limit, and a read-back buffer beyond the buffer limit.
void check_storage(const DeviceContext& ctx, std::string_view label, std::uint64_t bytes);
void check_read_back(const DeviceContext& ctx, std::string_view label, std::uint64_t bytes);

// A buffer of max(bytes, 16) bytes (contents undefined until written).
Buffer create_buffer(const DeviceContext& ctx, const Locked&, std::string_view label, std::uint64_t bytes,
                     WGPUBufferUsage usage);
// A storage buffer holding `bytes`, checked against the limits; fewer than
// 16 bytes give a 16-byte buffer written by a queue write.
Buffer storage_init(const DeviceContext& ctx, const Locked&, std::string_view label,
                    std::span<const std::byte> bytes);
// A bind group on layout 0 of the kernel's pipeline, entry i the whole of
// buffer i.
BindGroup bind(const DeviceContext& ctx, const Locked&, Kernel kernel, std::span<const WGPUBuffer> buffers);
// A queue write (errors reach the uncaptured-error handler).
void write(const DeviceContext& ctx, const Locked&, WGPUBuffer buffer, std::uint64_t offset, const void* data,
           std::size_t size);
template <class T>
void write_record(const DeviceContext& ctx, const Locked& l, WGPUBuffer buffer, const T& record) {
  write(ctx, l, buffer, 0, &record, sizeof(T));
}

// One compute pass of dispatches and an optional copy, recorded under the
// caller's scopes. wgpu-native aborts the process when an invalid command
// buffer is submitted, so a command is submitted only after the scopes that
// recorded it closed without an error.
struct Dispatch {
  Kernel kernel;
  WGPUBindGroup group;
  std::uint32_t x = 1, y = 1;
};
struct Copy {
  WGPUBuffer from = nullptr;
  WGPUBuffer to = nullptr;
  std::uint64_t to_offset = 0;
  std::uint64_t bytes = 0;
};
using CommandBuffer = Handle<WGPUCommandBuffer>;
CommandBuffer record(const DeviceContext& ctx, const Locked&, std::span<const Dispatch> dispatches,
                     const Copy& copy);
// Records under the scopes of `label` ("{label} failed: {}"), then submits.
WGPUSubmissionIndex run_command(const DeviceContext& ctx, std::string_view label,
                                std::span<const Dispatch> dispatches, const Copy& copy);
// The (x, y) workgroup grid for `items` one-per-thread items in workgroups
// of 64: W = max(1, ceil(items / 64)) as (min(W, 65535), ceil(W / 65535)).
std::pair<std::uint32_t, std::uint32_t> linear_grid(std::uint64_t items) noexcept;

// Waits for a submission (outside the mutex); then a device error caught
// outside any scope throws "the wgpu device reported: {}".
void wait(const DeviceContext& ctx, WGPUSubmissionIndex index);

// Maps the first `out.size()` bytes of `buffer`, copies them and unmaps.
// Throws GpuBackend on failure; `unusable` is then set when the buffer may
// be left mapped or pending and must not be reused.
void read_back(const DeviceContext& ctx, WGPUBuffer buffer, std::span<std::byte> out, bool& unusable);

// The uncaptured-error slot's text.
std::optional<std::string> uncaptured();

// The addition-order probe (run by the context's construction): none when
// the device adds floats as the kernels write them, else the note.
std::optional<std::string> probe_addition_order(const DeviceContext& ctx);

// Takes the test seam's request to break the next command of this thread.
bool take_broken_command() noexcept;

}  // namespace velmarind::backend::wgpu::device
