#include <metal_stdlib>
#pragma clang fp contract(off)
using namespace metal;

// Histogram kernels: node histograms of exact integer grain sums. A chunk
// of up to 65536 listing entries is cut into `slices` slices; every slice
// writes one full partial histogram (zeros where it has no entries).

struct GatherArgs {
  uint n;
};
struct ChunkArgs {
  uint chunk_rows;
  uint chunk_index;
  uint slices;
};
struct ScatterArgs {
  uint chunk_rows;
  uint chunk_index;
  uint slices;
  uint total_bins;
  uint n_rows;
};
struct HistRun {
  uint total_bins;
  uint n_records;
  uint features_per_group;
};
struct MergeArgs {
  uint n_partials;
};
struct PiecesArgs {
  uint n_partials;
  uint total_bins;
};
struct BlockInfo {
  uint fs[16];
  uint nbins[16];
};
struct ScanGroup {
  uint block;
  uint window_base;
};

// The first entry and entry count of slice `s` of a chunk.
static inline uint slice_start(uint chunk_rows, uint slices, uint s) {
  return s * ((chunk_rows + slices - 1u) / slices);
}
static inline uint slice_count(uint chunk_rows, uint slices, uint s) {
  uint len = (chunk_rows + slices - 1u) / slices;
  uint start = s * len;
  return start < chunk_rows ? min(len, chunk_rows - start) : 0u;
}
static inline uint window_bins(uint nbins, uint window_base) {
  return nbins > window_base ? min(256u, nbins - window_base) : 0u;
}

kernel void hist_gather(device const uint* rows [[buffer(0)]], device const long2* grains [[buffer(1)]],
                        device long2* gathered [[buffer(2)]], constant GatherArgs& args [[buffer(3)]],
                        uint i [[thread_position_in_grid]]) {
  if (i < args.n) gathered[i] = grains[rows[i]];
}

// One threadgroup of 32 threads per (scan group, slice); thread j sums
// window bins [8j, 8j + 8) in registers, entries in listing order.
template <bool WIDE>
static inline void scan_window(device const uint* rows, device const uint* records, device const long2* grains,
                               device const BlockInfo* blocks, device const ScanGroup* groups,
                               device long2* partials, constant ChunkArgs& args, constant HistRun& run,
                               uint2 group, uint t) {
  ScanGroup sg = groups[group.x];
  uint slot = t / 32u;
  uint j = t % 32u;
  uint fs = blocks[sg.block].fs[slot];
  uint nbins = blocks[sg.block].nbins[slot];
  uint n_win = window_bins(nbins, sg.window_base);
  int win_base = int(fs + sg.window_base);
  uint feature = sg.block * run.features_per_group + slot;
  uint words = WIDE ? 8u : 4u;
  uint word = WIDE ? (feature % 8u) : (feature % 8u) / 2u;
  uint shift = (!WIDE && (feature % 2u) == 1u) ? 16u : 0u;
  uint record = feature / 8u;
  long g[8];
  long h[8];
  for (uint k = 0; k < 8u; ++k) {
    g[k] = 0;
    h[k] = 0;
  }
  uint start = slice_start(args.chunk_rows, args.slices, group.y);
  uint count = slice_count(args.chunk_rows, args.slices, group.y);
  uint e = 0;
  for (; e + 4u <= count; e += 4u) {
    uint r[4];
    uint b[4];
    long2 p[4];
    for (uint q = 0; q < 4u; ++q) r[q] = rows[start + e + q];
    for (uint q = 0; q < 4u; ++q) {
      uint w = records[(r[q] * run.n_records + record) * words + word];
      b[q] = WIDE ? w : ((w >> shift) & 0xFFFFu);
    }
    for (uint q = 0; q < 4u; ++q) p[q] = grains[r[q]];
    for (uint q = 0; q < 4u; ++q) {
      int w = int(b[q]) - win_base;
      if (w >= 0 && uint(w) < n_win && uint(w) / 8u == j) {
        g[uint(w) % 8u] += p[q].x;
        h[uint(w) % 8u] += p[q].y;
      }
    }
  }
  for (; e < count; ++e) {
    uint r = rows[start + e];
    uint wd = records[(r * run.n_records + record) * words + word];
    uint b = WIDE ? wd : ((wd >> shift) & 0xFFFFu);
    long2 p = grains[r];
    int w = int(b) - win_base;
    if (w >= 0 && uint(w) < n_win && uint(w) / 8u == j) {
      g[uint(w) % 8u] += p.x;
      h[uint(w) % 8u] += p.y;
    }
  }
  ulong partial = ulong(args.chunk_index * args.slices + group.y) * ulong(run.total_bins);
  for (uint k = 0; k < 8u; ++k) {
    uint bin = 8u * j + k;
    if (bin < n_win) partials[partial + ulong(uint(win_base) + bin)] = long2(g[k], h[k]);
  }
}

