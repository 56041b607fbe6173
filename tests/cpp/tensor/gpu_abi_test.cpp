// Checks our declarations of the wgpu-native C API (wgpu_api.h) against the
// header shipped with the library at compile time, when the build can see it
// (sizes, alignments, field offsets, enum and flag values), and at run time
// that the loader finds a library of the release line they mirror.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "tensor/gpu/wgpu_api.h"
#include "tensor/gpu/wgpu_loader.h"

// The header is looked up in the project's Python environment (the wheel of
// the `wgpu` package); it is never copied into the tree.
#if __has_include("../../../.venv/lib/python3.11/site-packages/wgpu/resources/webgpu.h")
#define QN_SHIPPED_WEBGPU_H "../../../.venv/lib/python3.11/site-packages/wgpu/resources/webgpu.h"
#elif __has_include("../../../.venv/lib/python3.12/site-packages/wgpu/resources/webgpu.h")
// Reached only when the first path has no header, since the first match wins. The path climbs
// three directories because a quoted include is resolved from the directory of this source,
// tests/cpp/tensor.
#define QN_SHIPPED_WEBGPU_H "../../../.venv/lib/python3.12/site-packages/wgpu/resources/webgpu.h"
#elif __has_include("../../../.venv/lib/python3.13/site-packages/wgpu/resources/webgpu.h")
// If this last lookup fails too, the macro stays undefined and the layout checks below drop out of
// the build without an error; only the loader test at the end remains.
#define QN_SHIPPED_WEBGPU_H "../../../.venv/lib/python3.13/site-packages/wgpu/resources/webgpu.h"
#endif

#ifdef QN_SHIPPED_WEBGPU_H
#include QN_SHIPPED_WEBGPU_H

