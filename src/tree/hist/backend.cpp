#include "tree/hist/backend.h"

#include <algorithm>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/hist/walk.h"

namespace velmarind::tree::hist {

namespace {

// A histogram of a node under 8192 rows, or of a row chunk of a larger one
// while fewer chunks than threads are summed, is cut into runs of features,
// one task each (the same bits as one walk: each cell still receives its
// rows in order). Every task reads all the rows' ids and pairs, so the runs
// stay long: at most MAX_FEATURE_TASKS of them, and one per
// ROWS_PER_FEATURE_TASK rows.
constexpr std::size_t MAX_FEATURE_TASKS = 4;
constexpr std::size_t ROWS_PER_FEATURE_TASK = 1024;

// Feature tasks over `n_features` features for `rows` rows when `others`
// other tasks share a pool of `threads` threads (1: one walk).
std::size_t feature_tasks(std::size_t n_features, std::size_t rows, std::size_t threads,
                          std::size_t others) noexcept {
  if (threads < 2 || n_features < 2 || others >= threads) return 1;
  const std::size_t want = std::min({MAX_FEATURE_TASKS, (threads + others - 1) / std::max<std::size_t>(others, 1),
                                     rows / ROWS_PER_FEATURE_TASK, n_features});
  return std::max<std::size_t>(want, 1);
}

// How many features a build of `features` fills.
std::size_t filled_features(const data::GHistIndex& index, const HistFeatures& features) noexcept {
  return features.all() ? index.n_features : features.list().size();
}

// Fills the cells of the features at positions [i0, i1) of `features`
// (positions in the list, or features themselves for every feature), one
// walk per run of consecutive features.
void fill_positions(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                    std::span<const data::GradPair> grads, std::span<GradStats> hist, const HistFeatures& features,
                    std::size_t i0, std::size_t i1) {
  if (features.all()) {
    walk::fill_features(index, rows, grads, hist, i0, i1);
    return;
  }
  const std::span<const std::uint32_t> list = features.list();
  for (std::size_t i = i0; i < i1;) {
    std::size_t j = i + 1;
    while (j < i1 && list[j] == list[j - 1] + 1) ++j;
    walk::fill_features(index, rows, grads, hist, list[i], std::size_t{list[j - 1]} + 1);
    i = j;
  }
}

// This thread and the idle workers of its pool, at most the pool's size
// (the pool's size for a thread outside every pool): feature tasks beyond
// them would only read the rows again on a busy pool.
std::size_t free_threads() {
  const parallel::ThreadPool* pool = parallel::current_worker_pool();
  if (pool == nullptr) return parallel::num_threads();
  return std::min(pool->num_threads(), 1 + pool->idle_workers());
}

// Fills `hist` at the bins of `features` with the rows' sums, one task per
// run of features (`tasks` >= 2, at most the features filled).
void by_feature_tasks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                      std::span<const data::GradPair> grads, std::span<GradStats> hist, std::size_t tasks,
                      const HistFeatures& features) {
  const std::size_t nf = filled_features(index, features);
  const std::size_t per = (nf + tasks - 1) / tasks;
  parallel::for_each_index((nf + per - 1) / per, [&](std::size_t t) {
    fill_positions(index, rows, grads, hist, features, t * per, std::min(nf, (t + 1) * per));
  });
}

void serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
            std::span<const data::GradPair> grads, std::span<GradStats> hist, const HistFeatures& features) {
  if (features.all()) {
    std::fill(hist.begin(), hist.end(), GradStats{});
  } else {
    walk::zero_ranges(hist, features.bin_ranges(index.cuts));
  }
  walk::accumulate(index, rows, grads, hist, features);
}

}  // namespace

Strategy choose_strategy(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::size_t threads) {
  if (rows.size() < PARALLEL_MIN_ROWS) return Strategy::Serial;
  if (index.columns.kind != data::ColumnKind::Dense) return Strategy::Blocks;
  if (!walk::contiguous(rows) && index.n_rows > SCATTERED_MAX_INDEX_ROWS) return Strategy::Blocks;
  return threads >= 2 ? Strategy::ByFeatures : Strategy::Serial;
}

void HistogramBackend::build_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                      std::span<const data::GradPair> grads, std::span<GradStats> hist,
                                      const HistFeatures&) {
  build(index, rows, grads, hist);
}

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const data::GradPair> grads, std::span<GradStats> hist) {
  build_features(index, rows, grads, hist, HistFeatures{});
}

void CpuBackend::build_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                std::span<const data::GradPair> grads, std::span<GradStats> hist,
                                const HistFeatures& features) {
  // Neither the strategy nor the feature tasks change a cell's bits, so a
  // listed feature's cells get the bits a build of every feature gives them.
  const std::size_t threads = rows.size() < PARALLEL_MIN_ROWS ? 1 : parallel::num_threads();
  switch (choose_strategy(index, rows, threads)) {
    case Strategy::Serial:
      // Row order per cell whichever way: feature tasks where they can run.
      if (const std::size_t tasks =
              rows.size() < 2 * ROWS_PER_FEATURE_TASK
                  ? 1
                  : feature_tasks(filled_features(index, features), rows.size(), free_threads(), 1);
          tasks >= 2) {
        VELMARIND_CHECK(hist.size() == index.cuts.total_bins(),
                        "histogram length must equal the binned index's bin count");
        walk::check_rows(rows, std::min(grads.size(), index.n_rows));
        by_feature_tasks(index, rows, grads, hist, tasks, features);
      } else {
        serial(index, rows, grads, hist, features);
      }
      return;
    case Strategy::ByFeatures:
      if (walk::contiguous(rows)) {
        const std::size_t start = rows[0];
        walk::by_features(index, walk::RowRange{start, start + rows.size()}, grads, hist, features);
      } else {
        walk::by_features(index, rows, grads, hist, features);
      }
      return;
    case Strategy::Blocks: accumulate_blocks(index, rows, grads, hist, features, &pool()); return;
  }
}

