// Our own declarations of the small part of the wgpu-native C API that the GPU
// dense backend uses. The library is opened at run time (wgpu_loader.h); these
// types mirror the C structs of the wgpu-native release we load (the v29 line,
// the "webgpu.h" with WGPUStringView, futures and callback-info structs).
// Field order and widths must match that ABI exactly; gpu_abi_test.cpp checks
// sizes and offsets against the shipped header when the build can see it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::tensor::wgpu_dense::api {

using Flags = std::uint64_t;
using Bool = std::uint32_t;

// Opaque handles.
using Instance = struct InstanceImpl*;
using Adapter = struct AdapterImpl*;
using Device = struct DeviceImpl*;
using Queue = struct QueueImpl*;
using Buffer = struct BufferImpl*;
using BindGroup = struct BindGroupImpl*;
using BindGroupLayout = struct BindGroupLayoutImpl*;
using PipelineLayout = struct PipelineLayoutImpl*;
using ShaderModule = struct ShaderModuleImpl*;
using ComputePipeline = struct ComputePipelineImpl*;
using CommandEncoder = struct CommandEncoderImpl*;
using CommandBuffer = struct CommandBufferImpl*;
using ComputePassEncoder = struct ComputePassEncoderImpl*;
using QuerySet = struct QuerySetImpl*;
using Surface = struct SurfaceImpl*;
using Sampler = struct SamplerImpl*;
using TextureView = struct TextureViewImpl*;

// As a StringView length this means that data is null-terminated and the library must find the end
// itself.
inline constexpr std::size_t kStrlen = SIZE_MAX;
// As the size of a buffer binding this selects everything from the offset to the end of the
// buffer.
inline constexpr std::uint64_t kWholeSize = UINT64_MAX;
// Typed std::size_t because the mapping functions take their ranges in that type, while binding
// sizes are 64-bit on every platform.
inline constexpr std::size_t kWholeMapSize = SIZE_MAX;

// A borrowed range of characters: nothing here owns or copies the text, so data must outlive the
// call that receives it. With an explicit length no terminator is needed. A value-initialised view
// has length 0 and reads as the empty string, while a null pointer with kStrlen stands for "no
// string".
struct StringView {
  const char* data;
  std::size_t length;
};

// Enumerations (32-bit in the C ABI).
enum class SType : std::uint32_t { ShaderSourceWGSL = 0x2 };
// No enumerator has the value 0, so a zeroed AdapterInfo matches none of these.
enum class AdapterType : std::uint32_t { DiscreteGPU = 1, IntegratedGPU = 2, CPU = 3, Unknown = 4 };
enum class BackendType : std::uint32_t { Undefined = 0, Null = 1, WebGPU = 2, D3D11 = 3, D3D12 = 4, Metal = 5, Vulkan = 6, OpenGL = 7, OpenGLES = 8 };
// Zero means that the layout entry is not a buffer at all, while Undefined asks for the default
// type. Leaving this field zeroed therefore disables the buffer part of an entry.
enum class BufferBindingType : std::uint32_t { BindingNotUsed = 0, Undefined = 1, Uniform = 2, Storage = 3, ReadOnlyStorage = 4 };
// This enum and the texture enums after it declare only their zero value, enough to mark the
// unused parts of a BindGroupLayoutEntry.
enum class SamplerBindingType : std::uint32_t { BindingNotUsed = 0 };
enum class TextureSampleType : std::uint32_t { BindingNotUsed = 0 };
enum class TextureViewDimension : std::uint32_t { Undefined = 0 };
enum class StorageTextureAccess : std::uint32_t { BindingNotUsed = 0 };
enum class TextureFormat : std::uint32_t { Undefined = 0 };
// There is no zero value, so each CallbackInfo needs an explicit mode. A WaitAnyOnly callback
// fires only inside an instance wait call, which Functions does not contain; AllowProcessEvents
// callbacks can fire from instanceProcessEvents.
enum class CallbackMode : std::uint32_t { WaitAnyOnly = 1, AllowProcessEvents = 2, AllowSpontaneous = 3 };
enum class ErrorFilter : std::uint32_t { Validation = 1, OutOfMemory = 2, Internal = 3 };
// NoError is 1, not 0: a popped error scope must be compared with NoError and not tested for zero.
enum class ErrorType : std::uint32_t { NoError = 1, Validation = 2, OutOfMemory = 3, Internal = 4, Unknown = 5 };
enum class FeatureLevel : std::uint32_t { Undefined = 0, Compatibility = 1, Core = 2 };
enum class FeatureName : std::uint32_t { Subgroups = 0x12 };
enum class MapAsyncStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Error = 3, Aborted = 4 };
enum class PopErrorScopeStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Error = 3 };
enum class PowerPreference : std::uint32_t { Undefined = 0, LowPower = 1, HighPerformance = 2 };
enum class RequestAdapterStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Unavailable = 3, Error = 4 };
enum class RequestDeviceStatus : std::uint32_t { Success = 1, CallbackCancelled = 2, Error = 3 };
enum class Status : std::uint32_t { Success = 1, Error = 2 };
enum class DeviceLostReason : std::uint32_t { Unknown = 1, Destroyed = 2, CallbackCancelled = 3, FailedCreation = 4 };