namespace {
namespace api = qn::tensor::wgpu_dense::api;

// Size matters because these structs are embedded in one another and some are passed as arrays,
// where it is the stride; alignment matters because it decides the padding around them. The last
// assert has no semicolon, so each use supplies it.
#define QN_SAME_STRUCT(ours, theirs)                                   \
  static_assert(sizeof(ours) == sizeof(theirs), #ours " size");        \
  static_assert(alignof(ours) == alignof(theirs), #ours " alignment")
// Compares one field by position and width. Both sides are looked up by the same name, so two
// fields of equal size swapped in our copy fail on offset although the size of the whole struct is
// unchanged. Types are not compared: two different pointer types at one offset pass.
#define QN_SAME_FIELD(ours, theirs, field)                                      \
  static_assert(offsetof(ours, field) == offsetof(theirs, field), #ours "." #field " offset"); \
  static_assert(sizeof(ours::field) == sizeof(theirs::field), #ours "." #field " size")
// Both sides go through std::uint64_t so that enumerators of unrelated types, flags and size
// constants can share one macro. The failure message is just our name for the value.
#define QN_SAME_VALUE(ours, theirs) static_assert(static_cast<std::uint64_t>(ours) == static_cast<std::uint64_t>(theirs), #ours)

// Held by value as the label or text of many structs below. With 64-bit pointers it takes 16
// bytes, so a label placed after an 8-byte nextInChain ends at 24, and a wrong size here would
// shift whatever follows it. The offsets quoted in later comments assume the same 64-bit target.
QN_SAME_STRUCT(api::StringView, WGPUStringView);
QN_SAME_FIELD(api::StringView, WGPUStringView, data);
QN_SAME_FIELD(api::StringView, WGPUStringView, length);
// Header of an extension struct, whose sType tells the library what the rest of the struct is.
// next takes 8 bytes and sType 4, and 4 bytes of tail padding bring the size to 16.
QN_SAME_STRUCT(api::ChainedStruct, WGPUChainedStruct);
QN_SAME_FIELD(api::ChainedStruct, WGPUChainedStruct, next);
QN_SAME_FIELD(api::ChainedStruct, WGPUChainedStruct, sType);
// The asynchronous calls return this by value, so its size takes part in how the result gets back
// to the caller.
QN_SAME_STRUCT(api::Future, WGPUFuture);
QN_SAME_FIELD(api::Future, WGPUFuture, id);
// Unlike the other callback structs checked here it has no mode, so callback follows nextInChain
// directly: offsets 0, 8, 16 and 24, 32 bytes in all.
QN_SAME_STRUCT(api::UncapturedErrorCallbackInfo, WGPUUncapturedErrorCallbackInfo);
QN_SAME_FIELD(api::UncapturedErrorCallbackInfo, WGPUUncapturedErrorCallbackInfo, nextInChain);
QN_SAME_FIELD(api::UncapturedErrorCallbackInfo, WGPUUncapturedErrorCallbackInfo, callback);
QN_SAME_FIELD(api::UncapturedErrorCallbackInfo, WGPUUncapturedErrorCallbackInfo, userdata1);
QN_SAME_FIELD(api::UncapturedErrorCallbackInfo, WGPUUncapturedErrorCallbackInfo, userdata2);
// The library fills this in memory that the caller provides, so a declaration that is too small
// would let it write past the end. Four string views after the chain pointer put backendType at 8
// + 4 * 16 = 72.
QN_SAME_STRUCT(api::AdapterInfo, WGPUAdapterInfo);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, nextInChain);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, vendor);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, architecture);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, device);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, description);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, backendType);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, adapterType);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, vendorID);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, deviceID);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, subgroupMinSize);
QN_SAME_FIELD(api::AdapterInfo, WGPUAdapterInfo, subgroupMaxSize);
// Used in both directions: the library writes supported limits into it and reads required ones
// from it. Most members are 32-bit counts, so two swapped ones would still give plausible numbers
// under the wrong names; hence the check of each field.
QN_SAME_STRUCT(api::Limits, WGPULimits);
QN_SAME_FIELD(api::Limits, WGPULimits, nextInChain);
QN_SAME_FIELD(api::Limits, WGPULimits, maxTextureDimension1D);
QN_SAME_FIELD(api::Limits, WGPULimits, maxTextureDimension2D);
QN_SAME_FIELD(api::Limits, WGPULimits, maxTextureDimension3D);
QN_SAME_FIELD(api::Limits, WGPULimits, maxTextureArrayLayers);
QN_SAME_FIELD(api::Limits, WGPULimits, maxBindGroups);
QN_SAME_FIELD(api::Limits, WGPULimits, maxBindGroupsPlusVertexBuffers);
QN_SAME_FIELD(api::Limits, WGPULimits, maxBindingsPerBindGroup);
QN_SAME_FIELD(api::Limits, WGPULimits, maxDynamicUniformBuffersPerPipelineLayout);
QN_SAME_FIELD(api::Limits, WGPULimits, maxDynamicStorageBuffersPerPipelineLayout);
QN_SAME_FIELD(api::Limits, WGPULimits, maxSampledTexturesPerShaderStage);
QN_SAME_FIELD(api::Limits, WGPULimits, maxSamplersPerShaderStage);
QN_SAME_FIELD(api::Limits, WGPULimits, maxStorageBuffersPerShaderStage);
QN_SAME_FIELD(api::Limits, WGPULimits, maxStorageTexturesPerShaderStage);
QN_SAME_FIELD(api::Limits, WGPULimits, maxUniformBuffersPerShaderStage);
// The first 64-bit limit. Fourteen 32-bit counts follow the chain pointer, 8 + 14 * 4 = 64, so no
// padding is needed. One count more would push it to 72, but one fewer would leave it at 64 behind
// padding, which this line alone could not notice.
QN_SAME_FIELD(api::Limits, WGPULimits, maxUniformBufferBindingSize);
QN_SAME_FIELD(api::Limits, WGPULimits, maxStorageBufferBindingSize);
QN_SAME_FIELD(api::Limits, WGPULimits, minUniformBufferOffsetAlignment);
QN_SAME_FIELD(api::Limits, WGPULimits, minStorageBufferOffsetAlignment);
// Ends at 92, while the 64-bit maxBufferSize needs a multiple of 8, so 4 bytes of padding follow
// and maxBufferSize starts at 96.
QN_SAME_FIELD(api::Limits, WGPULimits, maxVertexBuffers);
QN_SAME_FIELD(api::Limits, WGPULimits, maxBufferSize);
QN_SAME_FIELD(api::Limits, WGPULimits, maxVertexAttributes);
QN_SAME_FIELD(api::Limits, WGPULimits, maxVertexBufferArrayStride);
QN_SAME_FIELD(api::Limits, WGPULimits, maxInterStageShaderVariables);
QN_SAME_FIELD(api::Limits, WGPULimits, maxColorAttachments);
QN_SAME_FIELD(api::Limits, WGPULimits, maxColorAttachmentBytesPerSample);
QN_SAME_FIELD(api::Limits, WGPULimits, maxComputeWorkgroupStorageSize);
QN_SAME_FIELD(api::Limits, WGPULimits, maxComputeInvocationsPerWorkgroup);
QN_SAME_FIELD(api::Limits, WGPULimits, maxComputeWorkgroupSizeX);
QN_SAME_FIELD(api::Limits, WGPULimits, maxComputeWorkgroupSizeY);
QN_SAME_FIELD(api::Limits, WGPULimits, maxComputeWorkgroupSizeZ);
QN_SAME_FIELD(api::Limits, WGPULimits, maxComputeWorkgroupsPerDimension);
// The last limit starts at 148 and closes the struct at 152, a multiple of 8, so there is no tail
// padding.
QN_SAME_FIELD(api::Limits, WGPULimits, maxImmediateSize);
// There is no chain pointer in front, so featureCount sits at offset 0. The library allocates the
// features array and has its own call to release it.
QN_SAME_STRUCT(api::SupportedFeatures, WGPUSupportedFeatures);
QN_SAME_FIELD(api::SupportedFeatures, WGPUSupportedFeatures, featureCount);
QN_SAME_FIELD(api::SupportedFeatures, WGPUSupportedFeatures, features);
QN_SAME_STRUCT(api::InstanceDescriptor, WGPUInstanceDescriptor);
QN_SAME_FIELD(api::InstanceDescriptor, WGPUInstanceDescriptor, nextInChain);
QN_SAME_FIELD(api::InstanceDescriptor, WGPUInstanceDescriptor, requiredFeatureCount);
QN_SAME_FIELD(api::InstanceDescriptor, WGPUInstanceDescriptor, requiredFeatures);
QN_SAME_FIELD(api::InstanceDescriptor, WGPUInstanceDescriptor, requiredLimits);
QN_SAME_STRUCT(api::RequestAdapterOptions, WGPURequestAdapterOptions);
QN_SAME_FIELD(api::RequestAdapterOptions, WGPURequestAdapterOptions, nextInChain);
QN_SAME_FIELD(api::RequestAdapterOptions, WGPURequestAdapterOptions, featureLevel);
QN_SAME_FIELD(api::RequestAdapterOptions, WGPURequestAdapterOptions, powerPreference);
// The C API's boolean is 4 bytes wide. A one-byte bool here would leave backendType at 20, since
// the enum is aligned to 4 anyway, so the field's size check is what catches that mistake.
QN_SAME_FIELD(api::RequestAdapterOptions, WGPURequestAdapterOptions, forceFallbackAdapter);
QN_SAME_FIELD(api::RequestAdapterOptions, WGPURequestAdapterOptions, backendType);
QN_SAME_FIELD(api::RequestAdapterOptions, WGPURequestAdapterOptions, compatibleSurface);
// The device descriptor embeds this struct by value as defaultQueue, so its 24 bytes are part of
// that layout too.
QN_SAME_STRUCT(api::QueueDescriptor, WGPUQueueDescriptor);
QN_SAME_FIELD(api::QueueDescriptor, WGPUQueueDescriptor, nextInChain);
QN_SAME_FIELD(api::QueueDescriptor, WGPUQueueDescriptor, label);
// Holds three structs by value: defaultQueue at 48, deviceLostCallbackInfo at 48 + 24 = 72 and
// uncapturedErrorCallbackInfo at 72 + 40 = 112, which ends the struct at 144. A wrong size in one
// of them moves those after it.
QN_SAME_STRUCT(api::DeviceDescriptor, WGPUDeviceDescriptor);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, nextInChain);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, label);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, requiredFeatureCount);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, requiredFeatures);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, requiredLimits);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, defaultQueue);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, deviceLostCallbackInfo);
QN_SAME_FIELD(api::DeviceDescriptor, WGPUDeviceDescriptor, uncapturedErrorCallbackInfo);
QN_SAME_STRUCT(api::BufferDescriptor, WGPUBufferDescriptor);
QN_SAME_FIELD(api::BufferDescriptor, WGPUBufferDescriptor, nextInChain);
QN_SAME_FIELD(api::BufferDescriptor, WGPUBufferDescriptor, label);
// A 64-bit flag set. Declared with 32 bits it would still start at 24 and leave size at 32 because
// of alignment, so again only the width check would fail.
QN_SAME_FIELD(api::BufferDescriptor, WGPUBufferDescriptor, usage);
QN_SAME_FIELD(api::BufferDescriptor, WGPUBufferDescriptor, size);
QN_SAME_FIELD(api::BufferDescriptor, WGPUBufferDescriptor, mappedAtCreation);
// This binding layout and the three after it, for samplers, textures and storage textures, are
// needed even for buffer-only work, because a bind group layout entry contains one of each by
// value.
QN_SAME_STRUCT(api::BufferBindingLayout, WGPUBufferBindingLayout);
QN_SAME_FIELD(api::BufferBindingLayout, WGPUBufferBindingLayout, nextInChain);
QN_SAME_FIELD(api::BufferBindingLayout, WGPUBufferBindingLayout, type);
QN_SAME_FIELD(api::BufferBindingLayout, WGPUBufferBindingLayout, hasDynamicOffset);
QN_SAME_FIELD(api::BufferBindingLayout, WGPUBufferBindingLayout, minBindingSize);
QN_SAME_STRUCT(api::SamplerBindingLayout, WGPUSamplerBindingLayout);
QN_SAME_FIELD(api::SamplerBindingLayout, WGPUSamplerBindingLayout, nextInChain);
QN_SAME_FIELD(api::SamplerBindingLayout, WGPUSamplerBindingLayout, type);
QN_SAME_STRUCT(api::TextureBindingLayout, WGPUTextureBindingLayout);
QN_SAME_FIELD(api::TextureBindingLayout, WGPUTextureBindingLayout, nextInChain);
QN_SAME_FIELD(api::TextureBindingLayout, WGPUTextureBindingLayout, sampleType);
QN_SAME_FIELD(api::TextureBindingLayout, WGPUTextureBindingLayout, viewDimension);
QN_SAME_FIELD(api::TextureBindingLayout, WGPUTextureBindingLayout, multisampled);
QN_SAME_STRUCT(api::StorageTextureBindingLayout, WGPUStorageTextureBindingLayout);
QN_SAME_FIELD(api::StorageTextureBindingLayout, WGPUStorageTextureBindingLayout, nextInChain);
QN_SAME_FIELD(api::StorageTextureBindingLayout, WGPUStorageTextureBindingLayout, access);
QN_SAME_FIELD(api::StorageTextureBindingLayout, WGPUStorageTextureBindingLayout, format);
QN_SAME_FIELD(api::StorageTextureBindingLayout, WGPUStorageTextureBindingLayout, viewDimension);
// Passed as an array, so the size is the stride to the next entry. The nested layouts start at 32,
// 56, 72 and 96, which makes 120 bytes per entry; a stride error would spare the first entry and
// garble the second.
QN_SAME_STRUCT(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, nextInChain);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, binding);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, visibility);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, bindingArraySize);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, buffer);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, sampler);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, texture);
QN_SAME_FIELD(api::BindGroupLayoutEntry, WGPUBindGroupLayoutEntry, storageTexture);
QN_SAME_STRUCT(api::BindGroupLayoutDescriptor, WGPUBindGroupLayoutDescriptor);
QN_SAME_FIELD(api::BindGroupLayoutDescriptor, WGPUBindGroupLayoutDescriptor, nextInChain);
QN_SAME_FIELD(api::BindGroupLayoutDescriptor, WGPUBindGroupLayoutDescriptor, label);
QN_SAME_FIELD(api::BindGroupLayoutDescriptor, WGPUBindGroupLayoutDescriptor, entryCount);
QN_SAME_FIELD(api::BindGroupLayoutDescriptor, WGPUBindGroupLayoutDescriptor, entries);
// Also an array element. binding is 4 bytes wide at offset 8, so 4 bytes of padding come before
// the buffer handle at 16, and the sampler and texture view handles take up room even when the
// entry binds a buffer.
QN_SAME_STRUCT(api::BindGroupEntry, WGPUBindGroupEntry);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, nextInChain);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, binding);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, buffer);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, offset);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, size);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, sampler);
QN_SAME_FIELD(api::BindGroupEntry, WGPUBindGroupEntry, textureView);
QN_SAME_STRUCT(api::BindGroupDescriptor, WGPUBindGroupDescriptor);
QN_SAME_FIELD(api::BindGroupDescriptor, WGPUBindGroupDescriptor, nextInChain);
QN_SAME_FIELD(api::BindGroupDescriptor, WGPUBindGroupDescriptor, label);
QN_SAME_FIELD(api::BindGroupDescriptor, WGPUBindGroupDescriptor, layout);
QN_SAME_FIELD(api::BindGroupDescriptor, WGPUBindGroupDescriptor, entryCount);
QN_SAME_FIELD(api::BindGroupDescriptor, WGPUBindGroupDescriptor, entries);
QN_SAME_STRUCT(api::PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor);
QN_SAME_FIELD(api::PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor, nextInChain);
QN_SAME_FIELD(api::PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor, label);
QN_SAME_FIELD(api::PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor, bindGroupLayoutCount);
QN_SAME_FIELD(api::PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor, bindGroupLayouts);
QN_SAME_FIELD(api::PipelineLayoutDescriptor, WGPUPipelineLayoutDescriptor, immediateSize);
// chain has to be the first member: the library receives a pointer to the ChainedStruct and, after
// reading its sType, treats the same address as this whole struct. The code string then starts at
// 16.
QN_SAME_STRUCT(api::ShaderSourceWGSL, WGPUShaderSourceWGSL);
QN_SAME_FIELD(api::ShaderSourceWGSL, WGPUShaderSourceWGSL, chain);
QN_SAME_FIELD(api::ShaderSourceWGSL, WGPUShaderSourceWGSL, code);
// Has no member for the shader text. The WGSL source is attached through nextInChain, so it
// depends on the ChainedStruct layout and on the sType value checked further down.
QN_SAME_STRUCT(api::ShaderModuleDescriptor, WGPUShaderModuleDescriptor);
QN_SAME_FIELD(api::ShaderModuleDescriptor, WGPUShaderModuleDescriptor, nextInChain);
QN_SAME_FIELD(api::ShaderModuleDescriptor, WGPUShaderModuleDescriptor, label);
// Embedded by value in the compute pipeline descriptor, where it starts at 32, after the chain
// pointer, the label and the layout handle.
QN_SAME_STRUCT(api::ComputeState, WGPUComputeState);
QN_SAME_FIELD(api::ComputeState, WGPUComputeState, nextInChain);
QN_SAME_FIELD(api::ComputeState, WGPUComputeState, module);
QN_SAME_FIELD(api::ComputeState, WGPUComputeState, entryPoint);
QN_SAME_FIELD(api::ComputeState, WGPUComputeState, constantCount);
QN_SAME_FIELD(api::ComputeState, WGPUComputeState, constants);
QN_SAME_STRUCT(api::ComputePipelineDescriptor, WGPUComputePipelineDescriptor);
QN_SAME_FIELD(api::ComputePipelineDescriptor, WGPUComputePipelineDescriptor, nextInChain);
QN_SAME_FIELD(api::ComputePipelineDescriptor, WGPUComputePipelineDescriptor, label);
QN_SAME_FIELD(api::ComputePipelineDescriptor, WGPUComputePipelineDescriptor, layout);
QN_SAME_FIELD(api::ComputePipelineDescriptor, WGPUComputePipelineDescriptor, compute);
QN_SAME_STRUCT(api::CommandEncoderDescriptor, WGPUCommandEncoderDescriptor);
QN_SAME_FIELD(api::CommandEncoderDescriptor, WGPUCommandEncoderDescriptor, nextInChain);
QN_SAME_FIELD(api::CommandEncoderDescriptor, WGPUCommandEncoderDescriptor, label);
QN_SAME_STRUCT(api::CommandBufferDescriptor, WGPUCommandBufferDescriptor);
QN_SAME_FIELD(api::CommandBufferDescriptor, WGPUCommandBufferDescriptor, nextInChain);
QN_SAME_FIELD(api::CommandBufferDescriptor, WGPUCommandBufferDescriptor, label);
QN_SAME_STRUCT(api::ComputePassDescriptor, WGPUComputePassDescriptor);
QN_SAME_FIELD(api::ComputePassDescriptor, WGPUComputePassDescriptor, nextInChain);
QN_SAME_FIELD(api::ComputePassDescriptor, WGPUComputePassDescriptor, label);
// An optional pointer, null when the pass records no timestamps; it still has to be declared so
// that the library reads a defined value there.
QN_SAME_FIELD(api::ComputePassDescriptor, WGPUComputePassDescriptor, timestampWrites);
// This and the next three callback structs, and the device-lost one, share one shape: a 4-byte
// mode at 8, padding, then callback at 16 and the two user pointers at 24 and 32, 40 bytes in all.
// They are checked separately because each is declared on its own.
QN_SAME_STRUCT(api::BufferMapCallbackInfo, WGPUBufferMapCallbackInfo);
QN_SAME_FIELD(api::BufferMapCallbackInfo, WGPUBufferMapCallbackInfo, nextInChain);
QN_SAME_FIELD(api::BufferMapCallbackInfo, WGPUBufferMapCallbackInfo, mode);
QN_SAME_FIELD(api::BufferMapCallbackInfo, WGPUBufferMapCallbackInfo, callback);
QN_SAME_FIELD(api::BufferMapCallbackInfo, WGPUBufferMapCallbackInfo, userdata1);
QN_SAME_FIELD(api::BufferMapCallbackInfo, WGPUBufferMapCallbackInfo, userdata2);
QN_SAME_STRUCT(api::PopErrorScopeCallbackInfo, WGPUPopErrorScopeCallbackInfo);
QN_SAME_FIELD(api::PopErrorScopeCallbackInfo, WGPUPopErrorScopeCallbackInfo, nextInChain);
QN_SAME_FIELD(api::PopErrorScopeCallbackInfo, WGPUPopErrorScopeCallbackInfo, mode);
QN_SAME_FIELD(api::PopErrorScopeCallbackInfo, WGPUPopErrorScopeCallbackInfo, callback);
QN_SAME_FIELD(api::PopErrorScopeCallbackInfo, WGPUPopErrorScopeCallbackInfo, userdata1);
QN_SAME_FIELD(api::PopErrorScopeCallbackInfo, WGPUPopErrorScopeCallbackInfo, userdata2);
QN_SAME_STRUCT(api::RequestAdapterCallbackInfo, WGPURequestAdapterCallbackInfo);
QN_SAME_FIELD(api::RequestAdapterCallbackInfo, WGPURequestAdapterCallbackInfo, nextInChain);
QN_SAME_FIELD(api::RequestAdapterCallbackInfo, WGPURequestAdapterCallbackInfo, mode);
QN_SAME_FIELD(api::RequestAdapterCallbackInfo, WGPURequestAdapterCallbackInfo, callback);
QN_SAME_FIELD(api::RequestAdapterCallbackInfo, WGPURequestAdapterCallbackInfo, userdata1);
QN_SAME_FIELD(api::RequestAdapterCallbackInfo, WGPURequestAdapterCallbackInfo, userdata2);
QN_SAME_STRUCT(api::RequestDeviceCallbackInfo, WGPURequestDeviceCallbackInfo);
QN_SAME_FIELD(api::RequestDeviceCallbackInfo, WGPURequestDeviceCallbackInfo, nextInChain);
QN_SAME_FIELD(api::RequestDeviceCallbackInfo, WGPURequestDeviceCallbackInfo, mode);
QN_SAME_FIELD(api::RequestDeviceCallbackInfo, WGPURequestDeviceCallbackInfo, callback);
QN_SAME_FIELD(api::RequestDeviceCallbackInfo, WGPURequestDeviceCallbackInfo, userdata1);
QN_SAME_FIELD(api::RequestDeviceCallbackInfo, WGPURequestDeviceCallbackInfo, userdata2);
QN_SAME_STRUCT(api::DeviceLostCallbackInfo, WGPUDeviceLostCallbackInfo);
QN_SAME_FIELD(api::DeviceLostCallbackInfo, WGPUDeviceLostCallbackInfo, nextInChain);
QN_SAME_FIELD(api::DeviceLostCallbackInfo, WGPUDeviceLostCallbackInfo, mode);
QN_SAME_FIELD(api::DeviceLostCallbackInfo, WGPUDeviceLostCallbackInfo, callback);
QN_SAME_FIELD(api::DeviceLostCallbackInfo, WGPUDeviceLostCallbackInfo, userdata1);
QN_SAME_FIELD(api::DeviceLostCallbackInfo, WGPUDeviceLostCallbackInfo, userdata2);
// The struct checks cannot notice a wrong enumerator, since its width stays the same, so the
// numbers are compared one by one. Only the values listed here are covered; an enumerator added to
// our declarations needs its own line.
QN_SAME_VALUE(api::SType::ShaderSourceWGSL, WGPUSType_ShaderSourceWGSL);
QN_SAME_VALUE(api::AdapterType::CPU, WGPUAdapterType_CPU);
QN_SAME_VALUE(api::BackendType::Vulkan, WGPUBackendType_Vulkan);
QN_SAME_VALUE(api::BackendType::OpenGL, WGPUBackendType_OpenGL);
QN_SAME_VALUE(api::BufferBindingType::Uniform, WGPUBufferBindingType_Uniform);
QN_SAME_VALUE(api::BufferBindingType::Storage, WGPUBufferBindingType_Storage);
QN_SAME_VALUE(api::BufferBindingType::ReadOnlyStorage, WGPUBufferBindingType_ReadOnlyStorage);
// The mode decides when the library may run a callback; this one permits it at any time, on
// whichever thread, so a wrong number would change the threading rules rather than fail visibly.
QN_SAME_VALUE(api::CallbackMode::AllowSpontaneous, WGPUCallbackMode_AllowSpontaneous);
QN_SAME_VALUE(api::ErrorFilter::Validation, WGPUErrorFilter_Validation);
QN_SAME_VALUE(api::ErrorFilter::OutOfMemory, WGPUErrorFilter_OutOfMemory);
QN_SAME_VALUE(api::ErrorType::NoError, WGPUErrorType_NoError);
QN_SAME_VALUE(api::FeatureLevel::Core, WGPUFeatureLevel_Core);
QN_SAME_VALUE(api::FeatureName::Subgroups, WGPUFeatureName_Subgroups);
QN_SAME_VALUE(api::MapAsyncStatus::Success, WGPUMapAsyncStatus_Success);
QN_SAME_VALUE(api::PopErrorScopeStatus::Success, WGPUPopErrorScopeStatus_Success);
QN_SAME_VALUE(api::PowerPreference::HighPerformance, WGPUPowerPreference_HighPerformance);
QN_SAME_VALUE(api::PowerPreference::LowPower, WGPUPowerPreference_LowPower);
QN_SAME_VALUE(api::RequestAdapterStatus::Success, WGPURequestAdapterStatus_Success);
QN_SAME_VALUE(api::RequestDeviceStatus::Success, WGPURequestDeviceStatus_Success);
QN_SAME_VALUE(api::Status::Success, WGPUStatus_Success);
// Usage flags are bits that get combined with OR. A wrong bit would still form an integer the
// compiler accepts and would ask for a different use of the buffer.
QN_SAME_VALUE(api::buffer_usage::MapRead, WGPUBufferUsage_MapRead);
QN_SAME_VALUE(api::buffer_usage::CopySrc, WGPUBufferUsage_CopySrc);
QN_SAME_VALUE(api::buffer_usage::CopyDst, WGPUBufferUsage_CopyDst);
QN_SAME_VALUE(api::buffer_usage::Uniform, WGPUBufferUsage_Uniform);
QN_SAME_VALUE(api::buffer_usage::Storage, WGPUBufferUsage_Storage);
QN_SAME_VALUE(api::map_mode::Read, WGPUMapMode_Read);
QN_SAME_VALUE(api::shader_stage::Compute, WGPUShaderStage_Compute);
// This constant and the next are sentinels, not real sizes: one stands for the rest of a buffer,
// the other marks a string view as null-terminated. A mismatch would be taken as an actual length.
QN_SAME_VALUE(api::kWholeSize, WGPU_WHOLE_SIZE);
QN_SAME_VALUE(api::kStrlen, WGPU_STRLEN);
// Width only: the flag and boolean types are plain integers, and they also appear as arguments of
// calls, which the struct checks do not reach.
static_assert(sizeof(api::Flags) == sizeof(WGPUFlags) && sizeof(api::Bool) == sizeof(WGPUBool));
}  // namespace
#endif

namespace {

// Stands outside the conditional block, so it is built even when the header was not found. It ties
// the declarations to the library that is really loaded, which may differ from the header used at
// compile time.
TEST(GpuAbi, LoaderFindsTheMirroredReleaseLine) {
  auto fns = qn::tensor::wgpu_dense::load_wgpu_functions();
  // A machine without a loadable library skips the test with the loader's error text instead of
  // failing. The macro also returns from the test, so fns is dereferenced below only when it holds
  // a result.
  if (!fns) GTEST_SKIP() << fns.error();
  const std::uint32_t version = (*fns)->getVersion();
  // The top byte is the major number and the next one the minor: 0x1D000000 >> 24 is 29. Only the
  // major is compared, so other minor releases of that line pass; the minor appears just in the
  // failure text.
  EXPECT_EQ(version >> 24, 29u) << "wgpu-native " << (version >> 24) << "." << ((version >> 16) & 0xFF);
  // Asked after the load has succeeded, when the loader is expected to report which library it
  // opened.
  EXPECT_FALSE(qn::tensor::wgpu_dense::loaded_wgpu_library_path().empty());
}

}  // namespace