kernel void hist_scan_u16(device const uint* rows [[buffer(0)]], device const uint* records [[buffer(1)]],
                          device const long2* grains [[buffer(2)]], device const BlockInfo* blocks [[buffer(3)]],
                          device const ScanGroup* groups [[buffer(4)]], device long2* partials [[buffer(5)]],
                          constant ChunkArgs& args [[buffer(6)]], constant HistRun& run [[buffer(7)]],
                          uint2 group [[threadgroup_position_in_grid]], uint t [[thread_index_in_threadgroup]]) {
  scan_window<false>(rows, records, grains, blocks, groups, partials, args, run, group, t);
}

kernel void hist_scan_u32(device const uint* rows [[buffer(0)]], device const uint* records [[buffer(1)]],
                          device const long2* grains [[buffer(2)]], device const BlockInfo* blocks [[buffer(3)]],
                          device const ScanGroup* groups [[buffer(4)]], device long2* partials [[buffer(5)]],
                          constant ChunkArgs& args [[buffer(6)]], constant HistRun& run [[buffer(7)]],
                          uint2 group [[threadgroup_position_in_grid]], uint t [[thread_index_in_threadgroup]]) {
  scan_window<true>(rows, records, grains, blocks, groups, partials, args, run, group, t);
}

kernel void hist_merge(device const long2* partials [[buffer(0)]], device long2* hist [[buffer(1)]],
                       constant MergeArgs& args [[buffer(2)]], constant HistRun& run [[buffer(3)]],
                       uint b [[thread_position_in_grid]]) {
  if (b >= run.total_bins) return;
  long2 sum = long2(0, 0);
  for (uint p = 0; p < args.n_partials; ++p) sum += partials[ulong(p) * ulong(run.total_bins) + ulong(b)];
  hist[b] = sum;
}