// Bit flags (64-bit in the C ABI).
namespace buffer_usage {
// WebGPU lets MapRead be combined only with CopyDst. A storage buffer can therefore not be mapped
// for reading; its contents are copied to a second buffer, which is why result buffers carry
// CopySrc.
inline constexpr Flags MapRead = 0x1, MapWrite = 0x2, CopySrc = 0x4, CopyDst = 0x8,
                       Uniform = 0x40, Storage = 0x80;
}
namespace map_mode {
inline constexpr Flags Read = 0x1;
}
namespace shader_stage {
inline constexpr Flags Compute = 0x4;
}

// Header of an extension struct. The library reads sType to learn which larger struct the pointer
// really addresses, so this header must be the first member there, and a wrong tag makes the
// library read foreign memory.
struct ChainedStruct {
  ChainedStruct* next;
  SType sType;
};

// Names a pending asynchronous operation. The result itself arrives through the callback, not
// through this id.
struct Future {
  std::uint64_t id;
};

using BufferMapCallback = void (*)(MapAsyncStatus, StringView, void*, void*);
using PopErrorScopeCallback = void (*)(PopErrorScopeStatus, ErrorType, StringView, void*, void*);
using RequestAdapterCallback = void (*)(RequestAdapterStatus, Adapter, StringView, void*, void*);
using RequestDeviceCallback = void (*)(RequestDeviceStatus, Device, StringView, void*, void*);
using DeviceLostCallback = void (*)(const Device*, DeviceLostReason, StringView, void*, void*);
using UncapturedErrorCallback = void (*)(const Device*, ErrorType, StringView, void*, void*);

// One template serves the asynchronous calls because function pointers have the same width
// whatever their signature, so the layout does not depend on Callback. The two userdata pointers
// come back as the last two callback arguments, and what they point to must stay alive until the
// callback has run.
template <class Callback>
struct CallbackInfo {
  ChainedStruct* nextInChain;
  CallbackMode mode;
  Callback callback;
  void* userdata1;
  void* userdata2;
};
using BufferMapCallbackInfo = CallbackInfo<BufferMapCallback>;
using PopErrorScopeCallbackInfo = CallbackInfo<PopErrorScopeCallback>;
using RequestAdapterCallbackInfo = CallbackInfo<RequestAdapterCallback>;
using RequestDeviceCallbackInfo = CallbackInfo<RequestDeviceCallback>;
using DeviceLostCallbackInfo = CallbackInfo<DeviceLostCallback>;

// The uncaptured-error info has no mode member.
struct UncapturedErrorCallbackInfo {
  ChainedStruct* nextInChain;
  UncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};

// The four strings belong to the library once adapterGetInfo has filled them in; pass the struct
// to adapterInfoFreeMembers when done and copy any text that is needed longer.
struct AdapterInfo {
  ChainedStruct* nextInChain;
  StringView vendor;
  StringView architecture;
  StringView device;
  StringView description;
  BackendType backendType;
  AdapterType adapterType;
  std::uint32_t vendorID;
  std::uint32_t deviceID;
  std::uint32_t subgroupMinSize;
  std::uint32_t subgroupMaxSize;
};

