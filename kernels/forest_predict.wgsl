// Adds the leaves of the trees [tree_begin, tree_end) to each row's margins,
// tree by tree in order. Every addition is the device's own f32 add when
// both operands and the sum are normal numbers, and otherwise an exact
// integer emulation of IEEE binary32 addition, so the margins equal the
// CPU's bit for bit whatever the device does with subnormals or NaN.
struct PredictArgs {
  n_rows: u32,
  n_cols: u32,
  k: u32,
  tree_begin: u32,
  tree_end: u32,
  soft: u32,
  pad0: u32,
  pad1: u32,
}

struct PNode {
  slot: u32,
  key: u32,
  left: u32,
  aux: u32,
}

struct PTree {
  root: u32,
  output: u32,
  vector: u32,
  pad: u32,
}

@group(0) @binding(0) var<uniform> args: PredictArgs;
@group(0) @binding(1) var<storage, read> nodes: array<PNode>;
@group(0) @binding(2) var<storage, read> categories: array<u32>;
@group(0) @binding(3) var<storage, read> leaf_vectors: array<u32>;
@group(0) @binding(4) var<storage, read> trees: array<PTree>;
@group(0) @binding(5) var<storage, read> rows: array<u32>;
@group(0) @binding(6) var<storage, read_write> out: array<u32>;

fn is_nan(b: u32) -> bool {
  return (b & 0x7FFFFFFFu) > 0x7F800000u;
}

fn key_of(bits: u32) -> u32 {
  if (is_nan(bits)) {
    return 0u;
  }
  var b = bits;
  if (b == 0x80000000u) {
    b = 0u;
  }
  return b ^ (bitcast<u32>(bitcast<i32>(b) >> 31u) | 0x80000000u);
}

fn category_of(bits: u32) -> u32 {
  if ((bits & 0x80000000u) != 0u) {
    return 0u;
  }
  if (((bits >> 23u) & 0xFFu) >= 159u) {
    return 0xFFFFFFFFu;
  }
  return u32(bitcast<f32>(bits));
}

fn cat_in_set(c: u32, begin: u32, end: u32) -> bool {
  for (var i = begin; i < end; i += 1u) {
    if (categories[i] == c) {
      return true;
    }
  }
  return false;
}

fn soft_add(a: u32, b: u32) -> u32 {
  if (is_nan(a)) {
    return a | 0x400000u;
  }
  if (is_nan(b)) {
    return b | 0x400000u;
  }
  let swap = (b & 0x7FFFFFFFu) > (a & 0x7FFFFFFFu);
  let x = select(a, b, swap);
  let y = select(b, a, swap);
  let ex = (x >> 23u) & 0xFFu;
  let ey = (y >> 23u) & 0xFFu;
  if (ex == 255u) {
    if (ey == 255u && (x ^ y) == 0x80000000u) {
      return 0xFFC00000u;
    }
    return x;
  }
  if ((y & 0x7FFFFFFFu) == 0u) {
    if ((x & 0x7FFFFFFFu) == 0u) {
      return x & y;
    }
    return x;
  }
  var mx = (x & 0x7FFFFFu) << 6u;
  var my = (y & 0x7FFFFFu) << 6u;
  var e = i32(ex);
  var e_y = i32(ey);
  if (e == 0) {
    e = 1;
  } else {
    mx = mx | (1u << 29u);
  }
  if (e_y == 0) {
    e_y = 1;
  } else {
    my = my | (1u << 29u);
  }
  let d = e - e_y;
  if (d >= 32) {
    my = select(0u, 1u, my != 0u);
  } else if (d > 0) {
    let lost = my & ((1u << u32(d)) - 1u);
    my = (my >> u32(d)) | select(0u, 1u, lost != 0u);
  }
  let sign = x & 0x80000000u;
  var m = 0u;
  if ((x & 0x80000000u) == (y & 0x80000000u)) {
    m = mx + my;
    if ((m & (1u << 30u)) != 0u) {
      m = (m >> 1u) | (m & 1u);
      e = e + 1;
    }
  } else {
    m = mx - my;
    if (m == 0u) {
      return 0u;
    }
    let s = min(i32(countLeadingZeros(m)) - 2, e - 1);
    if (s > 0) {
      m = m << u32(s);
      e = e - s;
    }
  }
  let low = m & 0x3Fu;
  m = m >> 6u;
  if (low > 0x20u || (low == 0x20u && (m & 1u) != 0u)) {
    m = m + 1u;
  }
  if ((m & (1u << 24u)) != 0u) {
    m = m >> 1u;
    e = e + 1;
  }
  if (e >= 255) {
    return sign | 0x7F800000u;
  }
  if ((m & 0x800000u) == 0u) {
    return sign | m;
  }
  return sign | (u32(e) << 23u) | (m & 0x7FFFFFu);
}

fn is_normal(b: u32) -> bool {
  let e = (b >> 23u) & 0xFFu;
  return e >= 1u && e <= 254u;
}

fn add_f32(a: u32, b: u32) -> u32 {
  if (args.soft == 0u && is_normal(a) && is_normal(b)) {
    let s = bitcast<u32>(bitcast<f32>(a) + bitcast<f32>(b));
    if (is_normal(s)) {
      return s;
    }
  }
  return soft_add(a, b);
}

@compute @workgroup_size(LINEAR_THREADS)
fn forest_predict(@builtin(global_invocation_id) gid: vec3<u32>) {
  let r = gid.y * GRID_X + gid.x;
  if (r >= args.n_rows) {
    return;
  }
  let base = r * args.n_cols;
  let k = args.k;
  let scalar_run = k == 1u;
  var acc = 0u;
  if (scalar_run) {
    acc = out[r];
  }
  for (var t = args.tree_begin; t < args.tree_end; t += 1u) {
    let tree = trees[t];
    var idx = tree.root;
    loop {
      let n = nodes[idx];
      if (n.left == idx) {
        break;
      }
      let v = rows[base + n.slot / 32u];
      if ((n.aux & 1u) != 0u) {
        var go_left = false;
        if (is_nan(v)) {
          go_left = (n.aux & 2u) != 0u;
        } else {
          go_left = cat_in_set(category_of(v), n.key, n.aux >> 2u);
        }
        idx = select(n.left + 1u, n.left, go_left);
      } else {
        var b = v;
        if ((n.slot & 16u) != 0u) {
          b = v ^ 0x80000000u;
        }
        idx = select(n.left, n.left + 1u, key_of(b) > n.key);
      }
    }
    let leaf = nodes[idx].aux;
    if (tree.vector != 0u) {
      for (var j = 0u; j < k; j += 1u) {
        out[r * k + j] = add_f32(out[r * k + j], leaf_vectors[leaf + j]);
      }
    } else if (scalar_run) {
      acc = add_f32(acc, leaf);
    } else {
      let o = r * k + tree.output;
      out[o] = add_f32(out[o], leaf);
    }
  }
  if (scalar_run) {
    out[r] = acc;
  }
}
