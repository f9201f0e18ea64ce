// The stand-in's compiled kernels: the Metal kernel source compiled as C++,
// with one dispatch adapter per kernel.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "backend/metal/api.h"

namespace velmarind::backend::metal::standin {

// What one encoded launch binds: at each index a buffer's contents at its
// offset, or a copy of an argument record.
struct Dispatch {
  std::array<void*, 16> args{};
  api::Size3 grid;
  api::Size3 threads;
  bool whole_groups = false;
};

// Runs one launch; threads of a threadgroup run in an order shuffled by
// `seed`, in phases split at barriers.
using Adapter = void (*)(const Dispatch& d, std::uint64_t seed);

// The adapter of a kernel name; null when the source has no such kernel.
Adapter find_kernel(std::string_view name);

}  // namespace velmarind::backend::metal::standin
