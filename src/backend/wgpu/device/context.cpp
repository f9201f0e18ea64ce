/*
 * Builds the single process-wide WebGPU device context on first use and wraps every device
 * operation the backends perform. force_context builds it once: it creates an instance, lists the
 * adapters, picks one with choose_adapter, requests a device with the adapter's own limits and the
 * int64 shader feature, and then compiles the four kernels inside error scopes. A build failure is
 * stored as text and is not thrown. Calls that can raise device errors hold the Locked guard on
 * one mutex. Work moves through record (inside scopes), submit, wait and read_back, and any device
 * error outside a scope goes to the uncaptured slot, which wait reports.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "backend/wgpu/adapter.h"
#include "backend/wgpu/device/device.h"
#include "backend/wgpu/kernels.h"
#include "error/error.h"
#include "text/number.h"

namespace velmarind::backend::wgpu {

namespace device {

namespace {

// A function-local static, so the mutex is constructed on first use whatever the order of static
// initialization.
std::mutex& device_mutex() {
  static std::mutex m;
  return m;
}

// UNCAPTURED keeps only the first error that reached the device's uncaptured handler. This file
// never clears it, so once it is set every later wait throws.
std::mutex UNCAPTURED_MUTEX;
std::optional<std::string> UNCAPTURED;

// The process that built the context, 0 before. The device's threads and
// the state of its mutex do not survive a fork, so a forked child must not
// touch the parent's context.
std::atomic<pid_t> CONTEXT_PID{0};

constexpr const char* FORKED =
    "the WebGPU context belongs to the process that created it; a forked child cannot use it";

// An owner of 0 means no context has been built yet, so the caller is not a child. For example,
// owner 1234 seen from pid 1240 returns true.
bool in_forked_child() noexcept {
  const pid_t owner = CONTEXT_PID.load(std::memory_order_acquire);
  return owner != 0 && owner != getpid();
}

// Set by testing::break_next_command and consumed, once per thread, by take_broken_command inside
// record.
thread_local bool BREAK_NEXT_COMMAND = false;

// No copy is made: the string_view's storage must outlive every use of the descriptor that holds
// the view.
WGPUStringView view(std::string_view s) noexcept { return WGPUStringView{s.data(), s.size()}; }

std::string text_of(WGPUStringView v) {
  if (v.data == nullptr) return {};
  // WGPU_STRLEN marks a null-terminated string, so its length comes from strlen. A null data
  // pointer gives an empty string.
  const std::size_t n = v.length == WGPU_STRLEN ? std::strlen(v.data) : v.length;
  return std::string(v.data, n);
}

// Waits for a callback's flag, pumping the instance's events and yielding.
void pump_until(const Api& api, WGPUInstance instance, const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) {
    api.InstanceProcessEvents(instance);
    // Checks again after processing, so a callback that fired during InstanceProcessEvents ends
    // the loop without an extra yield.
    if (done.load(std::memory_order_acquire)) break;
    std::this_thread::yield();
  }
}

// Only the first error is kept. An out-of-memory error is stored as fixed text whatever its
// message says.
void on_uncaptured(WGPUDevice const*, WGPUErrorType type, WGPUStringView message, void*, void*) {
  const std::lock_guard<std::mutex> lock(UNCAPTURED_MUTEX);
  if (UNCAPTURED) return;
  UNCAPTURED = type == WGPUErrorType_OutOfMemory ? std::string("Out of Memory") : text_of(message);
}

// The result lives on pop_scope's stack. pump_until does not return before done is set, so the
// callback has finished writing before the record goes out of scope.
struct ScopeResult {
  std::atomic<bool> done{false};
  WGPUPopErrorScopeStatus status = WGPUPopErrorScopeStatus_Success;
  WGPUErrorType type = WGPUErrorType_NoError;
  std::string message;
};

void on_pop(WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* userdata, void*) {
  auto* r = static_cast<ScopeResult*>(userdata);
  r->status = status;
  r->type = type;
  r->message = text_of(message);
  // The release store comes last, so the acquire load in pump_until also sees status, type and
  // message.
  r->done.store(true, std::memory_order_release);
}

// Pops one scope and waits for its answer: the caught error's text, if any.
std::optional<std::string> pop_scope(const DeviceContext& ctx) {
  ScopeResult r;
  WGPUPopErrorScopeCallbackInfo info{};
  info.mode = WGPUCallbackMode_AllowSpontaneous;
  info.callback = on_pop;
  info.userdata1 = &r;
  ctx.api.DevicePopErrorScope(ctx.device, info);
  pump_until(ctx.api, ctx.instance, r.done);
  // A failed pop is itself reported as an error. A validation error with an empty message still
  // returns an engaged (empty) string, so it still counts as caught.
  if (r.status != WGPUPopErrorScopeStatus_Success) return "popping an error scope failed: " + r.message;
  if (r.type == WGPUErrorType_NoError) return std::nullopt;
  if (r.type == WGPUErrorType_OutOfMemory) return r.message.empty() ? std::string("Out of Memory") : r.message;
  return r.message;
}

// Pushes the scopes and pops exactly as many as were pushed. wgpu-native
// 29.0.1.1 refuses an internal-error filter by aborting the process, so
// the scopes are out of memory (outer) and validation (inner); an internal
// error reaches the uncaptured-error handler, after which every histogram
// falls back to the CPU and every prediction fails with it.
class Scopes {
 public:
  // Out of memory is pushed first and validation second, so close pops validation first.
  explicit Scopes(const DeviceContext& ctx) : ctx_(ctx) {
    for (WGPUErrorFilter f : {WGPUErrorFilter_OutOfMemory, WGPUErrorFilter_Validation}) {
      ctx_.api.DevicePushErrorScope(ctx_.device, f);
      ++pushed_;
    }
  }
  Scopes(const Scopes&) = delete;
  Scopes& operator=(const Scopes&) = delete;
  // The first caught error in closing order.
  std::optional<std::string> close() {
    std::optional<std::string> first;
    while (pushed_ > 0) {
      // The counter drops before the pop. If pop_scope throws, the destructor's close does not pop
      // the same scope again, and popping an empty error-scope stack aborts the process.
      --pushed_;
      std::optional<std::string> e = pop_scope(ctx_);
      if (e && !first) first = std::move(e);
    }
    return first;
  }
  // Closes any scopes still open when an exception skipped close. Exceptions are swallowed because
  // a destructor must not throw.
  ~Scopes() {
    try {
      close();
    } catch (...) {
    }
  }

 private:
  // A reference: a Scopes must not outlive the context it was built from.
  const DeviceContext& ctx_;
  int pushed_ = 0;
};

}  // namespace

Locked::Locked() {
  // A parent's thread may have held the mutex at the fork: refuse before
  // locking it.
  if (in_forked_child()) throw VelmarindError::gpu_backend(FORKED);
  // Locks only after the fork check, so a child never waits on a mutex whose holder did not
  // survive the fork.
  lock_ = std::unique_lock<std::mutex>(device_mutex());
}

// The queue is fetched from the device here and released in the destructor.
DeviceContext::DeviceContext(const Api& a, std::string name, WGPUInstance inst, WGPUDevice dev, WGPULimits lim)
    : api(a), instance(inst), device(dev), queue(a.DeviceGetQueue(dev)), limits(lim), name_(std::move(name)) {}

// Releases the dependent objects (pipelines, then the queue) before the device, and the device
// before the instance that made it.
DeviceContext::~DeviceContext() {
  for (WGPUComputePipeline p : pipelines) {
    if (p != nullptr) api.ComputePipelineRelease(p);
  }
  if (queue != nullptr) api.QueueRelease(queue);
  if (device != nullptr) api.DeviceRelease(device);
  if (instance != nullptr) api.InstanceRelease(instance);
}

// Scopes are declared after Locked, so they are destroyed first and any leftover pops still happen
// under the mutex.
void scoped(const DeviceContext& ctx, std::string_view label, const std::function<void(const Locked&)>& body) {
  std::exception_ptr body_error;
  std::optional<std::string> caught;
  {
    const Locked locked;
    Scopes scopes(ctx);
    try {
      body(locked);
    } catch (...) {
      // The body's exception is held back so that the scopes are still closed while the lock is
      // held.
      body_error = std::current_exception();
    }
    caught = scopes.close();
  }
  // A caught device error takes priority over the body's own exception. Both are thrown only after
  // the inner block has released the mutex.
  if (caught) throw VelmarindError::gpu_backend(std::string(label) + " failed: " + *caught);
  if (body_error) std::rethrow_exception(body_error);
}

void check_storage(const DeviceContext& ctx, std::string_view label, std::uint64_t bytes) {
  // The 16-byte floor matches create_buffer's minimum size, so 8 requested bytes are checked as
  // 16.
  const std::uint64_t b = std::max<std::uint64_t>(bytes, 16);
  if (b > ctx.storage_binding_limit() || b > ctx.buffer_limit()) {
    throw invalid_data("data", "the " + std::string(label) + " buffer (" + std::to_string(bytes) +
                                   " bytes) exceeds the wgpu adapter's storage binding limit (" +
                                   std::to_string(ctx.storage_binding_limit()) + " bytes)");
  }
}

void check_read_back(const DeviceContext& ctx, std::string_view label, std::uint64_t bytes) {
  // Read-back buffers are never bound as storage, so only the overall buffer limit applies.
  if (std::max<std::uint64_t>(bytes, 16) > ctx.buffer_limit()) {
    throw invalid_data("data", "the " + std::string(label) + " readback (" + std::to_string(bytes) +
                                   " bytes) exceeds the wgpu adapter's buffer limit (" +
                                   std::to_string(ctx.buffer_limit()) + " bytes)");
  }
}

Buffer create_buffer(const DeviceContext& ctx, const Locked&, std::string_view label, std::uint64_t bytes,
                     WGPUBufferUsage usage) {
  WGPUBufferDescriptor d{};
  d.label = view(label);
  d.usage = usage;
  // Rounds up to a multiple of 4 with a floor of 16. For example, 10 bytes becomes 16 and 21 bytes
  // becomes 24.
  d.size = std::max<std::uint64_t>((bytes + 3) / 4 * 4, 16);
  WGPUBuffer b = ctx.api.DeviceCreateBuffer(ctx.device, &d);
  if (b == nullptr) throw VelmarindError::gpu_backend("creating the " + std::string(label) + " buffer failed");
  return Buffer(b, ctx.api.BufferRelease);
}

Buffer storage_init(const DeviceContext& ctx, const Locked& l, std::string_view label,
                    std::span<const std::byte> bytes) {
  check_storage(ctx, label, bytes.size());
  // Inputs under 16 bytes are zero-padded into a 16-byte buffer and queue-written. That buffer
  // needs STORAGE_WRITTEN (CopyDst), while the mapped path below uses plain STORAGE.
  if (bytes.size() < 16) {
    Buffer b = create_buffer(ctx, l, label, 16, STORAGE_WRITTEN);
    std::array<std::byte, 16> padded{};
    if (!bytes.empty()) std::memcpy(padded.data(), bytes.data(), bytes.size());
    write(ctx, l, b.get(), 0, padded.data(), padded.size());
    return b;
  }
  WGPUBufferDescriptor d{};
  d.label = view(label);
  d.usage = STORAGE;
  // For example, 18 input bytes give a 20-byte buffer, and the 2 trailing bytes are zeroed below.
  d.size = (bytes.size() + 3) / 4 * 4;
  d.mappedAtCreation = 1;
  WGPUBuffer raw = ctx.api.DeviceCreateBuffer(ctx.device, &d);
  if (raw == nullptr) throw VelmarindError::gpu_backend("creating the " + std::string(label) + " buffer failed");
  Buffer b(raw, ctx.api.BufferRelease);
  void* dst = ctx.api.BufferGetMappedRange(raw, 0, d.size);
  if (dst != nullptr) {
    std::memcpy(dst, bytes.data(), bytes.size());
    if (d.size > bytes.size()) std::memset(static_cast<char*>(dst) + bytes.size(), 0, d.size - bytes.size());
  }
  // Unmaps even when the range was null, so the buffer is not left mapped when the throw below
  // releases it.
  ctx.api.BufferUnmap(raw);
  if (dst == nullptr) throw VelmarindError::gpu_backend("filling the " + std::string(label) + " buffer failed");
  return b;
}

BindGroup bind(const DeviceContext& ctx, const Locked&, Kernel kernel, std::span<const WGPUBuffer> buffers) {
  // The fixed array holds eight entries, so buffers.size() must not exceed 8. Entry i is bound at
  // binding i, so callers must pass buffers in the kernel's binding order.
  std::array<WGPUBindGroupEntry, 8> entries{};
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    entries[i].binding = static_cast<std::uint32_t>(i);
    entries[i].buffer = buffers[i];
    entries[i].offset = 0;
    entries[i].size = WGPU_WHOLE_SIZE;
  }
  // Uses the pipeline's own group-0 layout. That layout is released once the bind group exists.
  WGPUBindGroupLayout layout = ctx.api.ComputePipelineGetBindGroupLayout(ctx.pipeline(kernel), 0);
  WGPUBindGroupDescriptor d{};
  d.layout = layout;
  d.entryCount = buffers.size();
  d.entries = entries.data();
  WGPUBindGroup g = ctx.api.DeviceCreateBindGroup(ctx.device, &d);
  if (layout != nullptr) ctx.api.BindGroupLayoutRelease(layout);
  return BindGroup(g, ctx.api.BindGroupRelease);
}

void write(const DeviceContext& ctx, const Locked&, WGPUBuffer buffer, std::uint64_t offset, const void* data,
           std::size_t size) {
  // Runs outside any scope, so unless the caller is inside scoped, a rejected write reaches the
  // uncaptured slot.
  ctx.api.QueueWriteBuffer(ctx.queue, buffer, offset, data, size);
}

std::pair<std::uint32_t, std::uint32_t> linear_grid(std::uint64_t items) noexcept {
  // W = max(1, ceil(items/64)); x is capped at 65535 and y covers the rest. For example, 100 items
  // give (2, 1), 0 items give (1, 1), and 5,000,000 items give W = 78125 and so (65535, 2).
  const std::uint64_t w = std::max<std::uint64_t>(1, (items + 63) / 64);
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(w, 65535)),
          static_cast<std::uint32_t>((w + 65534) / 65535)};
}

CommandBuffer record(const DeviceContext& ctx, const Locked&, std::span<const Dispatch> dispatches,
                     const Copy& copy) {
  const Api& a = ctx.api;
  // Consumed once per record call, even one with no dispatches.
  const bool broken = take_broken_command();
  WGPUCommandEncoder enc = a.DeviceCreateCommandEncoder(ctx.device, nullptr);
  WGPUComputePassEncoder pass = a.CommandEncoderBeginComputePass(enc, nullptr);
  for (const Dispatch& d : dispatches) {
    a.ComputePassEncoderSetPipeline(pass, ctx.pipeline(d.kernel));
    a.ComputePassEncoderSetBindGroup(pass, 0, d.group, 0, nullptr);
    // When the test seam is armed, every dispatch's x count becomes 65536 * 64, far beyond
    // linear_grid's 65535 cap.
    a.ComputePassEncoderDispatchWorkgroups(pass, broken ? 65536u * 64u : d.x, d.y, 1);
  }
  a.ComputePassEncoderEnd(pass);
  a.ComputePassEncoderRelease(pass);
  // The copy reads from offset 0 of the source and is skipped entirely when bytes is 0.
  if (copy.bytes > 0) a.CommandEncoderCopyBufferToBuffer(enc, copy.from, 0, copy.to, copy.to_offset, copy.bytes);
  WGPUCommandBuffer cmd = a.CommandEncoderFinish(enc, nullptr);
  a.CommandEncoderRelease(enc);
  return CommandBuffer(cmd, a.CommandBufferRelease);
}

WGPUSubmissionIndex run_command(const DeviceContext& ctx, std::string_view label,
                                std::span<const Dispatch> dispatches, const Copy& copy) {
  CommandBuffer cmd;
  // scoped throws if recording raised a scoped error, so an invalid command buffer never reaches
  // the submit below.
  scoped(ctx, label, [&](const Locked& l) { cmd = record(ctx, l, dispatches, copy); });
  // The mutex is taken again only for the submit, so other threads may run device calls between
  // recording and submitting.
  const Locked locked;
  WGPUCommandBuffer raw = cmd.get();
  return ctx.api.QueueSubmitForIndex(ctx.queue, 1, &raw);
}

void wait(const DeviceContext& ctx, WGPUSubmissionIndex index) {
  // Blocks for the given submission outside the mutex. It then reports any uncaptured error, which
  // need not come from this submission.
  ctx.api.DevicePoll(ctx.device, 1, &index);
  if (std::optional<std::string> e = uncaptured())
    throw VelmarindError::gpu_backend("the wgpu device reported: " + *e);
}

namespace {

struct MapResult {
  std::atomic<bool> done{false};
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Success;
  std::string message;
};

void on_map(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata, void*) {
  auto* r = static_cast<MapResult*>(userdata);
  r->status = status;
  r->message = text_of(message);
  r->done.store(true, std::memory_order_release);
}

}  // namespace

void read_back(const DeviceContext& ctx, WGPUBuffer buffer, std::span<std::byte> out, bool& unusable) {
  const Api& a = ctx.api;
  MapResult r;
  {
    const Locked locked;
    WGPUBufferMapCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowSpontaneous;
    info.callback = on_map;
    info.userdata1 = &r;
    // The requested range is out.size() rounded up to a multiple of 4, so the buffer must be at
    // least that large.
    a.BufferMapAsync(buffer, WGPUMapMode_Read, 0, (out.size() + 3) / 4 * 4, info);
  }
  // The callback is always answered (mapped, failed or cancelled), so the
  // result record outlives it.
  while (!r.done.load(std::memory_order_acquire)) {
    // Polls and processes events outside the mutex until on_map has stored its result.
    a.DevicePoll(ctx.device, 1, nullptr);
    a.InstanceProcessEvents(ctx.instance);
    if (!r.done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  if (r.status == WGPUMapAsyncStatus_CallbackCancelled) {
    // After a cancelled or failed map the buffer's state is unknown, so the caller is told not to
    // reuse it.
    unusable = true;
    throw VelmarindError::gpu_backend("mapping a GPU buffer was abandoned");
  }
  if (r.status != WGPUMapAsyncStatus_Success) {
    unusable = true;
    throw VelmarindError::gpu_backend("mapping a GPU buffer failed: " + r.message);
  }
  // The mutex is taken again for reading the mapped range and unmapping, which can raise device
  // errors.
  const Locked locked;
  const void* src = a.BufferGetConstMappedRange(buffer, 0, (out.size() + 3) / 4 * 4);
  if (src == nullptr) {
    a.BufferUnmap(buffer);
    unusable = true;
    throw VelmarindError::gpu_backend("reading a GPU buffer failed: the mapped range is not readable");
  }
  // Copies exactly out.size() bytes, not the padded mapped length.
  std::memcpy(out.data(), src, out.size());
  a.BufferUnmap(buffer);
}

std::optional<std::string> uncaptured() {
  const std::lock_guard<std::mutex> lock(UNCAPTURED_MUTEX);
  return UNCAPTURED;
}

// Reads and clears the flag in one step, so one request breaks exactly one record call on this
// thread.
bool take_broken_command() noexcept { return std::exchange(BREAK_NEXT_COMMAND, false); }

namespace {

AdapterKind kind_of(WGPUAdapterType t) noexcept {
  switch (t) {
    case WGPUAdapterType_DiscreteGPU: return AdapterKind::Discrete;
    case WGPUAdapterType_IntegratedGPU: return AdapterKind::Integrated;
    case WGPUAdapterType_CPU: return AdapterKind::Cpu;
    default: return AdapterKind::Other;
  }
}

std::string kind_name(WGPUAdapterType t) {
  switch (t) {
    case WGPUAdapterType_DiscreteGPU: return "DiscreteGpu";
    case WGPUAdapterType_IntegratedGPU: return "IntegratedGpu";
    case WGPUAdapterType_CPU: return "Cpu";
    default: return "Other";
  }
}

// OpenGL and OpenGL ES share one name, and any unlisted backend is reported as "Noop".
std::string backend_name(WGPUBackendType b) {
  switch (b) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_D3D12: return "Dx12";
    case WGPUBackendType_WebGPU: return "BrowserWebGpu";
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES: return "Gl";
    default: return "Noop";
  }
}

// The native ShaderInt64 feature is cast into the standard feature enum so that it can sit in
// requiredFeatures.
constexpr WGPUFeatureName SHADER_INT64 = static_cast<WGPUFeatureName>(WGPUNativeFeature_ShaderInt64);

struct DeviceRequest {
  std::atomic<bool> done{false};
  WGPURequestDeviceStatus status = WGPURequestDeviceStatus_Success;
  WGPUDevice device = nullptr;
  std::string message;
};

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* userdata, void*) {
  auto* r = static_cast<DeviceRequest*>(userdata);
  r->status = status;
  r->device = device;
  r->message = text_of(message);
  r->done.store(true, std::memory_order_release);
}

std::string kernel_source(std::string_view body) {
  // GRID_X is 65535 * 64, linear_grid's x cap times its workgroup size. WINDOW_BINS matches the
  // 256-bin windows used by the histogram backend.
  std::string s =
      "const LINEAR_THREADS: u32 = 64u;\nconst GRID_X: u32 = 4194240u;\nconst WINDOW_BINS: u32 = 256u;\n";
  s += body;
  return s;
}

// Holds either a context or the failure text that force_context stores.
struct Built {
  std::shared_ptr<DeviceContext> context;
  std::string failure;
};

Built build_context() {
  const Api* a_ptr = nullptr;
  try {
    // A failure to obtain the api becomes stored failure text instead of an exception.
    a_ptr = &api();
  } catch (const std::exception& e) {
    return Built{nullptr, e.what()};
  }
  const Api& a = *a_ptr;
  WGPUInstanceExtras extras{};
  extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
  extras.backends = WGPUInstanceBackend_Primary;
  extras.flags = WGPUInstanceFlag_ValidationIndirectCall | WGPUInstanceFlag_WithEnv;
  WGPUInstanceDescriptor idesc{};
  idesc.nextInChain = &extras.chain;
  WGPUInstance instance = a.CreateInstance(&idesc);
  if (instance == nullptr) return Built{nullptr, "no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)"};
  // Releases the instance on every early return until ownership passes to the context below.
  Handle<WGPUInstance> instance_guard(instance, a.InstanceRelease);

  WGPUInstanceEnumerateAdapterOptions opts{};
  opts.backends = WGPUInstanceBackend_Primary;
  // The first call only counts the adapters, and the second fills the vector.
  const std::size_t count = a.InstanceEnumerateAdapters(instance, &opts, nullptr);
  std::vector<WGPUAdapter> raw(count);
  if (count > 0) a.InstanceEnumerateAdapters(instance, &opts, raw.data());
  std::vector<Handle<WGPUAdapter>> adapters;
  std::vector<AdapterFacts> facts;
  for (WGPUAdapter ad : raw) {
    // Every adapter handle, the chosen one included, is released when this function returns.
    adapters.emplace_back(ad, a.AdapterRelease);
    WGPUAdapterInfo info{};
    AdapterFacts f;
    // If info cannot be read, this adapter keeps AdapterFacts' default name and kind, and only its
    // int64 fact is filled in.
    if (a.AdapterGetInfo(ad, &info) == WGPUStatus_Success) {
      f.name = text_of(info.device);
      f.kind = kind_of(info.adapterType);
      f.kind_name = kind_name(info.adapterType);
      f.backend_name = backend_name(info.backendType);
      a.AdapterInfoFreeMembers(info);
    }
    f.shader_int64 = a.AdapterHasFeature(ad, SHADER_INT64) != 0;
    facts.push_back(std::move(f));
  }
  std::optional<std::string_view> filter;
  // A WGPU_ADAPTER_NAME that is not valid UTF-8 is ignored.
  if (const char* v = std::getenv("WGPU_ADAPTER_NAME"); v != nullptr && is_utf8(v)) filter = v;
  const char* pref = std::getenv("WGPU_POWER_PREF");
  // Only the exact value "low" selects low power.
  const bool low_power = pref != nullptr && std::string_view(pref) == "low";
  const std::variant<std::size_t, std::string> choice = choose_adapter(facts, filter, low_power);
  if (const std::string* failure = std::get_if<std::string>(&choice)) return Built{nullptr, *failure};
  const std::size_t chosen = std::get<std::size_t>(choice);
  WGPUAdapter adapter = adapters[chosen].get();
  const std::string name = facts[chosen].name;

  WGPULimits limits{};
  // The device asks for exactly the adapter's limits, so the storage and buffer checks run against
  // the adapter's maxima. Clearing nextInChain keeps any chained struct out of the request.
  a.AdapterGetLimits(adapter, &limits);
  limits.nextInChain = nullptr;
  DeviceRequest request;
  WGPUDeviceDescriptor ddesc{};
  ddesc.label = view("velmarind");
  ddesc.requiredFeatureCount = 1;
  ddesc.requiredFeatures = &SHADER_INT64;
  ddesc.requiredLimits = &limits;
  ddesc.uncapturedErrorCallbackInfo.callback = on_uncaptured;
  WGPURequestDeviceCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = on_device;
  cb.userdata1 = &request;
  a.AdapterRequestDevice(adapter, &ddesc, cb);
  // The request record lives on this stack, so pumping must continue until on_device has answered.
  pump_until(a, instance, request.done);
  if (request.status != WGPURequestDeviceStatus_Success || request.device == nullptr) {
    return Built{nullptr, "requesting a wgpu device from " + name + " failed: " + request.message};
  }
  // The context is created before take, so if make_shared throws, the guard still releases the
  // instance.
  auto ctx = std::make_shared<DeviceContext>(a, name, instance_guard.get(), request.device, limits);
  instance_guard.take();  // the context owns the instance from here
  // The array order must match the Kernel enum values, because the pipeline for entry i goes into
  // pipelines[i]. Each kernel's entry point has the same name as its label.
  static const std::array<std::pair<std::string_view, std::string_view>, 4> KERNELS = {{
      {"hist_gather", kernels::HIST_GATHER},
      {"hist_scatter", kernels::HIST_SCATTER},
      {"hist_merge", kernels::HIST_MERGE},
      {"forest_predict", kernels::FOREST_PREDICT},
  }};
  try {
    scoped(*ctx, "compiling the wgpu kernels", [&](const Locked&) {
      for (std::size_t i = 0; i < KERNELS.size(); ++i) {
        const std::string source = kernel_source(KERNELS[i].second);
        WGPUShaderSourceWGSL wgsl{};
        wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
        wgsl.code = view(source);
        WGPUShaderModuleDescriptor sdesc{};
        sdesc.nextInChain = &wgsl.chain;
        sdesc.label = view(KERNELS[i].first);
        WGPUShaderModule module = a.DeviceCreateShaderModule(ctx->device, &sdesc);
        WGPUComputePipelineDescriptor pdesc{};
        pdesc.label = view(KERNELS[i].first);
        pdesc.compute.module = module;
        pdesc.compute.entryPoint = view(KERNELS[i].first);
        ctx->pipelines[i] = a.DeviceCreateComputePipeline(ctx->device, &pdesc);
        // The module is released right after pipeline creation. Errors from either step are caught
        // by the surrounding scopes.
        if (module != nullptr) a.ShaderModuleRelease(module);
      }
    });
  } catch (const VelmarindError& e) {
    std::string text = e.message();
    const std::string prefix = "compiling the wgpu kernels failed: ";
    // Strips the prefix that scoped added and puts it back with the adapter name, giving
    // "compiling the wgpu kernels failed: <error> (<adapter>)".
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    return Built{nullptr, prefix + text + " (" + name + ")"};
  }
  return Built{ctx, {}};
}

}  // namespace

std::shared_ptr<const DeviceContext> device_context() {
  const ContextState& s = force_context();
  if (!s.context) throw VelmarindError::gpu_backend(s.failure);
  // The stored context was built as a DeviceContext, so the downcast matches the object.
  return std::static_pointer_cast<const DeviceContext>(s.context);
}

}  // namespace device

const ContextState& force_context() {
  // A function-local static, so the build runs at most once. The pid is recorded before building,
  // so even a failed build marks its process as the owner.
  static const ContextState state = [] {
    device::CONTEXT_PID.store(getpid(), std::memory_order_release);
    device::Built b = device::build_context();
    if (!b.context) return ContextState{nullptr, b.failure};
    // The addition-order probe runs on the finished context, and its result is stored through
    // friendship.
    b.context->note_ = device::probe_addition_order(*b.context);
    return ContextState{std::move(b.context), {}};
  }();
  // Checked on every call. A child forked after the build gets the fork message instead of the
  // parent's context or failure text. A child of a process that never built a context sees owner 0
  // and builds its own.
  if (device::in_forked_child()) {
    static const ContextState forked{nullptr, device::FORKED};
    return forked;
  }
  return state;
}

std::optional<std::string> uncaptured_error() { return device::uncaptured(); }

void testing::break_next_command() noexcept { device::BREAK_NEXT_COMMAND = true; }

void testing::force_addition_note(std::string note) {
  const std::shared_ptr<const device::DeviceContext> ctx = device::device_context();
  // The context is made non-const (make_shared) and only read elsewhere.
  const_cast<device::DeviceContext&>(*ctx).note_ = std::move(note);
}

void testing::raise_uncaptured_error() {
  const std::shared_ptr<const device::DeviceContext> ctx = device::device_context();
  const device::Locked l;
  // Writes 32 bytes into a 16-byte buffer outside any scope, so the rejected write fills the
  // uncaptured slot and later waits throw.
  const device::Buffer b = device::create_buffer(*ctx, l, "fault target", 16, device::STORAGE_WRITTEN);
  const std::array<std::byte, 32> bytes{};
  device::write(*ctx, l, b.get(), 0, bytes.data(), bytes.size());
}

}  // namespace velmarind::backend::wgpu
