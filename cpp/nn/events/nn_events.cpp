/*
 * Turns the facts that layers, losses and the learning-rate control hand over into keyed metadata
 * objects and emits each under an op name. An emit function passes a builder callback to
 * tensor::emit_op_metadata; the callback fills the object from a fact struct or plain arguments,
 * and events that belong together share a helper for their common members. The figures named
 * "estimated" are computed from shapes, counts and fixed factors, not measured. Nearly everything
 * comes from the arguments; the softmax events also read the current ExecutionContext. The build
 * functions return the same object without emitting it.
 */
#include "nn/events/nn_events.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/module/execution.h"
#include "nn/layers/non_liner.h"
#include "nn/train/spectral_policy.h"
#include "tensor/op_attrs.h"

namespace qn::nn {

namespace attrs = tensor::attrs;

// Records a routing decision that the caller has already made. Nothing is compared here: with 100
// values and a threshold of 4096 both numbers are written as given, next to the caller's status,
// so that a reader of the event can relate them. The two backends arrive as codes and are written
// as labels.
void emit_tensor_util_route_metadata(std::string_view op_name, std::uint8_t requested, std::uint8_t selected,
                                     std::string_view status, std::uint64_t values, std::uint64_t threshold) {
  // The builder captures the arguments by reference, here and in the other emit functions, so it
  // may only run while this call is active.
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("choice_source", "threshold_guard");
    d.put_str("requested_backend", attrs::tensor_backend_code_label(requested));
    d.put_str("selected_backend", attrs::tensor_backend_code_label(selected));
    d.put_str("status", status);
    attrs::put_counts(d, {{"threshold", threshold}, {"values", values}});
    return d;
  });
}

}  // namespace qn::nn

namespace qn::nn {

namespace {

// The shape members every layer event shares: rows, cols, values,
// output_rows, output_cols, output_values (the output has the input's shape)
// and "empty".
void put_same_shape(tensor::MetaValue& d, std::uint64_t rows, std::uint64_t cols) {
  // One product serves both input and output. A 2 by 3 tensor gives 6 for "values" and
  // "output_values"; a 4 by 0 tensor gives 0 and is marked empty.
  const std::uint64_t values = attrs::sat_mul(rows, cols);
  attrs::put_counts(d, {{"rows", rows}, {"cols", cols}, {"values", values}, {"output_rows", rows},
      {"output_cols", cols}, {"output_values", values}});
  d.put_bool("empty", rows == 0 || cols == 0);
}

// Makes an owning string for put_network_fallback_message. An absent text stays absent and does
// not become an empty string.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// One struct serves both passes. `mask` selects the backward reading, with its own kind, a mask
// size and a mask backend; without it the event describes a forward pass.
void emit_relu_mask_metadata(std::string_view op_name, const ReluMaskMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    // The members of put_same_shape and the mask's own, put in ascending key
    // order so that each is appended (Relu passes are frequent).
    tensor::MetaValue d = tensor::MetaValue::object();
    const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
    // A new member has to go in at its sorted place: one called "density", for example, belongs
    // between "cols" and "empty".
    attrs::put_count(d, "active_values", v.active);
    d.put_str("backend", v.backend);
    attrs::put_count(d, "cols", v.cols);
    d.put_bool("empty", v.rows == 0 || v.cols == 0);
    // Only the backward reading counts a mask, with one entry per value; forward reports 0.
    attrs::put_count(d, "estimated_mask_values", v.mask ? values : 0);
    attrs::put_network_fallback_message(d, owned(v.fallback));
    // With 2 by 3 values and 4 active, 2 are inactive. A plain unsigned subtraction would wrap to
    // a huge number if the active count ever exceeded the number of values.
    attrs::put_count(d, "inactive_values", attrs::sat_sub(values, v.active));
    d.put_str("kernel", v.kernel);
    d.put_str("kind", v.mask ? "activation_backward_mask" : "activation_forward");
    // The mask backend is written as null on a forward event even if the caller filled the field.
    d.put("mask_backend", attrs::optional_text(v.mask ? v.mask_backend : std::nullopt));
    attrs::put_count(d, "output_cols", v.cols);
    attrs::put_count(d, "output_rows", v.rows);
    attrs::put_count(d, "output_values", values);
    d.put_str("requested_backend", v.requested_backend);
    attrs::put_count(d, "rows", v.rows);
    attrs::put_count(d, "values", values);
    return d;
  });
}

namespace {

// The members both GELU backward events share.
void emit_gelu_backward(std::string_view op_name, std::string_view backend, std::uint8_t route, std::uint64_t rows,
                        std::uint64_t cols, std::optional<std::string_view> failed_backend,
                        std::optional<std::string_view> message) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("backend", backend);
    d.put_str("requested_backend", attrs::tensor_backend_code_label(route));
    attrs::put_counts(d, {{"rows", rows}, {"cols", cols}});
    // The CPU event passes both texts and the identity event passes neither, so this member is
    // what tells a fallback from a pass that had none.
    d.put("fallback", attrs::network_fallback(failed_backend, message));
    return d;
  });
}

}  // namespace

