/*
 * Evaluates a complex power series at many points with a WebGPU compute shader, one invocation per
 * point. evaluate_series screens the input, fetches the context that context_slot builds once per
 * process, and hands over to run. There the data is uploaded, dispatched, copied to a staging
 * buffer and mapped for reading, all under the context's mutex because calls share cached buffers.
 * Device errors are gathered between paired push_scopes and pop_scopes calls. Asynchronous
 * callbacks write into request structs on the waiting thread's stack, so each wait must last until
 * its callback has run.
 */
#include "frac/mellin_wgpu.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "tensor/gpu/wgpu_api.h"
#include "tensor/gpu/wgpu_loader.h"
#include "util/log.h"

namespace qn::frac::mellin_wgpu {

namespace {

namespace api = qn::tensor::wgpu_dense::api;

// Horner's scheme starts from the last coefficient and folds downwards: coefficients 1, 2, 3 at z
// = 2 give 3, then 2 + 2 * 3 = 8, then 1 + 2 * 8 = 17. Lengths come from params, not from the
// arrays, because a cached buffer can be larger than the current data and hold old elements past
// its end. Invocations beyond count return without writing, since the last workgroup may be only
// partly needed. The binding numbers must agree with the layout in build_context and the entries
// in run.
constexpr std::string_view kShader = R"(struct Complex {
  re: f32,
  im: f32,
};

struct Params {
  len: u32,
  count: u32,
};

@group(0) @binding(0) var<storage, read> coeffs: array<Complex>;
@group(0) @binding(1) var<storage, read> zs: array<Complex>;
@group(0) @binding(2) var<storage, read_write> out: array<Complex>;
@group(0) @binding(3) var<uniform> params: Params;

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let idx = gid.x;
  if (idx >= params.count) {
    return;
  }
  if (params.len == 0u) {
    out[idx] = Complex(0.0, 0.0);
    return;
  }
  let z = zs[idx];
  var acc = coeffs[params.len - 1u];
  var k = params.len - 1u;
  loop {
    if (k == 0u) {
      break;
    }
    let c = coeffs[k - 1u];
    acc = Complex(c.re + (z.re * acc.re - z.im * acc.im), c.im + (z.re * acc.im + z.im * acc.re));
    k = k - 1u;
  }
  out[idx] = acc;
}
)";

// Default WebGPU limits the device is requested with: inputs beyond them go to the
// processor instead of being dispatched.
constexpr std::uint64_t kMaxStorageBinding = 134217728;
// At 64 invocations per workgroup this allows 65535 * 64 = 4,194,240 points in one dispatch.
constexpr std::uint64_t kMaxWorkgroups = 65535;
// Software adapters (llvmpipe) end the loops of an invocation after 65535
// iterations without any error, so a longer Horner walk returns a partial sum.
// Such series stay on the processor there.
constexpr std::uint64_t kSoftwareLoopBudget = 65535;

// The length travels with the pointer, so no terminator is needed, but the text must outlive the
// call that reads the view.
api::StringView sv(std::string_view s) { return api::StringView{s.data(), s.size()}; }

// Makes an owned copy. Null data gives an empty string, and a length of kStrlen means the text
// ends at its zero byte.
std::string to_string(api::StringView v) {
  if (v.data == nullptr) return {};
  if (v.length == api::kStrlen) return std::string(v.data);
  return std::string(v.data, v.length);
}

// Shared buffer handle released through the function table.
using BufferHandle = std::shared_ptr<api::BufferImpl>;

// Returns an empty handle when creation yields null. A buffer created with mapped set starts out
// mapped for writing, which WebGPU allows only for sizes that are a multiple of 4.
BufferHandle make_buffer(const api::Functions* fn, api::Device device, std::string_view label, std::uint64_t size,
                         api::Flags usage, bool mapped = false) {
  api::BufferDescriptor desc{nullptr, sv(label), usage, size, mapped ? 1u : 0u};
  api::Buffer b = fn->deviceCreateBuffer(device, &desc);
  if (b == nullptr) return nullptr;
  // The deleter keeps just the release function, so a handle does not depend on the table pointer.
  auto release = fn->bufferRelease;
  return BufferHandle(b, [release](api::Buffer p) { release(p); });
}

