/*
 * Sums raw gradient contributions into one tensor and turns the sum into a plain descent step.
 * Prediction/target pairs are added directly, while complex waves and text are first converted to
 * a real tensor and then take the path of an ordinary wave. Shapes are compared before the buffer
 * is written, so a mismatch changes nothing. A step checks its arithmetic first, then updates the
 * weights, and clears the buffer last, so a failed step keeps the gradient.
 */
#include "pure/realgrad.h"

#include <algorithm>
#include <cmath>

#include "pure/events.h"
#include "pure/tape_kernels.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "util/checked_size.h"

namespace qn::pure {

using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

namespace {
constexpr std::size_t kParallelValues = std::size_t{1} << 17;
constexpr float kUnitFactorSlack = 1.1920929e-7f;
}  // namespace

tensor::Result<Realgrad> Realgrad::create(std::size_t rows, std::size_t cols, float learning_rate) {
  if (rows == 0 || cols == 0) return tensor::fail(TensorError::invalid_dimensions(rows, cols));
  // isfinite rejects NaN and infinity, the comparison rejects zero and negative rates.
  if (!std::isfinite(learning_rate) || !(learning_rate > 0.0f)) {
    return tensor::fail(TensorError::non_positive_learning_rate(learning_rate));
  }
  // A gradient that cannot be addressed is an allocation failure, raised
  // before the buffer's own limit is reached.
  (void)util::checked_count<float>(rows, cols);
  auto zeros = Tensor::zeros(rows, cols);
  if (!zeros) return tensor::fail(zeros.error());
  return Realgrad(std::move(*zeros), learning_rate);
}

Status Realgrad::accumulate_pair(const Tensor& prediction, const Tensor& target) {
  const tensor::Shape tape{rows_, cols_};
  if (prediction.shape() != tape) return tensor::fail(TensorError::shape_mismatch(prediction.shape(), tape));
  if (target.shape() != prediction.shape()) {
    return tensor::fail(TensorError::shape_mismatch(prediction.shape(), target.shape()));
  }
  const float* p = prediction.data().data();
  const float* t = target.data().data();
  std::span<float> gradient = gradient_.make_data_mut();
  // The shapes already agree; the minimum bounds the loop by the shortest of the three buffers.
  const std::size_t n = std::min({gradient.size(), prediction.data().size(), target.data().size()});
  float* g = gradient.data();
  tensor::for_each_chunk(n, 1, kParallelValues, [&](std::size_t b, std::size_t e) {
    // With prediction 3, target 1 and 0.5 already stored, the entry becomes 2.5.
    for (std::size_t i = b; i < e; ++i) g[i] = (p[i] - t[i]) + g[i];
  });
  tensor::emit_op_event("realgrad_accumulate_pair", {rows_, cols_, rows_, cols_}, {rows_, cols_});
  emit_realgrad_accumulate_pair_metadata("realgrad_accumulate_pair", *this, prediction, target);
  return {};
}

Status Realgrad::accumulate_wave(const Tensor& wave) {
  const tensor::Shape tape{rows_, cols_};
  if (wave.shape() != tape) return tensor::fail(TensorError::shape_mismatch(wave.shape(), tape));
  const float* w = wave.data().data();
  std::span<float> gradient = gradient_.make_data_mut();
  const std::size_t n = std::min(gradient.size(), wave.data().size());
  float* g = gradient.data();
  tensor::for_each_chunk(n, 1, kParallelValues, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) g[i] = g[i] + w[i];
  });
  tensor::emit_op_event("realgrad_accumulate_wave", {rows_, cols_}, {rows_, cols_});
  emit_realgrad_accumulate_wave_metadata("realgrad_accumulate_wave", *this, wave);
  return {};
}

// The shape check in accumulate_wave sees the converted tensor, so that is the shape that must
// match the tape.
Status Realgrad::accumulate_complex_wave(const ComplexTensor& wave) {
  auto real = wave.to_tensor();
  if (!real) return tensor::fail(real.error());
  return accumulate_wave(*real);
}

Status Realgrad::absorb_text(const LanguageWaveEncoder& encoder, std::string_view text) {
  auto wave = encoder.encode_z_space(text);
  if (!wave) return tensor::fail(wave.error());
  return accumulate_wave(*wave);
}

Status Realgrad::apply(Tensor& weights, tensor::TensorBackend backend) {
  const tensor::Shape tape{rows_, cols_};
  if (weights.shape() != tape) return tensor::fail(TensorError::shape_mismatch(weights.shape(), tape));
  const std::span<const float> g = gradient_.data();
  // Tells which quantity stopped being finite, which gives the error its label: check 1 is the
  // scaled gradient, otherwise it is the updated weight.
  if (auto bad = kernels::euclidean_check(weights.data().data(), g.data(), g.size(), learning_rate_)) {
    return tensor::fail(TensorError::non_finite_value(bad->check == 1 ? "realgrad_delta" : "realgrad_update",
                                                      bad->value));
  }
  // The in-place addition writes nothing when one of its checks fails.
  if (auto ok = tensor::add_scaled_with_backend(weights, gradient_, backend, -learning_rate_); !ok) return ok;
  // Reached only after the weights changed; without it the next step would apply the same gradient
  // again.
  reset();
  return {};
}

Status Realgrad::scaled_gradient(tensor::TensorBackend backend, float factor) {
  // A non-finite factor is ignored and reported as success.
  if (!std::isfinite(factor) || std::fabs(factor - 1.0f) <= kUnitFactorSlack) return {};
  const std::span<const float> g = gradient_.data();
  if (auto bad = kernels::first_non_finite_product(g.data(), g.size(), factor)) {
    return tensor::fail(TensorError::non_finite_value("realgrad_scaled_gradient", g[*bad] * factor));
  }
  auto scaled = tensor::scale_with_backend(gradient_, backend, factor);
  if (!scaled) return tensor::fail(scaled.error());
  // Swapped in whole after the scaling succeeded, so a failure above leaves the old values.
  gradient_ = std::move(*scaled);
  return {};
}

void Realgrad::scale_learning_rate(float factor) {
  if (!std::isfinite(factor) || !(factor > 0.0f)) return;
  const float next = factor * learning_rate_;
  // Two valid numbers can still give an unusable rate: 1e-30 times 1e-30 underflows to 0, and then
  // the old rate stays.
  if (std::isfinite(next) && next > 0.0f) learning_rate_ = next;
}

void Realgrad::reset() { kernels::fill_zero(gradient_.make_data_mut()); }

}  // namespace qn::pure