// The route is what was requested, while the backend is reported as "cpu". The failed backend and
// its message are mandatory here, which makes this the event for a pass that ended up on the CPU
// after another backend failed.
void emit_nn_gelu_backward_metadata(std::string_view op_name, std::uint8_t route, std::uint64_t rows,
                                    std::uint64_t cols, std::string_view failed_backend, std::string_view message) {
  emit_gelu_backward(op_name, "cpu", route, rows, cols, failed_backend, message);
}

// Reports the backend "identity" and no fallback texts; the route is still recorded as the
// requested backend.
void emit_nn_gelu_backward_identity_metadata(std::string_view op_name, std::uint8_t route, std::uint64_t rows,
                                             std::uint64_t cols) {
  emit_gelu_backward(op_name, "identity", route, rows, cols, std::nullopt, std::nullopt);
}

void emit_dropout_metadata(std::string_view op_name, const DropoutMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    // Follows whether a mask was applied, not the mode of the layer. A layer in training mode with
    // probability 0 takes the identity path, so its event says "training" false and uses the
    // identity kind.
    const bool training = v.mask_applied;
    const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
    tensor::MetaValue d = attrs::labelled_object(
        training ? "composite" : "identity", "auto", "dropout.mask",
        training ? (v.backward ? "dropout_backward_mask" : "dropout_forward_mask")
                 : (v.backward ? "dropout_backward_identity" : "dropout_forward_identity"));
    put_same_shape(d, v.rows, v.cols);
    d.put_bool("training", training);
    // The scale is recomputed from the keep probability: 0.75 gives about 1.333, and the guard
    // gives 0 instead of dividing by zero. It is written on identity events too, where no value
    // was scaled by it.
    attrs::put_numbers(d, {{"probability", v.probability}, {"keep_probability", v.keep_probability},
        {"keep_scale", v.keep_probability > 0.0f ? 1.0f / v.keep_probability : 0.0f}});
    // The identity paths of the layer pass the full element count, so nothing is reported as
    // dropped. With a mask, 2 by 4 values of which 6 are kept give 2 dropped.
    attrs::put_counts(d, {{"retained_values", v.count}, {"dropped_values", attrs::sat_sub(values, v.count)}});
    // Names where the mask's random numbers were drawn. A masked backward therefore says "cpu" as
    // well, although it reuses the stored mask and draws nothing.
    d.put("rng_backend", training ? tensor::MetaValue::string("cpu") : tensor::MetaValue::null());
    d.put("mask_backend", attrs::optional_text(v.backend));
    attrs::put_count(d, "estimated_mask_values", training ? values : 0);
    return d;
  });
}

// The output shape comes from fields of its own, because a reduced loss need not have the shape of
// its input. "values" and "empty" describe the input only.
void emit_loss_metadata(std::string_view op_name, const LossMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("backend", v.backend);
    d.put_str("requested_backend", v.requested_backend);
    d.put_str("kernel", v.kernel);
    attrs::put_counts(d, {{"rows", v.rows}, {"cols", v.cols}, {"values", attrs::sat_mul(v.rows, v.cols)},
        {"output_rows", v.output_rows}, {"output_cols", v.output_cols}});
    d.put_str("reduction", v.reduction);
    d.put_bool("empty", v.rows == 0 || v.cols == 0);
    attrs::put_network_fallback_message(d, owned(v.fallback));
    return d;
  });
}

// Describes a normalization backward pass as "hybrid", since its steps can run on different
// backends. Each step has its own backend member, and one that the caller left unset is written as
// null.
void emit_normalization_backward_metadata(std::string_view op_name, const NormalizationBackwardMeta& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    // Serves the two backend fields that hold owning strings; the other optional texts go through
    // attrs::optional_text.
    const auto text = [](const std::optional<std::string>& s) {
      return s ? tensor::MetaValue::string(*s) : tensor::MetaValue::null();
    };
    d.put_str("backend", "hybrid");
    d.put_str("requested_backend", v.requested_backend);
    attrs::put_counts(d, {{"rows", v.rows}, {"cols", v.cols}});
    attrs::put_number(d, "epsilon", v.epsilon);
    d.put("input_gradient_backend", text(v.input_gradient_backend));
    d.put("input_gradient_reduction_backend", attrs::optional_text(v.input_gradient_reduction_backend));
    d.put("normalization_backend", attrs::optional_text(v.normalization_backend));
    d.put("affine_gradient_backend", text(v.affine_gradient_backend));
    d.put_str("input_gradient_axis", v.input_gradient_axis);
    d.put_str("input_gradient_formula", v.input_gradient_formula);
    // One figure goes out under two keys, and both concern the parameters. The input gradient is
    // reported with scale 1 whenever that figure is present: 0.25 gives 0.25, 0.25 and 1, while an
    // absent scale gives three nulls.
    d.put("gradient_scale", attrs::optional_number(v.gradient_scale));
    d.put("parameter_gradient_scale", attrs::optional_number(v.gradient_scale));
    d.put("input_gradient_scale", v.gradient_scale ? attrs::number(1.0f) : tensor::MetaValue::null());
    tensor::MetaValue flags = tensor::MetaValue::object();
    attrs::put_flags(flags, {{"affine", true}, {"zspace", v.zspace}});
    d.put("flags", std::move(flags));
    return d;
  });
}

}  // namespace qn::nn

