/*
 * Builds node histograms on the Metal device as integer grain sums, and hands any call it cannot
 * serve to the CPU backend. The constructor copies the binned dataset into device buffers once: a
 * row-major interleaved record copy, an optional 16-bit feature-major copy, per-feature block info
 * and one scan group per 256-bin window. prepare or build stages the gradients as i64 grain pairs
 * under an exclusive lock. build then runs, under a shared lock, either the scatter path or the
 * register scan on a pooled buffer set, and turns each bin's sums back into stats through the
 * staged slice.
 */
#include "backend/metal/hist.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "backend/exact_sum.h"
#include "backend/shared.h"
#include "backend/metal/context.h"
#include "error/error.h"
#include "error/invariant.h"
#include "parallel/parallel.h"

namespace velmarind::backend::metal {

namespace {

// Rows and total bins are each capped at 2^30. MAX_WORDS caps the u32 words of the record copy, so
// its buffer stays within 4 GiB (2^30 x 4 bytes).
constexpr std::size_t MAX_INDEX = std::size_t{1} << 30;
constexpr std::size_t MAX_WORDS = std::size_t{1} << 30;
// Each chunk of up to 65536 node rows is one launch and writes its own 64 partial histograms;
// SLICES is also the scan grid's second dimension.
constexpr std::size_t CHUNK_ROWS = 65536;
constexpr std::uint32_t SLICES = 64;
// A scan group covers at most 256 bins of one feature. The scatter path is chosen only when
// scatter_row_bound of the staged slice reaches 1024. FILL_CHUNK is the number of rows per host
// task.
constexpr std::size_t WINDOW_BINS = 256;
constexpr std::uint64_t SCATTER_GROUP_ROWS = 1024;
constexpr std::size_t FILL_CHUNK = 4096;

// Process-wide tallies of which path served each build, bumped with relaxed increments and read by
// histogram_counts.
struct Counters {
  std::atomic<std::uint64_t> register_scan{0}, scatter{0}, cpu{0};
};
Counters COUNTS;

// Device layout of one feature: 16 starts and 16 bin counts, 128 bytes as the static_assert pins.
// The constructor fills only slot 0 of each.
struct BlockInfo {
  std::uint32_t fs[16];
  std::uint32_t nbins[16];
};
static_assert(sizeof(BlockInfo) == 128);
// One column of the scan grid: the feature index and the first bin of its 256-bin window.
struct ScanGroup {
  std::uint32_t block, window_base;
};
struct GatherArgs {
  std::uint32_t n;
};
struct ChunkArgs {
  std::uint32_t chunk_rows, chunk_index, slices;
};
struct ScatterArgs {
  std::uint32_t chunk_rows, chunk_index, slices, total_bins, n_rows;
};
// Argument record shared by the scan and merge launches; features_per_group is always 1 here.
struct HistRun {
  std::uint32_t total_bins, n_records, features_per_group;
};
struct MergeArgs {
  std::uint32_t n_partials;
};
struct PiecesArgs {
  std::uint32_t n_partials, total_bins;
};

// These byte views alias the value or vector, so the source must stay alive until write or encode
// has consumed the bytes.
template <class T>
std::span<const std::byte> record(const T& v) {
  return std::as_bytes(std::span<const T, 1>(&v, 1));
}
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}

api::Size3 linear(std::size_t n) { return api::Size3{n, 1, 1}; }

class MetalHistBackend final : public tree::hist::HistogramBackend {
 public:
  MetalHistBackend(std::shared_ptr<const MetalContext> ctx, const data::GHistIndex& index);

  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const data::GradPair> grads, std::span<tree::GradStats> hist) override;
  void prepare(const data::GHistIndex&, std::span<const data::GradPair> grads) override { stage(grads, true); }
  tree::hist::DeviceRowEngine* row_engine() override { return nullptr; }

