/*
 * Builds gradient histograms on the GPU for tree training and falls back to the CPU backend
 * whenever the device path cannot be used. The constructor uploads a feature-major bin store, a
 * list of (feature, 256-bin window) work items and a gradient buffer. build checks shapes, stages
 * gradients as integer grains through StagedSlice, and runs gather, scatter into per-slice
 * partials and merge as one command. It then reads the sums back and converts them to GradStats.
 * Per-call buffer sets come from a pool, staged gradients are shared under a reader-writer lock,
 * and each fallback reason is counted in process-wide counters.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "backend/exact_sum.h"
#include "backend/shared.h"
#include "backend/wgpu/device/device.h"
#include "backend/wgpu/hist.h"
#include "error/error.h"
#include "parallel/parallel.h"

namespace velmarind::backend::wgpu {

namespace {

// Rows, total bins and rows times features must each stay at or below 2^30.
constexpr std::size_t MAX_INDEX = std::size_t{1} << 30;
constexpr std::size_t MAX_BINS = 4194304;
// Each window becomes one workgroup along x of the scatter dispatch, so the window count may not
// exceed 65535.
constexpr std::size_t MAX_WINDOWS = 65535;
constexpr std::size_t WINDOW_BINS = 256;
// One gradient pair is two 64-bit grains (gradient, hessian), which is 16 bytes.
constexpr std::size_t GRAIN_PAIR_BYTES = 16;
constexpr std::size_t CONVERT_CHUNK = 4096;

// One counter for device successes and one for each CPU fallback reason. Relaxed increments are
// enough because the counters are only read as a snapshot.
struct Counters {
  std::atomic<std::uint64_t> device{0}, small{0}, mismatch{0}, unstaged{0}, gate{0}, failure{0};
};
Counters COUNTS;

struct Window {
  // The feature index, its first global bin, its bin count, and the offset of this window within
  // the feature. A feature with 600 bins gives windows at bases 0, 256 and 512.
  std::uint32_t feature, fs, nbins, base;
};
struct GatherArgs {
  // The padding makes each argument record 16 or 32 bytes, matching the uniform buffers that
  // checkout allocates.
  std::uint32_t n, pad0, pad1, pad2;
};
struct ScatterArgs {
  std::uint32_t n_node_rows, rows_per_slice, n_rows, total_bins, wide, pad0, pad1, pad2;
};
struct MergeArgs {
  std::uint32_t slices, total_bins, pad0, pad1;
};

using device::BindGroup;
using device::Buffer;
using device::DeviceContext;
using device::Kernel;
using device::Locked;

// One set per concurrent build call. The bind groups refer to the set's buffers and to the
// backend's shared bins, windows and gradient buffers.
struct CallBuffers {
  Buffer rows, gathered, partials, hist, read_back, gather_args, scatter_args, merge_args;
  BindGroup gather, scatter, merge;
};

std::span<const std::byte> bytes_of(const auto& v) { return std::as_bytes(std::span(v)); }

// Packs u16 values two per u32 word, the even element in the low half.
std::vector<std::uint32_t> pack_u16(std::span<const std::uint16_t> v) {
  // For example, values {a, b, c} pack to {a | b<<16, c}. An odd count leaves the last high half
  // at 0.
  std::vector<std::uint32_t> words((v.size() + 1) / 2);
  parallel::for_chunks(words.size(), 65536, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t w = begin; w < end; ++w) {
      const std::uint32_t lo = v[2 * w];
      const std::uint32_t hi = 2 * w + 1 < v.size() ? v[2 * w + 1] : 0u;
      words[w] = lo | (hi << 16);
    }
  });
  return words;
}

// The feature-major bin store: the words and whether they hold one u32
// per element.
std::pair<std::vector<std::uint32_t>, bool> bin_store(const data::GHistIndex& index) {
  const std::size_t rows = index.n_rows;
  const std::size_t features = index.n_features;
  // Precomputed columns are used directly: 16-bit ids are packed and 32-bit ids are copied as one
  // word each.
  if (index.columns.kind != data::ColumnKind::None) {
    return index.columns.ids.visit([&](const auto& ids) -> std::pair<std::vector<std::uint32_t>, bool> {
      using T = typename std::decay_t<decltype(ids)>::value_type;
      if constexpr (sizeof(T) == 2) {
        return {pack_u16(ids), false};
      } else {
        return {std::vector<std::uint32_t>(ids.begin(), ids.end()), true};
      }
    });
  }
  const std::size_t total = index.cuts.total_bins();
  // Below 65535 total bins, every bin id fits in 16 bits and stays below the 0xFFFF fill used for
  // cells no entry writes.
  const bool wide = total >= 65535;
  const std::span<const std::uint32_t> firsts(index.cuts.cut_ptrs.data(), features);
  auto feature_of = [&](std::uint32_t b) -> std::size_t {
    if (features == 1) return 0;
    // The feature is found by searching the features' first bins. With cut_ptrs {0, 10, 25}, bin
    // 12 finds 25 at position 2, so it belongs to feature 1.
    return static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), b) - firsts.begin()) - 1;
  };
  auto fill = [&](auto& store) {
    parallel::for_chunks(rows, 4096, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        for (std::size_t e = index.row_ptr[r]; e < index.row_ptr[r + 1]; ++e) {
          const std::uint32_t b = index.bins.at(e);
          // The layout is feature-major: cell (feature, row) sits at feature * rows + row.
          store[feature_of(b) * rows + r] = static_cast<typename std::decay_t<decltype(store)>::value_type>(b);
        }
      }
    });
  };
  if (wide) {
    std::vector<std::uint32_t> store(rows * features, 0xFFFFFFFFu);
    fill(store);
    return {std::move(store), true};
  }
  std::vector<std::uint16_t> store(rows * features, 0xFFFFu);
  fill(store);
  return {pack_u16(store), false};
}

class WgpuHistBackend final : public tree::hist::HistogramBackend {
 public:
  explicit WgpuHistBackend(const data::GHistIndex& index);

  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const data::GradPair> grads, std::span<tree::GradStats> hist) override;
  // Forces a restage even if the slice looks already staged.
  void prepare(const data::GHistIndex&, std::span<const data::GradPair> grads) override { stage(grads, true); }
  tree::hist::DeviceRowEngine* row_engine() override { return nullptr; }

 private:
  void stage(std::span<const data::GradPair> grads, bool force);
  std::unique_ptr<CallBuffers> checkout();
  void checkin(std::unique_ptr<CallBuffers> set);
  // The device path; throws on any device failure.
  void build_on_device(CallBuffers& set, std::span<const std::uint32_t> rows, std::span<tree::GradStats> hist,
                       std::uint32_t rows_per_slice, bool& unusable);

  std::shared_ptr<const DeviceContext> ctx_;
  Buffer bins_;
  Buffer windows_;
  std::uint32_t n_windows_ = 0;
  // The number of partial histograms the scatter pass writes; the merge pass sums them.
  std::size_t slices_ = 1;
  std::size_t rows_ = 0;
  std::size_t features_ = 0;
  std::size_t total_bins_ = 0;
  bool wide_ = false;

  // Build holds this shared while it reads staged_; stage takes it exclusively.
  std::shared_mutex staged_mutex_;
  std::vector<std::int64_t> host_grains_;
  // Describes the gradients currently held in grads_. It is reset before a restage, so a failed
  // restage leaves nothing marked as staged.
  StagedSlice staged_;
  Buffer grads_;

  SetPool<CallBuffers> pool_;
  tree::hist::CpuBackend cpu_;
};

WgpuHistBackend::WgpuHistBackend(const data::GHistIndex& index) : ctx_(device::device_context()) {
  rows_ = index.n_rows;
  features_ = index.n_features;
  total_bins_ = index.cuts.total_bins();
  if (rows_ == 0 || total_bins_ == 0)
    throw invalid_data("data", "the wgpu backend needs a non-empty binned dataset");
  std::size_t cells = 0;
  // __builtin_mul_overflow rejects a rows times features product that would wrap before the limit
  // is compared.
  if (rows_ > MAX_INDEX || total_bins_ > MAX_INDEX || __builtin_mul_overflow(rows_, features_, &cells) ||
      cells > MAX_INDEX) {
    throw invalid_data("data", "the dataset exceeds the wgpu backend's index limits (" + std::to_string(rows_) +
                                   " rows x " + std::to_string(features_) + " features, " +
                                   std::to_string(total_bins_) + " bins)");
  }
  if (total_bins_ > MAX_BINS) {
    throw invalid_data("data",
                       "the dataset's " + std::to_string(total_bins_) + " bins exceed the wgpu backend's limit");
  }
  slices_ = slice_count(total_bins_);
  std::vector<Window> windows;
  for (std::size_t f = 0; f < features_; ++f) {
    const std::uint32_t fs = index.cuts.cut_ptrs[f];
    const std::uint32_t nbins = index.cuts.cut_ptrs[f + 1] - fs;
    for (std::uint32_t base = 0; base < nbins; base += WINDOW_BINS) {
      // Before giving up at the limit, every feature's window count is recounted so the message
      // reports the full number of items.
      if (windows.size() == MAX_WINDOWS) {
        std::size_t all = 0;
        for (std::size_t g = 0; g < features_; ++g) {
          const std::size_t n = index.cuts.cut_ptrs[g + 1] - index.cuts.cut_ptrs[g];
          all += (n + WINDOW_BINS - 1) / WINDOW_BINS;
        }
        throw invalid_data("data", "the dataset's " + std::to_string(all) +
                                       " (feature, bin window) items exceed the wgpu workgroup limit (65535)");
      }
      windows.push_back(Window{static_cast<std::uint32_t>(f), fs, nbins, base});
    }
  }
  n_windows_ = static_cast<std::uint32_t>(windows.size());
  const std::pair<std::vector<std::uint32_t>, bool> built = bin_store(index);
  const std::vector<std::uint32_t>& store = built.first;
  wide_ = built.second;
  const DeviceContext& ctx = *ctx_;
  // Each upload runs in its own scope, so a failure is reported with its own label.
  device::scoped(ctx, "uploading the bin store", [&](const Locked& l) {
    bins_ = device::storage_init(ctx, l, "feature-major bins", bytes_of(store));
  });
  device::scoped(ctx, "uploading the bin windows", [&](const Locked& l) {
    windows_ = device::storage_init(ctx, l, "bin windows", bytes_of(windows));
  });
  device::scoped(ctx, "allocating the gradient buffer", [&](const Locked& l) {
    device::check_storage(ctx, "gradient pairs", rows_ * GRAIN_PAIR_BYTES);
    grads_ = device::create_buffer(ctx, l, "gradient pairs", rows_ * GRAIN_PAIR_BYTES, device::STORAGE_WRITTEN);
  });
  host_grains_.reserve(2 * rows_);
  // Allocates one buffer set up front, so allocation errors surface in the constructor and the
  // first build reuses the set.
  checkin(checkout());
}

std::unique_ptr<CallBuffers> WgpuHistBackend::checkout() {
  // Reuses a pooled set when one exists. Otherwise a new set is allocated under one scope.
  if (std::unique_ptr<CallBuffers> set = pool_.take()) return set;
  const DeviceContext& ctx = *ctx_;
  auto set = std::make_unique<CallBuffers>();
  device::scoped(ctx, "allocating histogram buffers", [&](const Locked& l) {
    // 16 bytes per bin, and the partials hold one such histogram per slice.
    const std::uint64_t hist_bytes = total_bins_ * GRAIN_PAIR_BYTES;
    device::check_storage(ctx, "row listing", rows_ * 4);
    set->rows = device::create_buffer(ctx, l, "row listing", rows_ * 4, device::STORAGE_WRITTEN);
    device::check_storage(ctx, "gathered gradients", rows_ * GRAIN_PAIR_BYTES);
    set->gathered =
        device::create_buffer(ctx, l, "gathered gradients", rows_ * GRAIN_PAIR_BYTES, device::STORAGE_WRITTEN);
    device::check_storage(ctx, "histogram partials", slices_ * hist_bytes);
    set->partials =
        device::create_buffer(ctx, l, "histogram partials", slices_ * hist_bytes, device::STORAGE_WRITTEN);
    device::check_storage(ctx, "histogram", hist_bytes);
    set->hist = device::create_buffer(ctx, l, "histogram", hist_bytes, device::STORAGE_RESULT);
    device::check_read_back(ctx, "histogram", hist_bytes);
    set->read_back = device::create_buffer(ctx, l, "histogram", hist_bytes, device::READ_BACK);
    set->gather_args = device::create_buffer(ctx, l, "gather args", 16, device::UNIFORM);
    set->scatter_args = device::create_buffer(ctx, l, "scatter args", 32, device::UNIFORM);
    set->merge_args = device::create_buffer(ctx, l, "merge args", 16, device::UNIFORM);
    // Each array lists its buffers in the kernel's binding order, because bind puts buffer i at
    // binding i.
    const WGPUBuffer gather[] = {set->gather_args.get(), set->rows.get(), grads_.get(), set->gathered.get()};
    set->gather = device::bind(ctx, l, Kernel::HistGather, gather);
    const WGPUBuffer scatter[] = {set->scatter_args.get(), bins_.get(),    set->rows.get(),
                                  set->gathered.get(),     windows_.get(), set->partials.get()};
    set->scatter = device::bind(ctx, l, Kernel::HistScatter, scatter);
    const WGPUBuffer merge[] = {set->merge_args.get(), set->partials.get(), set->hist.get()};
    set->merge = device::bind(ctx, l, Kernel::HistMerge, merge);
  });
  return set;
}

void WgpuHistBackend::checkin(std::unique_ptr<CallBuffers> set) { pool_.give(std::move(set)); }

void WgpuHistBackend::stage(std::span<const data::GradPair> grads, bool force) {
  const std::unique_lock<std::shared_mutex> lock(staged_mutex_);
  // Skips the upload when these gradients are already staged, unless the call forces a restage.
  if (!force && staged_.is(grads)) return;
  staged_ = StagedSlice{};
  // Gradients of the wrong length leave nothing staged, so build falls back to the CPU.
  if (grads.size() != rows_) return;
  const StagedSlice slice = StagedSlice::of(grads);
  host_grains_.assign(2 * rows_, 0);
  parallel::for_chunks(rows_, CONVERT_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      host_grains_[2 * r] = slice.grad_domain.grains(grads[r].grad);
      host_grains_[2 * r + 1] = slice.hess_domain.grains(grads[r].hess);
    }
  });
  {
    const Locked l;
    // Uploads 2 * rows_ grains, which is rows_ * 16 bytes, under the device mutex.
    device::write(*ctx_, l, grads_.get(), 0, host_grains_.data(), rows_ * GRAIN_PAIR_BYTES);
  }
  // staged_ is marked only after the upload was queued.
  staged_ = slice;
}

void WgpuHistBackend::build_on_device(CallBuffers& set, std::span<const std::uint32_t> rows,
                                      std::span<tree::GradStats> hist, std::uint32_t rows_per_slice,
                                      bool& unusable) {
  const DeviceContext& ctx = *ctx_;
  const auto n = static_cast<std::uint32_t>(rows.size());
  const auto total = static_cast<std::uint32_t>(total_bins_);
  {
    // All four writes are queued under one lock, ahead of the command that reads them.
    const Locked l;
    device::write(ctx, l, set.rows.get(), 0, rows.data(), rows.size_bytes());
    device::write_record(ctx, l, set.gather_args.get(), GatherArgs{n, 0, 0, 0});
    device::write_record(
        ctx, l, set.scatter_args.get(),
        ScatterArgs{n, rows_per_slice, static_cast<std::uint32_t>(rows_), total, wide_ ? 1u : 0u, 0, 0, 0});
    device::write_record(ctx, l, set.merge_args.get(), MergeArgs{static_cast<std::uint32_t>(slices_), total, 0, 0});
  }
  const auto [gx, gy] = device::linear_grid(n);
  const auto [mx, my] = device::linear_grid(total);
  // The scatter grid has one workgroup per window along x and one row per slice along y.
  const device::Dispatch passes[] = {
      {Kernel::HistGather, set.gather.get(), gx, gy},
      {Kernel::HistScatter, set.scatter.get(), n_windows_, static_cast<std::uint32_t>(slices_)},
      {Kernel::HistMerge, set.merge.get(), mx, my},
  };
  const std::uint64_t bytes = total_bins_ * GRAIN_PAIR_BYTES;
  // The command copies the merged histogram into the mappable buffer. Then wait blocks for the
  // submission before the map.
  device::wait(ctx, device::run_command(ctx, "a wgpu command", passes,
                                        device::Copy{set.hist.get(), set.read_back.get(), 0, bytes}));
  std::vector<std::int64_t> sums(2 * total_bins_, 0);
  device::read_back(ctx, set.read_back.get(), std::as_writable_bytes(std::span(sums)), unusable);
  const std::size_t m = std::min(total_bins_, hist.size());
  // Converts each bin's two grain sums back to GradStats using the staged slice's domains. The
  // shared lock held by build keeps staged_ stable meanwhile.
  for (std::size_t b = 0; b < m; ++b) hist[b] = staged_.to_stats(sums[2 * b], sums[2 * b + 1]);
}

void WgpuHistBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                            std::span<const data::GradPair> grads, std::span<tree::GradStats> hist) {
  auto cpu = [&](std::atomic<std::uint64_t>& reason) {
    reason.fetch_add(1, std::memory_order_relaxed);
    cpu_.build(index, rows, grads, hist);
  };
  // Row sets below the parallel threshold are built on the CPU.
  if (rows.size() < tree::hist::PARALLEL_MIN_ROWS) return cpu(COUNTS.small);
  if (index.n_rows != rows_ || index.n_features != features_ || index.cuts.total_bins() != total_bins_ ||
      rows.size() > rows_ || hist.size() != total_bins_ || grads.size() != rows_) {
    return cpu(COUNTS.mismatch);
  }
  // Any row id outside the uploaded dataset sends the whole call to the CPU.
  for (std::uint32_t r : rows) {
    if (r >= rows_) return cpu(COUNTS.mismatch);
  }
  std::shared_lock<std::shared_mutex> lock(staged_mutex_);
  if (!staged_.is(grads)) {
    // stage needs the lock exclusively, so the shared lock is dropped first.
    lock.unlock();
    try {
      stage(grads, false);
    } catch (const std::exception&) {
      return cpu(COUNTS.unstaged);  // nothing was staged (no memory for the grains)
    }
    // Checks again after relocking, because another thread may have staged different gradients in
    // the gap.
    lock.lock();
    if (!staged_.is(grads)) {
      lock.unlock();
      return cpu(COUNTS.unstaged);
    }
  }
  const std::size_t n = rows.size();
  // Rows are split evenly across slices, rounded up. For example, 1000 rows over 4 slices give 250
  // rows per slice.
  const std::uint64_t rows_per_slice = (n + slices_ - 1) / slices_;
  if (!staged_.passes_gate(n) || rows_per_slice > scatter_row_bound(staged_)) {
    lock.unlock();
    return cpu(COUNTS.gate);
  }
  std::unique_ptr<CallBuffers> set;
  bool unusable = false;
  try {
    set = checkout();
    build_on_device(*set, rows, hist, static_cast<std::uint32_t>(rows_per_slice), unusable);
  } catch (const std::exception&) {
    // A set is returned to the pool only if its read-back buffer was not left mapped or pending.
    // Otherwise the set is dropped.
    if (set && !unusable) checkin(std::move(set));
    lock.unlock();
    return cpu(COUNTS.failure);
  }
  checkin(std::move(set));
  COUNTS.device.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::unique_ptr<tree::hist::HistogramBackend> new_hist_backend(const data::GHistIndex& index) {
  return std::make_unique<WgpuHistBackend>(index);
}

HistogramCounts histogram_counts() noexcept {
  // Each counter is loaded separately, so the snapshot is not taken at one instant.
  return HistogramCounts{COUNTS.device.load(),   COUNTS.small.load(), COUNTS.mismatch.load(),
                         COUNTS.unstaged.load(), COUNTS.gate.load(),  COUNTS.failure.load()};
}

}  // namespace velmarind::backend::wgpu