// Mixed widths make the order matter. On a 64-bit target the fourteen leading 32-bit limits end at
// offset 64, where the two 64-bit binding sizes start, and maxVertexBuffers is followed by 4 bytes
// of padding so that maxBufferSize lands at offset 96. Moving a field shifts all the later ones
// without a compile error here.
struct Limits {
  ChainedStruct* nextInChain;
  std::uint32_t maxTextureDimension1D;
  std::uint32_t maxTextureDimension2D;
  std::uint32_t maxTextureDimension3D;
  std::uint32_t maxTextureArrayLayers;
  std::uint32_t maxBindGroups;
  std::uint32_t maxBindGroupsPlusVertexBuffers;
  std::uint32_t maxBindingsPerBindGroup;
  std::uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  std::uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  std::uint32_t maxSampledTexturesPerShaderStage;
  std::uint32_t maxSamplersPerShaderStage;
  std::uint32_t maxStorageBuffersPerShaderStage;
  std::uint32_t maxStorageTexturesPerShaderStage;
  std::uint32_t maxUniformBuffersPerShaderStage;
  std::uint64_t maxUniformBufferBindingSize;
  // Bounds a single storage binding, separately from maxBufferSize, which bounds the whole buffer.
  std::uint64_t maxStorageBufferBindingSize;
  std::uint32_t minUniformBufferOffsetAlignment;
  std::uint32_t minStorageBufferOffsetAlignment;
  std::uint32_t maxVertexBuffers;
  std::uint64_t maxBufferSize;
  std::uint32_t maxVertexAttributes;
  std::uint32_t maxVertexBufferArrayStride;
  std::uint32_t maxInterStageShaderVariables;
  std::uint32_t maxColorAttachments;
  std::uint32_t maxColorAttachmentBytesPerSample;
  std::uint32_t maxComputeWorkgroupStorageSize;
  std::uint32_t maxComputeInvocationsPerWorkgroup;
  std::uint32_t maxComputeWorkgroupSizeX;
  std::uint32_t maxComputeWorkgroupSizeY;
  std::uint32_t maxComputeWorkgroupSizeZ;
  // Applies to x, y and z of a dispatch separately, so a large flat workgroup count can still fit
  // when it is spread over several dimensions.
  std::uint32_t maxComputeWorkgroupsPerDimension;
  std::uint32_t maxImmediateSize;
};

// The array belongs to the library and is given back through supportedFeaturesFreeMembers.
struct SupportedFeatures {
  std::size_t featureCount;
  const FeatureName* features;
};

struct InstanceDescriptor {
  ChainedStruct* nextInChain;
  std::size_t requiredFeatureCount;
  const std::uint32_t* requiredFeatures;
  // Untyped because the limits struct of an instance is not declared here; only the pointer width
  // matters to the layout.
  const void* requiredLimits;
};

// Zeroed fields mean "no preference": both Undefined enumerators are 0, as is
// BackendType::Undefined, and a null surface suits compute-only use.
struct RequestAdapterOptions {
  ChainedStruct* nextInChain;
  FeatureLevel featureLevel;
  PowerPreference powerPreference;
  Bool forceFallbackAdapter;
  BackendType backendType;
  Surface compatibleSurface;
};

struct QueueDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
};

// The queue descriptor and both callback infos are embedded by value, so a layout change in any of
// them also moves the members that follow it here.
struct DeviceDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  std::size_t requiredFeatureCount;
  const FeatureName* requiredFeatures;
  const Limits* requiredLimits;
  QueueDescriptor defaultQueue;
  DeviceLostCallbackInfo deviceLostCallbackInfo;
  UncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct BufferDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  Flags usage;
  std::uint64_t size;
  // Bool is a 32-bit integer, not the C++ bool. When it is set, WebGPU requires size to be a
  // multiple of 4.
  Bool mappedAtCreation;
};