namespace qn::nn {

namespace {

// The members the two broadcast-gain events share; `gate` selects the mixer's
// texts and its two extra scale members.
void emit_gain_metadata(std::string_view op_name, const GainMetadata& v, bool gate) {
  tensor::emit_op_metadata(op_name, [&] {
    const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
    // `gate` changes only labels, key names and the extra scale members; the counts follow the
    // same formulas for both layers.
    tensor::MetaValue d = attrs::labelled_object(
        "composite", "auto", gate ? "zspace_mixer.scalar" : "scaler.scalar",
        gate ? (v.backward ? "broadcast_gate_backward" : "broadcast_gate_forward")
             : (v.backward ? "feature_scale_backward" : "feature_scale_forward"));
    put_same_shape(d, v.rows, v.cols);
    attrs::put_count(d, gate ? "gate_cols" : "gain_cols", v.cols);
    // There is one trainable gain per column, shared by all rows, so the count does not depend on
    // the batch size.
    attrs::put_count(d, "trainable_parameters", v.cols);
    d.put("broadcast_backend", attrs::optional_text(v.broadcast_backend));
    d.put("gradient_reduction_backend", attrs::optional_text(v.reduction_backend));
    d.put("gradient_scale", attrs::optional_number(v.gradient_scale));
    if (gate) {
      d.put("parameter_gradient_scale", attrs::optional_number(v.gradient_scale));
      // Needs both a backward pass and a known parameter scale; otherwise the member is null,
      // which keeps "not applicable" apart from a real factor of 1.
      d.put("input_gradient_scale",
            v.backward && v.gradient_scale ? attrs::number(1.0f) : tensor::MetaValue::null());
    }
    attrs::put_count(d, "estimated_broadcast_ops", values);
    // Backward costs two operations per value on top of the broadcast. For 2 by 3 values, forward
    // totals 6, and backward totals 12 + 6 = 18, which is the factor 3 used for the total below.
    attrs::put_count(d, gate ? "estimated_gate_gradient_ops" : "estimated_gain_gradient_ops",
                     v.backward ? attrs::sat_mul(2, values) : 0);
    attrs::put_count(d, "estimated_total_ops", v.backward ? attrs::sat_mul(3, values) : values);
    return d;
  });
}

}  // namespace

void emit_scaler_metadata(std::string_view op_name, const GainMetadata& values) {
  emit_gain_metadata(op_name, values, false);
}

void emit_zspace_mixer_metadata(std::string_view op_name, const GainMetadata& values) {
  emit_gain_metadata(op_name, values, true);
}

void emit_embedding_metadata(std::string_view op_name, const EmbeddingEventFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    // The direction is read from the op name, by exact match. Any other name, including a renamed
    // backward op, is described as a forward lookup.
    const bool backward = op_name == "embedding_backward";
    const EmbeddingTokenCounts& c = f.counts;
    const std::uint64_t weight_values = attrs::sat_mul(f.vocab_size, f.embed_dim);
    // Each token touches one embedding row, so 5 tokens with 8 dimensions make 40 values. Forward
    // reports them as lookups and backward as scatter adds; the other member is then 0.
    const std::uint64_t token_values = attrs::sat_mul(c.tokens, f.embed_dim);
    tensor::MetaValue d = attrs::labelled_object(f.backend, f.requested, f.kernel,
                                                 backward ? "embedding_backward_scatter" : "embedding_forward_lookup");
    attrs::put_counts(d, {{"batch", f.batch}, {"steps", f.steps}, {"vocab_size", f.vocab_size},
        {"embed_dim", f.embed_dim}, {"output_rows", f.output_rows}, {"output_cols", f.output_cols},
        {"output_values", attrs::sat_mul(f.output_rows, f.output_cols)}, {"trainable_parameters", weight_values},
        {"tokens", c.tokens}, {"unique_token_indices", c.unique}, {"repeated_token_indices", c.repeated},
        {"non_finite_tokens", c.non_finite}, {"rounded_tokens", c.rounded}, {"clamped_low_tokens", c.clamped_low},
        {"clamped_high_tokens", c.clamped_high}});
    d.put("gradient_reduction_backend", attrs::optional_text(f.gradient_reduction_backend));
    d.put("gradient_scale", attrs::optional_number(f.gradient_scale));
    // The gradient has the shape of the whole weight table, not of the rows that were used.
    // Forward produces no gradient and reports zeros.
    attrs::put_counts(d, {{"grad_weight_rows", backward ? f.vocab_size : 0},
        {"grad_weight_cols", backward ? f.embed_dim : 0}, {"grad_weight_values", backward ? weight_values : 0},
        {"estimated_lookup_values", backward ? 0 : token_values},
        {"estimated_scatter_adds", backward ? token_values : 0}});
    // A vocabulary size of 0 does not count as empty; only the batch, the steps and the embedding
    // width are tested.
    d.put_bool("empty", f.batch == 0 || f.steps == 0 || f.embed_dim == 0);
    // The layer passes no fallback texts: both members are null.
    d.put("fallback", attrs::network_fallback(std::nullopt, std::nullopt));
    return d;
  });
}

