#include "nn/module/parameter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "pure/tape_kernels.h"
#include "tensor/elementwise.h"

namespace qn::nn {

using tensor::Tensor;
using tensor::TensorError;

namespace {

constexpr float kUnitFactorSlack = 1.1920929e-7f;

std::size_t count_of(const Tensor& t) { return element_count(t); }

tensor::TensorBackend route_of(std::size_t count) { return tensor_util_backend(count); }

// The error of a failed delta or result check of a plain step.
tensor::Status step_error(const pure::kernels::ApplyFailure& failure) {
  return tensor::fail(
      TensorError::non_finite_value(failure.check == 1 ? "parameter_delta" : "parameter_update", failure.value));
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The first product g * factor that is not finite.
std::optional<float> first_bad_product(std::span<const float> values, float factor) {
  if (auto i = pure::kernels::first_non_finite_product(values.data(), values.size(), factor)) return values[*i] * factor;
  return std::nullopt;
}

// Whether no entry of a plain step can fail, from bounds on the magnitudes:
// every |value| <= v and every |gradient| <= g, all finite. Rounding is
// monotone, so every product is at most fl(g·factor), every delta at most
// fl(fl(g·factor)·lr) and every update at most fl(v + that delta bound);
// when those are finite, no check of the step can fail (factor 1 for an
// unscaled step, whose deltas g·lr have the same bound).
bool step_cannot_fail(std::optional<float> v, std::optional<float> g, float factor, float lr) {
  if (!v || !g) return false;
  const float product = *g * factor;
  const float delta = product * lr;
  const float update = *v + delta;
  return product <= FLT_MAX && delta <= FLT_MAX && update <= FLT_MAX;
}

// A bound is kept only for a buffer the library owns: an imported one may be
// written by its producer.
bool owned_storage(const Tensor& t) { return t.storage() && !t.storage()->is_foreign(); }

double sum_of_squares(std::span<const float> values) {
  double sum = 0.0;
  for (float g : values) {
    const double wide = static_cast<double>(g);
    sum += wide * wide;
  }
  return sum;
}

}  // namespace

tensor::Status Parameter::load_value(const Tensor& tensor) {
  if (tensor.shape() != value_.shape()) return tensor::fail(TensorError::shape_mismatch(value_.shape(), tensor.shape()));
  invalidate_packed();
  value_ = tensor;
  value_bound_.reset();
  return {};
}

tensor::Status Parameter::accumulate(const Tensor& grad) {
  if (grad.shape() != value_.shape()) return tensor::fail(TensorError::shape_mismatch(value_.shape(), grad.shape()));
  if (hypergrad_) {
    if (auto ok = hypergrad_->accumulate_wave(grad, route_of(count_of(grad))); !ok) return ok;
  }
  if (realgrad_) {
    if (auto ok = realgrad_->accumulate_wave(grad); !ok) return ok;
  }
  if (hypergrad_ || realgrad_) return {};
  if (!gradient_) {
    gradient_ = grad;
    gradient_written();
    return {};
  }
  const tensor::TensorBackend backend = route_of(count_of(*gradient_));
  const bool cleared = gradient_cleared_;
  const std::optional<float> bound = gradient_bound_;
  gradient_written();
  const bool same_form = backend != tensor::TensorBackend::Wgpu && grad.layout() == gradient_->layout() &&
                         grad.size() == gradient_->size();
  if (cleared && same_form) {
    // Adding into +0 values: one pass writes and checks; a failure puts the
    // +0 values back, so nothing changes, as with the checked addition.
    const std::span<float> dst = gradient_->make_data_mut();
    float top = 0.0f;
    if (auto bad = pure::kernels::add_into_zeros(dst.data(), grad.data().data(), dst.size(), &top)) {
      gradient_zeroed();
      return tensor::fail(TensorError::non_finite_value("add_scaled_delta", grad.data()[*bad] * 1.0f));
    }
    zeros_added(grad, top);
    return {};
  }
  if (same_form) {
    // When the magnitudes of both rule every failure out, the addition is
    // one pass that writes (and bounds the sums for the next one) instead
    // of a checking pass and a writing pass over both.
    const std::span<const float> g = grad.data();
    const std::span<const float> held = gradient_->data();
    const float old_bound = bound ? *bound : pure::kernels::largest_magnitude(held.data(), held.size());
    if (const float sum_bound = old_bound + pure::kernels::largest_magnitude(g.data(), g.size());
        sum_bound <= FLT_MAX) {
      const std::span<float> dst = gradient_->make_data_mut();
      const float top = pure::kernels::add_finite(dst.data(), g.data(), dst.size());
      if (owned_storage(*gradient_)) gradient_bound_ = top;
      tensor::emit_add_scaled_cpu_events(*gradient_, grad, backend, 1.0f);
      return {};
    }
  }
  auto added = tensor::add_scaled_with_backend(*gradient_, grad, backend, 1.0f);
  if (!added) {
    // Nothing was written.
    gradient_cleared_ = cleared;
    gradient_bound_ = bound;
  }
  return added;
}

std::span<float> Parameter::cleared_gradient_target() {
  if (hypergrad_ || realgrad_ || !gradient_ || !gradient_cleared_) return {};
  const Tensor& g = *gradient_;
  if (route_of(count_of(g)) == tensor::TensorBackend::Wgpu || !g.layout().is_row_major() ||
      g.shape() != value_.shape() || !tensor::holds_sole_buffer(g) || g.size() != g.rows() * g.cols())
    return {};
  return gradient_->make_data_mut();
}

void Parameter::cleared_gradient_added(float largest) {
  gradient_written();
  // The target's values stand for the gradient added (same shape and layout).
  zeros_added(*gradient_, largest);
}

void Parameter::zeros_added(const Tensor& grad, float largest) {
  if (owned_storage(*gradient_)) gradient_bound_ = largest;
  tensor::emit_add_scaled_cpu_events(*gradient_, grad, route_of(count_of(*gradient_)), 1.0f);
}

void Parameter::cleared_gradient_restored() {
  pure::kernels::fill_zero(gradient_->make_data_mut());
  gradient_zeroed();
}

tensor::Status Parameter::absorb_text(const pure::LanguageWaveEncoder& encoder, std::string_view text) {
  auto wave = encoder.encode_z_space(text);
  if (!wave) return tensor::fail(wave.error());
  if (wave->shape() != value_.shape()) return tensor::fail(TensorError::shape_mismatch(value_.shape(), wave->shape()));
  if (hypergrad_) {
    if (auto ok = hypergrad_->absorb_text(encoder, text); !ok) return ok;
  }
  if (realgrad_) {
    if (auto ok = realgrad_->absorb_text(encoder, text); !ok) return ok;
  }
  if (hypergrad_ || realgrad_) return {};
  if (!gradient_) {
    gradient_ = std::move(*wave);
    gradient_written();
    return {};
  }
  gradient_written();
  return tensor::add_scaled_with_backend(*gradient_, *wave, route_of(count_of(*gradient_)), 1.0f);
}

tensor::Status Parameter::attach_hypergrad(float curvature, float learning_rate) {
  auto tape = pure::Hypergrad::create(value_.rows(), value_.cols(), curvature, learning_rate);
  if (!tape) return tensor::fail(tape.error());
  hypergrad_ = std::move(*tape);
  gradient_.reset();
  gradient_written();
  return {};
}

tensor::Status Parameter::attach_hypergrad_with_topos(pure::OpenCartesianTopos topos, float curvature,
                                                      float learning_rate) {
  auto tape = pure::Hypergrad::with_topos(value_.rows(), value_.cols(), topos, curvature, learning_rate);
  if (!tape) return tensor::fail(tape.error());
  hypergrad_ = std::move(*tape);
  gradient_.reset();
  gradient_written();
  return {};
}

tensor::Status Parameter::attach_realgrad(float learning_rate) {
  auto tape = pure::Realgrad::create(value_.rows(), value_.cols(), learning_rate);
  if (!tape) return tensor::fail(tape.error());
  realgrad_ = std::move(*tape);
  if (!hypergrad_) {
    gradient_.reset();
    gradient_written();
  }
  return {};
}

void Parameter::zero_accumulators() {
  if (hypergrad_) hypergrad_->reset();
  if (realgrad_) realgrad_->reset();
  clear_gradient();
}

void Parameter::clear_gradient() {
  if (!gradient_ || gradient_cleared_) return;
  pure::kernels::fill_zero(gradient_->make_data_mut());
  gradient_zeroed();
}

void Parameter::gradient_zeroed() {
  gradient_cleared_ = true;
  gradient_bound_.reset();
  if (gradient_ && owned_storage(*gradient_)) gradient_bound_ = 0.0f;
}

tensor::Status Parameter::apply_step(float fallback_lr) {
  if (!(std::isfinite(fallback_lr) && fallback_lr > 0.0f))
    return tensor::fail(TensorError::non_positive_learning_rate(fallback_lr));
  // From here on the value may change, failure or not: no packed copy of an
  // older value survives the call. Emptied before any write, so the value's
  // buffer is not shared with the transposed copy when it is written.
  invalidate_packed();

  if (hypergrad_ || realgrad_) {
    value_bound_.reset();
    if (hypergrad_) {
      if (auto ok = hypergrad_->apply(value_, route_of(count_of(value_))); !ok) return ok;
    }
    if (realgrad_) {
      if (auto ok = realgrad_->apply(value_, route_of(count_of(value_))); !ok) return ok;
    }
    return {};
  }
  if (!gradient_) return {};
  return plain_step(fallback_lr, 1.0f, false);
}

tensor::Status Parameter::plain_step(float lr, float factor, bool scaled) {
  // The bound holds for the value before this step only.
  const std::optional<float> value_bound = std::exchange(value_bound_, std::nullopt);
  // One fused road for operands in one storage order that take the CPU road;
  // anything else goes through the tensor operations themselves.
  const bool same_order = gradient_->layout() == value_.layout() && gradient_->size() == value_.size() &&
                          gradient_->shape() == value_.shape() &&
                          (!scaled || gradient_->layout().tag == tensor::LayoutTag::RowMajor);
  if (!same_order) {
    if (scaled) {
      if (auto ok = scale_accumulators(factor); !ok) return ok;
      invalidate_packed();
    }
    if (gradient_->shape() != value_.shape())
      return tensor::fail(TensorError::shape_mismatch(value_.shape(), gradient_->shape()));
    const std::span<const float> g = gradient_->data();
    const std::span<const float> v = value_.data();
    if (auto bad = pure::kernels::euclidean_check(v.data(), g.data(), std::min(g.size(), v.size()), lr))
      return step_error(*bad);
    if (auto ok = tensor::add_scaled_with_backend(value_, *gradient_, route_of(count_of(value_)), -lr); !ok) return ok;
    gradient_written();
    clear_gradient();
    return {};
  }

  const std::span<const float> g = gradient_->data();
  const std::span<const float> v = value_.data();
  const std::size_t n = g.size();
  // Value and gradient have one shape, so they take one route.
  const tensor::TensorBackend backend = route_of(count_of(value_));
  // One pass finds what the product check of the scaling, then the check of
  // every delta and result over the scaled values, would find first; no pass
  // is needed when the bounds of value and gradient rule every failure out.
  const bool cannot_fail = step_cannot_fail(value_bound, gradient_bound_, scaled ? factor : 1.0f, lr);
  std::optional<pure::kernels::ApplyFailure> step_failure;
  if (scaled) {
    const pure::kernels::ScaledStepCheck check =
        cannot_fail ? pure::kernels::ScaledStepCheck{}
                    : pure::kernels::scaled_euclidean_check(v.data(), g.data(), n, factor, lr);
    if (check.product) return tensor::fail(TensorError::non_finite_value("scaled_accumulator", g[*check.product] * factor));
    invalidate_packed();
    if (backend == tensor::TensorBackend::Wgpu) {
      auto out = tensor::scale_with_backend(*gradient_, backend, factor);
      if (!out) return tensor::fail(out.error());
      gradient_ = std::move(*out);
      gradient_written();
      return plain_step(lr, 1.0f, false);
    }
    tensor::emit_scale_cpu_events(*gradient_, backend, factor);
    step_failure = check.step;
  } else if (!cannot_fail) {
    step_failure = pure::kernels::euclidean_check(v.data(), g.data(), n, lr);
  }
  gradient_written();
  if (step_failure) {
    // The scaled gradient stays, as after a scaling followed by a failed step.
    if (scaled) pure::kernels::scale_values(gradient_->make_data_mut().data(), n, factor);
    return step_error(*step_failure);
  }
  if (backend == tensor::TensorBackend::Wgpu) {  // unscaled here: a scaled GPU step went round again above
    if (auto ok = tensor::add_scaled_with_backend(value_, *gradient_, backend, -lr); !ok) return ok;
    clear_gradient();
    return {};
  }
  const std::span<float> dst = value_.make_data_mut();
  const std::span<float> grad = gradient_->make_data_mut();
  // A value packed before the step (a product's right operand) gets the
  // packed copy of its new values from the same pass, into the old copy's
  // buffer, instead of a second pass over the value at its next use.
  const std::size_t rows = value_.rows(), cols = value_.cols();
  float* pack_to = value_.layout().tag == tensor::LayoutTag::RowMajor && rows * cols == n
                       ? tensor::reusable_packed_buffer(packed_spare_, n)
                       : nullptr;
  const float top = pure::kernels::euclidean_apply_and_clear(dst.data(), grad.data(), pack_to ? rows : 1,
                                                             pack_to ? cols : n, factor, lr, pack_to);
  gradient_zeroed();
  tensor::emit_add_scaled_cpu_events(value_, *gradient_, backend, -lr);
  if (pack_to)
    packed_ = tensor::column_major_packed(std::move(packed_spare_), rows, cols, tensor::PackSpec{1, 1, 1},
                                          tensor::owned_row_major_buffer(value_));
  // Every written value was checked finite above (or could not overflow).
  value_finite_ = owned_storage(value_);
  if (value_finite_) value_bound_ = top;
  return {};
}

std::optional<std::span<const float>> Parameter::policy_accumulator() const {
  if (hypergrad_ && !hypergrad_->gradient().empty()) return hypergrad_->gradient();
  if (realgrad_ && !realgrad_->gradient().empty()) return realgrad_->gradient();
  if (gradient_) return gradient_->data();
  return std::nullopt;
}

PolicyProfile Parameter::policy_profile(std::size_t segments) const {
  PolicyProfile out;
  out.segments = segments;
  if (const auto values = policy_accumulator()) out.profile = runtime::zspace_round::segment_profile(*values, segments);
  return out;
}

tensor::Status Parameter::apply_step_with_policy(StepPolicy* policy, float fallback_lr) {
  return apply_step_with_policy(policy, fallback_lr, nullptr);
}

tensor::Status Parameter::apply_step_with_policy(StepPolicy* policy, float fallback_lr, const PolicyProfile* ahead) {
  if (!(std::isfinite(fallback_lr) && fallback_lr > 0.0f))
    return tensor::fail(TensorError::non_positive_learning_rate(fallback_lr));
  if (policy == nullptr) return apply_step(fallback_lr);
  const auto values = policy_accumulator();
  if (!values) return apply_step(fallback_lr);
  const std::size_t segments = std::max<std::size_t>(policy->segment_count(), 1);
  const auto profile = ahead && ahead->segments == segments
                           ? ahead->profile
                           : runtime::zspace_round::segment_profile(*values, segments);
  if (profile) {
    const float factor = policy->scale(name_, *profile);
    if (std::isfinite(factor) && factor > 0.0f && std::fabs(factor - 1.0f) > kUnitFactorSlack) {
      // The scaling and the step in one: the same checks in the same order.
      if (!hypergrad_ && !realgrad_ && gradient_) return plain_step(fallback_lr, factor, true);
      if (auto ok = scale_accumulators(factor); !ok) return ok;
    }
  }
  return apply_step(fallback_lr);
}

tensor::Status Parameter::scale_accumulators(float factor) {
  if (!std::isfinite(factor)) return {};
  if (hypergrad_) {
    if (auto bad = first_bad_product(hypergrad_->gradient(), factor))
      return tensor::fail(TensorError::non_finite_value("scaled_accumulator", *bad));
  }
  if (realgrad_) {
    if (auto bad = first_bad_product(realgrad_->gradient(), factor))
      return tensor::fail(TensorError::non_finite_value("scaled_accumulator", *bad));
  }
  if (gradient_) {
    if (auto bad = first_bad_product(gradient_->data(), factor))
      return tensor::fail(TensorError::non_finite_value("scaled_accumulator", *bad));
  }
  if (hypergrad_) {
    if (auto ok = hypergrad_->scaled_gradient(route_of(hypergrad_->gradient().size()), factor); !ok) return ok;
  }
  if (realgrad_) {
    if (auto ok = realgrad_->scaled_gradient(route_of(realgrad_->gradient().size()), factor); !ok) return ok;
  }
  if (gradient_) return scale_checked_gradient(factor);
  return {};
}

tensor::Status Parameter::scale_checked_gradient(float factor) {
  gradient_written();
  const tensor::TensorBackend backend = route_of(count_of(*gradient_));
  if (backend != tensor::TensorBackend::Wgpu && gradient_->layout().tag == tensor::LayoutTag::RowMajor) {
    // In place: every product is known finite, so the checked map cannot fail.
    const std::span<float> values = gradient_->make_data_mut();
    pure::kernels::scale_values(values.data(), values.size(), factor);
    tensor::emit_scale_cpu_events(*gradient_, backend, factor);
    return {};
  }
  auto scaled = tensor::scale_with_backend(*gradient_, backend, factor);
  if (!scaled) return tensor::fail(scaled.error());
  gradient_ = std::move(*scaled);
  return {};
}

double Parameter::accumulator_squared_norm() const {
  if (!hypergrad_ && !realgrad_) return gradient_ ? sum_of_squares(gradient_->data()) : 0.0;
  double sum = 0.0;
  if (hypergrad_) sum += sum_of_squares(hypergrad_->gradient());
  if (realgrad_) sum += sum_of_squares(realgrad_->gradient());
  return sum;
}

tensor::Result<tensor::PackedRhs> Parameter::packed_value() const {
  if (packed_) return *packed_;
  auto packed = tensor::pack_rhs_reusing(value_, tensor::PackSpec{1, 1, 1}, std::move(packed_spare_));
  if (!packed) return tensor::fail(packed.error());
  packed_ = *packed;
  link_packed();
  return *packed_;
}

tensor::Result<tensor::PackedRhs> Parameter::packed_transpose() const {
  if (packed_transpose_) return *packed_transpose_;
  auto packed = tensor::pack_transposed_rhs(value_, tensor::PackSpec{1, 1, 1});
  if (!packed) return tensor::fail(packed.error());
  packed_transpose_ = *packed;
  link_packed();
  return *packed_transpose_;
}

void Parameter::link_packed() const {
  // The column-major copy of the value holds the transpose's values in
  // row-major order.
  if (packed_ && packed_transpose_) packed_transpose_->row_major = packed_->data;
}

void Parameter::invalidate_packed() {
  // The transposed pack may hold the copy's buffer: it goes first. The
  // copy's buffer serves the next packing when nothing else holds it.
  packed_transpose_.reset();
  if (packed_ && packed_->data.use_count() == 1) packed_spare_ = std::move(packed_->data);
  packed_.reset();
  value_finite_ = false;
  ++value_version_;
}

tensor::Status Parameter::check_value_finite(const char* label) const {
  if (value_finite_) return {};
  if (auto ok = check_values(value_, label); !ok) return ok;
  const auto& storage = value_.storage();
  value_finite_ = storage && !storage->is_foreign();
  return {};
}

tensor::Status reduce_accumulator_values(std::span<float> values, std::size_t& value_counter,
                                         AccumulatorSynchronizer& synchronizer) {
  std::vector<float> copy(values.begin(), values.end());
  value_counter = saturating_add(value_counter, copy.size());
  if (auto reduced = synchronizer.reduce(copy); !reduced)
    return tensor::fail(TensorError::backend_failure("accumulator_synchronizer", reduced.error().message()));
  for (float v : copy) {
    if (!std::isfinite(v)) return tensor::fail(TensorError::non_finite_value("synchronized_accumulator", v));
  }
  std::copy(copy.begin(), copy.end(), values.begin());
  return {};
}

tensor::Result<std::size_t> synchronize_parameter_accumulator(Parameter& parameter, std::size_t& value_counter,
                                                              AccumulatorSynchronizer& synchronizer) {
  std::size_t count = 0;
  if (parameter.hypergrad_) {
    const std::span<float> buffer = parameter.hypergrad_->gradient_mut();
    if (!buffer.empty()) {
      if (auto ok = reduce_accumulator_values(buffer, value_counter, synchronizer); !ok) return tensor::fail(ok.error());
    }
    count = 1;
  }
  if (parameter.realgrad_) {
    if (!parameter.realgrad_->gradient().empty()) {
      if (auto ok = reduce_accumulator_values(parameter.realgrad_->gradient_mut(), value_counter, synchronizer); !ok)
        return tensor::fail(ok.error());
    }
    count += 1;
  }
  if (!parameter.hypergrad_ && !parameter.realgrad_ && parameter.gradient_) {
    parameter.gradient_written();
    const std::span<float> values = parameter.gradient_->make_data_mut();
    if (!values.empty()) {
      if (auto ok = reduce_accumulator_values(values, value_counter, synchronizer); !ok) return tensor::fail(ok.error());
    }
    count = 1;
  }
  return count;
}

}  // namespace qn::nn