 private:
  void stage(std::span<const data::GradPair> grads, bool force);
  std::unique_ptr<CallBuffers> checkout();
  void checkin(std::unique_ptr<CallBuffers> set);
  void fill_records(const data::GHistIndex& index);
  // The device path; throws on any device failure.
  void run_on_device(CallBuffers& set, std::span<const std::uint32_t> rows, std::span<tree::GradStats> hist,
                     bool scatter);

  std::vector<ScanGroup> groups_;
  std::shared_ptr<const MetalContext> ctx_;
  std::optional<GpuBuffer> gathered_;
  std::optional<GpuBuffer> records_;
  std::optional<GpuBuffer> blocks_;
  std::optional<GpuBuffer> scan_groups_;
  std::optional<GpuBuffer> store16_;
  std::size_t rows_ = 0;
  std::size_t features_ = 0;
  std::size_t total_bins_ = 0;
  std::size_t n_records_ = 0;
  bool wide_ = false;

  std::shared_mutex staged_mutex_;
  std::optional<GpuBuffer> grains_;
  StagedSlice staged_;

  SetPool<CallBuffers> pool_;
  tree::hist::CpuBackend cpu_;
};

MetalHistBackend::MetalHistBackend(std::shared_ptr<const MetalContext> ctx, const data::GHistIndex& index)
    : ctx_(std::move(ctx)) {
  rows_ = index.n_rows;
  features_ = index.n_features;
  total_bins_ = index.cuts.total_bins();
  // An empty dataset, or one without bins, is refused outright rather than falling back to the
  // CPU.
  if (rows_ == 0 || total_bins_ == 0) {
    throw invalid_data("data", "the Metal backend needs a non-empty binned dataset");
  }
  if (rows_ > MAX_INDEX || total_bins_ > MAX_INDEX) {
    throw invalid_data("data", "the dataset exceeds the Metal backend's index limits (" + std::to_string(rows_) +
                                   " rows, " + std::to_string(total_bins_) + " bins)");
  }
  const bool has_store = index.columns.kind != data::ColumnKind::None;
  // With a dense store, the records are 32-bit unless its ids are 16-bit. Without one, they are
  // 32-bit once bins reach 65536, since 0xFFFF is the narrow missing marker.
  wide_ = (has_store && index.columns.kind == data::ColumnKind::Dense) ? !index.columns.ids.is_16bit()
                                                                       : total_bins_ >= 65536;
  // Each record packs 8 feature slots: 4 u32 words when narrow, 8 when wide. For 10 features
  // n_records_ is 2, so a narrow row takes 8 words (32 bytes) and a wide row 16. The
  // overflow-checked word count must stay within 2^30.
  n_records_ = (features_ + 7) / 8;
  std::size_t words = 0;
  if (__builtin_mul_overflow(rows_, n_records_, &words) ||
      __builtin_mul_overflow(words, wide_ ? std::size_t{8} : std::size_t{4}, &words) || words > MAX_WORDS) {
    throw invalid_data("data", "the interleaved column copy the Metal backend needs (" + std::to_string(rows_) +
                                   " rows x " + std::to_string(features_) + " features) exceeds 4 GiB");
  }
  api::Device& device = *ctx_->device;
  records_ = GpuBuffer::allocate(device, words * 4);
  fill_records(index);
  // The scatter path reads 16-bit feature-major ids; 0xFFFF must never be
  // a real bin, so it needs fewer than 65536 bins.
  if (has_store && index.columns.ids.is_16bit() && total_bins_ < 65536) {
    const auto& ids = std::get<std::vector<std::uint16_t>>(index.columns.ids.ids);
    store16_ = GpuBuffer::allocate(device, ids.size() * 2);
    store16_->write(0, bytes_of(ids));
  }
  gathered_ = GpuBuffer::allocate(device, rows_ * sizeof(I64Pair));
  std::vector<BlockInfo> blocks(features_, BlockInfo{});
  // cut_ptrs gives each feature's global first bin. A feature of 600 bins yields groups at window
  // bases 0, 256 and 512, so the scan grid's width is the total window count.
  for (std::size_t f = 0; f < features_; ++f) {
    const std::uint32_t fs = index.cuts.cut_ptrs[f];
    const std::uint32_t nbins = index.cuts.cut_ptrs[f + 1] - fs;
    blocks[f].fs[0] = fs;
    blocks[f].nbins[0] = nbins;
    for (std::uint32_t base = 0; base < nbins; base += WINDOW_BINS) {
      groups_.push_back(ScanGroup{static_cast<std::uint32_t>(f), base});
    }
  }
  blocks_ = GpuBuffer::allocate(device, blocks.size() * sizeof(BlockInfo));
  blocks_->write(0, bytes_of(blocks));
  scan_groups_ = GpuBuffer::allocate(device, groups_.size() * sizeof(ScanGroup));
  scan_groups_->write(0, bytes_of(groups_));
  // One call set is pooled up front. grains_ is written by stage and read by row id in the gather
  // and scan kernels.
  pool_.give(std::make_unique<CallBuffers>(CallBuffers::allocate(device, rows_, total_bins_)));
  grains_ = GpuBuffer::allocate(device, rows_ * sizeof(I64Pair));
}

