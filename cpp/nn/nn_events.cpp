/*
 * Turns the values of finished network operations into metadata objects and hands them to
 * tensor::emit_op_metadata under the caller's op name. Each emitter passes a callback that builds
 * the object; the callbacks capture the arguments by reference, so they are valid only while the
 * emitter call is running. Keys without a value are still written, as null or zero, which keeps
 * one operation's events alike in shape. No state is kept here.
 */
#include "nn/nn_events.h"

#include "tensor/op_attrs.h"

namespace qn::nn {

namespace attrs = tensor::attrs;

// The two codes are turned into labels, but status is written as given and not derived from them,
// so the caller must pass one that agrees with selected.
void emit_tensor_util_route_metadata(std::string_view op_name, std::uint8_t requested, std::uint8_t selected,
                                     std::string_view status, std::uint64_t values, std::uint64_t threshold) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("choice_source", "threshold_guard");
    d.put_str("requested_backend", attrs::tensor_backend_code_label(requested));
    d.put_str("selected_backend", attrs::tensor_backend_code_label(selected));
    d.put_str("status", status);
    attrs::put_count(d, "threshold", threshold);
    attrs::put_count(d, "values", values);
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
  // Computed once and written for both input and output: a 3x4 input gives 12 twice, a 0x4 input
  // gives 0 and sets "empty". A plain 64-bit product could wrap for huge dims.
  const std::uint64_t values = attrs::sat_mul(rows, cols);
  attrs::put_count(d, "rows", rows);
  attrs::put_count(d, "cols", cols);
  attrs::put_count(d, "values", values);
  attrs::put_count(d, "output_rows", rows);
  attrs::put_count(d, "output_cols", cols);
  attrs::put_count(d, "output_values", values);
  d.put_bool("empty", rows == 0 || cols == 0);
}

// Copies the viewed text into a string of its own; no value stays no value.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

// One emitter serves both directions, with v.mask choosing the backward form. For 2x5 values of
// which 7 are active, both directions report 3 inactive; the estimated mask values are 10 backward
// and 0 forward.
void emit_relu_mask_metadata(std::string_view op_name, const ReluMaskMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("backend", v.backend);
    d.put_str("requested_backend", v.requested_backend);
    d.put_str("kernel", v.kernel);
    d.put_str("kind", v.mask ? "activation_backward_mask" : "activation_forward");
    put_same_shape(d, v.rows, v.cols);
    const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
    attrs::put_count(d, "active_values", v.active);
    attrs::put_count(d, "inactive_values", attrs::sat_sub(values, v.active));
    // A mask backend filled in for a forward event is dropped here, so only backward events can
    // name one.
    d.put("mask_backend", attrs::optional_text(v.mask ? v.mask_backend : std::nullopt));
    attrs::put_count(d, "estimated_mask_values", v.mask ? values : 0);
    attrs::put_network_fallback_message(d, owned(v.fallback));
    return d;
  });
}

// The backend is fixed to "cpu" while requested_backend keeps the route that was asked for; the
// backend that failed and its message go into the fallback entry.
void emit_nn_gelu_backward_metadata(std::string_view op_name, std::uint8_t route, std::uint64_t rows,
                                    std::uint64_t cols, std::string_view failed_backend, std::string_view message) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("backend", "cpu");
    d.put_str("requested_backend", attrs::tensor_backend_code_label(route));
    attrs::put_count(d, "rows", rows);
    attrs::put_count(d, "cols", cols);
    d.put("fallback", attrs::network_fallback(failed_backend, message));
    return d;
  });
}

// Same keys as the event above, but with the backend "identity" and a fallback entry built from no
// backend and no message.
void emit_nn_gelu_backward_identity_metadata(std::string_view op_name, std::uint8_t route, std::uint64_t rows,
                                             std::uint64_t cols) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("backend", "identity");
    d.put_str("requested_backend", attrs::tensor_backend_code_label(route));
    attrs::put_count(d, "rows", rows);
    attrs::put_count(d, "cols", cols);
    d.put("fallback", attrs::network_fallback(std::nullopt, std::nullopt));
    return d;
  });
}