void emit_pool2d_metadata(std::string_view op_name, const Pool2dEventFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    // Each output value looks at one full window, padding included: 16 outputs with a 2 by 2
    // kernel make 64. The stride does not appear because it is already reflected in the output
    // size.
    const std::uint64_t window_ops = attrs::sat_mul({f.output_values, f.kernel_height, f.kernel_width});
    tensor::MetaValue d = attrs::labelled_object(f.backend, f.requested, f.kernel, f.kind);
    // The scatter estimate is the same window count, reported only when `scatter` is nonzero;
    // otherwise it is 0.
    attrs::put_counts(d, {{"batch", f.batch}, {"channels", f.channels}, {"input_height", f.input_height},
        {"input_width", f.input_width}, {"input_values", f.input_values}, {"output_height", f.output_height},
        {"output_width", f.output_width}, {"output_values", f.output_values}, {"kernel_height", f.kernel_height},
        {"kernel_width", f.kernel_width}, {"stride_height", f.stride_height}, {"stride_width", f.stride_width},
        {"padding_height", f.padding_height}, {"padding_width", f.padding_width},
        {"window_values", attrs::sat_mul(f.kernel_height, f.kernel_width)}, {"estimated_window_ops", window_ops},
        {"estimated_scatter_adds", f.scatter != 0 ? window_ops : 0}});
    // Tests the output's height and width, not the input's, so an input that holds values still
    // counts as empty when no window position produces an output.
    d.put_bool("empty", f.batch == 0 || f.channels == 0 || f.output_height == 0 || f.output_width == 0);
    return d;
  });
}

}  // namespace qn::nn

namespace qn::nn {

namespace {

// "curvature", "saturation" and "porosity" of a wave gate's topos.
void put_topos_figures(tensor::MetaValue& d, const WaveGateMetadata& v) {
  attrs::put_numbers(d, {{"curvature", v.curvature}, {"saturation", v.saturation}, {"porosity", v.porosity}});
}

// The members both wave gate events share: labels, shape and parameter counts.
tensor::MetaValue wave_gate_object(const WaveGateMetadata& v, bool backward) {
  tensor::MetaValue d = attrs::labelled_object(v.backend, v.requested_backend, v.kernel,
                                               backward ? "broadcast_gate_backward" : "broadcast_gate_forward");
  // The selected backend comes from the route code and is independent of the caller's backend and
  // requested texts, so the three may differ.
  d.put_str("selected_backend", attrs::tensor_backend_code_label(v.route));
  put_same_shape(d, v.rows, v.cols);
  // Every column has one gate and one bias, hence twice the column count: 8 columns have 16
  // trainable parameters.
  attrs::put_counts(d, {{"gate_cols", v.cols}, {"bias_cols", v.cols},
      {"trainable_parameters", attrs::sat_mul(2, v.cols)}});
  put_topos_figures(d, v);
  d.put_bool("effective_gate_rewrite", true);
  return d;
}

}  // namespace

void emit_wave_gate_forward_metadata(std::string_view op_name, const WaveGateMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = wave_gate_object(v, false);
    const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
    d.put_str("projection", "poincare");
    d.put_bool("fused_projection", v.fused_projection);
    // Per value, the broadcast counts 1 and the projection 3, which makes 4 when they are fused. A
    // separate projection pass adds one more, so 10 values total 40 fused and 50 otherwise. That
    // additional operation appears in the total only.
    attrs::put_counts(d, {{"estimated_broadcast_ops", values}, {"estimated_projection_ops", attrs::sat_mul(3, values)},
        {"estimated_total_ops", attrs::sat_mul(v.fused_projection ? 4 : 5, values)}});
    return d;
  });
}