// capacity is the allocated size in bytes, which can exceed what the latest call used.
struct CacheSlot {
  BufferHandle buffer;
  std::uint64_t capacity = 0;
};

struct MellinBufferCache {
  CacheSlot coeffs, zs, output;
  BufferHandle params;
};

// The handles are set once in build_context and only read afterwards. The cache changes between
// calls and may be touched only while cache_mutex is held.
struct MellinWgpuContext {
  const api::Functions* fn = nullptr;
  api::Device device = nullptr;
  api::Queue queue = nullptr;
  api::ComputePipeline pipeline = nullptr;
  api::BindGroupLayout layout = nullptr;
  // A CPU adapter, or one that did not describe itself: its loops are cut short.
  bool software = true;
  std::mutex cache_mutex;
  MellinBufferCache cache;

  // floor(S * 11 / 10) with S * 11 saturating; buffers only grow.
  BufferHandle buffer(CacheSlot& slot, std::string_view label, std::uint64_t size, api::Flags usage) {
    // A larger buffer is reused as it is; the shader and the copies work from explicit lengths, so
    // the surplus is not read.
    if (slot.buffer && slot.capacity >= size) return slot.buffer;
    std::uint64_t grown;
    if (__builtin_mul_overflow(size, std::uint64_t{11}, &grown)) grown = UINT64_MAX;
    // The extra tenth spares a reallocation when inputs grow slowly. A request for 24 bytes
    // becomes 264 / 10 = 26, then 28 after rounding up below.
    grown /= 10;
    // Storage bindings need a multiple of 4 bytes.
    grown = (grown + 3) & ~std::uint64_t{3};
    BufferHandle b = make_buffer(fn, device, label, grown, usage);
    if (!b) return nullptr;
    // The slot changes only after a successful creation, so a failure leaves the previous buffer
    // and capacity in place.
    slot.buffer = b;
    slot.capacity = grown;
    return b;
  }
};

// Errors raised by the device while a scope is open are collected here.
struct PopRequest {
  std::atomic<int> done{0};
  std::optional<std::string> error;
};

void on_pop(api::PopErrorScopeStatus status, api::ErrorType type, api::StringView message, void* u1, void*) {
  auto* req = static_cast<PopRequest*>(u1);
  if (status != api::PopErrorScopeStatus::Success) {
    req->error = "error scope unavailable";
  } else if (type != api::ErrorType::NoError) {
    std::string text = to_string(message);
    req->error = text.empty() ? std::string("unknown panic") : text;
  }
  // Must come last: once the waiter sees done it reads error and lets the request go out of scope.
  // The release store pairs with its acquire load, which makes error visible to it.
  req->done.store(1, std::memory_order_release);
}

// Each call must be matched by one pop_scopes, or later errors would be credited to the wrong
// step. Scopes form a stack, so Validation is popped first.
void push_scopes(const api::Functions* fn, api::Device device) {
  fn->devicePushErrorScope(device, api::ErrorFilter::OutOfMemory);
  fn->devicePushErrorScope(device, api::ErrorFilter::Validation);
}