struct BufferBindingLayout {
  ChainedStruct* nextInChain;
  BufferBindingType type;
  Bool hasDynamicOffset;
  // Zero postpones the size check of the binding from pipeline creation to the dispatch.
  std::uint64_t minBindingSize;
};
struct SamplerBindingLayout {
  ChainedStruct* nextInChain;
  SamplerBindingType type;
};
struct TextureBindingLayout {
  ChainedStruct* nextInChain;
  TextureSampleType sampleType;
  TextureViewDimension viewDimension;
  Bool multisampled;
};
struct StorageTextureBindingLayout {
  ChainedStruct* nextInChain;
  StorageTextureAccess access;
  TextureFormat format;
  TextureViewDimension viewDimension;
};

// Describes one binding slot. Exactly one of the four nested layouts should be filled in; the
// others stay zeroed, which reads as BindingNotUsed in each of them.
struct BindGroupLayoutEntry {
  ChainedStruct* nextInChain;
  std::uint32_t binding;
  Flags visibility;
  // Stays 0 for an ordinary binding that is not an array.
  std::uint32_t bindingArraySize;
  BufferBindingLayout buffer;
  SamplerBindingLayout sampler;
  TextureBindingLayout texture;
  StorageTextureBindingLayout storageTexture;
};

struct BindGroupLayoutDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  std::size_t entryCount;
  const BindGroupLayoutEntry* entries;
};

// Exactly one of buffer, sampler and textureView is non-null; offset and size matter only for a
// buffer.
struct BindGroupEntry {
  ChainedStruct* nextInChain;
  std::uint32_t binding;
  Buffer buffer;
  std::uint64_t offset;
  std::uint64_t size;
  Sampler sampler;
  TextureView textureView;
};

struct BindGroupDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  BindGroupLayout layout;
  std::size_t entryCount;
  const BindGroupEntry* entries;
};

struct PipelineLayoutDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  std::size_t bindGroupLayoutCount;
  const BindGroupLayout* bindGroupLayouts;
  std::uint32_t immediateSize;
};

// Carries the WGSL text. It is attached by setting chain.sType to ShaderSourceWGSL and storing the
// address of chain in ShaderModuleDescriptor::nextInChain, which works because chain sits at
// offset 0.
struct ShaderSourceWGSL {
  ChainedStruct chain;
  StringView code;
};

struct ShaderModuleDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
};

// Only declared, never defined: ComputeState needs a pointer to it, and the shaders are used
// without override constants, with a count of 0 and a null pointer.
struct ConstantEntry;

struct ComputeState {
  ChainedStruct* nextInChain;
  ShaderModule module;
  StringView entryPoint;
  std::size_t constantCount;
  const ConstantEntry* constants;
};

struct ComputePipelineDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  // A null layout asks the library to derive one from the shader.
  PipelineLayout layout;
  ComputeState compute;
};

struct CommandEncoderDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
};

struct CommandBufferDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
};

struct ComputePassDescriptor {
  ChainedStruct* nextInChain;
  StringView label;
  // Opaque because timestamp queries are not declared here; null turns them off.
  const void* timestampWrites;
};

