#include "metal_standin/standin.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/metal/kernels.h"
#include "metal_standin/kernels.h"

namespace velmarind::backend::metal::standin {

namespace {

// Process-wide tallies that no call resets: host writes seen while a buffer was in use, command
// buffers finished (failed ones included), and launches run, the last also numbering each launch's
// shuffle seed.
std::atomic<std::uint64_t> HAZARDS{0};
std::atomic<std::uint64_t> COMPLETED{0};
std::atomic<std::uint64_t> DISPATCHES{0};

// Consumes one unit only while the counter is positive, and a failed exchange reloads `n` and
// retries, so callers racing on a count of 1 get exactly one true and the counter never goes below
// 0.
bool take(std::atomic<int>& count) {
  int n = count.load();
  while (n > 0) {
    if (count.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

class HostBuffer final : public api::Buffer {
 public:
  // Reserves `length + 8` bytes rounded up to a multiple of the 64-byte alignment, so a start
  // shifted by 4 still leaves `length` usable bytes; e.g. length 0 gives 64 bytes. If allocation
  // fails, `memory_` is null, nothing is zeroed and `ok()` reports false.
  HostBuffer(std::size_t length, bool misaligned)
      : memory_(static_cast<std::byte*>(std::aligned_alloc(64, round_up(length + 8)))),
        offset_(misaligned ? 4 : 0),
        length_(length) {
    if (memory_) std::memset(memory_, 0, round_up(length + 8));
  }
  ~HostBuffer() override { std::free(memory_); }
  bool ok() const noexcept { return memory_ != nullptr; }
  void* contents() noexcept override { return memory_ + offset_; }
  std::size_t length() const noexcept override { return length_; }
  // Raising `in_use` at commit and lowering it at the end of execute makes this count only writes
  // that overlap a committed, unfinished command buffer.
  void host_writes() noexcept override {
    if (in_use.load() != 0) HAZARDS.fetch_add(1);
  }
  // One count per binding in each committed, unexecuted command buffer, so a buffer bound twice
  // counts twice.
  std::atomic<int> in_use{0};

 private:
  static std::size_t round_up(std::size_t n) { return (n + 63) / 64 * 64; }
  std::byte* memory_;
  std::size_t offset_;
  std::size_t length_;
};

struct HostFunction final : api::Function {
  Adapter adapter;
  explicit HostFunction(Adapter a) : adapter(a) {}
};
struct HostPipeline final : api::Pipeline {
  Adapter adapter;
  explicit HostPipeline(Adapter a) : adapter(a) {}
};
struct HostLibrary final : api::Library {
  // Unknown names give null rather than an error.
  std::unique_ptr<api::Function> new_function(std::string_view name) override {
    const Adapter a = find_kernel(name);
    return a ? std::make_unique<HostFunction>(a) : nullptr;
  }
};

// `dispatch.args` points into buffer contents and into `records`; the pointers stay valid when the
// Launch is moved, because moving a vector keeps its storage.
struct Launch {
  Adapter adapter = nullptr;
  std::vector<std::shared_ptr<api::Buffer>> buffers;  // kept alive while the command buffer may run
  std::vector<std::vector<std::byte>> records;
  Dispatch dispatch;
};

class HostQueue;

// `shared_from_this` in `commit` lets the queue keep this object alive until it has executed, so
// it must already be owned by a `shared_ptr`, as `command_buffer` makes it.
class HostCommandBuffer final : public api::CommandBuffer, public std::enable_shared_from_this<HostCommandBuffer> {
 public:
  explicit HostCommandBuffer(HostQueue& q) : queue_(q) {}
  std::unique_ptr<api::ComputeEncoder> compute_encoder() override;
  void commit() override;
  void wait_until_completed() override {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [&] { return status_ >= api::STATUS_COMPLETED; });
  }
  std::uint64_t status() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  std::optional<std::string> error_text() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // On the queue thread.
  void execute() {
    // A delay before running keeps the bound buffers marked in use for longer.
    if (late_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(late_ms_));
    // A failing command buffer runs none of its launches but still drops its in-use marks and
    // counts as completed.
    if (!failing_) {
      for (Launch& l : launches_) {
        // The seed comes from the process-wide launch count, so each launch shuffles its threads
        // differently; the first launch of the process gets seed 0.
        l.adapter(l.dispatch, 0x9E3779B97F4A7C15ull * DISPATCHES.fetch_add(1));
      }
    }
    // In-use marks drop before the status is published, so a waiter that wakes never sees its
    // buffers still marked.
    for (Launch& l : launches_) {
      for (auto& b : l.buffers) static_cast<HostBuffer&>(*b).in_use.fetch_sub(1);
    }
    // Clearing releases the buffer references held since encoding.
    launches_.clear();
    COMPLETED.fetch_add(1);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) {
      status_ = api::STATUS_ERROR;
      error_ = fault_text_;
    } else {
      status_ = api::STATUS_COMPLETED;
    }
    done_cv_.notify_all();
  }

  // Touched by the encoder before commit and by the queue thread after, never by both at once in
  // the shown calls.
  std::vector<Launch> launches_;

 private:
  HostQueue& queue_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  std::uint64_t status_ = 0;
  std::optional<std::string> error_;
  bool failing_ = false;
  std::string fault_text_;
  int late_ms_ = 0;
};

class HostEncoder final : public api::ComputeEncoder {
 public:
  explicit HostEncoder(HostCommandBuffer& cb) : cb_(cb) {}
  void set_pipeline(const api::Pipeline& p) override {
    launch_.adapter = static_cast<const HostPipeline&>(p).adapter;
  }
  void set_buffer(const std::shared_ptr<api::Buffer>& b, std::size_t offset, std::uint32_t index) override {
    launch_.buffers.push_back(b);
    // `at` throws for an index of 16 or more; the offset is not checked against the buffer length.
    launch_.dispatch.args.at(index) = static_cast<std::byte*>(b->contents()) + offset;
  }
  // The bytes are copied now, so the caller may reuse its data. Record pointers enter `args` only
  // at `end_encoding`, after every buffer, so at a shared index the record wins.
  void set_bytes(const void* data, std::size_t length, std::uint32_t index) override {
    // Records are read as whole structs of u32 fields; keep them aligned.
    std::vector<std::byte> copy(length);
    std::memcpy(copy.data(), data, length);
    launch_.records.push_back(std::move(copy));
    record_index_.push_back(index);
  }
  // The grid counts threadgroups here and threads in `dispatch_threads`; `whole_groups` tells the
  // adapter which.
  void dispatch_threadgroups(api::Size3 groups, api::Size3 threads) override {
    launch_.dispatch.grid = groups;
    launch_.dispatch.threads = threads;
    launch_.dispatch.whole_groups = true;
  }
  void dispatch_threads(api::Size3 grid, api::Size3 threads) override {
    launch_.dispatch.grid = grid;
    launch_.dispatch.threads = threads;
    launch_.dispatch.whole_groups = false;
  }
  void end_encoding() override {
    for (std::size_t i = 0; i < record_index_.size(); ++i) {
      launch_.dispatch.args.at(record_index_[i]) = launch_.records[i].data();
    }
    // Each encoder contributes one launch; launches run in the order their encoders ended.
    cb_.launches_.push_back(std::move(launch_));
  }

 private:
  HostCommandBuffer& cb_;
  Launch launch_;
  std::vector<std::uint32_t> record_index_;
};

std::unique_ptr<api::ComputeEncoder> HostCommandBuffer::compute_encoder() {
  // The encoder fault fails before any encoder exists, so nothing is appended.
  if (take(faults().encoders)) return nullptr;
  return std::make_unique<HostEncoder>(*this);
}

class HostQueue final : public api::CommandQueue {
 public:
  // `thread_` is the last member, so the mutex, condition variable, deque and flag exist before
  // `loop` starts.
  HostQueue() : thread_([this] { loop(); }) {}
  // `loop` returns only once `pending_` is empty, so destruction runs every committed command
  // buffer before joining.
  ~HostQueue() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::shared_ptr<api::CommandBuffer> command_buffer() override {
    // The skip counter is consumed first: with skip 2 and fails 1, calls 1 and 2 succeed, call 3
    // gives null. With no failures pending, skips are left untouched.
    if (faults().command_buffers.load() > 0 && !take(faults().command_buffer_skip) &&
        take(faults().command_buffers)) {
      return nullptr;
    }
    return std::make_shared<HostCommandBuffer>(*this);
  }
  void enqueue(std::shared_ptr<HostCommandBuffer> cb) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(std::move(cb));
    }
    cv_.notify_all();
  }

