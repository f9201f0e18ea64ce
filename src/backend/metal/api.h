// The part of Metal the backend uses, as an interface of our own: the
// device, shared-storage buffers, the command queue, command buffers with
// commit, wait, status and error text, and compute encoders. The platform
// implementation sends the matching Objective-C messages and exists only on
// macOS; elsewhere `system_default_device` has no device to give. Tests
// plug in a host stand-in that runs the kernels on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmarind::backend::metal::api {

struct Size3 {
  std::uint64_t x = 1, y = 1, z = 1;
};

// A buffer in storage shared between host and device.
class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual void* contents() noexcept = 0;
  virtual std::size_t length() const noexcept = 0;
  // The host is about to write the buffer's contents; the platform ignores
  // it, the stand-in checks it against uncompleted command buffers.
  virtual void host_writes() noexcept {}
};

class Function {
 public:
  virtual ~Function() = default;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
};

class Library {
 public:
  virtual ~Library() = default;
  // The kernel function of that name; null when the library has none.
  virtual std::unique_ptr<Function> new_function(std::string_view name) = 0;
};

class ComputeEncoder {
 public:
  virtual ~ComputeEncoder() = default;
  virtual void set_pipeline(const Pipeline& pipeline) = 0;
  // The buffer stays alive while the command buffer uses it.
  virtual void set_buffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::uint32_t index) = 0;
  virtual void set_bytes(const void* data, std::size_t length, std::uint32_t index) = 0;
  virtual void dispatch_threadgroups(Size3 groups, Size3 threads_per_group) = 0;
  virtual void dispatch_threads(Size3 threads, Size3 threads_per_group) = 0;
  virtual void end_encoding() = 0;
};

// Metal's command buffer status values.
inline constexpr std::uint64_t STATUS_COMPLETED = 4;
inline constexpr std::uint64_t STATUS_ERROR = 5;

class CommandBuffer {
 public:
  virtual ~CommandBuffer() = default;
  // A new compute encoder; null when the platform gives none.
  virtual std::unique_ptr<ComputeEncoder> compute_encoder() = 0;
  virtual void commit() = 0;
  virtual void wait_until_completed() = 0;
  virtual std::uint64_t status() const = 0;
  // The localized description of the command buffer's error, if any.
  virtual std::optional<std::string> error_text() const = 0;
};

class CommandQueue {
 public:
  virtual ~CommandQueue() = default;
  // A new command buffer; null when the platform gives none.
  virtual std::shared_ptr<CommandBuffer> command_buffer() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  // Null when the platform gives none.
  virtual std::unique_ptr<CommandQueue> new_command_queue() = 0;
  // Compiles kernel source with safe math (no fast-math); null with
  // `error` set to the failure's description.
  virtual std::unique_ptr<Library> new_library(std::string_view source, std::string& error) = 0;
  virtual std::unique_ptr<Pipeline> new_pipeline(const Function& function, std::string& error) = 0;
  // A zero-filled shared buffer of `length` bytes; null when it cannot be had.
  virtual std::shared_ptr<Buffer> new_buffer(std::size_t length) = 0;
};

// The platform's system default device; null without one.
std::shared_ptr<Device> system_default_device();

}  // namespace velmarind::backend::metal::api