// Kept apart from the emit function so that the object can also be obtained without sending an
// event.
tensor::MetaValue build_wave_gate_backward_metadata(const WaveGateMetadata& v) {
  tensor::MetaValue d = wave_gate_object(v, true);
  const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
  d.put_str("gradient_reduction_backend", attrs::tensor_backend_code_label(v.route));
  // The parameter scale is written under both the general and the specific key. The input gradient
  // gets a fixed 1 beside it, or null when no scale is known.
  d.put("gradient_scale", attrs::optional_number(v.parameter_gradient_scale));
  d.put("parameter_gradient_scale", attrs::optional_number(v.parameter_gradient_scale));
  d.put("input_gradient_scale", v.parameter_gradient_scale ? attrs::number(1.0f) : tensor::MetaValue::null());
  d.put_bool("projection_gradient", true);
  d.put_str("saturation_gradient", "porous_mix_exact");
  // The total is the sum of the members before it: 1 for the broadcast, 2 for the gate, 1 for the
  // bias, 4 for the projection and 3 for the saturation make 11 per value. Changing one factor
  // means changing the total as well.
  attrs::put_counts(d, {{"estimated_broadcast_ops", values}, {"estimated_gate_gradient_ops", attrs::sat_mul(2, values)},
      {"estimated_bias_gradient_ops", values}, {"estimated_projection_gradient_ops", attrs::sat_mul(4, values)},
      {"estimated_saturation_gradient_ops", attrs::sat_mul(3, values)},
      {"estimated_total_ops", attrs::sat_mul(11, values)}});
  return d;
}

void emit_wave_gate_backward_metadata(std::string_view op_name, const WaveGateMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] { return build_wave_gate_backward_metadata(v); });
}

void emit_wave_scan_metadata(std::string_view op_name, const WaveScanMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = attrs::labelled_object(v.backend, attrs::tensor_backend_code_label(v.requested), v.kernel,
                                                 v.kind);
    // The last of 5 steps has offset 4. With 0 steps a plain unsigned subtraction would wrap
    // around, hence sat_sub. Forward gathers the context values and backward scatters the same
    // number, so one of the two estimates is set to 0.
    attrs::put_counts(d, {{"batch", v.batch}, {"input_steps", v.input_steps}, {"in_channels", v.in_channels},
        {"out_steps", v.out_steps}, {"features", v.features}, {"input_values", v.input_values},
        {"gated_values", v.gated_values}, {"context_values", v.context_values},
        {"final_step_offset", attrs::sat_sub(v.out_steps, 1)},
        {"estimated_gather_values", v.backward ? 0 : v.context_values},
        {"estimated_scatter_values", v.backward ? v.context_values : 0}});
    d.put("output_gradient_scale", attrs::optional_number(v.output_gradient_scale));
    // The scatter counts as scaled only on a backward pass with a known scale other than 1: 0.5
    // sets the flag, 1.0 or an absent scale does not. The presence test has to come before the
    // dereference.
    attrs::put_flags(d, {{"scaled_scatter", v.backward && v.output_gradient_scale && *v.output_gradient_scale != 1.0f},
        {"backward", v.backward}, {"empty", v.input_values == 0 || v.context_values == 0}});
    return d;
  });
}

namespace {

// The labels of a composite layer's event: "backend" "composite", the route
// as both "requested_backend" and "merge_backend", its kernel and kind.
tensor::MetaValue composite_object(std::uint8_t route_code, std::string_view kernel, std::string_view kind) {
  const std::string_view route = attrs::tensor_backend_code_label(route_code);
  tensor::MetaValue d = attrs::labelled_object("composite", route, kernel, kind);
  d.put_str("merge_backend", route);
  return d;
}

}  // namespace

void emit_wave_scan_stack_metadata(std::string_view op_name, const WaveScanStackMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = composite_object(v.requested, "wave_scan_stack.composite", v.kind);
    // Averaging over the branches is reported as part of the branch additions, so its own estimate
    // is a fixed 0 and the flag below says why. The additions equal the branch values one for one.
    attrs::put_counts(d, {{"batch", v.batch}, {"input_cols", v.input_cols}, {"features", v.features},
        {"branch_count", v.branch_count}, {"input_values", v.input_values}, {"context_values", v.context_values},
        {"branch_values", v.branch_values}, {"estimated_branch_adds", v.branch_values},
        {"estimated_average_scales", 0}});
    d.put_bool("average_fused_into_branch_adds", true);
    // Each branch contributes a gradient for the whole input: 24 input values and 3 branches make
    // 72 additions. Gradient scaling stays at 0 because it is reported as fused into the scatter.
    attrs::put_counts(d, {{"estimated_backward_adds", v.backward ? attrs::sat_mul(v.input_values, v.branch_count) : 0},
        {"estimated_backward_gradient_scales", 0}});
    attrs::put_flags(d, {{"backward_gradient_scale_fused_into_scatter", v.backward}, {"backward", v.backward},
        {"empty", v.input_values == 0 || v.context_values == 0}});
    return d;
  });
}

