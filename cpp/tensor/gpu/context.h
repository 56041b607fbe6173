// Internal building blocks of the GPU dense backend shared by its sources: the context
// type, owned GPU handles, error scopes, buffer helpers, dispatch grids and the
// blocking read-back. Not for use outside cpp/tensor/gpu and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/gpu/wgpu_api.h"
#include "tensor/gpu/wgpu_dense.h"

namespace qn::tensor::wgpu_dense {

// Owned handle released through the function table on destruction.
template <class H>
class Owned {
 public:
  using Release = void (*)(H);
  Owned() = default;
  Owned(H handle, Release release) : handle_(handle), release_(release) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), release_(o.release_) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, nullptr);
      release_ = o.release_;
    }
    return *this;
  }
  ~Owned() { reset(); }
  void reset() {
    if (handle_ != nullptr && release_ != nullptr) release_(handle_);
    handle_ = nullptr;
  }
  H get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  H handle_ = nullptr;
  Release release_ = nullptr;
};

using OwnedBuffer = Owned<api::Buffer>;
using OwnedBindGroup = Owned<api::BindGroup>;
using OwnedBindGroupLayout = Owned<api::BindGroupLayout>;
using OwnedPipelineLayout = Owned<api::PipelineLayout>;
using OwnedShaderModule = Owned<api::ShaderModule>;
using OwnedPipeline = Owned<api::ComputePipeline>;
using OwnedEncoder = Owned<api::CommandEncoder>;
using OwnedCommandBuffer = Owned<api::CommandBuffer>;
using OwnedPass = Owned<api::ComputePassEncoder>;

// Binding kinds of a bind group layout: read-only storage, read-write
// storage, uniform.
enum class BindingKind { ReadOnly, ReadWrite, Uniform };

// Lazily filled caches of the matrix products (pipelines per tile, packed
// operands, chosen tiles); defined in matmul.cpp.
struct MatmulCaches;
// Softmax variant cache, history and telemetry keys; defined in softmax_tune.cpp.
struct SoftmaxCaches;

class ErrorScope;

struct FusedAttentionKernel {
  OwnedBindGroupLayout layout;
  OwnedPipeline pipeline;
  std::uint32_t max_head_dim = 256;
};

struct WgpuDenseContext {
  const api::Functions* fn = nullptr;
  // The instance is kept so that pending callbacks can be driven.
  api::Instance instance = nullptr;
  AdapterSummary adapter_info;
  api::Device device = nullptr;
  api::Queue queue = nullptr;
  api::Limits limits{};

  OwnedBindGroupLayout matmul_bind_group_layout;
  OwnedPipelineLayout matmul_pipeline_layout;
  OwnedBindGroupLayout softmax_bind_group_layout;
  OwnedPipeline softmax_pipeline;           // optional: empty when it failed to build
  OwnedPipeline softmax_subgroup_pipeline;  // optional: only with the subgroup feature
  std::optional<std::pair<OwnedBindGroupLayout, OwnedPipeline>> softmax_zspace;
  std::optional<std::pair<OwnedBindGroupLayout, OwnedPipeline>> softmax_vellix;
  OwnedBindGroupLayout gelu_back_bind_group_layout;
  OwnedPipeline gelu_back_pipeline;
  OwnedBindGroupLayout reduce_db_bind_group_layout;
  OwnedPipeline reduce_db_pipeline;
  OwnedBindGroupLayout layer_norm_bind_group_layout;
  OwnedPipeline layer_norm_pipeline;
  OwnedBindGroupLayout tensor_util_bind_group_layout;
  std::vector<std::pair<std::string, OwnedPipeline>> tensor_util_pipelines;  // build order
  std::optional<FusedAttentionKernel> fused_attention;
  bool f16_enabled = false;
  bool supports_subgroups = false;

  // Serialises error-scope push ... pop sections so that each operation sees
  // only the errors of its own calls; scopes of one thread may nest. Not held
  // while waiting for results.
  std::recursive_mutex scope_mutex;
  // The innermost open scope of the thread holding scope_mutex (guarded by it).
  ErrorScope* innermost_scope = nullptr;

  WgpuDenseContext() = default;
  WgpuDenseContext(const WgpuDenseContext&) = delete;
  WgpuDenseContext& operator=(const WgpuDenseContext&) = delete;
  ~WgpuDenseContext();