 private:
  // Execution happens outside the lock, so `enqueue` never waits for a running command buffer;
  // with one thread, buffers run strictly one at a time in commit order.
  void loop() {
    for (;;) {
      std::shared_ptr<HostCommandBuffer> cb;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;
        cb = std::move(pending_.front());
        pending_.pop_front();
      }
      cb->execute();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<HostCommandBuffer>> pending_;
  bool stop_ = false;
  std::thread thread_;
};

void HostCommandBuffer::commit() {
  for (Launch& l : launches_) {
    // Marks rise before enqueueing, so host writes from the moment of commit count as hazards.
    for (auto& b : l.buffers) static_cast<HostBuffer&>(*b).in_use.fetch_add(1);
  }
  if (take(faults().errors)) {
    failing_ = true;
    fault_text_ = faults().error_text;
  }
  // `late_ms` is read at commit, so later changes do not affect this command buffer.
  if (take(faults().late)) late_ms_ = faults().late_ms.load();
  queue_.enqueue(shared_from_this());
}

class HostDevice final : public api::Device {
 public:
  std::string name() const override { return "Host stand-in"; }
  std::unique_ptr<api::CommandQueue> new_command_queue() override { return std::make_unique<HostQueue>(); }
  std::unique_ptr<api::Library> new_library(std::string_view source, std::string& error) override {
    // Only the exact embedded source string is accepted.
    if (source != kernels::SOURCE) {
      error = "the stand-in compiles only the embedded kernel source";
      return nullptr;
    }
    return std::make_unique<HostLibrary>();
  }
  std::unique_ptr<api::Pipeline> new_pipeline(const api::Function& f, std::string&) override {
    // The function must come from a `HostLibrary`; its adapter is copied into the pipeline.
    return std::make_unique<HostPipeline>(static_cast<const HostFunction&>(f).adapter);
  }
  std::shared_ptr<api::Buffer> new_buffer(std::size_t length) override {
    // Same skip-then-fail order as `command_buffer`.
    if (faults().allocations.load() > 0 && !take(faults().allocation_skip) && take(faults().allocations)) {
      return nullptr;
    }
    // A misalignment unit is consumed even when the allocation then fails.
    auto b = std::make_shared<HostBuffer>(length, take(faults().misaligned));
    return b->ok() ? b : nullptr;
  }
};

}  // namespace

// A function-local static, created on first use and shared by every device.
Faults& faults() {
  static Faults f;
  return f;
}

// Counters return to 0; `error_text` keeps its current value.
void clear_faults() {
  Faults& f = faults();
  f.allocations = 0;
  f.allocation_skip = 0;
  f.command_buffers = 0;
  f.command_buffer_skip = 0;
  f.encoders = 0;
  f.errors = 0;
  f.misaligned = 0;
  f.late = 0;
  f.late_ms = 0;
}

// These never reset, so tests compare deltas or expect 0 over the whole process.
std::uint64_t hazards() noexcept { return HAZARDS.load(); }
std::uint64_t completed_command_buffers() noexcept { return COMPLETED.load(); }

std::shared_ptr<api::Device> new_device() { return std::make_shared<HostDevice>(); }

}  // namespace velmarind::backend::metal::standin