// Summarises the attention weights and derives the work estimates from the part of the sequence
// that is within memory. The weights are scanned inside the builder, so the span must stay valid
// for the whole call.
void emit_coherence_scan_metadata(std::string_view op_name, const CoherenceScanMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    // Weights count when positive and finite (subnormals too); the minimum
    // reads 0 when none counts.
    std::uint64_t counted = 0;
    // The minimum starts at the largest float so that the first counted weight replaces it.
    float largest = 0.0f, smallest = std::numeric_limits<float>::max();
    for (float w : v.weights) {
      // The negated comparison drops NaN along with zero and negative weights, and isfinite drops
      // infinity. Weights 0, 0.25, 0.75 and NaN leave a count of 2, a maximum of 0.75 and a
      // minimum of 0.25.
      if (!(w > 0.0f && std::isfinite(w))) continue;
      ++counted;
      largest = std::max(largest, w);
      smallest = std::min(smallest, w);
    }
    if (counted == 0) smallest = 0.0f;
    // Only steps that fit in memory take part: 10 steps with a memory of 4 give a window of 4, and
    // 3 steps give 3. With a batch of 2 and 8 dimensions, the window of 4 makes 2 * 4 * 8 = 64
    // pairwise values.
    const std::uint64_t window = std::min(v.steps, v.memory);
    const std::uint64_t output_values = attrs::sat_mul(v.batch, v.dim);
    const std::uint64_t pairwise = attrs::sat_mul({v.batch, window, v.dim});
    // The query residual adds one value per output element, but only when its scale is positive; a
    // scale of 0 or NaN reports none.
    const std::uint64_t residual = v.query_residual_scale > 0.0f ? output_values : 0;
    const std::uint64_t input_values = attrs::sat_mul({v.batch, v.steps, v.dim});
    tensor::MetaValue d = attrs::labelled_object(v.backend, v.requested, v.kernel, v.kind);
    attrs::put_counts(d, {{"batch", v.batch}, {"steps", v.steps}, {"dim", v.dim}, {"memory", v.memory},
        {"active_window", window}, {"input_values", input_values}, {"output_values", output_values},
        {"score_pairs", attrs::sat_mul(v.batch, window)}, {"pairwise_values", pairwise}, {"weighted_values", pairwise},
        {"residual_values", residual}, {"nonzero_weights", counted}});
    attrs::put_numbers(d, {{"max_weight", largest}, {"min_nonzero_weight", smallest}, {"curvature", v.curvature},
        {"temperature", v.temperature}, {"self_score_scale", v.self_score_scale},
        {"query_residual_scale", v.query_residual_scale}});
    // Every counted weight passes back one vector and the residual adds its own values. With 3
    // counted weights, 8 dimensions and a batch of 2 with a residual, that is 24 + 16 = 40.
    attrs::put_count(d, "estimated_backward_adds",
                     v.backward ? attrs::sat_add(attrs::sat_mul(counted, v.dim), residual) : 0);
    attrs::put_flags(d, {{"score_gradient", v.backward}, {"normalization_gradient", v.backward}});
    attrs::put_count(d, "estimated_score_gradient_ops", v.backward ? attrs::sat_mul(4, pairwise) : 0);
    attrs::put_flags(d, {{"backward", v.backward}, {"empty", input_values == 0}});
    return d;
  });
}

void emit_coherence_wave_metadata(std::string_view op_name, const CoherenceWaveMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = composite_object(v.requested, "coherence_wave.composite", v.kind);
    // The scan, wave and fused contexts are reported with one and the same size, as is the forward
    // merge. The backward merge is counted in input values instead, and is 0 on a forward event.
    attrs::put_counts(d, {{"batch", v.batch}, {"dim", v.dim}, {"steps", v.steps}, {"memory", v.memory},
        {"wave_branches", v.wave_branches}, {"input_values", v.input_values}, {"context_values", v.context_values},
        {"scan_context_values", v.context_values}, {"wave_context_values", v.context_values},
        {"fused_context_values", v.context_values}, {"estimated_merge_values", v.context_values},
        {"estimated_backward_merge_values", v.backward ? v.input_values : 0}});
    attrs::put_flags(d, {{"backward", v.backward}, {"empty", v.input_values == 0 || v.context_values == 0}});
    return d;
  });
}

