// Copies the grain pair of every listed row into the gathered array, in
// row-listing order. A grain pair is two i64 (gradient, hessian), read here
// as four u32 words.
struct GatherArgs {
  n: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

@group(0) @binding(0) var<uniform> args: GatherArgs;
@group(0) @binding(1) var<storage, read> rows: array<u32>;
@group(0) @binding(2) var<storage, read> grains: array<vec4<u32>>;
@group(0) @binding(3) var<storage, read_write> gathered: array<vec4<u32>>;

@compute @workgroup_size(LINEAR_THREADS)
fn hist_gather(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.y * GRID_X + gid.x;
  if (i >= args.n) {
    return;
  }
  gathered[i] = grains[rows[i]];
}