void MetalHistBackend::fill_records(const data::GHistIndex& index) {
  const std::size_t per_record = wide_ ? 8 : 4;
  const std::size_t row_words = n_records_ * per_record;
  const std::span<std::uint32_t> words(static_cast<std::uint32_t*>(records_->raw()->contents()), rows_ * row_words);
  records_->raw()->host_writes();
  const std::uint32_t sentinel = wide_ ? 0xFFFFFFFFu : 0xFFFFu;
  const std::span<const std::uint32_t> firsts(index.cuts.cut_ptrs.data(), features_);
  // Each host task owns its slots buffer. The slots are reset to the sentinel for every row, so
  // features absent from a sparse row, and the padding past features_, read as missing.
  parallel::for_chunks(rows_, FILL_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> slots(n_records_ * 8);
    for (std::size_t r = begin; r < end; ++r) {
      std::fill(slots.begin(), slots.end(), sentinel);
      if (index.columns.kind == data::ColumnKind::Dense) {
        // Dense ids are feature-major: feature f of row r sits at f x rows_ + r.
        for (std::size_t f = 0; f < features_; ++f) slots[f] = index.columns.ids.at(f * rows_ + r);
      } else {
        for (std::size_t e = index.row_ptr[r]; e < index.row_ptr[r + 1]; ++e) {
          const std::uint32_t b = index.bins.at(e);
          // Sparse entries carry global bins, and the feature is the last one whose first bin is
          // at most b. With cut_ptrs 0, 5, 9, bin 7 gives upper_bound index 2, so feature 1.
          const auto f =
              static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), b) - firsts.begin()) - 1;
          slots[f] = b;
        }
      }
      std::uint32_t* out = words.data() + r * row_words;
      if (wide_) {
        std::copy(slots.begin(), slots.end(), out);
      } else {
        // Narrow packing puts slot 2w in the low half of word w and slot 2w+1 in the high half.
        for (std::size_t w = 0; w < row_words; ++w) out[w] = (slots[2 * w] & 0xFFFFu) | (slots[2 * w + 1] << 16);
      }
    }
  });
}

// Reuses a pooled set when one is free; otherwise it allocates another sized for the whole
// dataset, so any node fits.
std::unique_ptr<CallBuffers> MetalHistBackend::checkout() {
  if (std::unique_ptr<CallBuffers> set = pool_.take()) return set;
  return std::make_unique<CallBuffers>(CallBuffers::allocate(*ctx_->device, rows_, total_bins_));
}

void MetalHistBackend::checkin(std::unique_ptr<CallBuffers> set) { pool_.give(std::move(set)); }

