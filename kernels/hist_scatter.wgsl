// Counts the split pieces of the gathered grains of one slice of the node's
// rows into the bins of one window of one feature, then writes the window's
// counters into the slice's partial histogram. A grain count g is counted
// as hi = g >> 16 (arithmetic) and lo = g & 0xFFFF in 32-bit counters; the
// host bounds the rows per slice so that no counter overflows.
const THREADS: u32 = 256u;

struct ScatterArgs {
  n_node_rows: u32,
  rows_per_slice: u32,
  n_rows: u32,
  total_bins: u32,
  wide: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

struct Window {
  feature: u32,
  fs: u32,
  nbins: u32,
  base: u32,
}

@group(0) @binding(0) var<uniform> args: ScatterArgs;
@group(0) @binding(1) var<storage, read> bins: array<u32>;
@group(0) @binding(2) var<storage, read> rows: array<u32>;
@group(0) @binding(3) var<storage, read> gathered: array<vec4<u32>>;
@group(0) @binding(4) var<storage, read> windows: array<Window>;
@group(0) @binding(5) var<storage, read_write> partials: array<vec4<u32>>;

var<workgroup> counters: array<atomic<u32>, 1024>;

fn load_bin(idx: u32) -> u32 {
  if (args.wide != 0u) {
    return bins[idx];
  }
  return (bins[idx >> 1u] >> ((idx & 1u) * 16u)) & 0xFFFFu;
}

// The low 32 bits of the i64 (lo, hi) shifted right arithmetically by 16.
fn hi_piece(lo: u32, hi: u32) -> u32 {
  return (lo >> 16u) | (hi << 16u);
}

@compute @workgroup_size(THREADS)
fn hist_scatter(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) tid: u32) {
  let w = windows[wg.x];
  let win_base = w.fs + w.base;
  var n_win = 0u;
  if (w.nbins > w.base) {
    n_win = min(WINDOW_BINS, w.nbins - w.base);
  }
  for (var c = tid; c < WINDOW_BINS * 4u; c += THREADS) {
    atomicStore(&counters[c], 0u);
  }
  workgroupBarrier();
  let slice_begin = wg.y * args.rows_per_slice;
  var slice_rows = 0u;
  if (slice_begin < args.n_node_rows) {
    slice_rows = min(args.rows_per_slice, args.n_node_rows - slice_begin);
  }
  let column = w.feature * args.n_rows;
  for (var i = tid; i < slice_rows; i += THREADS) {
    let b = load_bin(column + rows[slice_begin + i]) - win_base;
    if (b < n_win) {
      let q = gathered[slice_begin + i];
      atomicAdd(&counters[4u * b], hi_piece(q.x, q.y));
      atomicAdd(&counters[4u * b + 1u], q.x & 0xFFFFu);
      atomicAdd(&counters[4u * b + 2u], hi_piece(q.z, q.w));
      atomicAdd(&counters[4u * b + 3u], q.z & 0xFFFFu);
    }
  }
  workgroupBarrier();
  for (var b = tid; b < n_win; b += THREADS) {
    partials[wg.y * args.total_bins + win_base + b] =
        vec4<u32>(atomicLoad(&counters[4u * b]), atomicLoad(&counters[4u * b + 1u]),
                  atomicLoad(&counters[4u * b + 2u]), atomicLoad(&counters[4u * b + 3u]));
  }
}