// Function table, filled by the loader with dlsym.
struct Functions {
  std::uint32_t (*getVersion)();
  Instance (*createInstance)(const InstanceDescriptor*);
  void (*instanceRelease)(Instance);
  // Gives the library a chance to run callbacks of finished operations on the calling thread.
  void (*instanceProcessEvents)(Instance);
  Future (*instanceRequestAdapter)(Instance, const RequestAdapterOptions*,
                                   RequestAdapterCallbackInfo);
  Status (*adapterGetInfo)(Adapter, AdapterInfo*);
  void (*adapterInfoFreeMembers)(AdapterInfo);
  Status (*adapterGetLimits)(Adapter, Limits*);
  Bool (*adapterHasFeature)(Adapter, FeatureName);
  Future (*adapterRequestDevice)(Adapter, const DeviceDescriptor*, RequestDeviceCallbackInfo);
  void (*adapterRelease)(Adapter);
  Status (*deviceGetLimits)(Device, Limits*);
  Queue (*deviceGetQueue)(Device);
  // Error scopes form a stack on the device, so each push needs one pop, in reverse order. The pop
  // reports its error through the callback.
  void (*devicePushErrorScope)(Device, ErrorFilter);
  Future (*devicePopErrorScope)(Device, PopErrorScopeCallbackInfo);
  // A wgpu-native extension; a nonzero second argument blocks until the submitted work has
  // finished.
  Bool (*devicePoll)(Device, Bool, const std::uint64_t*);
  void (*deviceRelease)(Device);
  Buffer (*deviceCreateBuffer)(Device, const BufferDescriptor*);
  BindGroupLayout (*deviceCreateBindGroupLayout)(Device, const BindGroupLayoutDescriptor*);
  BindGroup (*deviceCreateBindGroup)(Device, const BindGroupDescriptor*);
  PipelineLayout (*deviceCreatePipelineLayout)(Device, const PipelineLayoutDescriptor*);
  ShaderModule (*deviceCreateShaderModule)(Device, const ShaderModuleDescriptor*);
  ComputePipeline (*deviceCreateComputePipeline)(Device, const ComputePipelineDescriptor*);
  CommandEncoder (*deviceCreateCommandEncoder)(Device, const CommandEncoderDescriptor*);
  // The pointer is valid only until bufferUnmap. A buffer mapped for reading goes through the
  // const variant below.
  void* (*bufferGetMappedRange)(Buffer, std::size_t, std::size_t);
  const void* (*bufferGetConstMappedRange)(Buffer, std::size_t, std::size_t);
  // The arguments after the mode are offset and size in bytes; WebGPU wants the offset to be a
  // multiple of 8 and the size a multiple of 4.
  Future (*bufferMapAsync)(Buffer, Flags, std::size_t, std::size_t, BufferMapCallbackInfo);
  void (*bufferUnmap)(Buffer);
  // Frees the GPU memory without waiting for the last reference, whereas bufferRelease only drops
  // the caller's reference.
  void (*bufferDestroy)(Buffer);
  void (*bufferRelease)(Buffer);
  void (*bindGroupRelease)(BindGroup);
  void (*bindGroupLayoutRelease)(BindGroupLayout);
  void (*pipelineLayoutRelease)(PipelineLayout);
  void (*shaderModuleRelease)(ShaderModule);
  void (*computePipelineRelease)(ComputePipeline);
  ComputePassEncoder (*commandEncoderBeginComputePass)(CommandEncoder,
                                                       const ComputePassDescriptor*);
  // The arguments run source, source offset, destination, destination offset, size, with offsets
  // and size in bytes and multiples of 4.
  void (*commandEncoderCopyBufferToBuffer)(CommandEncoder, Buffer, std::uint64_t, Buffer,
                                           std::uint64_t, std::uint64_t);
  // Ends the recording. The encoder cannot record afterwards but its handle still has to be
  // released, and open passes must be ended first.
  CommandBuffer (*commandEncoderFinish)(CommandEncoder, const CommandBufferDescriptor*);
  void (*commandEncoderRelease)(CommandEncoder);
  void (*computePassEncoderSetPipeline)(ComputePassEncoder, ComputePipeline);
  void (*computePassEncoderSetBindGroup)(ComputePassEncoder, std::uint32_t, BindGroup,
                                         std::size_t, const std::uint32_t*);
  void (*computePassEncoderDispatchWorkgroups)(ComputePassEncoder, std::uint32_t, std::uint32_t,
                                               std::uint32_t);
  void (*computePassEncoderEnd)(ComputePassEncoder);
  void (*computePassEncoderRelease)(ComputePassEncoder);
  void (*commandBufferRelease)(CommandBuffer);
  void (*queueSubmit)(Queue, std::size_t, const CommandBuffer*);
  void (*queueRelease)(Queue);
  void (*supportedFeaturesFreeMembers)(SupportedFeatures);
};

// Wraps text of known length without copying it or searching for a terminator.
inline StringView view(const char* text, std::size_t length) { return StringView{text, length}; }

}  // namespace qn::tensor::wgpu_dense::api
