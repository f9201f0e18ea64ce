// Adds the slices' piece counters of one bin into its exact grain sums:
// hi counters are signed, lo counters unsigned; sum = hi * 65536 + lo.
struct MergeArgs {
  slices: u32,
  total_bins: u32,
  pad0: u32,
  pad1: u32,
}

@group(0) @binding(0) var<uniform> args: MergeArgs;
@group(0) @binding(1) var<storage, read> partials: array<vec4<u32>>;
@group(0) @binding(2) var<storage, read_write> hist: array<vec4<u32>>;

fn low_word(x: i64) -> u32 {
  return u32(x & 0xFFFFFFFFli);
}

fn high_word(x: i64) -> u32 {
  return u32((x >> 32u) & 0xFFFFFFFFli);
}

@compute @workgroup_size(LINEAR_THREADS)
fn hist_merge(@builtin(global_invocation_id) gid: vec3<u32>) {
  let b = gid.y * GRID_X + gid.x;
  if (b >= args.total_bins) {
    return;
  }
  var g_hi = 0li;
  var g_lo = 0li;
  var h_hi = 0li;
  var h_lo = 0li;
  for (var s = 0u; s < args.slices; s += 1u) {
    let p = partials[s * args.total_bins + b];
    g_hi += i64(bitcast<i32>(p.x));
    g_lo += i64(p.y);
    h_hi += i64(bitcast<i32>(p.z));
    h_lo += i64(p.w);
  }
  let g = g_hi * 65536li + g_lo;
  let h = h_hi * 65536li + h_lo;
  hist[b] = vec4<u32>(low_word(g), high_word(g), low_word(h), high_word(h));
}