// "training" follows mask_applied, not the layer's mode: a pass that applied no mask is reported
// as an identity pass with training false, whatever mode the layer was in.
void emit_dropout_metadata(std::string_view op_name, const DropoutMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    const bool training = v.mask_applied;
    const std::uint64_t values = attrs::sat_mul(v.rows, v.cols);
    d.put_str("backend", training ? "composite" : "identity");
    d.put_str("requested_backend", "auto");
    d.put_str("kernel", "dropout.mask");
    d.put_str("kind", training ? (v.backward ? "dropout_backward_mask" : "dropout_forward_mask")
                               : (v.backward ? "dropout_backward_identity" : "dropout_forward_identity"));
    put_same_shape(d, v.rows, v.cols);
    d.put_bool("training", training);
    attrs::put_number(d, "probability", v.probability);
    attrs::put_number(d, "keep_probability", v.keep_probability);
    // A keep probability of 0.8 gives a scale of 1.25; zero is written as 0 because its reciprocal
    // would be infinite.
    attrs::put_number(d, "keep_scale", v.keep_probability > 0.0f ? 1.0f / v.keep_probability : 0.0f);
    attrs::put_count(d, "retained_values", v.count);
    // With 2x5 values and a count of 8 this writes 2 dropped values.
    attrs::put_count(d, "dropped_values", attrs::sat_sub(values, v.count));
    // Without a mask no random numbers are reported, hence null rather than a backend name.
    d.put("rng_backend", training ? tensor::MetaValue::string("cpu") : tensor::MetaValue::null());
    d.put("mask_backend", attrs::optional_text(v.backend));
    attrs::put_count(d, "estimated_mask_values", training ? values : 0);
    return d;
  });
}

// "values" counts the prediction's elements, not the output's, and the output dims are separate
// because the directions differ: for a 4x3 prediction the MSE forward reports 12 values and a 1x1
// output, its backward 12 values and a 4x3 output.
void emit_loss_metadata(std::string_view op_name, const LossMetadata& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    d.put_str("backend", v.backend);
    d.put_str("requested_backend", v.requested_backend);
    d.put_str("kernel", v.kernel);
    attrs::put_count(d, "rows", v.rows);
    attrs::put_count(d, "cols", v.cols);
    attrs::put_count(d, "values", attrs::sat_mul(v.rows, v.cols));
    attrs::put_count(d, "output_rows", v.output_rows);
    attrs::put_count(d, "output_cols", v.output_cols);
    d.put_str("reduction", v.reduction);
    d.put_bool("empty", v.rows == 0 || v.cols == 0);
    attrs::put_network_fallback_message(d, owned(v.fallback));
    return d;
  });
}

// The top-level backend is the constant "hybrid"; the stages may run on different backends, so
// each has its own key, null when the caller left it unset.
void emit_normalization_backward_metadata(std::string_view op_name, const NormalizationBackwardMeta& v) {
  tensor::emit_op_metadata(op_name, [&] {
    tensor::MetaValue d = tensor::MetaValue::object();
    const auto text = [](const std::optional<std::string>& s) {
      return s ? tensor::MetaValue::string(*s) : tensor::MetaValue::null();
    };
    d.put_str("backend", "hybrid");
    d.put_str("requested_backend", v.requested_backend);
    attrs::put_count(d, "rows", v.rows);
    attrs::put_count(d, "cols", v.cols);
    attrs::put_number(d, "epsilon", v.epsilon);
    d.put("input_gradient_backend", text(v.input_gradient_backend));
    d.put("input_gradient_reduction_backend", attrs::optional_text(v.input_gradient_reduction_backend));
    d.put("normalization_backend", attrs::optional_text(v.normalization_backend));
    d.put("affine_gradient_backend", text(v.affine_gradient_backend));
    d.put_str("input_gradient_axis", v.input_gradient_axis);
    d.put_str("input_gradient_formula", v.input_gradient_formula);
    d.put("gradient_scale", attrs::optional_number(v.gradient_scale));
    // One optional value drives three keys. Batch norm over 4 rows scales the gamma and beta
    // gradients by 0.25, which both scale keys show, while the input gradient's scale is written
    // as 1. Without a gradient scale all three describe no value.
    d.put("parameter_gradient_scale", attrs::optional_number(v.gradient_scale));
    d.put("input_gradient_scale", v.gradient_scale ? attrs::number(1.0f) : tensor::MetaValue::null());
    tensor::MetaValue flags = tensor::MetaValue::object();
    flags.put_bool("affine", true);
    flags.put_bool("zspace", v.zspace);
    d.put("flags", std::move(flags));
    return d;
  });
}

}  // namespace qn::nn