  // Pipeline of a tensor utility entry point, nullptr for an unknown name.
  api::ComputePipeline tensor_util_pipeline(std::string_view entry) const;

  // Shared one-value buffers, created on first use: 0.0 and 1.0.
  api::Buffer zeros_buffer();
  api::Buffer zero_scales_buffer();

  // Largest workgroup count per dispatch dimension (device limit, or the
  // test override when one is set).
  std::uint32_t max_workgroups_per_dimension() const;

  // Softmax variant choice state, created on first use.
  std::once_flag softmax_caches_once;
  std::shared_ptr<SoftmaxCaches> softmax_caches;

  // Largest buffer one storage binding may cover, in bytes (the smaller of
  // the binding and buffer limits, or the test override when lower).
  std::uint64_t max_storage_binding_bytes() const;

  // The matrix-product caches, created on first use (defined in matmul.cpp).
  MatmulCaches& matmul_caches();

 private:
  std::once_flag matmul_caches_once_;
  std::shared_ptr<MatmulCaches> matmul_caches_;
  std::once_flag zeros_once_, zero_scales_once_;
  OwnedBuffer zeros_, zero_scales_;
};

// Builds a new context (does not touch the process-wide cell).
WgpuResult<std::shared_ptr<WgpuDenseContext>> build_wgpu_dense_context();

// Error scope covering validation and out-of-memory errors of the
// calls made while it is open. finish() pops the scopes and returns the first
// error message, if any; the destructor pops them when finish() was not called.
class ErrorScope {
 public:
  explicit ErrorScope(WgpuDenseContext& ctx);
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
  ~ErrorScope();
  std::optional<std::string> finish();
  // Passes an error that a nested scope has caught on to the scope that was
  // open around it, so that the enclosing operation fails with it.
  static void carry_outward(WgpuDenseContext& ctx, std::string error);

 private:
  WgpuDenseContext& ctx_;
  std::unique_lock<std::recursive_mutex> lock_;
  ErrorScope* outer_ = nullptr;
  std::optional<std::string> carried_;
  bool open_ = true;
};

// Guarded creation of modules and pipelines. Failures read
// "WGSL parse error (<label>): <message>" and
// "WGPU pipeline error (<label>): <message>".
WgpuResult<OwnedShaderModule> compile_shader_module(WgpuDenseContext& ctx, std::string_view label,
                                                    std::string_view wgsl);
WgpuResult<OwnedPipeline> build_compute_pipeline(WgpuDenseContext& ctx, std::string_view label,
                                                 api::PipelineLayout layout,
                                                 api::ShaderModule module,
                                                 std::string_view entry_point);
WgpuResult<OwnedBindGroupLayout> make_bind_group_layout(WgpuDenseContext& ctx,
                                                        std::string_view label,
                                                        std::span<const BindingKind> kinds);
WgpuResult<OwnedPipelineLayout> make_pipeline_layout(WgpuDenseContext& ctx, std::string_view label,
                                                     api::BindGroupLayout layout);

// Buffers. Contents are copied in at creation (mapped at creation); sizes are
// rounded up to a multiple of 4 bytes. A buffer the device fails to create
// (out of memory, beyond a limit) is left unmapped and its error goes to the
// caller's open scope: the API ends the process when an invalid buffer is
// mapped.
OwnedBuffer create_buffer_init(WgpuDenseContext& ctx, std::string_view label, const void* data,
                               std::size_t bytes, api::Flags usage);
OwnedBuffer create_buffer(WgpuDenseContext& ctx, std::string_view label, std::size_t bytes,
                          api::Flags usage);
OwnedBindGroup make_bind_group(WgpuDenseContext& ctx, std::string_view label,
                               api::BindGroupLayout layout, std::span<const api::Buffer> buffers);

// Bind groups of the fixed kernels, each buffer bound whole in binding order.
// Fused attention: queries, keys, values, z-bias (or zeros), attention bias
// (or zeros), output, params.
OwnedBindGroup fused_attention_bind_group(WgpuDenseContext& ctx, const FusedAttentionKernel& kernel,
                                          api::Buffer queries, api::Buffer keys, api::Buffer values,
                                          api::Buffer z_bias, api::Buffer attn_bias, api::Buffer output,
                                          api::Buffer params);
