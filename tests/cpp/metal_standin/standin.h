// A host stand-in for Metal: buffers in aligned host memory, one queue
// thread that runs committed command buffers one at a time in commit order,
// the kernels compiled as C++, injected faults and a hazard checker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/metal/api.h"

namespace velmarind::backend::metal::standin {

// Faults for the next operations of any stand-in device (counts: how many
// of the next such operations fail; 0: none).
struct Faults {
  std::atomic<int> allocations{0};          // new_buffer gives null
  std::atomic<int> allocation_skip{0};      // allocations that still succeed before those fail
  std::atomic<int> command_buffers{0};      // command_buffer gives null
  std::atomic<int> command_buffer_skip{0};  // command buffers that still succeed before those fail
  std::atomic<int> encoders{0};             // compute_encoder gives null
  std::atomic<int> errors{0};               // the command buffer ends with status 5 and `error_text`
  std::atomic<int> misaligned{0};           // the buffer's contents start 4 bytes past an 8-byte boundary
  std::atomic<int> late{0};                 // the command buffer completes `late_ms` late
  std::atomic<int> late_ms{0};
  std::string error_text = "Internal Error (0000000e:Internal Error)";
};
Faults& faults();
void clear_faults();

// Host writes to a buffer that an uncompleted command buffer uses.
std::uint64_t hazards() noexcept;
// Command buffers completed so far.
std::uint64_t completed_command_buffers() noexcept;

// A new stand-in device (its own queue thread per command queue).
std::shared_ptr<api::Device> new_device();

}  // namespace velmarind::backend::metal::standin
