/*
 * Implements inverted dropout: a training forward pass zeroes values at random with the configured
 * probability and multiplies the survivors by 1 / keep, and the backward pass multiplies the
 * gradient by the stored mask. That mask links the two passes, so a masked backward needs an
 * earlier successful training forward of the same shape. With zero probability or outside
 * training, both passes hand their tensor through unchanged and draw no random numbers. Each
 * completed pass reports an op event and its dropout metadata.
 */
#include "nn/dropout.h"

#include <cmath>
#include <limits>
#include <vector>

#include "nn/checks.h"
#include "nn/execution.h"
#include "nn/nn_events.h"
#include "tensor/determinism.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

constexpr const char* kStreamLabel = "qn-nn/layers/dropout";

void emit_events(const char* op, const Tensor& input, bool backward, const DropoutMetadata& meta) {
  const std::size_t r = input.rows(), c = input.cols();
  // Backward takes two tensors of equal shape, the input and the output gradient, hence the
  // repeated pair.
  if (backward) {
    tensor::emit_op_event(op, {r, c, r, c}, {r, c});
  } else {
    tensor::emit_op_event(op, {r, c}, {r, c});
  }
  emit_dropout_metadata(op, meta);
}

}  // namespace

Result<Dropout> Dropout::create(float probability, std::optional<std::uint64_t> seed) {
  // The negated test also rejects NaN. Probability 1 is excluded because keep would be 0 and the
  // scale 1 / keep infinite.
  if (!(probability >= 0.0f && probability < 1.0f)) return fail(TensorError::invalid_value("dropout_probability"));
  return Dropout(probability, tensor::seeded_rng(seed, kStreamLabel));
}

void Dropout::set_training_flag(bool training) {
  training_ = training;
  // After a switch to evaluation and back, backward fails until a new training forward has stored
  // a mask.
  if (!training) mask_.reset();
}

tensor::Status Dropout::set_training(bool training) {
  set_training_flag(training);
  return {};
}

Result<Tensor> Dropout::forward(const Tensor& input) const {
  if (auto ok = check_values(input, "dropout_input"); !ok) return fail(ok.error());
  const float keep = 1.0f - probability_;
  const std::uint64_t values = element_count(input);
  // keep is also exactly 1 for a tiny probability such as 1e-9, which is lost when subtracted from
  // 1 in float.
  if (keep == 1.0f || !training_) {
    mask_.reset();
    emit_events("dropout_forward", input, false,
                DropoutMetadata{input.rows(), input.cols(), false, false, probability_, keep, values, std::nullopt});
    return input;
  }
  if (is_empty_shape(input)) return fail(TensorError::empty_input("dropout forward input"));
  const float scale = 1.0f / keep;
  std::vector<float> mask_values(values);
  std::uint64_t kept = 0;
  for (float& m : mask_values) {
    // The top 24 bits fit a float exactly, so u lies in [0, 1). With keep 0.75, u = 0.5 is kept
    // and scaled by about 1.333, while u = 0.75 is dropped.
    const float u = static_cast<float>(rng_.next_u32() >> 8) * 0x1p-24f;
    if (u < keep) {
      m = scale;
      ++kept;
    } else {
      m = 0.0f;
    }
  }
  auto mask = Tensor::from_vec(input.rows(), input.cols(), std::move(mask_values));
  if (!mask) return fail(mask.error());
  if (auto ok = check_values(*mask, "dropout_mask"); !ok) return fail(ok.error());
  const tensor::TensorBackend backend = tensor_util_backend(values);
  auto out = tensor::hadamard_with_backend(input, *mask, backend);
  if (!out) return out;
  if (auto ok = check_values(*out, "dropout_output"); !ok) return fail(ok.error());
  // Stored only once the output has passed its checks; a failed forward leaves the previous mask,
  // though the generator may have advanced.
  mask_ = std::move(*mask);
  emit_events("dropout_forward", input, false,
              DropoutMetadata{input.rows(), input.cols(), true, false, probability_, keep, kept,
                              tensor::tensor_backend_label(backend)});
  return out;
}

Result<Tensor> Dropout::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  if (auto ok = check_values(input, "dropout_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "dropout_backward_grad_output"); !ok) return fail(ok.error());
  const float keep = 1.0f - probability_;
  if (keep == 1.0f || !training_) {
    emit_events("dropout_backward", input, true,
                DropoutMetadata{input.rows(), input.cols(), false, true, probability_, keep, element_count(input),
                                std::nullopt});
    return grad_output;
  }
  if (!mask_) return fail(TensorError::invalid_value("dropout_mask_missing"));
  const Tensor& mask = *mask_;
  if (mask.shape() != input.shape()) return fail(TensorError::shape_mismatch(mask.shape(), input.shape()));
  if (auto ok = check_values(mask, "dropout_mask"); !ok) return fail(ok.error());
  std::uint64_t retained = 0;
  // Kept entries hold 1 / keep, which is above 1 here, so nonzero entries are exactly the kept
  // ones.
  for (float m : mask.data()) retained += m != 0.0f ? 1 : 0;
  const tensor::TensorBackend backend = tensor_util_backend(element_count(grad_output));
  auto grad = tensor::hadamard_with_backend(grad_output, mask, backend);
  if (!grad) return grad;
  if (auto ok = check_values(*grad, "dropout_backward_output"); !ok) return fail(ok.error());
  emit_events("dropout_backward", input, true,
              DropoutMetadata{input.rows(), input.cols(), true, true, probability_, keep, retained,
                              tensor::tensor_backend_label(backend)});
  return grad;
}

}  // namespace qn::nn