tensor::MetaValue build_non_liner_metadata(const NonLinerEventFacts& f) {
  // A null geometry pointer means Euclidean, just like an explicit Euclidean one. When this flag
  // is false the pointer is therefore known to be set, and the lines below rely on that.
  const bool euclidean = f.geometry == nullptr || f.geometry->kind() == NonLinerGeometry::Kind::Euclidean;
  const std::uint64_t values = attrs::sat_mul(f.rows, f.cols);
  tensor::MetaValue d = attrs::labelled_object("composite", "auto", "non_liner.scalar",
                                               f.backward ? "activation_backward" : "activation_forward");
  d.put_str("activation", f.activation);
  d.put_str("activation_backend", "cpu");
  d.put_str("geometry", f.geometry ? f.geometry->name() : "euclidean");
  d.put("geometry_backend", euclidean ? tensor::MetaValue::null() : tensor::MetaValue::string("cpu"));
  // Writes null for the Euclidean case. Its argument is evaluated before the call, so each caller
  // must still choose 0 itself; otherwise a null geometry would be dereferenced before this test
  // is reached.
  const auto figure = [&](float v) { return euclidean ? tensor::MetaValue::null() : attrs::number(v); };
  d.put("curvature", figure(euclidean ? 0.0f : f.geometry->curvature()));
  d.put("z_scale", figure(euclidean ? 0.0f : f.geometry->z_scale()));
  d.put("retention", figure(euclidean ? 0.0f : f.geometry->retention()));
  put_same_shape(d, f.rows, f.cols);
  // Counts three trainable parameters per column, whatever the geometry: 8 columns give 24.
  attrs::put_count(d, "trainable_parameters", attrs::sat_mul(3, f.cols));
  d.put("psi_drift", attrs::optional_number(f.psi_drift));
  d.put("geometry_radius", attrs::optional_number(f.geometry_radius));
  d.put("preactivation_backend", attrs::optional_text(f.preactivation_backend));
  d.put("broadcast_backend", attrs::optional_text(f.broadcast_backend));
  d.put("input_gradient_backend", attrs::optional_text(f.input_gradient_backend));
  d.put("gradient_reduction_backend", attrs::optional_text(f.gradient_reduction_backend));
  d.put("gradient_scale", attrs::optional_number(f.gradient_scale));
  d.put("parameter_gradient_scale", attrs::optional_number(f.gradient_scale));
  // Set to 1 only for a backward pass with a known parameter scale, and null otherwise.
  d.put("input_gradient_scale",
        f.backward && f.gradient_scale ? attrs::number(1.0f) : tensor::MetaValue::null());
  attrs::put_counts(d, {{"estimated_activation_ops", values},
      {"estimated_geometry_ops", euclidean ? 0 : attrs::sat_mul(4, values)},
      {"estimated_parameter_gradient_ops", f.backward ? attrs::sat_mul(6, values) : 0}});
  // Forward adds up the activation at 1 per value and the geometry at 4, so 10 values give 10 in
  // the Euclidean case and 50 in the others. Backward uses a flat 8 per value for either geometry.
  attrs::put_count(d, "estimated_total_ops",
                   attrs::sat_mul(f.backward ? 8 : (euclidean ? 1 : 5), values));
  return d;
}

void emit_non_liner_metadata(std::string_view op_name, const NonLinerEventFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] { return build_non_liner_metadata(facts); });
}

void emit_zspace_projector_metadata(std::string_view op_name, const ZSpaceProjectorEventFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    const std::uint64_t values = attrs::sat_mul(f.rows, f.cols);
    tensor::MetaValue d = attrs::labelled_object(f.backend, "auto", "zspace_projector.rewrite",
                                                 f.backward ? "zspace_projector_backward" : "zspace_projector_forward");
    put_same_shape(d, f.rows, f.cols);
    attrs::put_number(d, "curvature", f.curvature);
    d.put_str("rewrite_backend", "cpu");
    d.put("projection_backend", attrs::optional_text(f.projection_backend));
    // This flag is the caller's and independent of `backward`. It decides whether the projection
    // gradient names a backend, while the saturation gradient's backend follows the direction
    // alone.
    d.put_bool("projection_gradient", f.projection_gradient);
    d.put("projection_gradient_backend",
          f.projection_gradient ? tensor::MetaValue::string("cpu") : tensor::MetaValue::null());
    d.put_str("saturation_gradient", f.saturation_gradient);
    d.put("saturation_gradient_backend", f.backward ? tensor::MetaValue::string("cpu") : tensor::MetaValue::null());
    // Rewrite and projection are counted once per value in both directions; the two gradient
    // estimates, 4 and 3 per value, apply to backward only. For 10 values they are 40 and 30.
    attrs::put_counts(d, {{"estimated_rewrite_values", values}, {"estimated_projection_values", values},
        {"estimated_projection_gradient_ops", f.backward ? attrs::sat_mul(4, values) : 0},
        {"estimated_saturation_gradient_ops", f.backward ? attrs::sat_mul(3, values) : 0}});
    return d;
  });
}

