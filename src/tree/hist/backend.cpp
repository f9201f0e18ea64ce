#include "tree/hist/backend.h"

#include <algorithm>

#include "error/invariant.h"
#include "parallel/parallel.h"
#include "tree/hist/walk.h"

namespace velmarind::tree::hist {

namespace {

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
  // The strategy does not depend on the features, so a listed feature's
  // cells get the bits a build of every feature gives them.
  const std::size_t threads = rows.size() < PARALLEL_MIN_ROWS ? 1 : parallel::num_threads();
  switch (choose_strategy(index, rows, threads)) {
    case Strategy::Serial: serial(index, rows, grads, hist, features); return;
    case Strategy::ByFeatures:
      if (walk::contiguous(rows)) {
        const std::size_t start = rows[0];
        walk::by_features(index, walk::RowRange{start, start + rows.size()}, grads, hist, features);
      } else {
        walk::by_features(index, rows, grads, hist, features);
      }
      return;
    case Strategy::Blocks: accumulate_blocks(index, rows, grads, hist, features); return;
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
                       const HistFeatures& features) {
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
  const std::size_t width = std::clamp<std::size_t>(parallel::num_threads(), 1, chunks);
  std::vector<std::vector<GradStats>> partials(width);
  for (std::size_t wave = 0; wave * width < chunks; ++wave) {
    const std::size_t first = wave * width;
    const std::size_t count = std::min(width, chunks - first);
    parallel::for_each_index(count, [&](std::size_t i) {
      std::vector<GradStats>& partial = partials[i];
      if (partial.empty()) {
        partial.assign(total, GradStats{});
      } else {
        walk::zero_ranges(partial, ranges);
      }
      const std::size_t begin = (first + i) * len;
      walk::accumulate(index, rows.subspan(begin, std::min(len, n - begin)), grads, partial, features);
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
