// The training rows that reached one leaf of a newly grown tree. Every tree
// builder returns one per leaf, in the order it filed its leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmarind::tree::builder {

struct LeafRows {
  std::size_t node_id = 0;
  std::vector<std::uint32_t> rows;  // row ids of the binned index, in partition order

  friend bool operator==(const LeafRows&, const LeafRows&) = default;
};

}  // namespace velmarind::tree::builder