std::vector<GradStats> HistogramPool::take(std::size_t n) {
  std::vector<GradStats> out;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i].capacity() < n) continue;
      out = std::move(spare_[i]);
      spare_[i] = std::move(spare_.back());
      spare_.pop_back();
      break;
    }
  }
  out.resize(n);
  return out;
}

void HistogramPool::give(std::vector<GradStats>& hist) {
  std::vector<GradStats> taken = std::move(hist);
  hist = std::vector<GradStats>();
  if (taken.capacity() == 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  spare_.push_back(std::move(taken));
}

std::size_t chunk_rows(std::size_t n) noexcept {
  const std::size_t pieces = std::max<std::size_t>(n / CHUNK_TARGET_ROWS, 1);
  return std::max<std::size_t>((n + pieces - 1) / pieces, 1);
}

void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const data::GradPair> grads, std::span<GradStats> hist,
                       const HistFeatures& features, HistogramPool* spares) {
  VELMARIND_CHECK(hist.size() == index.cuts.total_bins(),
                  "histogram length must equal the binned index's bin count");
  const std::size_t n = rows.size();
  const std::size_t total = hist.size();
  const std::vector<BinRange> ranges = features.bin_ranges(index.cuts);
  if (n == 0) {
    walk::zero_ranges(hist, ranges);
    return;
  }
  const std::size_t len = chunk_rows(n);
  const std::size_t chunks = (n + len - 1) / len;
  const std::size_t threads = parallel::num_threads();
  const std::size_t width = std::clamp<std::size_t>(threads, 1, chunks);
  // While fewer chunks than threads are summed, each chunk is cut into
  // feature tasks (row order within the chunk, the same bits).
  const std::size_t nf = filled_features(index, features);
  const std::size_t groups = feature_tasks(nf, len, std::min(threads, std::min(width, chunks) + free_threads() - 1),
                                           std::min(width, chunks));
  const bool split = groups >= 2;
  const std::size_t per = (nf + groups - 1) / groups;
  if (split) walk::check_rows(rows, std::min(grads.size(), index.n_rows));
  // Partial sums from the spare buffers when there are some: a fresh one
  // costs more in page faults than the chunk it sums.
  std::vector<std::vector<GradStats>> partials(width);
  for (std::vector<GradStats>& partial : partials)
    partial = spares ? spares->take(total) : std::vector<GradStats>(total);
  for (std::size_t wave = 0; wave * width < chunks; ++wave) {
    const std::size_t first = wave * width;
    const std::size_t count = std::min(width, chunks - first);
    parallel::for_each_index(count * groups, [&](std::size_t task) {
      const std::size_t i = task / groups;
      std::vector<GradStats>& partial = partials[i];
      const std::size_t begin = (first + i) * len;
      const auto chunk = rows.subspan(begin, std::min(len, n - begin));
      if (split) {
        const std::size_t g = task % groups;
        fill_positions(index, chunk, grads, partial, features, std::min(nf, g * per), std::min(nf, (g + 1) * per));
      } else {
        walk::zero_ranges(partial, ranges);
        walk::accumulate(index, chunk, grads, partial, features);
      }
    });
    for (const BinRange& range : ranges) {
      parallel::for_chunks(range.end - range.begin, REDUCE_PIECE, [&](std::size_t, std::size_t lo, std::size_t hi) {
        const std::size_t b = range.begin + lo;
        const std::size_t e = range.begin + hi;
        std::size_t i = 0;
        if (wave == 0) {
          std::copy(partials[0].begin() + b, partials[0].begin() + e, hist.begin() + b);
          i = 1;
        }
        for (; i < count; ++i) {
          const GradStats* p = partials[i].data();
          for (std::size_t c = b; c < e; ++c) hist[c] += p[c];
        }
      });
    }
  }
  if (spares) {
    for (std::vector<GradStats>& partial : partials) spares->give(partial);
  }
}

std::vector<GradStats> reference_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<const data::GradPair> grads) {
  std::vector<GradStats> hist(index.cuts.total_bins());
  for (std::uint32_t r : rows) {
    VELMARIND_CHECK(r < index.n_rows && r < grads.size() && index.row_ptr[r + 1] <= index.bins.size(),
                    "a row id lies outside the gradient elements or the binned index");
    for (std::size_t p = index.row_ptr[r]; p < index.row_ptr[r + 1]; ++p) {
      const std::uint32_t id = index.bins.at(p);
      VELMARIND_CHECK(id < hist.size(), "a bin id lies outside the histogram");
      hist[id].add(grads[r]);
    }
  }
  return hist;
}

}  // namespace velmarind::tree::hist