// Pops the two scopes; the first error text, if any.
std::optional<std::string> pop_scopes(const api::Functions* fn, api::Device device) {
  std::optional<std::string> first;
  for (int i = 0; i < 2; ++i) {
    PopRequest req;
    api::PopErrorScopeCallbackInfo info{nullptr, api::CallbackMode::AllowSpontaneous, &on_pop, &req, nullptr};
    fn->devicePopErrorScope(device, info);
    // req lives in this loop body and the callback holds a pointer to it, so the wait cannot end
    // before the callback has run. Polling the device is what lets the callback fire.
    while (req.done.load(std::memory_order_acquire) == 0) {
      fn->devicePoll(device, 0, nullptr);
      if (req.done.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    }
    // When both scopes caught something, the validation text is kept because it was popped first.
    if (req.error && !first) first = std::move(req.error);
  }
  return first;
}

// Receives errors that no open scope catches, such as those raised while the staging buffer is
// mapped after run has popped its scopes. They are logged and do not change any result.
void on_uncaptured_error(const api::Device*, api::ErrorType type, api::StringView message, void*, void*) {
  qn::util::log_event(qn::util::LogLevel::Warn, "qn.mellin.gpu", "uncaptured GPU error",
                      {{"type", std::to_string(static_cast<std::uint32_t>(type))}, {"message", to_string(message)}});
}

struct AdapterRequest {
  std::atomic<int> done{0};
  api::Adapter adapter = nullptr;
};

void on_adapter(api::RequestAdapterStatus status, api::Adapter adapter, api::StringView, void* u1, void*) {
  auto* req = static_cast<AdapterRequest*>(u1);
  // On any other status adapter stays null, which is how build_context recognises the failure.
  if (status == api::RequestAdapterStatus::Success) req->adapter = adapter;
  req->done.store(1, std::memory_order_release);
}

struct DeviceRequest {
  std::atomic<int> done{0};
  api::Device device = nullptr;
  std::string message;
};

void on_device(api::RequestDeviceStatus status, api::Device device, api::StringView message, void* u1, void*) {
  auto* req = static_cast<DeviceRequest*>(u1);
  if (status == api::RequestDeviceStatus::Success) {
    req->device = device;
  } else {
    // The text is copied because the view is only good for the duration of the callback.
    req->message = to_string(message);
  }
  req->done.store(1, std::memory_order_release);
}

// Drives callbacks that belong to the instance, since no device exists yet to poll. It returns
// only once done is set.
void wait_instance(const api::Functions* fn, api::Instance instance, const std::atomic<int>& done) {
  while (done.load(std::memory_order_acquire) == 0) {
    fn->instanceProcessEvents(instance);
    if (done.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
}

using ContextSlot = std::variant<std::unique_ptr<MellinWgpuContext>, MellinGpuError>;

// Builds everything that calls share: device, queue, bind group layout and pipeline. The result is
// either a complete context or the error of the first step that failed.
ContextSlot build_context() {
  auto loaded = qn::tensor::wgpu_dense::load_wgpu_functions();
  if (!loaded) return MellinGpuError::no_adapter();
  const api::Functions* fn = *loaded;

  // 1. Instance with default settings.
  api::Instance instance = qn::tensor::wgpu_dense::create_instance(fn);
  if (instance == nullptr) return MellinGpuError::no_adapter();
  // The guards release the adapter and then the instance on every return, including success. The
  // device holds its own references and stays usable.
  struct InstanceGuard {
    const api::Functions* fn;
    api::Instance instance;
    ~InstanceGuard() { fn->instanceRelease(instance); }
  } instance_guard{fn, instance};

  // 2. Adapter with default options.
  api::RequestAdapterOptions options{};
  AdapterRequest adapter_req;
  fn->instanceRequestAdapter(instance, &options,
                             {nullptr, api::CallbackMode::AllowSpontaneous, &on_adapter, &adapter_req, nullptr});
  wait_instance(fn, instance, adapter_req.done);
  if (adapter_req.adapter == nullptr) return MellinGpuError::no_adapter();
  struct AdapterGuard {
    const api::Functions* fn;
    api::Adapter adapter;
    ~AdapterGuard() { fn->adapterRelease(adapter); }
  } adapter_guard{fn, adapter_req.adapter};

  // 3. Device: no label, no features, default limits.
  api::DeviceDescriptor device_desc{};
  device_desc.label = sv("");
  device_desc.defaultQueue = {nullptr, sv("")};
  device_desc.deviceLostCallbackInfo = {nullptr, api::CallbackMode::AllowSpontaneous, nullptr, nullptr, nullptr};
  device_desc.uncapturedErrorCallbackInfo = {nullptr, &on_uncaptured_error, nullptr, nullptr};
  DeviceRequest device_req;
  fn->adapterRequestDevice(adapter_req.adapter, &device_desc,
                           {nullptr, api::CallbackMode::AllowSpontaneous, &on_device, &device_req, nullptr});
  wait_instance(fn, instance, device_req.done);
  if (device_req.device == nullptr) return MellinGpuError::device_request(device_req.message);

  auto ctx = std::make_unique<MellinWgpuContext>();
  ctx->fn = fn;
  ctx->device = device_req.device;
  ctx->queue = fn->deviceGetQueue(ctx->device);
  api::AdapterInfo info{};
  if (fn->adapterGetInfo(adapter_req.adapter, &info) == api::Status::Success) {
    // A successful query replaces the cautious default of true, so a hardware adapter is freed
    // from the loop limit in evaluate_series.
    ctx->software = info.adapterType == api::AdapterType::CPU;
    fn->adapterInfoFreeMembers(info);
  }

  // 4. Bind group layout and pipeline layout.
  api::BindGroupLayoutEntry entries[4];
  // Zeroing leaves the sampler and texture parts unset, so each entry describes a buffer binding
  // only.
  std::memset(entries, 0, sizeof entries);
  const api::BufferBindingType types[4] = {api::BufferBindingType::ReadOnlyStorage,
                                           api::BufferBindingType::ReadOnlyStorage, api::BufferBindingType::Storage,
                                           api::BufferBindingType::Uniform};
  // The position in types is the binding number: coefficients, points, output, params, as declared
  // in kShader.
  for (std::uint32_t i = 0; i < 4; ++i) {
    entries[i].binding = i;
    entries[i].visibility = api::shader_stage::Compute;
    entries[i].buffer.type = types[i];
  }
  // A create call can return a non-null handle to an invalid object, so the null tests alone would
  // miss errors; the scopes report them.
  push_scopes(fn, ctx->device);
  api::BindGroupLayoutDescriptor layout_desc{nullptr, sv("qn.mellin.gpu.layout"), 4, entries};
  ctx->layout = fn->deviceCreateBindGroupLayout(ctx->device, &layout_desc);
  api::PipelineLayoutDescriptor pl_desc{nullptr, sv("qn.mellin.gpu.pipeline_layout"), 1, &ctx->layout, 0};
  api::PipelineLayout pipeline_layout = fn->deviceCreatePipelineLayout(ctx->device, &pl_desc);
  if (auto err = pop_scopes(fn, ctx->device); err || ctx->layout == nullptr || pipeline_layout == nullptr) {
    return MellinGpuError::device_request(err.value_or("bind group layout creation failed"));
  }

  // 5. Shader module: the guarded step.
  push_scopes(fn, ctx->device);
  api::ShaderSourceWGSL source{{nullptr, api::SType::ShaderSourceWGSL}, sv(kShader)};
  api::ShaderModuleDescriptor module_desc{&source.chain, sv("qn.mellin.gpu.shader")};
  api::ShaderModule module = fn->deviceCreateShaderModule(ctx->device, &module_desc);
  if (auto err = pop_scopes(fn, ctx->device); err || module == nullptr) {
    if (module != nullptr) fn->shaderModuleRelease(module);
    fn->pipelineLayoutRelease(pipeline_layout);
    return MellinGpuError::shader_compile(err.value_or("unknown panic"));
  }

  // 6. Compute pipeline.
  push_scopes(fn, ctx->device);
  api::ComputePipelineDescriptor pipe_desc{};
  pipe_desc.label = sv("qn.mellin.gpu.pipeline");
  pipe_desc.layout = pipeline_layout;
  pipe_desc.compute = {nullptr, module, sv("main"), 0, nullptr};
  ctx->pipeline = fn->deviceCreateComputePipeline(ctx->device, &pipe_desc);
  // The scopes are popped before the releases below, and the error is kept so that both objects
  // are released whether or not the pipeline was created.
  const std::optional<std::string> pipe_err = pop_scopes(fn, ctx->device);
  // The pipeline keeps what it needs alive, so the module and its layout are no longer required
  // here.
  fn->shaderModuleRelease(module);
  fn->pipelineLayoutRelease(pipeline_layout);
  if (pipe_err || ctx->pipeline == nullptr) {
    return MellinGpuError::shader_compile(pipe_err.value_or("unknown panic"));
  }
  return ctx;
}

// The first caller builds (exactly one thread; others wait); the outcome is final.
// The context lives until the process ends: it is never destroyed, so no GPU object
// is released during static destruction.
ContextSlot& context_slot() {
  static ContextSlot* slot = new ContextSlot(build_context());
  return *slot;
}

struct MapRequest {
  std::atomic<int> state{0};  // 0 pending, 1 mapped, 2 failed
};

void on_map(api::MapAsyncStatus status, api::StringView, void* u1, void*) {
  auto* req = static_cast<MapRequest*>(u1);
  // Failure gets its own nonzero value so that the waiting loop in run ends on either outcome.
  req->state.store(status == api::MapAsyncStatus::Success ? 1 : 2, std::memory_order_release);
}

// Copies bytes into a new buffer of the given usage through a mapped-at-creation
// upload buffer, recorded as a copy on the encoder.
BufferHandle upload(MellinWgpuContext& ctx, const void* data, std::uint64_t bytes) {
  // Mapped-at-creation sizes and buffer copies both need multiples of 4, so 10 bytes would take a
  // 12-byte buffer.
  const std::uint64_t size = (bytes + 3) & ~std::uint64_t{3};
  BufferHandle b = make_buffer(ctx.fn, ctx.device, "qn.mellin.gpu.upload", size, api::buffer_usage::CopySrc, true);
  if (!b) return nullptr;
  void* mapped = ctx.fn->bufferGetMappedRange(b.get(), 0, static_cast<std::size_t>(size));
  if (mapped == nullptr) return nullptr;
  std::memcpy(mapped, data, static_cast<std::size_t>(bytes));
  // A buffer must be unmapped before a submission uses it. After this call the mapped pointer is
  // no longer valid.
  ctx.fn->bufferUnmap(b.get());
  return b;
}

// Expects non-empty input within the limits tested by evaluate_series, which also keeps the 32-bit
// casts below from losing digits. Every failure here is returned as map_failed.
std::expected<std::vector<Complex>, MellinGpuError> run(MellinWgpuContext& ctx, std::span<const Complex> coeffs,
                                                        std::span<const Complex> zs) {
  const api::Functions* fn = ctx.fn;
  const std::uint64_t n = zs.size();
  const std::uint64_t coeff_bytes = 8 * static_cast<std::uint64_t>(coeffs.size());
  const std::uint64_t point_bytes = 8 * n;

  // 3. Packed copies, made before the lock is taken.
  const std::vector<Complex> c(coeffs.begin(), coeffs.end());
  const std::vector<Complex> z(zs.begin(), zs.end());
  // The shader reads the first two values, len and count; the two zeros fill the block up to its
  // 16 bytes.
  const std::uint32_t params[4] = {static_cast<std::uint32_t>(coeffs.size()), static_cast<std::uint32_t>(n), 0, 0};

  // 4. One lock across upload, dispatch and read-back. An exception unwinding through
  // here releases it; nothing marks the evaluator unusable.
  std::lock_guard lock(ctx.cache_mutex);
  push_scopes(fn, ctx.device);
  bool scopes_open = true;
  // Used for early returns while the scopes are open. It pops them so that the next call starts
  // with a balanced stack, and drops their text.
  auto fail = [&](MellinGpuError e) -> std::expected<std::vector<Complex>, MellinGpuError> {
    if (scopes_open) (void)pop_scopes(fn, ctx.device);
    return std::unexpected(std::move(e));
  };

  // 5. Cached buffers, then the params block.
  BufferHandle coeff_buf = ctx.buffer(ctx.cache.coeffs, "qn.mellin.gpu.coeffs", coeff_bytes,
                                      api::buffer_usage::Storage | api::buffer_usage::CopyDst);
  BufferHandle zs_buf = ctx.buffer(ctx.cache.zs, "qn.mellin.gpu.zs", point_bytes,
                                   api::buffer_usage::Storage | api::buffer_usage::CopyDst);
  BufferHandle out_buf = ctx.buffer(ctx.cache.output, "qn.mellin.gpu.output", point_bytes,
                                    api::buffer_usage::Storage | api::buffer_usage::CopySrc);
  // The params block has a fixed size, so it is created once and rewritten by a copy on each call.
  if (!ctx.cache.params) {
    ctx.cache.params = make_buffer(fn, ctx.device, "qn.mellin.gpu.params", 16,
                                   api::buffer_usage::Uniform | api::buffer_usage::CopyDst);
  }
  BufferHandle params_buf = ctx.cache.params;
  // 6. Staging buffer for the read-back.
  BufferHandle staging = make_buffer(fn, ctx.device, "qn.mellin.gpu.staging", point_bytes,
                                     api::buffer_usage::MapRead | api::buffer_usage::CopyDst);
  // 7. Uploads of coefficients, points and params.
  BufferHandle up_c = upload(ctx, c.data(), coeff_bytes);
  BufferHandle up_z = upload(ctx, z.data(), point_bytes);
  BufferHandle up_p = upload(ctx, params, sizeof params);
  if (!coeff_buf || !zs_buf || !out_buf || !params_buf || !staging || !up_c || !up_z || !up_p) {
    return fail(MellinGpuError::map_failed());
  }

  // 8. Bind group.
  api::BindGroupEntry entries[4];
  std::memset(entries, 0, sizeof entries);
  const api::Buffer bound[4] = {coeff_buf.get(), zs_buf.get(), out_buf.get(), params_buf.get()};
  for (std::uint32_t i = 0; i < 4; ++i) {
    entries[i].binding = i;
    entries[i].buffer = bound[i];
    entries[i].offset = 0;
    // Binds the full allocated capacity rather than the bytes in use, which is why evaluate_series
    // tests the grown size against the binding limit.
    entries[i].size = api::kWholeSize;
  }
  api::BindGroupDescriptor bg_desc{nullptr, sv("qn.mellin.gpu.bind_group"), ctx.layout, 4, entries};
  std::unique_ptr<api::BindGroupImpl, void (*)(api::BindGroup)> bind_group(
      fn->deviceCreateBindGroup(ctx.device, &bg_desc), fn->bindGroupRelease);

  // 9-10. Encoder, pass, dispatch, copy to staging, submit.
  api::CommandEncoderDescriptor enc_desc{nullptr, sv("qn.mellin.gpu.encoder")};
  std::unique_ptr<api::CommandEncoderImpl, void (*)(api::CommandEncoder)> encoder(
      fn->deviceCreateCommandEncoder(ctx.device, &enc_desc), fn->commandEncoderRelease);
  if (!bind_group || !encoder) return fail(MellinGpuError::map_failed());
  // Commands execute in recorded order, so these copies fill the cached buffers before the
  // dispatch reads them.
  fn->commandEncoderCopyBufferToBuffer(encoder.get(), up_c.get(), 0, coeff_buf.get(), 0, coeff_bytes);
  fn->commandEncoderCopyBufferToBuffer(encoder.get(), up_z.get(), 0, zs_buf.get(), 0, point_bytes);
  fn->commandEncoderCopyBufferToBuffer(encoder.get(), up_p.get(), 0, params_buf.get(), 0, 16);
  {
    api::ComputePassDescriptor pass_desc{nullptr, sv("qn.mellin.gpu.pass"), nullptr};
    std::unique_ptr<api::ComputePassEncoderImpl, void (*)(api::ComputePassEncoder)> pass(
        fn->commandEncoderBeginComputePass(encoder.get(), &pass_desc), fn->computePassEncoderRelease);
    if (!pass) return fail(MellinGpuError::map_failed());
    fn->computePassEncoderSetPipeline(pass.get(), ctx.pipeline);
    fn->computePassEncoderSetBindGroup(pass.get(), 0, bind_group.get(), 0, nullptr);
    // Rounds up to whole workgroups of 64: 65 points give 128 / 64 = 2 groups, and the 63 surplus
    // invocations return early.
    const std::uint32_t groups = (static_cast<std::uint32_t>(n) + 63u) / 64u;
    fn->computePassEncoderDispatchWorkgroups(pass.get(), groups > 0 ? groups : 1, 1, 1);
    // The pass has to end before the encoder accepts the copy to staging that follows.
    fn->computePassEncoderEnd(pass.get());
  }
  fn->commandEncoderCopyBufferToBuffer(encoder.get(), out_buf.get(), 0, staging.get(), 0, point_bytes);
  api::CommandBufferDescriptor cb_desc{nullptr, sv("")};
  std::unique_ptr<api::CommandBufferImpl, void (*)(api::CommandBuffer)> commands(
      fn->commandEncoderFinish(encoder.get(), &cb_desc), fn->commandBufferRelease);
  if (!commands) return fail(MellinGpuError::map_failed());
  api::CommandBuffer handle = commands.get();
  fn->queueSubmit(ctx.queue, 1, &handle);
  // From here on the scopes are popped directly, so later returns must not go through fail, which
  // would pop them a second time.
  scopes_open = false;
  // Catches validation and memory errors from everything since the push, including buffer creation
  // and the submission. The device text goes to the log because the returned error does not carry
  // it.
  if (auto err = pop_scopes(fn, ctx.device)) {
    qn::util::log_event(qn::util::LogLevel::Warn, "qn.mellin.gpu", "GPU evaluation failed", {{"message", *err}});
    return std::unexpected(MellinGpuError::map_failed());
  }

  // 11. Wait for the submitted work.
  fn->devicePoll(ctx.device, 1, nullptr);

  // 12-13. Map the staging buffer and wait for the outcome.
  MapRequest req;
  fn->bufferMapAsync(staging.get(), api::map_mode::Read, 0, static_cast<std::size_t>(point_bytes),
                     {nullptr, api::CallbackMode::AllowSpontaneous, &on_map, &req, nullptr});
  // The callback writes to req on this stack frame, so the loop runs until state leaves 0.
  while (req.state.load(std::memory_order_acquire) == 0) {
    fn->devicePoll(ctx.device, 1, nullptr);
    if (req.state.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  }
  if (req.state.load(std::memory_order_acquire) != 1) return std::unexpected(MellinGpuError::map_failed());

  // 14-15. Copy out and unmap.
  const void* mapped = fn->bufferGetConstMappedRange(staging.get(), 0, static_cast<std::size_t>(point_bytes));
  if (mapped == nullptr) {
    fn->bufferUnmap(staging.get());
    return std::unexpected(MellinGpuError::map_failed());
  }
  std::vector<Complex> out(static_cast<std::size_t>(n));
  // The data is copied out first because unmapping ends the life of the mapped pointer.
  std::memcpy(out.data(), mapped, static_cast<std::size_t>(point_bytes));
  fn->bufferUnmap(staging.get());
  return out;
}

std::atomic<int> g_forced_failures{0};

// Uses up one pending failure, if there is one. A failed exchange reloads pending, so concurrent
// callers each take a separate one and the count does not drop below zero.
bool take_forced_failure() {
  int pending = g_forced_failures.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (g_forced_failures.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

namespace testing {
// Replaces the pending count instead of adding to it and returns the old one. Negative counts
// become 0, which cancels pending failures.
int fail_next_evaluations(int count) { return g_forced_failures.exchange(count < 0 ? 0 : count); }
}  // namespace testing

std::expected<std::vector<Complex>, MellinGpuError> evaluate_series(std::span<const Complex> coeffs,
                                                                    std::span<const Complex> zs) {
  // Empty input is rejected first, so it does not use up a forced failure. Forced failures come
  // before any GPU access and therefore work on machines without an adapter.
  if (coeffs.empty()) return std::unexpected(MellinGpuError::empty_series());
  if (zs.empty()) return std::unexpected(MellinGpuError::empty_batch());
  if (take_forced_failure()) return std::unexpected(MellinGpuError::map_failed());
  // A child forked after the GPU was opened cannot use the parent's device.
  if (qn::tensor::wgpu_dense::gpu_inherited_across_fork()) return std::unexpected(MellinGpuError::no_adapter());
  ContextSlot& slot = context_slot();
  // A failed build stays in the slot, so later calls get a copy of the same error without another
  // attempt.
  if (const auto* err = std::get_if<MellinGpuError>(&slot)) return std::unexpected(*err);
  MellinWgpuContext& ctx = *std::get<std::unique_ptr<MellinWgpuContext>>(slot);

  // Inputs beyond the default device limits stay on the processor: one dispatch holds
  // at most 65,535 workgroups, and a grown buffer must fit one storage binding.
  const std::uint64_t n = zs.size();
  const std::uint64_t l = coeffs.size();
  // Mirrors the growth in MellinWgpuContext::buffer: 8 bytes per element times 11 / 10, so 5
  // elements give 440 / 10 = 44 bytes. The two must change together. Rounding up to 4 bytes there
  // cannot cross the limit, which is itself a multiple of 4.
  const auto grown = [](std::uint64_t count) { return count > (UINT64_MAX / 88) ? UINT64_MAX : count * 88 / 10; };
  // For points the workgroup limit is reached first: 4,194,240 of them need only 36,909,312 grown
  // bytes. The storage limit is what bounds the coefficients.
  if ((n + 63) / 64 > kMaxWorkgroups || grown(n) > kMaxStorageBinding || grown(l) > kMaxStorageBinding) {
    return std::unexpected(MellinGpuError::map_failed());
  }
  // Each invocation runs l - 1 Horner steps.
  if (ctx.software && l - 1 > kSoftwareLoopBudget) return std::unexpected(MellinGpuError::map_failed());
  return run(ctx, coeffs, zs);
}

}  // namespace qn::frac::mellin_wgpu