// One threadgroup of 256 threads per (scan group, slice): whole rows are
// added into 32-bit split pieces (gradient hi, lo, hessian hi, lo) of the
// window's bins in threadgroup memory.
kernel void hist_scatter_u16(device const ushort* store [[buffer(0)]], device const uint* rows [[buffer(1)]],
                             device const long2* gathered [[buffer(2)]],
                             device const BlockInfo* blocks [[buffer(3)]],
                             device const ScanGroup* groups [[buffer(4)]], device uint4* partials [[buffer(5)]],
                             constant ScatterArgs& args [[buffer(6)]],
                             uint2 group [[threadgroup_position_in_grid]],
                             uint t [[thread_index_in_threadgroup]]) {
  threadgroup atomic_uint counters[1024];
  for (uint i = t; i < 1024u; i += 256u) atomic_store_explicit(&counters[i], 0u, memory_order_relaxed);
  threadgroup_barrier(mem_flags::mem_threadgroup);
  ScanGroup sg = groups[group.x];
  uint n_win = window_bins(blocks[sg.block].nbins[0], sg.window_base);
  uint win_base = blocks[sg.block].fs[0] + sg.window_base;
  uint start = slice_start(args.chunk_rows, args.slices, group.y);
  uint count = slice_count(args.chunk_rows, args.slices, group.y);
  ulong column = ulong(sg.block) * ulong(args.n_rows);
  for (uint i = t; i < count; i += 256u) {
    uint e = start + i;
    uint w = uint(store[column + ulong(rows[e])]) - win_base;
    if (w >= n_win) continue;
    long2 p = gathered[e];
    atomic_fetch_add_explicit(&counters[4u * w], uint(p.x >> 16), memory_order_relaxed);
    atomic_fetch_add_explicit(&counters[4u * w + 1u], uint(p.x & 0xFFFF), memory_order_relaxed);
    atomic_fetch_add_explicit(&counters[4u * w + 2u], uint(p.y >> 16), memory_order_relaxed);
    atomic_fetch_add_explicit(&counters[4u * w + 3u], uint(p.y & 0xFFFF), memory_order_relaxed);
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  ulong partial = ulong(args.chunk_index * args.slices + group.y) * ulong(args.total_bins);
  for (uint b = t; b < n_win; b += 256u) {
    partials[partial + ulong(win_base + b)] =
        uint4(atomic_load_explicit(&counters[4u * b], memory_order_relaxed),
              atomic_load_explicit(&counters[4u * b + 1u], memory_order_relaxed),
              atomic_load_explicit(&counters[4u * b + 2u], memory_order_relaxed),
              atomic_load_explicit(&counters[4u * b + 3u], memory_order_relaxed));
  }
}

kernel void hist_merge_pieces(device const uint4* partials [[buffer(0)]], device long2* hist [[buffer(1)]],
                              constant PiecesArgs& args [[buffer(2)]], uint b [[thread_position_in_grid]]) {
  if (b >= args.total_bins) return;
  long g_hi = 0;
  long g_lo = 0;
  long h_hi = 0;
  long h_lo = 0;
  for (uint p = 0; p < args.n_partials; ++p) {
    uint4 v = partials[ulong(p) * ulong(args.total_bins) + ulong(b)];
    g_hi += long(as_type<int>(v.x));
    g_lo += long(v.y);
    h_hi += long(as_type<int>(v.z));
    h_lo += long(v.w);
  }
  hist[b] = long2(g_hi * 65536 + g_lo, h_hi * 65536 + h_lo);
}

// Prediction kernels: one thread per row adds the trees of a range to its
// margins, in tree order, weight x leaf with two roundings.

struct PNode {
  uint slot;
  uint key;
  uint left;
  uint aux;
};
struct PTree {
  uint root;
  float weight;
  uint output;
  uint vector;
};
struct PTree8 {
  uint root;
  float weight;
};
struct PredictArgs {
  uint n_rows;
  uint n_cols;
  uint k;
  uint tree_begin;
  uint tree_end;
};
struct PredictArgs8 {
  uint n_rows;
  uint n_cols;
  uint tree_begin;
  uint tree_end;
};

// The order-preserving key of f32 bits: 0 for NaN, -0.0 as +0.0.
static inline uint key_of(uint bits) {
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0u;
  if (bits == 0x80000000u) bits = 0u;
  return bits ^ ((bits & 0x80000000u) != 0u ? 0xFFFFFFFFu : 0x80000000u);
}

static inline uint category_of(float v) {
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  if (v <= 0.0f) return 0u;
  return uint(v);
}

kernel void forest_predict(device const PNode* nodes [[buffer(0)]], device const uint* categories [[buffer(1)]],
                           device const float* leaf_vectors [[buffer(2)]], device const PTree* trees [[buffer(3)]],
                           device const float* rows [[buffer(4)]], device float* out [[buffer(5)]],
                           constant PredictArgs& args [[buffer(6)]], uint r [[thread_position_in_grid]]) {
  if (r >= args.n_rows) return;
  device const float* row = rows + ulong(r) * ulong(args.n_cols);
  float acc = args.k == 1u ? out[r] : 0.0f;
  for (uint t = args.tree_begin; t < args.tree_end; ++t) {
    PTree tree = trees[t];
    uint i = tree.root;
    while (nodes[i].left != i) {
      PNode n = nodes[i];
      float v = row[n.slot / 32u];
      if ((n.aux & 1u) != 0u) {
        bool go_left;
        if (isnan(v)) {
          go_left = (n.aux & 2u) != 0u;
        } else {
          uint c = category_of(v);
          go_left = false;
          for (uint q = n.key; q < (n.aux >> 2); ++q) {
            if (categories[q] == c) {
              go_left = true;
              break;
            }
          }
        }
        i = go_left ? n.left : n.left + 1u;
      } else {
        uint bits = as_type<uint>(v);
        if ((n.slot & 16u) != 0u) bits ^= 0x80000000u;
        i = key_of(bits) > n.key ? n.left + 1u : n.left;
      }
    }
    PNode leaf = nodes[i];
    if (tree.vector != 0u) {
      for (uint j = 0; j < args.k; ++j) {
        ulong o = ulong(r) * ulong(args.k) + ulong(j);
        float product = tree.weight * leaf_vectors[leaf.aux + j];
        out[o] = out[o] + product;
      }
    } else {
      float product = tree.weight * as_type<float>(leaf.aux);
      if (args.k == 1u) {
        acc = acc + product;
      } else {
        ulong o = ulong(r) * ulong(args.k) + ulong(tree.output);
        out[o] = out[o] + product;
      }
    }
  }
  if (args.k == 1u) out[r] = acc;
}

// Narrow nodes: (threshold or leaf bits, packed word) with the left child
// in bits 0-14 relative to the root, the feature in bits 15-29, MIRRORED in
// bit 30 and LEAF in bit 31. Thresholds compare by their order keys.
kernel void forest_predict8(device const uint2* nodes [[buffer(0)]], device const PTree8* trees [[buffer(1)]],
                            device const float* rows [[buffer(2)]], device float* out [[buffer(3)]],
                            constant PredictArgs8& args [[buffer(4)]], uint r [[thread_position_in_grid]]) {
  if (r >= args.n_rows) return;
  device const float* row = rows + ulong(r) * ulong(args.n_cols);
  float acc = out[r];
  for (uint t = args.tree_begin; t < args.tree_end; ++t) {
    PTree8 tree = trees[t];
    uint i = 0;
    uint2 n = nodes[tree.root];
    while ((n.y & 0x80000000u) == 0u) {
      uint bits = as_type<uint>(row[(n.y >> 15) & 0x7FFFu]);
      if ((n.y & 0x40000000u) != 0u) bits ^= 0x80000000u;
      uint child = n.y & 0x7FFFu;
      i = key_of(bits) > key_of(n.x) ? child + 1u : child;
      n = nodes[tree.root + i];
    }
    float product = tree.weight * as_type<float>(n.x);
    acc = acc + product;
  }
  out[r] = acc;
}
