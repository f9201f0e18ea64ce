// Random full trees and timing helpers shared by the model benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "tree/regtree.h"

namespace velmarind::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Lcg {
  std::uint64_t s = 1;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
  float unit() { return static_cast<float>(next() & 0xFFFFFF) / 16777216.0f; }
};

// A full tree of the given depth on random features and thresholds, with
// random split gains when `with_gains` is set.
inline tree::RegTree full_tree(Lcg& g, std::size_t features, int depth, bool with_gains = false) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  std::vector<std::size_t> level{0};
  for (int d = 0; d < depth; ++d) {
    std::vector<std::size_t> next;
    for (std::size_t n : level) {
      const tree::NodeSplit split{static_cast<std::uint32_t>(g.next() % features), g.next() % 2 == 0,
                                  tree::SplitRule{tree::SplitRule::Threshold{g.unit() * 2.0f - 1.0f}}};
      const auto [a, b] = t.expand(n, split, g.unit() - 0.5f, 1.0f, g.unit() - 0.5f, 1.0f);
      if (with_gains) t.nodes[n].split_gain = g.unit() * 10.0f;
      next.push_back(a);
      next.push_back(b);
    }
    level.swap(next);
  }
  for (std::size_t i = t.nodes.size(); i-- > 0;) {
    auto& n = t.nodes[i];
    if (n.left != -1) n.sum_hess = t.nodes[n.left].sum_hess + t.nodes[n.right].sum_hess;
  }
  return t;
}

}  // namespace velmarind::bench