// Rewrites grains_ under the exclusive lock, and skips the work when not forced and the staged
// slice already matches grads. staged_ is cleared first and set only after every row is converted.
// A wrong gradient count or a failed buffer view therefore leaves nothing staged, and build falls
// back to the CPU.
void MetalHistBackend::stage(std::span<const data::GradPair> grads, bool force) {
  const std::unique_lock<std::shared_mutex> lock(staged_mutex_);
  if (!force && staged_.is(grads)) return;
  staged_ = StagedSlice{};
  if (grads.size() != rows_) return;
  const StagedSlice slice = StagedSlice::of(grads);
  std::span<I64Pair> grains;
  try {
    grains = grains_->as_slice_mut<I64Pair>(rows_);
  } catch (const VelmarindError&) {
    return;
  }
  parallel::for_chunks(rows_, FILL_CHUNK, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      grains[r] = I64Pair{slice.grad_domain.grains(grads[r].grad), slice.hess_domain.grains(grads[r].hess)};
    }
  });
  staged_ = slice;
}

// Encodes every launch into one command buffer, commits it, waits, then converts the merged sums.
// The caller holds the shared lock, so grains_ and staged_ cannot change meanwhile. For 150000
// rows, chunks is 3 (the last holding 18928 rows) and n_partials is 192.
void MetalHistBackend::run_on_device(CallBuffers& set, std::span<const std::uint32_t> rows,
                                     std::span<tree::GradStats> hist, bool scatter) {
  const MetalContext& ctx = *ctx_;
  const std::shared_ptr<api::CommandBuffer> cb = command_buffer(ctx);
  set.rows.write(0, std::as_bytes(rows));
  const std::size_t n = rows.size();
  const std::size_t chunks = (n + CHUNK_ROWS - 1) / CHUNK_ROWS;
  const auto total = static_cast<std::uint32_t>(total_bins_);
  const auto n_partials = static_cast<std::uint32_t>(chunks * SLICES);
  const api::Size3 grid{groups_.size(), SLICES, 1};
  if (scatter) {
    // Scatter path: the gather kernel copies the node rows' grains into gathered_ in node order.
    // Each chunk then reads its grains at c x 65536 x 16 bytes, matching its row ids at c x 65536
    // x 4. rows_ is passed as the stride of the feature-major store.
    const GatherArgs gather{static_cast<std::uint32_t>(n)};
    encode(ctx, *cb,
           Launch{Kernel::HistGather,
                  {{&set.rows, 0}, {&*grains_, 0}, {&*gathered_, 0}},
                  {record(gather)},
                  linear(n),
                  linear(256),
                  false});
    for (std::size_t c = 0; c < chunks; ++c) {
      const ScatterArgs args{static_cast<std::uint32_t>(std::min(CHUNK_ROWS, n - c * CHUNK_ROWS)),
                             static_cast<std::uint32_t>(c), SLICES, total, static_cast<std::uint32_t>(rows_)};
      encode(ctx, *cb,
             Launch{Kernel::HistScatterU16,
                    {{&*store16_, 0},
                     {&set.rows, c * CHUNK_ROWS * 4},
                     {&*gathered_, c * CHUNK_ROWS * sizeof(I64Pair)},
                     {&*blocks_, 0},
                     {&*scan_groups_, 0},
                     {&set.partials, 0}},
                    {record(args)},
                    grid,
                    linear(256),
                    true});
    }
    // The merge kernels run one thread per bin, 64 per group, and fold the n_partials partials
    // into set.hist.
    const PiecesArgs pieces{n_partials, total};
    encode(ctx, *cb,
           Launch{Kernel::HistMergePieces,
                  {{&set.partials, 0}, {&set.hist, 0}},
                  {record(pieces)},
                  linear(total),
                  linear(64),
                  false});
  } else {
    // Register scan: the kernel width follows wide_, and grains_ is bound whole because the scan
    // reads it by row id.
    const HistRun run{total, static_cast<std::uint32_t>(n_records_), 1};
    for (std::size_t c = 0; c < chunks; ++c) {
      const ChunkArgs args{static_cast<std::uint32_t>(std::min(CHUNK_ROWS, n - c * CHUNK_ROWS)),
                           static_cast<std::uint32_t>(c), SLICES};
      encode(ctx, *cb,
             Launch{wide_ ? Kernel::HistScanU32 : Kernel::HistScanU16,
                    {{&set.rows, c * CHUNK_ROWS * 4},
                     {&*records_, 0},
                     {&*grains_, 0},
                     {&*blocks_, 0},
                     {&*scan_groups_, 0},
                     {&set.partials, 0}},
                    {record(args), record(run)},
                    grid,
                    linear(32),
                    true});
    }
    const MergeArgs merge{n_partials};
    encode(ctx, *cb,
           Launch{Kernel::HistMerge,
                  {{&set.partials, 0}, {&set.hist, 0}},
                  {record(merge), record(run)},
                  linear(total),
                  linear(64),
                  false});
  }
  cb->commit();
  completed(*cb);
  // Each bin's i64 grain sums go back to stats through the same domains that produced them.
  const std::span<const I64Pair> sums = set.hist.as_slice_mut<I64Pair>(total_bins_);
  for (std::size_t b = 0; b < total_bins_; ++b) hist[b] = staged_.to_stats(sums[b].grad, sums[b].hess);
}