namespace {

// The context's softmax request; "auto" without a context.
std::string_view softmax_request_label() {
  // Looks at the context that is current when the object is built, so a softmax event has to be
  // emitted before the caller's context ends.
  const auto context = ExecutionContext::current();
  return attrs::softmax_backend_label(context ? context->softmax : 0);
}

// The members both softmax events share.
tensor::MetaValue softmax_object(std::string_view backend, std::string_view requested, std::string_view kernel,
                                 bool backward, std::uint64_t rows, std::uint64_t cols, float curvature,
                                 float temperature, bool adaptive) {
  tensor::MetaValue d =
      attrs::labelled_object(backend, requested, kernel, backward ? "activation_backward" : "activation_forward");
  // Separate from "requested_backend", which holds the text the caller passed; this member holds
  // the setting of the execution context, and the two may differ.
  d.put_str("softmax_requested_backend", softmax_request_label());
  put_same_shape(d, rows, cols);
  attrs::put_numbers(d, {{"curvature", curvature}, {"temperature", temperature}});
  d.put_bool("adaptive_temperature", adaptive);
  return d;
}

}  // namespace

void emit_zspace_softmax_forward_metadata(std::string_view op_name, const ZSpaceSoftmaxForwardFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = softmax_object(f.backend, f.requested_backend, f.kernel, false, f.rows, f.cols,
                                         f.curvature, f.temperature, f.adaptive);
    attrs::put_numbers(d, {{"min_temperature", f.min_temperature}, {"max_temperature", f.max_temperature}});
    d.put("entropy_target", attrs::optional_number(f.entropy_target));
    // Entropy and temperature are counted once per row, so both members repeat the row count
    // whatever the number of columns.
    attrs::put_counts(d, {{"entropy_rows", f.rows}, {"temperature_rows", f.rows}});
    return d;
  });
}

void emit_zspace_softmax_backward_metadata(std::string_view op_name, const ZSpaceSoftmaxBackwardFacts& f) {
  tensor::emit_op_metadata(op_name, [&] {
    // The route stands in the place of the requested backend here, where the forward event passes
    // its requested_backend field.
    tensor::MetaValue d = softmax_object(f.backend, f.route, f.kernel, true, f.rows, f.cols, f.curvature,
                                         f.temperature, f.adaptive);
    // The label is derived from the row count: as soon as one row has a temperature gradient the
    // event says "one_step_entropy_exact", and with 0 rows the temperature is described as
    // constant.
    d.put_str("temperature_gradient", f.temperature_gradient_rows > 0 ? "one_step_entropy_exact" : "constant");
    attrs::put_count(d, "temperature_gradient_rows", f.temperature_gradient_rows);
    return d;
  });
}

// Puts the measured profile, the policy's targets and averages, and the resulting terms side by
// side so that one learning-rate decision can be followed from the event alone. Nothing is
// recomputed here.
tensor::MetaValue build_spectral_lr_scale_metadata(const SpectralLrScaleFacts& f) {
  tensor::MetaValue d = attrs::labelled_object("optimizer_control_cpu", "host", "qn_nn_spectral_lr_scale");
  // Every figure of this event is written 0, never null, when not finite.
  const auto figure = [&](const char* key, float v) { attrs::put_number_or_zero(d, key, v); };
  d.put_str("parameter", f.parameter);
  // Several keys differ from the fields behind them: the sheet index is the dominant segment,
  // "curvature" is the roughness, "spin" the lag-1 correlation and "energy" the mean absolute
  // value. A search for the key will not lead to the field.
  attrs::put_counts(d, {{"sheet_hint", f.policy.sheet_hint}, {"sheet_index", f.profile.dominant_segment}});
  figure("sheet_confidence", f.profile.dominant_share);
  figure("expected_sheet_confidence", f.expected_sheet_confidence);
  figure("curvature", f.profile.roughness);
  figure("curvature_target", f.policy.curvature_target);
  figure("curvature_delta", f.curvature_delta);
  figure("spin", f.profile.lag1_correlation);
  figure("energy", f.profile.mean_abs);
  figure("avg_curvature", f.policy.avg_curvature);
  figure("avg_spin", f.policy.avg_spin);
  figure("avg_energy", f.policy.avg_energy);
  // These flags matter because a non-finite figure is written as 0: they are what can tell a
  // replaced value from a genuine zero.
  attrs::put_flags(d, {{"features_finite", f.features_finite}, {"config_finite", f.config_finite},
      {"state_finite", f.state_finite}, {"state_committed", f.state_committed}});
  figure("curvature_term", f.curvature_term);
  figure("spin_term", f.spin_term);
  figure("sheet_term", f.sheet_term);
  figure("energy_term", f.energy_term);
  // Both the raw and the final scale are written, with the bounds after them, so a reader can see
  // whether they differ. No clamping happens here.
  figure("raw_scale", f.raw_scale);
  figure("scale", f.scale);
  figure("min_scale", f.policy.min_scale);
  figure("max_scale", f.policy.max_scale);
  return d;
}

void emit_spectral_lr_scale_metadata(std::string_view op_name, const SpectralLrScaleFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] { return build_spectral_lr_scale_metadata(facts); });
}

}  // namespace qn::nn
