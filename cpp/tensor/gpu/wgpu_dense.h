// GPU dense backend: runs tensor operations as WGSL compute kernels on one
// process-wide device. Every operation takes host f32 spans in row-major order
// plus the shape, uploads them, runs its dispatch, blocks in the read-back and
// returns a new host vector (or a WgpuDenseError carrying one message text).
// Nothing here checks results for finiteness: callers do.
//
// Deliberately light: no GPU API header, no tensor.h. Layout and PackedRhs are
// only forward-declared; the implementation includes their definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qn::tensor {
struct Layout;
struct PackedRhs;
}  // namespace qn::tensor

namespace qn::tensor::wgpu_dense {

// The error of every backend operation: one owned human-readable text.
struct WgpuDenseError {
  std::string message;

  WgpuDenseError() = default;
  explicit WgpuDenseError(std::string text) : message(std::move(text)) {}
  const std::string& text() const noexcept { return message; }
  bool operator==(const WgpuDenseError&) const = default;
};

template <class T>
using WgpuResult = std::expected<T, WgpuDenseError>;
using Values = std::vector<float>;
using OptSpan = std::optional<std::span<const float>>;

// Opaque process-wide context (device, queue, pipelines, caches).
struct WgpuDenseContext;
using ContextHandle = std::shared_ptr<WgpuDenseContext>;

// ---- context -------------------------------------------------------------

// Get or create the process-wide context. A failed creation is not stored; a
// later call tries again (an adapter-less answer is reused for a short
// interval so that CPU-only machines do not pay the adapter requests on every
// call). Without an adapter the text contains "no suitable WGPU adapter".
WgpuResult<ContextHandle> context();

// True when context() succeeds now; the error text is dropped.
bool is_available();

// Whether "auto" backend choices may route work to the GPU: false when no
// context can be had, and false for a software (CPU-type) adapter unless the
// environment sets QUENLITH_WGPU_ALLOW_SOFTWARE=1. Explicit GPU requests
// ignore this and use any adapter the context found.
bool auto_routing_allowed();

// Adapter facts of the live context (empty name when unavailable).
struct AdapterSummary {
  std::string name;
  std::string driver;
  std::string driver_info;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t device_type = 0;  // wgpu-native's WGPUAdapterType value
  std::uint32_t backend_type = 0;  // wgpu-native's WGPUBackendType value
  bool is_software = false;
  bool supports_subgroups = false;
};
std::optional<AdapterSummary> adapter_summary();

// ---- elementwise, broadcast and reduction utilities -----------------------

WgpuResult<Values> transpose(std::span<const float> values, std::size_t rows, std::size_t cols);
WgpuResult<Values> add(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                       std::size_t cols);
WgpuResult<Values> sub(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                       std::size_t cols);
WgpuResult<Values> hadamard(std::span<const float> lhs, std::span<const float> rhs,
                            std::size_t rows, std::size_t cols);
WgpuResult<Values> scale(std::span<const float> values, std::size_t rows, std::size_t cols,
                         float factor);
WgpuResult<Values> relu(std::span<const float> values, std::size_t rows, std::size_t cols);
// lhs + rhs * factor
WgpuResult<Values> add_scaled(float factor, std::span<const float> lhs,
                              std::span<const float> rhs, std::size_t rows, std::size_t cols);
WgpuResult<Values> mul_row(std::span<const float> values, std::span<const float> row,
                           std::size_t rows, std::size_t cols);
WgpuResult<Values> row_affine(std::span<const float> values, std::span<const float> scale,
                              std::span<const float> bias, std::size_t rows, std::size_t cols);
WgpuResult<Values> add_row(std::span<const float> values, std::span<const float> bias,
                           std::size_t rows, std::size_t cols);
WgpuResult<Values> project_to_poincare(std::span<const float> values, std::size_t rows,
                                       std::size_t cols, float curvature);
WgpuResult<Values> hypergrad_accumulate_wave(std::span<const float> gradient,
                                             std::span<const float> wave, std::size_t rows,
                                             std::size_t cols, float curvature, float tolerance,
                                             float saturation, float porosity);
WgpuResult<Values> sum_axis0(std::span<const float> values, std::size_t rows, std::size_t cols);
WgpuResult<Values> sum_axis0_scaled(float factor, std::span<const float> values,
                                    std::size_t rows, std::size_t cols);
WgpuResult<float> sum_abs(std::span<const float> values, std::size_t rows, std::size_t cols);
WgpuResult<float> sum_squares(std::span<const float> values, std::size_t rows, std::size_t cols);

// ---- matrix products ------------------------------------------------------

WgpuResult<Values> matmul(std::span<const float> lhs, std::span<const float> rhs,
                          std::size_t rows, std::size_t inner, std::size_t cols);
WgpuResult<Values> matmul_prepacked(std::span<const float> lhs, const PackedRhs& packed,
                                    std::size_t rows, std::size_t inner, std::size_t cols);
WgpuResult<Values> matmul_prepacked_bias(std::span<const float> lhs, const PackedRhs& packed,
                                         std::span<const float> bias, std::size_t rows,
                                         std::size_t inner, std::size_t cols);
// bias (+ residual) then ReLU (gelu == false) or GELU (gelu == true).
WgpuResult<Values> matmul_fused(std::span<const float> lhs, std::span<const float> rhs,
                                std::span<const float> bias, std::size_t rows, std::size_t inner,
                                std::size_t cols, bool gelu, OptSpan residual = std::nullopt);
// (lhsᵀ · rhs) · factor with lhs inner × rows and rhs inner × cols.
WgpuResult<Values> matmul_lhs_transpose_scaled(std::span<const float> lhs,
                                               std::span<const float> rhs, std::size_t inner,
                                               std::size_t rows, std::size_t cols, float factor);

// ---- row softmax family -----------------------------------------------------

struct SoftmaxHardmax {
  Values softmax;
  Values mask;
};

bool supports_row_softmax(std::size_t rows, std::size_t cols);
WgpuResult<Values> row_softmax(std::span<const float> values, std::size_t rows, std::size_t cols,
                               const Layout& layout);
WgpuResult<Values> row_hardmax(std::span<const float> values, std::size_t rows, std::size_t cols,
                               const Layout& layout);
WgpuResult<SoftmaxHardmax> row_softmax_hardmax(std::span<const float> values, std::size_t rows,
                                               std::size_t cols, const Layout& layout);

// ---- layer norm, attention, GELU backward ---------------------------------

bool supports_layer_norm(std::size_t rows, std::size_t cols);
WgpuResult<Values> layer_norm(std::span<const float> input, OptSpan residual,
                              std::span<const float> gamma, std::span<const float> beta,
                              float epsilon, std::size_t rows, std::size_t cols);

// True when the kernel exists and holds the head in workgroup memory
// (head_dim <= its max_head_dim); the automatic route asks this.
bool supports_fused_attention(std::size_t contexts, std::size_t sequence, std::size_t head_dim);
// Any head dimension: wider heads than max_head_dim run from storage memory.
WgpuResult<Values> fused_attention(float scale, std::span<const float> queries,
                                   std::span<const float> keys, std::span<const float> values,
                                   std::size_t contexts, std::size_t sequence,
                                   std::size_t head_dim, OptSpan z_bias = std::nullopt,
                                   OptSpan attn_bias = std::nullopt);

struct GeluBackward {
  Values grad_z;         // rows × cols
  Values grad_residual;  // rows × cols: residual + grad_z, or grad_z alone
  Values grad_bias;      // cols: column sums of grad_z
};
WgpuResult<GeluBackward> gelu_backward(std::span<const float> z, std::span<const float> grad,
                                       OptSpan residual, std::size_t rows, std::size_t cols);

// ---- softmax variant report -----------------------------------------------

struct SoftmaxVariantReport {
  struct Telemetry {
    float avg_tflops = 0, avg_bandwidth_gbps = 0, avg_occupancy = 0, regression_rate = 0;
  };
  struct Projection {
    float focus = 0, above = 0, here = 0, beneath = 0, swirl = 0, vellix_flux = 0,
          leech_enrichment = 0, ramanujan_ratio = 0, ramanujan_delta = 0;
    std::uint32_t ramanujan_iterations = 0;
  };
  struct ZSpace {
    float focus = 0, vellix_flux = 0, leech_enrichment = 0, ramanujan_ratio = 0,
          ramanujan_delta = 0;
    std::uint32_t ramanujan_iterations = 0;
    struct {
      float above = 0, here = 0, beneath = 0, drift = 0;
    } roundtable;
    struct {
      float ratio_bias = 0, angle_bias_deg = 0, cooperative_weight = 0;
    } golden;
    std::optional<Projection> projection;
  };
  struct Bayesian {
    double posterior_ms = 0, prior_ms = 0, uplift_ms = 0;
    float confidence = 0;
    double credible_low_ms = 0, credible_high_ms = 0;
  };
  struct Metropolis {
    float acceptance = 0;
    double expected_ms = 0;
    std::uint32_t tries = 0;
    float proposal_focus = 0, proposal_flux = 0;
  };
  struct Anneal {
    float temperature = 0;
    double annealed_ms = 0;
    float exploration_mass = 0, entropy = 0;
    std::uint32_t refreshes = 0;
  };
  struct Consensus {
    double consensus_ms = 0;
    float synergy = 0, z_bias = 0, bayes_weight = 0, metropolis_weight = 0, anneal_weight = 0,
          harmony = 0;
  };

  std::string key;
  bool uses_subgroups = false;  // variant "subgroup" when true, else "workgroup"
  double score_ms = 0;
  std::uint64_t samples = 0;
  std::optional<Telemetry> telemetry;
  std::optional<ZSpace> zspace;
  std::optional<Bayesian> bayesian;
  std::optional<Metropolis> metropolis;
  std::optional<Anneal> anneal;
  std::optional<Consensus> consensus;
};

// Absent when no context can be had or the softmax tuning state is unusable.
std::optional<std::vector<SoftmaxVariantReport>> softmax_variant_report();

}  // namespace qn::tensor::wgpu_dense