// Hands the call to the CPU backend, and counts it, whenever the device may not serve it. That
// covers too few rows, a dataset other than the one uploaded, an out-of-range row id, a gradient
// count other than rows_, failed staging, a slice that fails the gate for this row count, or any
// device error.
void MetalHistBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                             std::span<const data::GradPair> grads, std::span<tree::GradStats> hist) {
  auto cpu = [&] {
    COUNTS.cpu.fetch_add(1, std::memory_order_relaxed);
    cpu_.build(index, rows, grads, hist);
  };
  if (rows.size() < tree::hist::PARALLEL_MIN_ROWS) return cpu();
  if (index.n_rows != rows_ || index.n_features != features_ || index.cuts.total_bins() != total_bins_ ||
      rows.size() > rows_ || hist.size() != total_bins_) {
    return cpu();
  }
  for (std::uint32_t r : rows) {
    if (r >= rows_) return cpu();
  }
  if (grads.size() != rows_) return cpu();
  std::shared_lock<std::shared_mutex> lock(staged_mutex_);
  // A shared lock cannot be upgraded, so it is dropped for stage's exclusive lock and then
  // retaken. The slice is checked again because another thread may restage in between.
  if (!staged_.is(grads)) {
    lock.unlock();
    stage(grads, false);
    lock.lock();
    if (!staged_.is(grads)) {
      lock.unlock();
      return cpu();
    }
  }
  if (!staged_.passes_gate(rows.size())) {
    // The lock is released before the CPU build, which does not read the staged grains, so other
    // threads can stage meanwhile.
    lock.unlock();
    return cpu();
  }
  const bool scatter = store16_.has_value() && scatter_row_bound(staged_) >= SCATTER_GROUP_ROWS;
  std::unique_ptr<CallBuffers> set;
  try {
    set = checkout();
    run_on_device(*set, rows, hist, scatter);
  } catch (const VelmarindError&) {
    if (set) checkin(std::move(set));
    lock.unlock();
    return cpu();
  }
  checkin(std::move(set));
  (scatter ? COUNTS.scatter : COUNTS.register_scan).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::unique_ptr<tree::hist::HistogramBackend> new_hist_backend(const data::GHistIndex& index) {
  // The context is built once per process, and its stored failure text is rethrown on every later
  // call.
  const ContextState& state = force_context();
  if (!state.context) throw VelmarindError::gpu_backend(state.failure);
  return std::make_unique<MetalHistBackend>(state.context, index);
}

HistogramCounts histogram_counts() noexcept {
  return HistogramCounts{COUNTS.register_scan.load(), COUNTS.scatter.load(), COUNTS.cpu.load()};
}

}  // namespace velmarind::backend::metal
