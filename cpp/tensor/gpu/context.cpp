// Process-wide GPU context: adapter and device selection, the fixed pipelines,
// error scopes, buffers, dispatch grids and the blocking read-back.
#include "tensor/gpu/context.h"

#include <chrono>
#include <cstring>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <thread>

#include "tensor/gpu/shaders.h"
#include "tensor/gpu/wgpu_loader.h"
#include "tensor/gpu/wgpu_testing.h"
#include "tensor/kernels/kernel_store.h"
#include "util/env.h"
#include "util/log.h"

namespace qn::tensor::wgpu_dense {
namespace {

// Also serves as a marker: context() remembers a failed build only when its message starts with
// this text, so messages for a missing library, instance or adapter must keep it as their prefix.
constexpr std::string_view kNoAdapter = "no suitable WGPU adapter";
constexpr std::string_view kInheritedAcrossFork =
    "no suitable WGPU adapter: this process was forked after the GPU was opened, and its devices stay with the "
    "parent";

// Borrows the characters without copying and passes the length explicitly, so no terminating NUL
// is needed. The source string has to stay alive until the API call that receives the view has
// returned.
api::StringView sv(std::string_view s) { return api::StringView{s.data(), s.size()}; }

// Copies an API string into an owned one, covering its three forms: null data gives an empty
// string, the length kStrlen means the text is NUL-terminated, and any other length is taken
// literally.
std::string to_string(api::StringView s) {
  if (s.data == nullptr) return {};
  if (s.length == api::kStrlen) return std::string(s.data);
  return std::string(s.data, s.length);
}

// ---- shader source overrides (test hook) ----------------------------------
std::mutex g_override_mutex;
// Replacement WGSL by module label, guarded by g_override_mutex. The transparent comparator
// std::less<> allows lookups by string_view without building a std::string.
std::map<std::string, std::string, std::less<>> g_source_overrides;

// Returns the override for this label if one is set, else the given source. It is consulted while
// a module is being compiled, so changing an override does not affect pipelines that already
// exist.
std::string module_source(std::string_view label, std::string source) {
  std::lock_guard lock(g_override_mutex);
  auto it = g_source_overrides.find(label);
  if (it != g_source_overrides.end()) return it->second;
  return source;
}

// ---- waiting for callbacks ------------------------------------------------
// Drives pending callbacks of `instance` (and `device` when given) until
// `done` turns true.
void wait_until(const api::Functions* fn, api::Instance instance, api::Device device,
                const std::atomic<int>& done) {
  // The acquire load pairs with the release store at the end of each callback, so whatever the
  // callback wrote to its request before that store is visible once this loop ends. There is no
  // timeout: the loop runs until the callback has fired.
  while (done.load(std::memory_order_acquire) == 0) {
    if (device != nullptr) fn->devicePoll(device, 1, nullptr);
    if (instance != nullptr) fn->instanceProcessEvents(instance);
    if (done.load(std::memory_order_acquire) != 0) break;
    std::this_thread::yield();
  }
}

// Lives on the stack of request_adapter, and the callback receives its address. The function may
// therefore return only after done is set, or the callback would write into a dead frame.
// DeviceRequest, PopRequest and MapRequest follow the same rule.
struct AdapterRequest {
  std::atomic<int> done{0};
  api::Adapter adapter = nullptr;
};

void on_adapter(api::RequestAdapterStatus status, api::Adapter adapter, api::StringView, void* u1,
                void*) {
  auto* req = static_cast<AdapterRequest*>(u1);
  if (status == api::RequestAdapterStatus::Success) req->adapter = adapter;
  // Set last and on failure too, in which case adapter stays null. Without it on the failure path
  // the waiting thread would spin for ever.
  req->done.store(1, std::memory_order_release);
}

api::Adapter request_adapter(const api::Functions* fn, api::Instance instance,
                             api::PowerPreference power, bool force_fallback) {
  // Counts single requests, not searches: one pass through request_adapter_with_fallback adds 1 to
  // 3, depending on which attempt succeeds.
  hooks::adapter_request_count.fetch_add(1, std::memory_order_relaxed);
  api::RequestAdapterOptions options{};
  options.featureLevel = api::FeatureLevel::Core;
  options.powerPreference = power;
  options.forceFallbackAdapter = force_fallback ? 1 : 0;
  options.backendType = api::BackendType::Undefined;
  AdapterRequest req;
  api::RequestAdapterCallbackInfo info{nullptr, api::CallbackMode::AllowSpontaneous, &on_adapter,
                                       &req, nullptr};
  fn->instanceRequestAdapter(instance, &options, info);
  wait_until(fn, instance, nullptr, req.done);
  return req.adapter;
}

// High performance, then low power, then the forced fallback (software) adapter.
api::Adapter request_adapter_with_fallback(const api::Functions* fn, api::Instance instance) {
  if (auto a = request_adapter(fn, instance, api::PowerPreference::HighPerformance, false)) return a;
  if (auto a = request_adapter(fn, instance, api::PowerPreference::LowPower, false)) return a;
  return request_adapter(fn, instance, api::PowerPreference::LowPower, true);
}

struct DeviceRequest {
  std::atomic<int> done{0};
  api::Device device = nullptr;
  std::string message;
};

void on_device(api::RequestDeviceStatus status, api::Device device, api::StringView message,
               void* u1, void*) {
  auto* req = static_cast<DeviceRequest*>(u1);
  if (status == api::RequestDeviceStatus::Success) {
    req->device = device;
  } else {
    req->message = to_string(message);
    // Guarantees a non-empty explanation, since the builder passes this message on as its own
    // error whenever no device came back.
    if (req->message.empty()) req->message = "WGPU device request failed";
  }
  req->done.store(1, std::memory_order_release);
}

// Errors outside every scope should not occur; they are logged, never fatal.
void on_uncaptured_error(const api::Device*, api::ErrorType type, api::StringView message, void*,
                         void*) {
  qn::util::log_event(qn::util::LogLevel::Warn, "qn.tensor.wgpu_dense", "uncaptured GPU error",
                      {{"type", std::to_string(static_cast<std::uint32_t>(type))},
                       {"message", to_string(message)}});
}

struct PopRequest {
  std::atomic<int> done{0};
  std::optional<std::string> error;
};

void on_pop(api::PopErrorScopeStatus status, api::ErrorType type, api::StringView message, void* u1,
            void*) {
  auto* req = static_cast<PopRequest*>(u1);
  // A pop that itself fails is reported as an error, because the scope's verdict is then unknown.
  // Only a successful pop with NoError leaves the field empty, which finish() reads as success.
  if (status != api::PopErrorScopeStatus::Success) {
    req->error = "GPU error scope could not be read";
  } else if (type != api::ErrorType::NoError) {
    std::string text = to_string(message);
    req->error = text.empty() ? std::string("GPU error") : text;
  }
  req->done.store(1, std::memory_order_release);
}

std::string describe_adapter_driver(const api::AdapterInfo& info) { return to_string(info.description); }

// ---- the process-wide cell ------------------------------------------------
struct Cell {
  // Guards both fields below. It is held for looking up and storing, but not while a context is
  // being built.
  std::mutex mutex;
  std::shared_ptr<WgpuDenseContext> context;
  // The last adapter-less answer and when it was given.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> negative;
};

// Made under std::call_once, not a static's guard: the allocation can wait
// for a fork (which holds the allocator's locks), and a child forked then
// would wait for ever for a guard held by a thread it does not have, where a
// once flag lets the child make its own.
Cell& cell() {
  static Cell* c = nullptr;  // lives for the whole process, never destroyed
  static std::once_flag once;
  std::call_once(once, [] { c = new Cell(); });
  return *c;
}

}  // namespace

// Builds the dotted debug label of a GPU object; label_of("softmax", "params") gives
// "qn.tensor.wgpu_dense.softmax.params".
std::string label_of(std::string_view op, std::string_view role) {
  std::string out = "qn.tensor.wgpu_dense.";
  out += op;
  out += '.';
  out += role;
  return out;
}

// ---- context members ------------------------------------------------------

WgpuDenseContext::~WgpuDenseContext() {
  // Release every object before the device that owns it.
  matmul_caches_.reset();
  softmax_caches.reset();
  zeros_.reset();
  zero_scales_.reset();
  fused_attention.reset();
  tensor_util_pipelines.clear();
  tensor_util_bind_group_layout.reset();
  layer_norm_pipeline.reset();
  layer_norm_bind_group_layout.reset();
  reduce_db_pipeline.reset();
  reduce_db_bind_group_layout.reset();
  gelu_back_pipeline.reset();
  gelu_back_bind_group_layout.reset();
  softmax_vellix.reset();
  softmax_zspace.reset();
  softmax_subgroup_pipeline.reset();
  softmax_pipeline.reset();
  softmax_bind_group_layout.reset();
  matmul_pipeline_layout.reset();
  matmul_bind_group_layout.reset();
  // A build that stops early destroys a half-filled context, so the function table and each handle
  // are tested on their own. The queue goes before its device, and the instance goes last.
  if (fn != nullptr) {
    if (queue != nullptr) fn->queueRelease(queue);
    if (device != nullptr) fn->deviceRelease(device);
    if (instance != nullptr) fn->instanceRelease(instance);
  }
}

// Linear search by entry point name over the list the builder filled. An unknown name gives null.
// The returned handle is borrowed and is valid only while the context lives.
api::ComputePipeline WgpuDenseContext::tensor_util_pipeline(std::string_view entry) const {
  for (const auto& [name, pipeline] : tensor_util_pipelines) {
    if (name == entry) return pipeline.get();
  }
  return nullptr;
}

api::Buffer WgpuDenseContext::zeros_buffer() {
  // Created on first use and exactly once, even when several threads ask at the same time. The
  // context owns the buffer, so callers must not release the handle. It holds a single 0.0f, which
  // makes it 4 bytes long.
  std::call_once(zeros_once_, [&] {
    const float zero = 0.0f;
    zeros_ = create_buffer_init(*this, "qn.tensor.wgpu_dense.zeros", &zero, sizeof zero,
                                api::buffer_usage::Storage);
  });
  return zeros_.get();
}

api::Buffer WgpuDenseContext::zero_scales_buffer() {
  // Same once-only creation and ownership as zeros_buffer(), but the single stored float is 1.0f.
  std::call_once(zero_scales_once_, [&] {
    const float one = 1.0f;
    zero_scales_ = create_buffer_init(*this, "qn.tensor.wgpu_dense.zero_scales", &one, sizeof one,
                                      api::buffer_usage::Storage);
  });
  return zero_scales_.get();
}

// A reported limit of 0 is replaced by 65535. The override can only lower the result, and 0
// switches it off: with a device limit of 65535, an override of 4 gives 4 and one of 100000 still
// gives 65535.
std::uint32_t WgpuDenseContext::max_workgroups_per_dimension() const {
  std::uint32_t limit = limits.maxComputeWorkgroupsPerDimension;
  if (limit == 0) limit = 65535;
  const std::uint32_t cap = hooks::workgroup_limit_override.load(std::memory_order_relaxed);
  if (cap != 0 && cap < limit) limit = cap;
  return limit;
}

std::uint64_t WgpuDenseContext::max_storage_binding_bytes() const {
  std::uint64_t limit = limits.maxStorageBufferBindingSize;
  // A binding cannot be larger than the buffer behind it, so the smaller of the two limits counts:
  // a 2 GiB binding limit with a 1 GiB buffer limit gives 1 GiB. A zero buffer limit is ignored,
  // and a zero binding limit falls through to the 128 MiB default on the next line.
  if (limits.maxBufferSize != 0 && limits.maxBufferSize < limit) limit = limits.maxBufferSize;
  if (limit == 0) limit = std::uint64_t{128} << 20;
  const std::uint64_t cap = hooks::storage_limit_override.load(std::memory_order_relaxed);
  if (cap != 0 && cap < limit) limit = cap;
  return limit;
}

// Compares each size with the limit and reports the first one above it; a size equal to the limit
// passes. Checking ahead gives the caller an error with both numbers before any buffer is created.
std::optional<WgpuDenseError> check_storage_sizes(const WgpuDenseContext& ctx, std::string_view label,
                                                  std::initializer_list<std::uint64_t> bytes) {
  const std::uint64_t limit = ctx.max_storage_binding_bytes();
  for (std::uint64_t b : bytes) {
    if (b > limit) {
      return WgpuDenseError(std::string(label) + " buffer of " + std::to_string(b) +
                            " bytes exceeds the device storage binding limit of " + std::to_string(limit) + " bytes");
    }
  }
  return std::nullopt;
}

// ---- error scopes ---------------------------------------------------------

ErrorScope::ErrorScope(WgpuDenseContext& ctx) : ctx_(ctx), lock_(ctx.scope_mutex) {
  // The constructor already holds scope_mutex here, so innermost_scope and the device's scope
  // stack change together and scopes of different threads cannot interleave. Scopes do nest on one
  // thread, as create_buffer_init does inside its caller's scope, so the mutex must allow its
  // holder to lock it again.
  outer_ = std::exchange(ctx_.innermost_scope, this);
  // Two filters need two pushes. The device keeps scopes on a stack, so finish() pops Validation
  // first and OutOfMemory second.
  ctx_.fn->devicePushErrorScope(ctx_.device, api::ErrorFilter::OutOfMemory);
  ctx_.fn->devicePushErrorScope(ctx_.device, api::ErrorFilter::Validation);
}

// Hands an error that an inner scope has already consumed to the scope around it. Call it only
// after the inner scope has finished, since innermost_scope must point at the outer one by then. A
// thread that gets the mutex sees its own open scope or null, because another thread's open scope
// would still hold the lock.
void ErrorScope::carry_outward(WgpuDenseContext& ctx, std::string error) {
  std::lock_guard lock(ctx.scope_mutex);
  ErrorScope* outer = ctx.innermost_scope;
  if (outer == nullptr) {
    qn::util::log_event(qn::util::LogLevel::Warn, "qn.tensor.wgpu_dense", "GPU error outside every scope",
                        {{"message", error}});
    return;
  }
  // Keeps the earliest carried error; later ones are usually consequences of it.
  if (!outer->carried_) outer->carried_ = std::move(error);
}

// Closes the scope and returns its error, if there was one. A second call does nothing and returns
// nullopt, which lets the destructor call it on every path. The error is thus reported once, and a
// caller that needs it must take it from its own call. Nested scopes must finish innermost first
// to match the device's stack.
std::optional<std::string> ErrorScope::finish() {
  if (!open_) return std::nullopt;
  open_ = false;
  std::optional<std::string> first;
  // Both pops run even when the first has already found an error; stopping early would leave a
  // scope on the device's stack and misattribute later errors. The first error found wins, so
  // validation takes precedence over out of memory.
  for (int i = 0; i < 2; ++i) {
    PopRequest req;
    api::PopErrorScopeCallbackInfo info{nullptr, api::CallbackMode::AllowSpontaneous, &on_pop, &req,
                                        nullptr};
    ctx_.fn->devicePopErrorScope(ctx_.device, info);
    wait_until(ctx_.fn, ctx_.instance, nullptr, req.done);
    if (req.error && !first) first = std::move(req.error);
  }
  ctx_.innermost_scope = outer_;
  // A carried error happened before anything this scope saw after it.
  if (carried_) first = std::move(carried_);
  // Unlocked last, after the stack is popped and innermost_scope is restored, so the next thread
  // starts from a consistent state.
  lock_.unlock();
  return first;
}

// Covers early returns: a scope abandoned without finish() would stay on the device and keep the
// mutex locked. An error found here is dropped.
ErrorScope::~ErrorScope() { (void)finish(); }

// ---- guarded creation -----------------------------------------------------

WgpuResult<OwnedShaderModule> compile_shader_module(WgpuDenseContext& ctx, std::string_view label,
                                                    std::string_view wgsl) {
  // The WGSL text travels as a chained struct behind the module descriptor. Both structs, and the
  // strings they point to, need to last only until the create call returns.
  api::ShaderSourceWGSL source{{nullptr, api::SType::ShaderSourceWGSL}, sv(wgsl)};
  api::ShaderModuleDescriptor desc{&source.chain, sv(label)};
  ErrorScope scope(ctx);
  OwnedShaderModule module(ctx.fn->deviceCreateShaderModule(ctx.device, &desc),
                           ctx.fn->shaderModuleRelease);
  // The scope is checked before the handle, because WebGPU may return a non-null but invalid
  // object and report the reason only through the error scope. The null check below covers a
  // handle that is missing without a reported error.
  if (auto error = scope.finish()) {
    return std::unexpected(WgpuDenseError("WGSL parse error (" + std::string(label) + "): " + *error));
  }
  if (!module) {
    return std::unexpected(
        WgpuDenseError("WGSL parse error (" + std::string(label) + "): unknown panic"));
  }
  return module;
}

// Creates one compute pipeline under its own error scope. The entry point must exist in the module
// and its bindings must fit the layout; a mismatch comes back as an error that carries the label,
// not as a broken pipeline.
WgpuResult<OwnedPipeline> build_compute_pipeline(WgpuDenseContext& ctx, std::string_view label,
                                                 api::PipelineLayout layout,
                                                 api::ShaderModule module,
                                                 std::string_view entry_point) {
  api::ComputePipelineDescriptor desc{};
  desc.label = sv(label);
  desc.layout = layout;
  desc.compute.module = module;
  desc.compute.entryPoint = sv(entry_point);
  ErrorScope scope(ctx);
  OwnedPipeline pipeline(ctx.fn->deviceCreateComputePipeline(ctx.device, &desc),
                         ctx.fn->computePipelineRelease);
  if (auto error = scope.finish()) {
    return std::unexpected(
        WgpuDenseError("WGPU pipeline error (" + std::string(label) + "): " + *error));
  }
  if (!pipeline) {
    return std::unexpected(
        WgpuDenseError("WGPU pipeline error (" + std::string(label) + "): unknown panic"));
  }
  return pipeline;
}

// Turns a list of kinds into a layout in which the position is the binding number: {ReadOnly,
// ReadWrite, Uniform} becomes bindings 0, 1 and 2. The order must agree with the @binding numbers
// in the WGSL and with the buffer order given to make_bind_group.
WgpuResult<OwnedBindGroupLayout> make_bind_group_layout(WgpuDenseContext& ctx,
                                                        std::string_view label,
                                                        std::span<const BindingKind> kinds) {
  std::vector<api::BindGroupLayoutEntry> entries(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    auto& e = entries[i];
    // Zeroes the whole entry, so the sampler and texture members count as unused and only the
    // buffer member set below takes effect.
    std::memset(&e, 0, sizeof e);
    e.binding = static_cast<std::uint32_t>(i);
    e.visibility = api::shader_stage::Compute;
    e.buffer.type = kinds[i] == BindingKind::ReadOnly    ? api::BufferBindingType::ReadOnlyStorage
                    : kinds[i] == BindingKind::ReadWrite ? api::BufferBindingType::Storage
                                                         : api::BufferBindingType::Uniform;
  }
  api::BindGroupLayoutDescriptor desc{nullptr, sv(label), entries.size(), entries.data()};
  ErrorScope scope(ctx);
  OwnedBindGroupLayout layout(ctx.fn->deviceCreateBindGroupLayout(ctx.device, &desc),
                              ctx.fn->bindGroupLayoutRelease);
  if (auto error = scope.finish()) {
    return std::unexpected(WgpuDenseError("bind group layout error (" + std::string(label) + "): " + *error));
  }
  return layout;
}

WgpuResult<OwnedPipelineLayout> make_pipeline_layout(WgpuDenseContext& ctx, std::string_view label,
                                                     api::BindGroupLayout layout) {
  // Exactly one bind group layout, which becomes group 0. That is the index record_dispatch binds
  // to.
  api::PipelineLayoutDescriptor desc{nullptr, sv(label), 1, &layout, 0};
  ErrorScope scope(ctx);
  OwnedPipelineLayout out(ctx.fn->deviceCreatePipelineLayout(ctx.device, &desc),
                          ctx.fn->pipelineLayoutRelease);
  if (auto error = scope.finish()) {
    return std::unexpected(WgpuDenseError("pipeline layout error (" + std::string(label) + "): " + *error));
  }
  return out;
}

// ---- buffers, bind groups, encoders ---------------------------------------

OwnedBuffer create_buffer_init(WgpuDenseContext& ctx, std::string_view label, const void* data,
                               std::size_t bytes, api::Flags usage) {
  // Rounds up to a multiple of 4 with a minimum of 4, as a buffer mapped at creation needs a size
  // divisible by 4 and an empty one could not be bound. 0 bytes give 4, 5 give 8 and 8 stay 8.
  const std::size_t size = std::max<std::size_t>(4, (bytes + 3) / 4 * 4);
  api::BufferDescriptor desc{nullptr, sv(label), usage, size, 1};
  // Its own scope, so that a failed creation is known before the mapped range is requested.
  // Closing it consumes the error, hence the hand-over to the caller's scope below.
  ErrorScope creation(ctx);
  OwnedBuffer buffer(ctx.fn->deviceCreateBuffer(ctx.device, &desc), ctx.fn->bufferRelease);
  if (auto error = creation.finish()) {
    // Left invalid: any later use of it fails inside the caller's scope too.
    ErrorScope::carry_outward(ctx, std::move(*error));
    return buffer;
  }
  if (!buffer) return buffer;
  void* mapped = ctx.fn->bufferGetMappedRange(buffer.get(), 0, size);
  if (mapped != nullptr) {
    // Clears the padding as well: with 5 bytes of data the last 3 of the 8 bytes would otherwise
    // be undefined. The copy is skipped for 0 bytes, so data may be null then.
    std::memset(mapped, 0, size);
    if (bytes > 0) std::memcpy(mapped, data, bytes);
  }
  // Required before the GPU may use the buffer, since a buffer that is still mapped is rejected at
  // submission.
  ctx.fn->bufferUnmap(buffer.get());
  return buffer;
}

// Creates an unmapped buffer with the same size rounding as create_buffer_init. It opens no scope
// of its own, so the caller should have one open; a failure then surfaces when that scope
// finishes.
OwnedBuffer create_buffer(WgpuDenseContext& ctx, std::string_view label, std::size_t bytes,
                          api::Flags usage) {
  const std::size_t size = std::max<std::size_t>(4, (bytes + 3) / 4 * 4);
  api::BufferDescriptor desc{nullptr, sv(label), usage, size, 0};
  return OwnedBuffer(ctx.fn->deviceCreateBuffer(ctx.device, &desc), ctx.fn->bufferRelease);
}

// Binds buffers[i] to binding i over its whole size, so the span must follow the order of the
// kinds the layout was made from. Creation errors land in the scope the caller has open.
OwnedBindGroup make_bind_group(WgpuDenseContext& ctx, std::string_view label,
                               api::BindGroupLayout layout, std::span<const api::Buffer> buffers) {
  std::vector<api::BindGroupEntry> entries(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    auto& e = entries[i];
    std::memset(&e, 0, sizeof e);
    e.binding = static_cast<std::uint32_t>(i);
    e.buffer = buffers[i];
    e.offset = 0;
    e.size = api::kWholeSize;
  }
  api::BindGroupDescriptor desc{nullptr, sv(label), layout, entries.size(), entries.data()};
  return OwnedBindGroup(ctx.fn->deviceCreateBindGroup(ctx.device, &desc), ctx.fn->bindGroupRelease);
}

OwnedEncoder create_encoder(WgpuDenseContext& ctx, std::string_view label) {
  api::CommandEncoderDescriptor desc{nullptr, sv(label)};
  return OwnedEncoder(ctx.fn->deviceCreateCommandEncoder(ctx.device, &desc),
                      ctx.fn->commandEncoderRelease);
}

WgpuResult<Grid> grid_for(const WgpuDenseContext& ctx, std::uint64_t total, std::string_view label) {
  const std::uint64_t limit = ctx.max_workgroups_per_dimension();
  // Zero work still yields a 1 x 1 grid, so one workgroup runs; a caller that wants none has to
  // skip the dispatch itself.
  if (total == 0) return Grid{1, 1};
  if (total <= limit) return Grid{static_cast<std::uint32_t>(total), 1};
  // The number of rows, rounded up. With a limit of 4, a total of 16 needs 4 rows and fits, while
  // 17 needs 5 and is refused.
  const std::uint64_t y = (total + limit - 1) / limit;
  if (y > limit) {
    return std::unexpected(WgpuDenseError(std::string(label) + " dispatch of " + std::to_string(total) +
                                          " workgroups exceeds the device limit of " +
                                          std::to_string(limit) + " x " + std::to_string(limit)));
  }
  // Spread evenly so the spare workgroups of the last row stay few.
  const std::uint64_t x = (total + y - 1) / y;
  // The product may exceed the total, so a kernel must cope with workgroup indices past the end.
  // With a limit of 4 and a total of 5, y is 2 and x is 3, which makes 6 workgroups and 1 spare;
  // full rows of 4 would make 8 and leave 3.
  return Grid{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// Records one compute pass with one dispatch; nothing runs until the encoder is finished and
// submitted. The bind group goes to group 0 and the third grid dimension is fixed at 1, matching
// the two-dimensional grids of grid_for.
void record_dispatch(WgpuDenseContext& ctx, api::CommandEncoder encoder, std::string_view pass_label,
                     api::ComputePipeline pipeline, api::BindGroup bind_group, Grid grid) {
  api::ComputePassDescriptor desc{nullptr, sv(pass_label), nullptr};
  OwnedPass pass(ctx.fn->commandEncoderBeginComputePass(encoder, &desc),
                 ctx.fn->computePassEncoderRelease);
  ctx.fn->computePassEncoderSetPipeline(pass.get(), pipeline);
  ctx.fn->computePassEncoderSetBindGroup(pass.get(), 0, bind_group, 0, nullptr);
  ctx.fn->computePassEncoderDispatchWorkgroups(pass.get(), grid.x, grid.y, 1);
  // The pass must be ended before the encoder can be finished; releasing the handle alone does not
  // end it.
  ctx.fn->computePassEncoderEnd(pass.get());
}

// Consumes the encoder, closes the caller's scope and submits, in that order. Returns nullopt once
// the commands are queued, not when they have run. The scope is spent on return, so work recorded
// afterwards needs a new one.
std::optional<std::string> finish_and_submit(WgpuDenseContext& ctx, ErrorScope& scope,
                                             OwnedEncoder encoder, std::string_view label) {
  api::CommandBufferDescriptor desc{nullptr, sv("")};
  OwnedCommandBuffer commands(ctx.fn->commandEncoderFinish(encoder.get(), &desc),
                              ctx.fn->commandBufferRelease);
  encoder.reset();
  // Closing the scope before submitting means that commands with an error in their creation or
  // recording never reach the queue. It also frees the context's scope mutex for other threads.
  if (auto error = scope.finish()) return std::string(label) + " GPU error: " + *error;
  api::CommandBuffer handle = commands.get();
  if (handle == nullptr) return std::string(label) + " GPU error: command buffer unavailable";
  ctx.fn->queueSubmit(ctx.queue, 1, &handle);
  return std::nullopt;
}

// ---- read-back ------------------------------------------------------------

namespace {
struct MapRequest {
  std::atomic<int> state{0};  // 0 pending, 1 mapped, 2 failed
};
// Failure gets its own state and not a flag left at 0, so the waiting loop ends either way and
// readback() can tell the two outcomes apart.
void on_map(api::MapAsyncStatus status, api::StringView, void* u1, void*) {
  auto* req = static_cast<MapRequest*>(u1);
  req->state.store(status == api::MapAsyncStatus::Success ? 1 : 2, std::memory_order_release);
}
}  // namespace

// Copies the first n 4-byte values of source into a new host array and blocks until the GPU has
// delivered them. The source buffer must allow being copied from and hold at least n * 4 bytes.
// Work submitted earlier on the same queue is finished before the copy, so no separate wait is
// needed.
WgpuResult<Values> readback(WgpuDenseContext& ctx, api::Buffer source, std::size_t n) {
  if (n == 0) return Values{};
  // From 2^62 elements on, n * 4 no longer fits in 64 bits; exactly 2^62 would wrap to 0 bytes.
  if (n >= (std::size_t{1} << 62)) return std::unexpected(WgpuDenseError("readback length overflow"));
  const std::size_t bytes = n * 4;
  OwnedBuffer staging;
  {
    ErrorScope scope(ctx);
    // A buffer with MapRead usage may be combined only with CopyDst, so a storage buffer cannot be
    // mapped directly and its contents go through this staging buffer.
    staging = create_buffer(ctx, "readback", bytes, api::buffer_usage::MapRead | api::buffer_usage::CopyDst);
    OwnedEncoder encoder = create_encoder(ctx, "readback-enc");
    ctx.fn->commandEncoderCopyBufferToBuffer(encoder.get(), source, 0, staging.get(), 0, bytes);
    if (auto error = finish_and_submit(ctx, scope, std::move(encoder), "readback")) {
      return std::unexpected(WgpuDenseError(*error));
    }
  }
  MapRequest req;
  api::BufferMapCallbackInfo info{nullptr, api::CallbackMode::AllowSpontaneous, &on_map, &req, nullptr};
  ctx.fn->bufferMapAsync(staging.get(), api::map_mode::Read, 0, bytes, info);
  while (req.state.load(std::memory_order_acquire) == 0) {
    // Polling drives the device until the copy is done and the map callback can fire. The state is
    // tested again straight afterwards, to leave without another round of event processing and a
    // yield.
    ctx.fn->devicePoll(ctx.device, 1, nullptr);
    if (req.state.load(std::memory_order_acquire) != 0) break;
    ctx.fn->instanceProcessEvents(ctx.instance);
    std::this_thread::yield();
  }
  if (req.state.load(std::memory_order_acquire) != 1) {
    return std::unexpected(WgpuDenseError("buffer map failed"));
  }
  const void* mapped = ctx.fn->bufferGetConstMappedRange(staging.get(), 0, bytes);
  if (mapped == nullptr) {
    ctx.fn->bufferUnmap(staging.get());
    return std::unexpected(WgpuDenseError("buffer map failed"));
  }
  Values out(n);
  // The mapped pointer is valid only until the unmap on the next line, so the values are copied
  // out first.
  std::memcpy(out.data(), mapped, bytes);
  ctx.fn->bufferUnmap(staging.get());
  return out;
}

// ---- creation -------------------------------------------------------------

namespace {

// Takes a braced list and deduces its length, which a std::span parameter would not accept
// directly; the list lives until the call returns.
template <std::size_t N>
WgpuResult<OwnedBindGroupLayout> layout_of(WgpuDenseContext& ctx, std::string_view label,
                                           const BindingKind (&kinds)[N]) {
  return make_bind_group_layout(ctx, label, std::span<const BindingKind>(kinds, N));
}

using R = BindingKind;

// Bind group layout + pipeline layout + module + pipeline of one fixed kernel.
struct Kernel {
  OwnedBindGroupLayout layout;
  OwnedPipeline pipeline;
};

// Runs the four creation steps in dependency order and returns the first error. The pipeline
// layout and the module are released on return, as the finished pipeline keeps what it needs; the
// bind group layout is kept because each later bind group is made from it.
WgpuResult<Kernel> build_kernel(WgpuDenseContext& ctx, std::string_view layout_label,
                                std::span<const BindingKind> kinds,
                                std::string_view pipeline_layout_label,
                                std::string_view module_label, std::string wgsl,
                                std::string_view entry) {
  auto layout = make_bind_group_layout(ctx, layout_label, kinds);
  if (!layout) return std::unexpected(layout.error());
  auto playout = make_pipeline_layout(ctx, pipeline_layout_label, layout->get());
  if (!playout) return std::unexpected(playout.error());
  // The override is looked up after the caller has filled the placeholders, so an override must be
  // complete WGSL. The module label serves both as the lookup key and as the pipeline's label.
  auto module = compile_shader_module(ctx, module_label, module_source(module_label, std::move(wgsl)));
  if (!module) return std::unexpected(module.error());
  auto pipeline = build_compute_pipeline(ctx, module_label, playout->get(), module->get(), entry);
  if (!pipeline) return std::unexpected(pipeline.error());
  return Kernel{std::move(*layout), std::move(*pipeline)};
}

// Copies the strings out of the API struct, which lets the caller free the struct's members right
// afterwards. A CPU-type adapter is marked as software, and auto_routing_allowed() depends on that
// mark.
AdapterSummary summarize(const api::AdapterInfo& info, bool subgroups) {
  AdapterSummary s;
  s.name = to_string(info.device);
  s.driver = to_string(info.vendor);
  s.driver_info = describe_adapter_driver(info);
  s.vendor_id = info.vendorID;
  s.device_id = info.deviceID;
  s.device_type = static_cast<std::uint32_t>(info.adapterType);
  s.backend_type = static_cast<std::uint32_t>(info.backendType);
  s.is_software = info.adapterType == api::AdapterType::CPU;
  s.supports_subgroups = subgroups;
  return s;
}

}  // namespace

// Builds a complete context from nothing and leaves the process-wide cell alone. Loader, instance,
// adapter, device, layout and required kernel failures end the build with an error; failures in
// optional kernels only leave their members empty. Each return after the context is allocated also
// releases whatever it holds by then.
WgpuResult<std::shared_ptr<WgpuDenseContext>> build_wgpu_dense_context() {
  auto loaded = load_wgpu_functions();
  if (!loaded) {
    return std::unexpected(WgpuDenseError(std::string(kNoAdapter) + ": " + loaded.error()));
  }
  const api::Functions* fn = *loaded;
  auto ctx = std::make_shared<WgpuDenseContext>();
  ctx->fn = fn;

  // 1. Instance with default settings (every backend allowed).
  ctx->instance = create_instance(fn);
  if (ctx->instance == nullptr) {
    return std::unexpected(WgpuDenseError(std::string(kNoAdapter) + ": instance creation failed"));
  }

  // 2. Adapter.
  api::Adapter adapter = request_adapter_with_fallback(fn, ctx->instance);
  if (adapter == nullptr) return std::unexpected(WgpuDenseError(std::string(kNoAdapter)));
  Owned<api::Adapter> adapter_owned(adapter, fn->adapterRelease);

  // 3. Description and features.
  api::AdapterInfo info{};
  // A missing description is not fatal: adapter_info then keeps its default values and the build
  // goes on. Missing limits do end it, because the device request below is based on them.
  const bool have_info = fn->adapterGetInfo(adapter, &info) == api::Status::Success;
  const bool subgroups = fn->adapterHasFeature(adapter, api::FeatureName::Subgroups) != 0;
  api::Limits adapter_limits{};
  if (fn->adapterGetLimits(adapter, &adapter_limits) != api::Status::Success) {
    return std::unexpected(WgpuDenseError("WGPU adapter limits unavailable"));
  }
  if (have_info) {
    ctx->adapter_info = summarize(info, subgroups);
    // The strings in info belong to the library and must be given back, which is possible here
    // because summarize() has copied them.
    fn->adapterInfoFreeMembers(info);
  }

  // 4. Device and queue with the adapter's own limits.
  const api::FeatureName features[] = {api::FeatureName::Subgroups};
  api::DeviceDescriptor device_desc{};
  device_desc.label = sv("qn.tensor.wgpu_dense.device");
  device_desc.requiredFeatureCount = subgroups ? 1 : 0;
  device_desc.requiredFeatures = subgroups ? features : nullptr;
  // The struct was filled as an output and is now passed as an input, so its extension chain is
  // cleared first.
  adapter_limits.nextInChain = nullptr;
  // Without explicit limits a device gets only the WebGPU defaults, however much the adapter can
  // do. Asking for the adapter's own values allows its full buffer and dispatch sizes.
  device_desc.requiredLimits = &adapter_limits;
  device_desc.defaultQueue = {nullptr, sv("")};
  device_desc.deviceLostCallbackInfo = {nullptr, api::CallbackMode::AllowSpontaneous, nullptr,
                                        nullptr, nullptr};
  device_desc.uncapturedErrorCallbackInfo = {nullptr, &on_uncaptured_error, nullptr, nullptr};
  DeviceRequest device_req;
  api::RequestDeviceCallbackInfo device_cb{nullptr, api::CallbackMode::AllowSpontaneous, &on_device,
                                           &device_req, nullptr};
  fn->adapterRequestDevice(adapter, &device_desc, device_cb);
  wait_until(fn, ctx->instance, nullptr, device_req.done);
  // The request's message is passed on as it is. It normally lacks the no-adapter prefix, so
  // context() does not remember this failure and the next call tries again.
  if (device_req.device == nullptr) return std::unexpected(WgpuDenseError(device_req.message));
  ctx->device = device_req.device;
  ctx->queue = fn->deviceGetQueue(ctx->device);
  ctx->supports_subgroups = subgroups;
  ctx->f16_enabled = false;
  // The limits the device really has are preferred; if they cannot be read, the ones that were
  // requested stand in.
  if (fn->deviceGetLimits(ctx->device, &ctx->limits) != api::Status::Success) ctx->limits = adapter_limits;
  ctx->limits.nextInChain = nullptr;
  // The adapter is not needed once the device exists, so it is released here and not at the end of
  // the build.
  adapter_owned.reset();

  // 5. Matmul layouts (pipelines are built on first use).
  {
    // Seven bindings: two read-only inputs, the writable result at 2, three more read-only buffers
    // at 3 to 5 and the uniform block at 6. The matmul kernels built later have to declare the
    // same numbers.
    auto layout = layout_of(*ctx, "qn.tensor.wgpu_dense.bind_layout",
                            {R::ReadOnly, R::ReadOnly, R::ReadWrite, R::ReadOnly, R::ReadOnly,
                             R::ReadOnly, R::Uniform});
    if (!layout) return std::unexpected(layout.error());
    auto playout = make_pipeline_layout(*ctx, "qn.tensor.wgpu_dense.pipeline_layout", layout->get());
    if (!playout) return std::unexpected(playout.error());
    ctx->matmul_bind_group_layout = std::move(*layout);
    ctx->matmul_pipeline_layout = std::move(*playout);
  }

  // 6. Softmax layouts, the workgroup kernel and, on devices with the
  // subgroup feature, its subgroup twin (both optional).
  {
    auto layout = layout_of(*ctx, "qn.tensor.wgpu_dense.softmax_layout",
                            {R::ReadOnly, R::ReadWrite, R::Uniform, R::ReadWrite});
    if (!layout) return std::unexpected(layout.error());
    auto playout = make_pipeline_layout(*ctx, "qn.tensor.wgpu_dense.softmax.pipeline_layout", layout->get());
    if (!playout) return std::unexpected(playout.error());
    ctx->softmax_bind_group_layout = std::move(*layout);
    constexpr std::string_view label = "qn.tensor.wgpu_dense.softmax";
    // The errors of these two steps are dropped on purpose, which leaves softmax_pipeline empty; a
    // layout failure above ends the build instead. Code that uses the pipeline must test it first.
    if (auto module = compile_shader_module(*ctx, label, module_source(label, std::string(shaders::softmax())))) {
      if (auto pipeline = build_compute_pipeline(*ctx, label, playout->get(), module->get(), "main_cs")) {
        ctx->softmax_pipeline = std::move(*pipeline);
      }
    }
    if (ctx->supports_subgroups) {
      constexpr std::string_view sub_label = "qn.tensor.wgpu_dense.softmax.subgroup";
      if (auto module = compile_shader_module(*ctx, sub_label,
                                              module_source(sub_label, std::string(shaders::softmax_subgroup())))) {
        // Uses the same pipeline layout as the plain kernel, so a bind group made from
        // softmax_bind_group_layout fits either pipeline.
        if (auto pipeline = build_compute_pipeline(*ctx, sub_label, playout->get(), module->get(), "main_cs")) {
          ctx->softmax_subgroup_pipeline = std::move(*pipeline);
        }
      }
    }
  }

  // 7. Z-space band metrics and consensus payload kernels (optional pairs).
  {
    const BindingKind zkinds[] = {R::ReadOnly, R::ReadWrite, R::Uniform};
    if (auto k = build_kernel(*ctx, "qn.tensor.wgpu_dense.softmax_zspace.layout", zkinds,
                              "qn.tensor.wgpu_dense.softmax_zspace.pipeline_layout",
                              "qn.tensor.wgpu_dense.softmax_zspace", std::string(shaders::softmax_zspace()), "main")) {
      // Layout and pipeline are stored as a pair only when both exist, so one test of the optional
      // covers both.
      ctx->softmax_zspace.emplace(std::move(k->layout), std::move(k->pipeline));
    }
    const BindingKind vkinds[] = {R::ReadOnly, R::ReadOnly, R::ReadWrite, R::ReadWrite, R::Uniform};
    if (auto k = build_kernel(*ctx, "qn.tensor.wgpu_dense.softmax_vellix.layout", vkinds,
                              "qn.tensor.wgpu_dense.softmax_vellix.pipeline_layout",
                              "qn.tensor.wgpu_dense.softmax_vellix", std::string(shaders::softmax_vellix()), "main")) {
      ctx->softmax_vellix.emplace(std::move(k->layout), std::move(k->pipeline));
    }
  }

  // 8. GELU backward, bias-gradient reduction and layer norm (required).
  {
    const std::pair<std::string_view, std::string> gelu_values[] = {
        {"{WG_ROWS}", "16"}, {"{WG_COLS}", "16"}, {"{WG_TILE}", "256"}};
    const BindingKind kinds[] = {R::ReadOnly, R::ReadOnly, R::ReadWrite, R::ReadWrite, R::ReadWrite, R::Uniform};
    auto k = build_kernel(*ctx, "qn.tensor.wgpu_dense.fused_gelu_back_layout", kinds,
                          "qn.tensor.wgpu_dense.fused_gelu_back.pipeline_layout",
                          "qn.tensor.wgpu_dense.fused_gelu_back",
                          shaders::fill_placeholders(shaders::fused_gelu_back(), gelu_values), "main");
    // Unlike the softmax kernels, this one and the two after it are required: the error ends the
    // build, so a finished context always has their pipelines.
    if (!k) return std::unexpected(k.error());
    ctx->gelu_back_bind_group_layout = std::move(k->layout);
    ctx->gelu_back_pipeline = std::move(k->pipeline);
  }
  {
    const std::pair<std::string_view, std::string> values[] = {{"{WG_COLS}", "16"}, {"{REDUCE_WG}", "256"}};
    const BindingKind kinds[] = {R::ReadOnly, R::ReadWrite, R::Uniform};
    auto k = build_kernel(*ctx, "qn.tensor.wgpu_dense.reduce_db_layout", kinds,
                          "qn.tensor.wgpu_dense.reduce_db.pipeline_layout", "qn.tensor.wgpu_dense.reduce_db",
                          shaders::fill_placeholders(shaders::reduce_db(), values), "reduce");
    if (!k) return std::unexpected(k.error());
    ctx->reduce_db_bind_group_layout = std::move(k->layout);
    ctx->reduce_db_pipeline = std::move(k->pipeline);
  }
  {
    const BindingKind kinds[] = {R::ReadOnly, R::ReadOnly, R::ReadOnly, R::ReadOnly, R::ReadWrite, R::Uniform};
    auto k = build_kernel(*ctx, "qn.tensor.wgpu_dense.layer_norm.layout", kinds,
                          "qn.tensor.wgpu_dense.layer_norm.pipeline_layout", "qn.tensor.wgpu_dense.layer_norm",
                          std::string(shaders::layer_norm()), "main");
    if (!k) return std::unexpected(k.error());
    ctx->layer_norm_bind_group_layout = std::move(k->layout);
    ctx->layer_norm_pipeline = std::move(k->pipeline);
  }

  // 9. Tensor utility module: one module, one pipeline per entry point.
  {
    auto layout = layout_of(*ctx, "qn.tensor.wgpu_dense.tensor_util.layout",
                            {R::ReadOnly, R::ReadOnly, R::ReadWrite, R::Uniform});
    if (!layout) return std::unexpected(layout.error());
    auto playout = make_pipeline_layout(*ctx, "qn.tensor.wgpu_dense.tensor_util.pipeline_layout", layout->get());
    if (!playout) return std::unexpected(playout.error());
    constexpr std::string_view module_label = "qn.tensor.wgpu_dense.tensor_util";
    auto module = compile_shader_module(*ctx, module_label,
                                        module_source(module_label, std::string(shaders::tensor_util())));
    if (!module) return std::unexpected(module.error());
    // All entry points share one module and one layout, so a single bind group layout serves every
    // tensor utility pipeline. One that fails to build ends the whole build. The stored names are
    // what tensor_util_pipeline() searches.
    for (std::string_view entry : shaders::tensor_util_entries()) {
      const std::string label = "qn.tensor.wgpu_dense.tensor_util." + std::string(entry);
      auto pipeline = build_compute_pipeline(*ctx, label, playout->get(), module->get(), entry);
      if (!pipeline) return std::unexpected(pipeline.error());
      ctx->tensor_util_pipelines.emplace_back(std::string(entry), std::move(*pipeline));
    }
    ctx->tensor_util_bind_group_layout = std::move(*layout);
  }

  // 10. Fused attention (optional: any failure leaves it absent).
  {
    // Both sizes are written into the shader text before compilation, so they are constants of the
    // kernel and cannot vary per dispatch.
    const std::pair<std::string_view, std::string> values[] = {{"{WORKGROUP_SIZE}", "128"},
                                                               {"{MAX_HEAD_DIM}", "256"}};
    constexpr std::string_view module_label = "qn.tensor.wgpu_dense.fused_attention.shader";
    auto module = compile_shader_module(
        *ctx, module_label,
        module_source(module_label, shaders::fill_placeholders(shaders::fused_attention(), values)));
    if (module) {
      auto layout = layout_of(*ctx, "qn.tensor.wgpu_dense.fused_attention.layout",
                              {R::ReadOnly, R::ReadOnly, R::ReadOnly, R::ReadOnly, R::ReadOnly,
                               R::ReadWrite, R::Uniform});
      if (layout) {
        auto playout = make_pipeline_layout(*ctx, "qn.tensor.wgpu_dense.fused_attention.pipeline_layout",
                                            layout->get());
        if (playout) {
          auto pipeline = build_compute_pipeline(*ctx, "qn.tensor.wgpu_dense.fused_attention",
                                                 playout->get(), module->get(), "main");
          if (pipeline) {
            FusedAttentionKernel kernel;
            kernel.layout = std::move(*layout);
            kernel.pipeline = std::move(*pipeline);
            // Must equal the {MAX_HEAD_DIM} value filled in above, because it tells callers which
            // head size the compiled shader was made for.
            kernel.max_head_dim = 256;
            // Stored only after the last step has succeeded, so a kernel that is present is
            // complete.
            ctx->fused_attention = std::move(kernel);
          }
        }
      }
    }
  }
  return ctx;
}

// ---- get-or-create --------------------------------------------------------

WgpuResult<ContextHandle> context() {
  // The parent's context (if any) stays unused here: releasing or using it
  // would wait for driver threads this process does not have.
  if (gpu_inherited_across_fork()) return std::unexpected(WgpuDenseError(std::string(kInheritedAcrossFork)));
  // Fetched after the fork check, so a child that inherited GPU state never waits on the parent's
  // mutex, which may have been locked at the fork.
  Cell& c = cell();
  {
    std::lock_guard lock(c.mutex);
    if (c.context) return c.context;
    if (c.negative) {
      const auto age = std::chrono::steady_clock::now() - c.negative->first;
      // Within the interval the remembered message is returned at once, sparing each call a new
      // search for an adapter. After it the entry is dropped and this call searches again, so a
      // GPU that appears later can still be found.
      if (age < std::chrono::milliseconds(hooks::negative_cache_ms.load(std::memory_order_relaxed))) {
        return std::unexpected(WgpuDenseError(c.negative->second));
      }
      c.negative.reset();
    }
  }
  // Build with no lock held; the first context offered is kept.
  auto built = build_wgpu_dense_context();
  std::lock_guard lock(c.mutex);
  if (!built) {
    // Only answers without an adapter are remembered. Other failures, such as a refused device or
    // a shader error, are returned and the next call builds again.
    if (built.error().message.starts_with(kNoAdapter)) {
      c.negative.emplace(std::chrono::steady_clock::now(), built.error().message);
    }
    return std::unexpected(built.error());
  }
  // Threads that found the cell empty at the same time each build a context. The first to get the
  // lock stores its own; a later one returns the context it built and leaves the stored one in
  // place, so handles already given out stay valid.
  if (!c.context) c.context = *built;
  return *built;
}

// Not a mere query: the first call builds the context, with the adapter search and shader
// compilation that takes. Failures to build for whatever reason count as unavailable.
bool is_available() { return context().has_value(); }

bool auto_routing_allowed() {
  auto ctx = context();
  if (!ctx) return false;
  if (!(*ctx)->adapter_info.is_software) return true;
  // A software adapter is accepted for automatic routing only when the variable is exactly "1";
  // unset, empty or "true" all refuse it. The variable is looked up on each call that gets this
  // far.
  return qn::util::env_get("QUENLITH_WGPU_ALLOW_SOFTWARE") == std::optional<std::string>("1");
}

std::optional<AdapterSummary> adapter_summary() {
  auto ctx = context();
  if (!ctx) return std::nullopt;
  return (*ctx)->adapter_info;
}

// ---- test hooks -----------------------------------------------------------

namespace testing {

void set_workgroup_limit_override(std::uint32_t limit) {
  hooks::workgroup_limit_override.store(limit, std::memory_order_relaxed);
}

void set_storage_binding_limit_override(std::uint64_t bytes) {
  hooks::storage_limit_override.store(bytes, std::memory_order_relaxed);
}

void set_negative_cache_interval_ms(int ms) {
  hooks::negative_cache_ms.store(ms, std::memory_order_relaxed);
  std::lock_guard lock(cell().mutex);
  // Forgets the remembered failure too, so the next context() call searches again instead of
  // returning an answer given under the old interval.
  cell().negative.reset();
}

std::uint64_t adapter_request_count() {
  return hooks::adapter_request_count.load(std::memory_order_relaxed);
}

void set_shader_source_override(std::string_view module_label, std::optional<std::string> wgsl) {
  std::lock_guard lock(g_override_mutex);
  if (wgsl) {
    // Takes effect for modules compiled afterwards; the shared context keeps its pipelines.
    // Passing nullopt removes the override, and removing one that is not set does nothing.
    g_source_overrides.insert_or_assign(std::string(module_label), std::move(*wgsl));
  } else if (auto it = g_source_overrides.find(module_label); it != g_source_overrides.end()) {
    g_source_overrides.erase(it);
  }
}

// Builds a context under the current overrides without storing it in the cell, reports what it
// contains and releases it on return. This shows, for example, that a broken fused attention
// shader leaves that kernel absent while the build still succeeds.
FreshContextReport build_fresh_context() {
  FreshContextReport report;
  auto built = build_wgpu_dense_context();
  if (!built) {
    report.error = built.error().message;
    return report;
  }
  report.has_fused_attention = (*built)->fused_attention.has_value();
  report.tensor_util_pipelines = (*built)->tensor_util_pipelines.size();
  return report;
}

}  // namespace testing

namespace {

// These names become part of the key from adapter_key_prefix, so changing one changes the keys of
// that backend. Desktop OpenGL and OpenGL ES share one name.
const char* backend_debug_name(std::uint32_t backend) {
  switch (static_cast<api::BackendType>(backend)) {
    case api::BackendType::Vulkan: return "Vulkan";
    case api::BackendType::Metal: return "Metal";
    case api::BackendType::D3D12: return "Dx12";
    case api::BackendType::OpenGL:
    case api::BackendType::OpenGLES: return "Gl";
    case api::BackendType::WebGPU: return "BrowserWebGpu";
    default: return "Empty";
  }
}

// Pads to at least four lower-case hex digits and does not truncate: 26 gives "001a" and 0x12345
// gives "12345".
std::string hex4(std::uint32_t v) {
  std::ostringstream os;
  os.imbue(std::locale::classic());  // no digit grouping from the program's global locale
  os << std::hex << std::nouppercase << std::setw(4) << std::setfill('0') << v;
  return os.str();
}

}  // namespace

// Joins name, vendor, device, backend, driver and driver details, with a bar after each. The
// closing bar lets a caller append its own part directly. Because the backend is included, the
// same card reached through Vulkan and through OpenGL gets two different prefixes.
std::string adapter_key_prefix(const AdapterSummary& a) {
  return sanitize_key_part(a.name) + "|" + hex4(a.vendor_id) + "|" + hex4(a.device_id) + "|" +
         sanitize_key_part(backend_debug_name(a.backend_type)) + "|" + sanitize_key_part(a.driver) + "|" +
         sanitize_key_part(a.driver_info) + "|";
}

}  // namespace qn::tensor::wgpu_dense
