// wgpu-native's entry points, resolved at run time from the library that
// the `wgpu` wheel installs. Only the device code includes this header.
#pragma once

#include <webgpu.h>
#include <wgpu.h>

#include <string>

namespace velmarind::backend::wgpu::device {

// The one library version accepted (wgpu-native 29.0.1.1).
inline constexpr std::uint32_t WGPU_VERSION = 0x1d000101u;

#define VELMARIND_WGPU_ENTRIES(X)         \
  X(GetVersion)                           \
  X(CreateInstance)                       \
  X(InstanceEnumerateAdapters)            \
  X(InstanceProcessEvents)                \
  X(InstanceRelease)                      \
  X(AdapterGetInfo)                       \
  X(AdapterInfoFreeMembers)               \
  X(AdapterHasFeature)                    \
  X(AdapterGetLimits)                     \
  X(AdapterRequestDevice)                 \
  X(AdapterRelease)                       \
  X(DeviceGetQueue)                       \
  X(DevicePushErrorScope)                 \
  X(DevicePopErrorScope)                  \
  X(DeviceCreateShaderModule)             \
  X(DeviceCreateComputePipeline)          \
  X(DeviceCreateBindGroup)                \
  X(DeviceCreateBuffer)                   \
  X(DeviceCreateCommandEncoder)           \
  X(DevicePoll)                           \
  X(DeviceRelease)                        \
  X(QueueRelease)                         \
  X(ShaderModuleRelease)                  \
  X(ComputePipelineGetBindGroupLayout)    \
  X(ComputePipelineRelease)               \
  X(BindGroupLayoutRelease)               \
  X(BindGroupRelease)                     \
  X(BufferGetMappedRange)                 \
  X(BufferGetConstMappedRange)            \
  X(BufferMapAsync)                       \
  X(BufferUnmap)                          \
  X(BufferRelease)                        \
  X(QueueWriteBuffer)                     \
  X(QueueSubmitForIndex)                  \
  X(CommandEncoderBeginComputePass)       \
  X(CommandEncoderCopyBufferToBuffer)     \
  X(CommandEncoderFinish)                 \
  X(CommandEncoderRelease)                \
  X(CommandBufferRelease)                 \
  X(ComputePassEncoderSetPipeline)        \
  X(ComputePassEncoderSetBindGroup)       \
  X(ComputePassEncoderDispatchWorkgroups) \
  X(ComputePassEncoderEnd)                \
  X(ComputePassEncoderRelease)

struct Api {
#define VELMARIND_WGPU_FIELD(name) decltype(&::wgpu##name) name = nullptr;
  VELMARIND_WGPU_ENTRIES(VELMARIND_WGPU_FIELD)
#undef VELMARIND_WGPU_FIELD
};

// Loads the library once and resolves every entry point; throws the text
// "loading the wgpu library failed: {}" on failure (kept and repeated).
const Api& api();

}  // namespace velmarind::backend::wgpu::device
