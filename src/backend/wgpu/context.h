// The process-wide WebGPU context as the rest of the system sees it.
//
// The context (adapter, device, queue, the four compiled kernels) is built
// once, on first use, by whichever thread asks first; a failure is kept as
// text and repeated, never retried. The device code lives in
// backend/wgpu/device/ and is built only where wgpu-native's headers are
// installed; elsewhere every request reports the backend as unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmarind::backend::wgpu {

class Context {
 public:
  virtual ~Context() = default;
  // The chosen adapter's name.
  virtual const std::string& adapter_name() const noexcept = 0;
  // Set when the device failed the addition-order probe: its float adds
  // may differ from the CPU's, so prediction is refused on it (histograms,
  // whose sums are integers, still run there).
  virtual const std::optional<std::string>& note() const noexcept = 0;
};

// The context, or (null and) its construction failure text.
struct ContextState {
  std::shared_ptr<const Context> context;
  std::string failure;
};

// Names the directory holding the `wgpu` package's copy of wgpu-native,
// searched before the loader's search path when the library is first
// loaded (by the first context use; later calls change nothing).
void set_library_directory(std::string directory);

// Builds the context on first use; later calls return the stored result.
const ContextState& force_context();

// The first device error raised outside any error scope, if any. Once set,
// every histogram falls back to the CPU and every prediction fails with it.
std::optional<std::string> uncaptured_error();

// Why histograms were built where they were, counted over the process.
struct HistogramCounts {
  std::uint64_t device = 0;    // built on the device
  std::uint64_t small = 0;     // node under 8192 rows
  std::uint64_t mismatch = 0;  // index, rows, gradients or histogram do not fit the backend
  std::uint64_t unstaged = 0;  // the gradient slice could not be staged
  std::uint64_t gate = 0;      // the exactness gate or the counter bound failed
  std::uint64_t failure = 0;   // a buffer, command, wait, map or device error
};
HistogramCounts histogram_counts() noexcept;

namespace testing {
// Makes the next device command recorded on the calling thread invalid
// (its dispatch exceeds the workgroup limit), so that exactly that call
// meets a caught validation error.
void break_next_command() noexcept;
// Makes a queue write past the end of a buffer, outside any error scope, so
// that the device reports it to the uncaptured-error handler. For tests
// run in a process of their own: the error stays for the process's life.
void raise_uncaptured_error();
// Gives the built context an addition-order note, as a device that failed
// the probe would have. For tests run in a process of their own.
void force_addition_note(std::string note);
}  // namespace testing

}  // namespace velmarind::backend::wgpu
