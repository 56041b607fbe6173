// Metadata events of the network operations, each called after the operation
// succeeded (and after its op event, where it has one) with the operation's op
// name. Each emitter is an ordinary function that builds its attribute object
// (with the kit of tensor/op_attrs.h) only when an observer will receive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qn::tensor {
class MetaValue;
}
namespace qn::runtime::zspace_round {
struct SegmentProfile;
}

namespace qn::nn::psi {
struct HeatmapResult;
struct HeatmapAnalytics;
}

namespace qn::nn {

class ZRelativityModule;
class NonLinerGeometry;
struct SemanticWindowDistribution;
class SpectralScaleAdapter;
class ZSpaceCoherenceEngine;
class ZSpaceCoherenceSequencer;

// "tensor_util_route": a GPU-requested routing decision. requested and
// selected are routing codes (0 auto, 1 cpu, 2 wgpu); status is
// "cpu_threshold" or "wgpu"; values is the routed count and threshold the
// GPU minimum in force. Six members, no "kind" and no "backend".
void emit_tensor_util_route_metadata(std::string_view op_name, std::uint8_t requested, std::uint8_t selected,
                                     std::string_view status, std::uint64_t values, std::uint64_t threshold);

// "zrelativity_module_forward": the module, the input's dimensions and the
// produced row.
struct ZRelativityModuleForwardFacts {
  const ZRelativityModule& module;
  std::uint64_t input_rows;
  std::uint64_t input_cols;
  std::span<const float> output;
};
void emit_zrelativity_module_forward_metadata(std::string_view op_name, const ZRelativityModuleForwardFacts& facts);

// "zrelativity_module_backward": the module, the input's dimensions and the
// output gradient row.
struct ZRelativityModuleBackwardFacts {
  const ZRelativityModule& module;
  std::uint64_t input_rows;
  std::uint64_t input_cols;
  std::span<const float> grad_output;
};
void emit_zrelativity_module_backward_metadata(std::string_view op_name,
                                               const ZRelativityModuleBackwardFacts& facts);

// The values of one loss pass's metadata event.
struct LossMetadata {
  std::string_view backend;            // "cpu"
  std::string_view requested_backend;  // "auto", "cpu" or "wgpu"
  std::string_view kernel;             // "scalar" or the loss's own kernel label
  std::uint64_t rows = 0;              // the prediction's dims
  std::uint64_t cols = 0;
  std::uint64_t output_rows = 0;
  std::uint64_t output_cols = 0;
  std::string_view reduction;  // "mean", ...
  std::optional<std::string_view> fallback;
};

// A loss pass ("mse_loss_forward", ...): the ten members of the loss event,
// plus "fallback" only when a fallback message is given (no loss gives one).
void emit_loss_metadata(std::string_view op_name, const LossMetadata& values);

// Id counters of one embedding pass (each saturates at the u64 maximum).
struct EmbeddingTokenCounts {
  std::uint64_t tokens = 0;
  std::uint64_t unique = 0;
  std::uint64_t repeated = 0;
  std::uint64_t non_finite = 0;
  std::uint64_t rounded = 0;
  std::uint64_t clamped_low = 0;
  std::uint64_t clamped_high = 0;
};

// What an embedding pass reports ("embedding_forward" / "embedding_backward").
struct EmbeddingEventFacts {
  EmbeddingTokenCounts counts;
  std::uint64_t vocab_size = 0;
  std::uint64_t embed_dim = 0;
  std::string_view backend;    // "cpu"
  std::string_view requested;  // the route's label
  std::string_view kernel;     // "embedding.cpu_gather" / "embedding.cpu_scatter_add"
  std::uint64_t batch = 0;
  std::uint64_t steps = 0;
  std::uint64_t output_rows = 0;
  std::uint64_t output_cols = 0;
  std::optional<std::string_view> gradient_reduction_backend;
  std::optional<float> gradient_scale;
};

// An embedding pass (28 members). It counts as backward exactly when the op
// name is "embedding_backward"; "fallback" is always {"from": null,
// "message": null}.
void emit_embedding_metadata(std::string_view op_name, const EmbeddingEventFacts& facts);

// What a pooling pass reports (kernel "pool2d.scalar").
struct Pool2dEventFacts {
  std::string_view backend;    // "cpu"
  std::string_view requested;  // the route's label
  std::string_view kernel;
  std::string_view kind;
  std::uint64_t batch = 0;
  std::uint64_t channels = 0;
  std::uint64_t input_height = 0;
  std::uint64_t input_width = 0;
  std::uint64_t input_values = 0;  // saturating
  std::uint64_t output_height = 0;
  std::uint64_t output_width = 0;
  std::uint64_t output_values = 0;  // saturating
  std::uint64_t kernel_height = 0;
  std::uint64_t kernel_width = 0;
  std::uint64_t stride_height = 0;
  std::uint64_t stride_width = 0;
  std::uint64_t padding_height = 0;
  std::uint64_t padding_width = 0;
  std::uint8_t scatter = 0;
  std::optional<std::string_view> fallback;  // the pooling layers give none; not reported
};

// A pooling pass (22 members, never a "fallback" member).
void emit_pool2d_metadata(std::string_view op_name, const Pool2dEventFacts& facts);
// The values of a "normalization_backward" metadata event, in key order:
// "backend" ("hybrid"), "requested_backend", "rows", "cols", "epsilon",
// "input_gradient_backend", "input_gradient_axis", "input_gradient_formula",
// "affine_gradient_backend", "gradient_scale", "parameter_gradient_scale",
// "input_gradient_scale" (1.0 with a gradient scale), the reduction and
// normalisation backends, and "flags" {"zspace", "affine": true}; absent
// optionals are null.
struct NormalizationBackwardMeta {
  std::string_view requested_backend;
  std::uint64_t rows = 0, cols = 0;
  float epsilon = 0.0f;
  std::optional<std::string> input_gradient_backend;
  std::string_view input_gradient_axis;
  std::string_view input_gradient_formula;
  std::optional<std::string> affine_gradient_backend;
  std::optional<float> gradient_scale;
  std::optional<std::string_view> input_gradient_reduction_backend;
  std::optional<std::string_view> normalization_backend;
  bool zspace = false;
};

// Sent by every successful normalisation backward pass after its op event
// (15 members, no "kind").
void emit_normalization_backward_metadata(std::string_view op_name, const NormalizationBackwardMeta& values);

// "relu_forward" / "relu_backward": kernel label, mask flag, active count,
// the product's backend name (backward) and an optional fallback message.
struct ReluMaskMetadata {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::string_view backend;            // "cpu"
  std::string_view requested_backend;  // the route's name
  std::string_view kernel;
  bool mask = false;
  std::uint64_t active = 0;
  std::optional<std::string_view> mask_backend;
  std::optional<std::string_view> fallback;
};
// 15 members, plus "fallback" only when a fallback message is given.
void emit_relu_mask_metadata(std::string_view op_name, const ReluMaskMetadata& values);

// "gelu_backward" after the CPU fallback: the route byte, the shape and the
// failed backend's name and message; "backend" "cpu".
void emit_nn_gelu_backward_metadata(std::string_view op_name, std::uint8_t route, std::uint64_t rows,
                                    std::uint64_t cols, std::string_view failed_backend, std::string_view message);
// "gelu_backward" of an empty pair: "backend" "identity" and a fallback
// object with null members.
void emit_nn_gelu_backward_identity_metadata(std::string_view op_name, std::uint8_t route, std::uint64_t rows,
                                             std::uint64_t cols);

// "dropout_forward" / "dropout_backward" (20 members). mask_applied is the
// event's "training" (the mask path), count its retained values and backend
// the route label of the mask product (none on the identity path).
struct DropoutMetadata {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  bool mask_applied = false;
  bool backward = false;
  float probability = 0.0f;
  float keep_probability = 1.0f;
  std::uint64_t count = 0;
  std::optional<std::string_view> backend;
};
void emit_dropout_metadata(std::string_view op_name, const DropoutMetadata& values);

// The broadcast-gain layers ("scaler_*" and "zspace_mixer_*"): the shape, the
// pass, the broadcast and gradient-reduction backend names and the gradient
// scale (absent for forward and for an empty batch).
struct GainMetadata {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  bool backward = false;
  std::optional<std::string_view> broadcast_backend;
  std::optional<std::string_view> reduction_backend;
  std::optional<float> gradient_scale;
};
// The scaler event has 19 members; the mixer's 21 add "parameter_gradient_scale"
// and "input_gradient_scale".
void emit_scaler_metadata(std::string_view op_name, const GainMetadata& values);
void emit_zspace_mixer_metadata(std::string_view op_name, const GainMetadata& values);

// "wave_gate_forward" / "wave_gate_backward": the shape, the requested
// backend name and route, the kernel label, the topos figures and, for
// backward, the parameter-gradient scale actually applied (absent on the
// empty path).
struct WaveGateMetadata {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::string_view backend;            // "cpu"
  std::string_view requested_backend;  // the context's route label
  std::uint8_t route = 0;              // the selected route code
  std::string_view kernel;
  std::optional<float> parameter_gradient_scale;
  float curvature = 0.0f;
  float saturation = 0.0f;
  float porosity = 0.0f;
  bool fused_projection = false;  // forward only
};
// 24 members.
void emit_wave_gate_forward_metadata(std::string_view op_name, const WaveGateMetadata& values);
// 31 members, built by build_wave_gate_backward_metadata.
void emit_wave_gate_backward_metadata(std::string_view op_name, const WaveGateMetadata& values);
tensor::MetaValue build_wave_gate_backward_metadata(const WaveGateMetadata& values);

// "wave_scan_forward" / "wave_scan_backward" (19 members).
struct WaveScanMetadata {
  std::string_view backend;  // "cpu"
  std::uint8_t requested = 0;  // route code for batch x features values
  std::string_view kernel;
  std::string_view kind;
  std::uint64_t batch = 0;
  std::uint64_t input_steps = 0;
  std::uint64_t in_channels = 0;
  std::uint64_t out_steps = 0;
  std::uint64_t features = 0;
  std::uint64_t input_values = 0;    // batch x input_steps x in_channels, saturating
  std::uint64_t gated_values = 0;    // batch x out_steps x features, saturating
  std::uint64_t context_values = 0;  // batch x features, saturating
  bool backward = false;
  std::optional<float> output_gradient_scale;
};
void emit_wave_scan_metadata(std::string_view op_name, const WaveScanMetadata& values);

// "wave_scan_stack_forward" / "wave_scan_stack_backward" (20 members).
struct WaveScanStackMetadata {
  std::uint8_t requested = 0;  // route code of the branch sums
  std::string_view kind;       // "wave_scan_stack_average" / "wave_scan_stack_grad_average"
  std::uint64_t batch = 0;
  std::uint64_t input_cols = 0;
  std::uint64_t features = 0;
  std::uint64_t branch_count = 0;
  std::uint64_t input_values = 0;    // batch x input_cols
  std::uint64_t context_values = 0;  // batch x features
  std::uint64_t branch_values = 0;   // branch_count x context_values
  bool backward = false;
};
void emit_wave_scan_stack_metadata(std::string_view op_name, const WaveScanStackMetadata& values);

// "zspace_coherence_scan_forward" / "zspace_coherence_scan_backward" (28
// members). The window, the value counts and the weight statistics are
// derived from these inputs.
struct CoherenceScanMetadata {
  std::string_view backend;    // "cpu"
  std::string_view requested;  // the route's label
  std::string_view kernel;
  std::string_view kind;
  std::uint64_t batch = 0, steps = 0, dim = 0, memory = 0;
  std::span<const float> weights;  // one per batch row and step
  bool backward = false;
  float curvature = 0.0f, temperature = 0.0f, self_score_scale = 1.0f, query_residual_scale = 0.0f;
};
void emit_coherence_scan_metadata(std::string_view op_name, const CoherenceScanMetadata& values);

// "coherence_wave_forward" / "coherence_wave_backward" (19 members).
struct CoherenceWaveMetadata {
  std::uint8_t requested = 0;  // route code of the merge
  std::string_view kind;
  std::uint64_t batch = 0, dim = 0, steps = 0, memory = 0, wave_branches = 0;
  std::uint64_t input_values = 0;    // batch x dim x steps
  std::uint64_t context_values = 0;  // batch x dim
  bool backward = false;
};
void emit_coherence_wave_metadata(std::string_view op_name, const CoherenceWaveMetadata& values);

// What a NonLiner pass reports ("non_liner_forward" / "non_liner_backward").
struct NonLinerEventFacts {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  const NonLinerGeometry* geometry = nullptr;  // euclidean when null
  bool backward = false;
  std::string_view activation;  // "tanh", "sigmoid", "softsign"
  std::optional<float> psi_drift;
  std::optional<float> geometry_radius;
  std::optional<std::string_view> preactivation_backend;
  std::optional<std::string_view> broadcast_backend;
  std::optional<std::string_view> input_gradient_backend;
  std::optional<std::string_view> gradient_reduction_backend;
  std::optional<float> gradient_scale;
};

// A NonLiner pass (32 members), built by build_non_liner_metadata.
void emit_non_liner_metadata(std::string_view op_name, const NonLinerEventFacts& facts);
tensor::MetaValue build_non_liner_metadata(const NonLinerEventFacts& facts);

// What a ZSpaceProjector pass reports ("zspace_projector_forward" / "_backward").
struct ZSpaceProjectorEventFacts {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::string_view backend;              // "identity", "composite", "cpu"
  std::string_view saturation_gradient;  // "identity", "forward_only", "porous_mix_exact"
  float curvature = 0.0f;
  bool projection_gradient = false;
  bool backward = false;  // selects the kind and the gradient figures
  std::optional<std::string_view> projection_backend;
};

// A ZSpaceProjector pass (22 members).
void emit_zspace_projector_metadata(std::string_view op_name, const ZSpaceProjectorEventFacts& facts);

// What a ZSpaceSoftmax forward reports ("zspace_softmax_forward").
struct ZSpaceSoftmaxForwardFacts {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::string_view backend;
  std::string_view requested_backend;  // the context route's name
  std::string_view kernel;
  float curvature = 0.0f;
  float temperature = 0.0f;
  float min_temperature = 0.0f;
  float max_temperature = 0.0f;
  std::optional<float> entropy_target;
  bool adaptive = false;
};

// What a ZSpaceSoftmax backward reports ("zspace_softmax_backward").
struct ZSpaceSoftmaxBackwardFacts {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::string_view backend;  // "cpu"
  std::string_view route;    // the requested backend's label
  std::string_view kernel;
  float curvature = 0.0f;
  float temperature = 0.0f;
  bool adaptive = false;
  std::uint64_t temperature_gradient_rows = 0;
};

// ZSpaceSoftmax passes (20 and 17 members); "softmax_requested_backend" is
// the calling thread's context softmax request.
void emit_zspace_softmax_forward_metadata(std::string_view op_name, const ZSpaceSoftmaxForwardFacts& facts);
void emit_zspace_softmax_backward_metadata(std::string_view op_name, const ZSpaceSoftmaxBackwardFacts& facts);

// ---- the desire language stack --------------------------------------------
// Each operation calls one twin per call, right after its op event of the
// same name.

// "desire_normalise": hybrid after scaling, cpu for the zero fallback (which
// reads only the weights' length, the counts and the raw sum).
struct DesireNormaliseFacts {
  std::string_view scale_backend;
  std::string_view sanitize_backend;
  std::span<const float> weights;
  std::uint64_t positive = 0;
  std::uint64_t non_finite = 0;
  std::uint64_t clipped_negative = 0;
  float raw_sum = 0.0f;
  float distribution_sum = 0.0f;
  float dominant_probability = 0.0f;
};
void emit_desire_normalise_hybrid_metadata(std::string_view op_name, const DesireNormaliseFacts& facts);
void emit_desire_normalise_cpu_metadata(std::string_view op_name, const DesireNormaliseFacts& facts);

// "desire_softmax" over the candidates' adjusted logits; the cpu twin is the
// reduced event of an empty candidate list.
struct DesireSoftmaxFacts {
  std::string_view softmax_backend;
  bool tensor_softmax = false;
  std::span<const float> logits;
  std::uint64_t finite_logits = 0;
  std::optional<float> exp_sum;  // CPU path only
  float distribution_sum = 0.0f;
  float dominant_probability = 0.0f;
  float entropy = 0.0f;
};
void emit_desire_softmax_hybrid_metadata(std::string_view op_name, const DesireSoftmaxFacts& facts);
void emit_desire_softmax_cpu_metadata(std::string_view op_name);

// "desire_automation_vector_normalise": the automation bias after a blend.
struct AutomationVectorFacts {
  std::string_view scale_backend;  // hybrid only
  std::string_view sanitize_backend;
  std::span<const float> vector;
  float raw_sum = 0.0f;
  float sanitized_sum = 0.0f;
  float distribution_sum = 0.0f;
  float dominant_probability = 0.0f;
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
  std::uint64_t non_finite = 0;
};
void emit_automation_vector_normalise_hybrid_metadata(std::string_view op_name,
                                                             const AutomationVectorFacts& facts);
void emit_automation_vector_normalise_cpu_metadata(std::string_view op_name,
                                                          const AutomationVectorFacts& facts);

// "concept_hint_distribution" of a Distribution hint: hybrid for a non-empty
// hint (also after its uniform fallback), cpu for an empty one (hint length,
// concepts and distribution only).
struct ConceptHintDistributionFacts {
  std::string_view backend;
  std::string_view requested_backend;
  std::string_view sanitize_backend;
  std::string_view scale_backend;
  std::span<const float> hint;
  std::uint64_t concepts = 0;
  float raw_sum = 0.0f;
  std::span<const float> distribution;
  std::uint64_t clipped_negative = 0;
  std::uint64_t non_finite = 0;
  bool uniform_fallback = false;
};
void emit_concept_hint_distribution_hybrid_metadata(std::string_view op_name,
                                                           const ConceptHintDistributionFacts& facts);
void emit_concept_hint_distribution_cpu_metadata(std::string_view op_name,
                                                        const ConceptHintDistributionFacts& facts);

// "concept_hint_distribution" of a Window hint: the window report, the
// window, the concept count and the result.
struct ConceptHintWindowFacts {
  const SemanticWindowDistribution& report;
  std::span<const std::pair<std::uint64_t, float>> window;
  std::uint64_t concepts = 0;
  std::span<const float> distribution;
};
void emit_concept_hint_window_metadata(std::string_view op_name, const ConceptHintWindowFacts& facts);

// "semantic_bridge_window_distribution": hybrid when the raw total is above
// 2^-23 or NaN, else the uniform-fallback twin (no scale label, no distribution).
struct SemanticBridgeWindowFacts {
  std::string_view scale_backend;
  std::string_view accumulation_backend;
  std::uint64_t window_len = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t concepts = 0;
  float smoothing = 0.0f;
  float raw_total = 0.0f;
  float distribution_sum = 0.0f;
  float dominant_probability = 0.0f;
  std::uint64_t contributions = 0;
  std::uint64_t skipped_tokens = 0;
  std::uint64_t skipped_non_positive = 0;
  std::span<const float> distribution;
};
void emit_semantic_bridge_window_hybrid_metadata(std::string_view op_name,
                                                        const SemanticBridgeWindowFacts& facts);
void emit_semantic_bridge_window_uniform_fallback_metadata(std::string_view op_name,
                                                                  const SemanticBridgeWindowFacts& facts);

// "sparse_kernel_probability_row", one per kernel row: hybrid for a row with
// entries, cpu (row index and epsilon only) for an empty row.
struct SparseKernelRowFacts {
  std::uint64_t row_index = 0;
  std::uint64_t entries = 0;
  float epsilon = 0.0f;
  float raw_sum = 0.0f;
  float smoothing = 0.0f;
  float denominator = 0.0f;
  float distribution_sum = 0.0f;
  float dominant_probability = 0.0f;
  std::string_view row_sum_backend;
  std::string_view scale_backend;
};
void emit_sparse_kernel_probability_row_hybrid_metadata(std::string_view op_name,
                                                               const SparseKernelRowFacts& facts);
void emit_sparse_kernel_probability_row_cpu_metadata(std::string_view op_name,
                                                            const SparseKernelRowFacts& facts);

// ---- the Z-space coherence stack ------------------------------------------

// "coherence_measure_phases": one reduction of the coherence engine, with the
// figures it computed (19 members; the backend labels, the value count and
// the output shape are derived here, the rest read from the engine).
struct CoherenceReductionFacts {
  const ZSpaceCoherenceEngine& engine;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t channel_width = 0;
  std::span<const float> coherence;  // normalised
  float curvature_bias = 0.0f;
  float backend_bias = 0.0f;
  float raw_total = 0.0f;
  float dominant_weight = 0.0f;
  float entropy = 0.0f;
};
void emit_coherence_reduction_metadata(std::string_view op_name, const CoherenceReductionFacts& facts);

// "zspace_maxwell_pulse_summary": the sequencer's pulse of one pass (15
// members; the curvature is read from the sequencer).
struct MaxwellPulseSummaryFacts {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::span<const float> coherence;
  double mean = 0.0;
  double standard_error = 0.0;
  double z_score = 0.0;
  float above = 0.0f;
  float here = 0.0f;
  float beneath = 0.0f;
  float z_bias = 0.0f;
  const ZSpaceCoherenceSequencer& sequencer;
};
void emit_maxwell_pulse_summary_metadata(std::string_view op_name, const MaxwellPulseSummaryFacts& facts);

// "psi_heatmap_distribution": one analysis of a psi heat map (23 members;
// the row counts and the distribution sum are derived here, the branch id
// read from the heat map, the figures from the analysis). Called only for a
// heat map with a non-empty first row.
void emit_psi_heatmap_distribution_metadata(std::string_view op_name, const psi::HeatmapResult& heatmap,
                                            const psi::HeatmapAnalytics& analytics);

// One scale decision of the trainer's step adapter ("spectral_lr_scale"):
// the parameter, its gradient's segment profile, the adapter as the call
// left it, and the figures of the decision.
struct SpectralLrScaleFacts {
  std::string_view parameter;
  const runtime::zspace_round::SegmentProfile& profile;
  const SpectralScaleAdapter& policy;
  float expected_sheet_confidence = 0.0f;  // 1 / max(sheet hint, 1)
  float curvature_delta = 0.0f;            // NaN when features or settings are not finite
  bool features_finite = false;
  bool config_finite = false;
  bool state_finite = false;
  bool state_committed = false;
  float curvature_term = 0.0f;
  float spin_term = 0.0f;
  float sheet_term = 0.0f;
  float energy_term = 0.0f;
  float raw_scale = 0.0f;
  float scale = 0.0f;
};

// Sent by every scale decision of the step adapter after its op event (28
// members, built by build_spectral_lr_scale_metadata; figures that are not
// finite are written 0).
void emit_spectral_lr_scale_metadata(std::string_view op_name, const SpectralLrScaleFacts& facts);
tensor::MetaValue build_spectral_lr_scale_metadata(const SpectralLrScaleFacts& facts);

}  // namespace qn::nn