// GELU backward: Z, G, gZ_out, dR, partials, uniforms.
OwnedBindGroup fused_gelu_back_bind_group(WgpuDenseContext& ctx, api::Buffer z, api::Buffer grad,
                                          api::Buffer grad_z, api::Buffer grad_residual, api::Buffer partials,
                                          api::Buffer uniforms);
// Bias-gradient reduction: partials, db, reduce uniforms.
OwnedBindGroup reduce_db_bind_group(WgpuDenseContext& ctx, api::Buffer partials, api::Buffer db,
                                    api::Buffer uniforms);

// A dispatch of `total` workgroups laid out as x × y with x, y within the
// per-dimension limit; kernels recover the linear index as x + y × (grid x).
struct Grid {
  std::uint32_t x = 1, y = 1;
};
WgpuResult<Grid> grid_for(const WgpuDenseContext& ctx, std::uint64_t total, std::string_view label);

// Software adapters (llvmpipe) end every loop of a shader invocation once it
// has run 65535 loop iterations in all, without any error: longer walks give
// partial sums and unwritten outputs.
inline constexpr std::uint64_t kLoopIterationBudget = 65535;

// Whether `passes` walks over `cols` values in steps of 256 lanes, plus
// `extra` other loop iterations, fit in one invocation's loop budget.
inline bool row_walks_fit(std::uint64_t cols, std::uint64_t passes, std::uint64_t extra) {
  return passes * ((cols + 255) / 256) + extra <= kLoopIterationBudget;
}

// Fails when one of the storage buffers of a dispatch would exceed the
// device's binding limit, before anything is created.
std::optional<WgpuDenseError> check_storage_sizes(const WgpuDenseContext& ctx, std::string_view label,
                                                  std::initializer_list<std::uint64_t> bytes);

// One compute pass with one dispatch recorded into `encoder`.
void record_dispatch(WgpuDenseContext& ctx, api::CommandEncoder encoder, std::string_view pass_label,
                     api::ComputePipeline pipeline, api::BindGroup bind_group, Grid grid);

// Finishes the encoder inside `scope`, closes the scope and submits the
// commands only when the scope saw no error (the API treats a submission of
// invalid commands as fatal, so errors must be caught before it). Returns the
// scope's first error message, prefixed with `label` + " GPU error: ".
std::optional<std::string> finish_and_submit(WgpuDenseContext& ctx, ErrorScope& scope,
                                             OwnedEncoder encoder, std::string_view label);

OwnedEncoder create_encoder(WgpuDenseContext& ctx, std::string_view label);

// Copies n f32 values from the start of `source` into host memory, blocking
// until the GPU work that writes them has finished.
WgpuResult<Values> readback(WgpuDenseContext& ctx, api::Buffer source, std::size_t n);

// Shape check shared by the utility operations.
struct CheckedShape {
  std::size_t values = 0;
  std::uint32_t rows = 0, cols = 0, values_u32 = 0;
};
WgpuResult<CheckedShape> check_matrix_input(std::string_view label, std::size_t values,
                                            std::size_t rows, std::size_t cols);

// Runs one tensor utility entry point over host data (see wgpu_dense.cpp).
struct UtilScalars {
  float scalar = 0, saturation = 0, porosity = 0, pad2 = 0;
};
WgpuResult<Values> run_tensor_util(std::span<const float> input, OptSpan aux, std::size_t rows,
                                   std::size_t cols, std::size_t output_count, UtilScalars scalars,
                                   std::string_view entry, std::uint64_t workgroups,
                                   std::string_view label, std::uint32_t flags = 0);

std::string label_of(std::string_view op, std::string_view role);

// Test hooks (wgpu_testing.h exposes them).
namespace hooks {
inline std::atomic<std::uint32_t> workgroup_limit_override{0};
inline std::atomic<std::uint64_t> storage_limit_override{0};
inline std::atomic<int> negative_cache_ms{2000};
inline std::atomic<std::uint64_t> adapter_request_count{0};
}  // namespace hooks

// The device part of the GPU autotune keys: sanitised adapter name, vendor and
// device id as four lower-case hex digits, backend, driver and driver info, each
// followed by "|".
std::string adapter_key_prefix(const AdapterSummary& adapter);

}  // namespace qn::tensor::wgpu_dense
