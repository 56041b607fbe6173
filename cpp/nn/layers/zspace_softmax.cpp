/*
 * Turns each row of logits into probabilities at a scale of sqrt(-curvature) / temperature, and
 * differentiates that map by hand. Without an entropy target, whole tensors go through one softmax
 * at the clamped temperature. With a target, each row is probed at that temperature, its entropy
 * sets a new temperature, and the row is computed again from the raw logits. Backward recomputes
 * all of this from the logits it is given, so it does not depend on an earlier forward; the
 * recorded entropies and temperatures are output only and are replaced when a forward succeeds.
 */
#include "nn/layers/zspace_softmax.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"
#include "tensor/softmax.h"

namespace qn::nn {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// Row sums at or below this count as no probability mass.
constexpr float kEpsilon = 1.1920929e-7f;
// Floor applied inside logarithms only, so that a probability of 0 gives a finite logarithm; the
// probability that multiplies it is not raised.
constexpr float kLogFloor = 1e-12f;

// Also used for finite values outside their allowed range, such as a zero temperature or a
// negative tolerance, so this error does not by itself mean NaN or infinity.
std::unexpected<TensorError> non_finite(const char* label, float value) {
  return tensor::fail(TensorError::non_finite_value(label, value));
}

// The softmax request of the calling thread's context (0 auto without one).
tensor::TensorBackend softmax_backend() {
  const auto context = ExecutionContext::current();
  return route_backend(context ? context->softmax : 0);
}

// Finite probabilities with a finite sum; a sum at most epsilon gives the
// uniform row. Not otherwise renormalised.
Status guard_probabilities(std::span<float> p) {
  // The running sum is checked at each step because finite entries can still overflow when added.
  float sum = 0.0f;
  for (float v : p) {
    if (!std::isfinite(v)) return non_finite("zspace_softmax_probability", v);
    sum += v;
    if (!std::isfinite(sum)) return non_finite("zspace_softmax_probability_sum", sum);
  }
  // A row of four zeros becomes 0.25 each. The lower limit of 1 on the size avoids dividing by
  // zero for an empty span.
  if (sum <= kEpsilon) std::fill(p.begin(), p.end(), 1.0f / static_cast<float>(std::max<std::size_t>(p.size(), 1)));
  return tensor::check_finite("zspace_softmax_probability", p);
}

// Fixed-mode probabilities of every row at scale s (a row-major tensor),
// each row guarded. The rows are guarded in the softmax's own buffer: the
// scaled logits and every other handle on it are let go first, so that no
// copy of the values is made.
Result<Tensor> fixed_probabilities(const Tensor& logits, std::uint8_t route, float s) {
  if (!std::isfinite(s)) return non_finite("zspace_softmax_scale", s);
  // Two backend choices meet here: the scaling follows the caller's route, while the softmax
  // follows the calling thread's own softmax request.
  auto scaled = tensor::scale_with_backend(logits, route_backend(route), s);
  if (!scaled) return tensor::fail(scaled.error());
  auto probs = tensor::row_softmax_with_backend(*scaled, softmax_backend());
  if (!probs) return tensor::fail(probs.error());
  *scaled = Tensor();
  Tensor p = tensor::detail::row_major_view(*probs);
  *probs = Tensor();
  const std::span<float> values = p.make_data_mut();
  const std::size_t cols = logits.cols();
  for (std::size_t r = 0; r < logits.rows(); ++r) {
    if (auto ok = guard_probabilities(values.subspan(r * cols, cols)); !ok) return tensor::fail(ok.error());
  }
  return p;
}

// Entropy with the natural logarithm, -sum p * log(p). The row (0.5, 0.5) gives 0.693 and (1, 0)
// gives 0, since the zero entry contributes 0 * log(1e-12) = 0.
Result<float> entropy_of(std::span<const float> p) {
  float sum = 0.0f;
  for (float v : p) {
    if (!std::isfinite(v)) return non_finite("zspace_softmax_probability", v);
    const float term = v * std::log(std::max(v, kLogFloor));
    if (std::isinf(term)) return non_finite("zspace_softmax_entropy_term", term);
    sum += term;
    if (!std::isfinite(sum)) return non_finite("zspace_softmax_entropy", sum);
  }
  return -sum;
}

// Reports the configured temperature and bounds, not the temperatures that the rows ended up
// using; those are in the layer's recorded list.
void emit_forward(std::size_t rows, std::size_t cols, std::string_view backend, std::string_view kernel,
                  const ZSpaceSoftmax& layer, bool adaptive) {
  tensor::emit_op_event("zspace_softmax_forward", {rows, cols}, {rows, cols});
  emit_zspace_softmax_forward_metadata(
      "zspace_softmax_forward",
      ZSpaceSoftmaxForwardFacts{rows, cols, backend, route_label(ExecutionContext::route()), kernel,
                                layer.curvature(), layer.temperature(), layer.min_temperature(),
                                layer.max_temperature(), layer.entropy_target(), adaptive});
}

// gradient_rows counts the rows whose gradient includes the path through the temperature; the
// fixed and empty cases pass 0.
void emit_backward(std::size_t rows, std::size_t cols, std::string_view route, std::string_view kernel,
                   const ZSpaceSoftmax& layer, bool adaptive, std::uint64_t gradient_rows) {
  tensor::emit_op_event("zspace_softmax_backward", {rows, cols, rows, cols}, {rows, cols});
  emit_zspace_softmax_backward_metadata(
      "zspace_softmax_backward", ZSpaceSoftmaxBackwardFacts{rows, cols, "cpu", route, kernel, layer.curvature(),
                                                            layer.temperature(), adaptive, gradient_rows});
}

}  // namespace

// One row's guarded probabilities with the entropy of exactly those values, so the two must be
// replaced together.
struct ZSpaceSoftmax::Row {
  std::vector<float> p;
  float entropy;
};

// Outcome of one adaptation step. adjusted tells the caller to run the softmax again at the new
// temperature; unclamped says that no limit was active, so the temperature still varies with the
// logits and has a derivative. unclamped is never set without adjusted.
struct ZSpaceSoftmax::Adapted {
  float temperature;
  bool adjusted;
  bool unclamped;
};

// Builds the layer in a fixed order: default bounds from the temperature, then the entropy target,
// then explicit bounds, and last the check for inverted bounds. Because that check comes last,
// explicit bounds can rescue a temperature whose defaults would be inverted: T = 0.00005 has
// defaults 0.001 and 0.0005.
Result<ZSpaceSoftmax> ZSpaceSoftmax::create(float curvature, float temperature, const Options& options) {
  if (auto ok = check_hyperbolic(curvature); !ok) return tensor::fail(ok.error());
  if (!(std::isfinite(temperature) && temperature > 0.0f)) return non_finite("zspace_softmax_temperature", temperature);
  ZSpaceSoftmax layer(curvature, temperature);
  layer.min_temperature_ = std::max(0.1f * temperature, 0.001f);
  layer.max_temperature_ = 10.0f * temperature;
  // The tolerance and gain in the options are read only when a target is present; otherwise the
  // members keep their defaults and the other two values are not even checked.
  if (options.entropy_target) {
    if (auto ok = layer.set_entropy_target(*options.entropy_target, options.entropy_tolerance, options.entropy_gain);
        !ok) {
      return tensor::fail(ok.error());
    }
  }
  if (options.min_temperature && !options.max_temperature) {
    return tensor::fail(TensorError::generic("max_temperature must be provided when setting bounds"));
  }
  if (options.max_temperature && !options.min_temperature) {
    return tensor::fail(TensorError::generic("min_temperature must be provided when setting bounds"));
  }
  if (options.min_temperature) {
    if (auto ok = layer.set_temperature_bounds(*options.min_temperature, *options.max_temperature); !ok) {
      return tensor::fail(ok.error());
    }
  }
  // No pass may clamp with inverted bounds.
  if (layer.min_temperature_ > layer.max_temperature_) {
    return tensor::fail(TensorError::invalid_value("zspace_softmax_temperature_bounds"));
  }
  return layer;
}

// Switches the layer to adaptive mode. All three values are checked before the first is stored, so
// a refused call leaves the earlier settings whole. A gain of 0 is accepted and leaves the
// temperature where it was.
Status ZSpaceSoftmax::set_entropy_target(float target, float tolerance, float gain) {
  if (!std::isfinite(target)) return non_finite("zspace_softmax_entropy_target", target);
  if (!std::isfinite(tolerance) || tolerance < 0.0f) return non_finite("zspace_softmax_entropy_tolerance", tolerance);
  if (!std::isfinite(gain) || gain < 0.0f) return non_finite("zspace_softmax_entropy_gain", gain);
  entropy_target_ = target;
  entropy_tolerance_ = tolerance;
  entropy_gain_ = gain;
  return {};
}

// Replaces both bounds together and leaves the base temperature alone, even when it now lies
// outside them. Equal bounds are accepted and pin the temperature.
Status ZSpaceSoftmax::set_temperature_bounds(float min_temperature, float max_temperature) {
  if (!(std::isfinite(min_temperature) && min_temperature > 0.0f)) {
    return non_finite("zspace_softmax_min_temperature", min_temperature);
  }
  if (!(std::isfinite(max_temperature) && max_temperature > 0.0f)) {
    return non_finite("zspace_softmax_max_temperature", max_temperature);
  }
  if (min_temperature > max_temperature) {
    // The integer casts drop fractions, so bounds of 2.7 and 1.2 are reported as 2 and 1.
    return tensor::fail(TensorError::invalid_dimensions(static_cast<std::uint64_t>(min_temperature),
                                                        static_cast<std::uint64_t>(max_temperature)));
  }
  min_temperature_ = min_temperature;
  max_temperature_ = max_temperature;
  return {};
}

// Clamps at each use instead of storing the result, so later changes to the bounds take effect at
// once. A base of 5 with bounds 0.5 and 2 gives 2.
float ZSpaceSoftmax::clamped_temperature() const {
  return std::min(max_temperature_, std::max(min_temperature_, temperature_));
}

// Computes one row at a given scale, starting from the raw logits, so a second call with another
// scale replaces the first result and does not build on it. The pointer must lead to cols
// contiguous values, which is why callers take a row-major view first.
Result<ZSpaceSoftmax::Row> ZSpaceSoftmax::row_at(const float* logits, std::size_t cols, float scale) const {
  for (std::size_t j = 0; j < cols; ++j) {
    if (!std::isfinite(logits[j])) return non_finite("zspace_softmax_input", logits[j]);
  }
  if (!std::isfinite(scale)) return non_finite("zspace_softmax_scale", scale);
  std::vector<float> scaled(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    scaled[j] = logits[j] * scale;
    // Two finite factors can still overflow, so the product is checked as well.
    if (!std::isfinite(scaled[j])) return non_finite("zspace_softmax_scaled_logit", scaled[j]);
  }
  auto row = Tensor::from_vec(1, cols, std::move(scaled));
  if (!row) return tensor::fail(row.error());
  auto probs = tensor::row_softmax_with_backend(*row, softmax_backend());
  if (!probs) return tensor::fail(probs.error());
  const Tensor view = tensor::detail::row_major_view(*probs);
  // The probabilities are copied into the row's own vector, which the guard may overwrite with the
  // uniform row; the entropy is taken only after that.
  Row out{std::vector<float>(view.data().begin(), view.data().end()), 0.0f};
  if (auto ok = guard_probabilities(out.p); !ok) return tensor::fail(ok.error());
  auto h = entropy_of(out.p);
  if (!h) return tensor::fail(h.error());
  out.entropy = *h;
  return out;
}

// Takes a single proportional step and does not iterate, so the final entropy need not reach the
// target. Entropy below the target raises the temperature, which flattens the row. With t0 = 1,
// target 1.0, entropy 0.6 and gain 0.5, the factor is 0.4 * 0.5 + 1 = 1.2 and the new temperature
// is 1.2 if the bounds allow it.
Result<ZSpaceSoftmax::Adapted> ZSpaceSoftmax::adapt(float entropy) const {
  const float t0 = clamped_temperature();
  if (!std::isfinite(entropy)) return non_finite("zspace_softmax_entropy", entropy);
  if (!std::isfinite(t0)) return non_finite("zspace_softmax_temperature", t0);
  if (!entropy_target_) return Adapted{t0, false, false};
  const float delta = *entropy_target_ - entropy;
  if (!std::isfinite(delta)) return non_finite("zspace_softmax_entropy_delta", delta);
  // Within the tolerance the probe result stands, which saves the second softmax and leaves the
  // temperature without a gradient.
  if (std::fabs(delta) <= entropy_tolerance_) return Adapted{t0, false, false};
  const float factor = delta * entropy_gain_ + 1.0f;
  if (!std::isfinite(factor)) return non_finite("zspace_softmax_temperature_adjust", factor);
  // The factor is held between 0.25 and 4. A large negative delta could otherwise make it zero or
  // negative, and the temperature with it.
  const float raw = t0 * std::min(4.0f, std::max(0.25f, factor));
  if (!std::isfinite(raw)) return non_finite("zspace_softmax_temperature", raw);
  const float t = std::min(max_temperature_, std::max(min_temperature_, raw));
  if (!std::isfinite(t)) return non_finite("zspace_softmax_temperature", t);
  // The comparisons are strict, so a value lying exactly on a limit counts as clamped and backward
  // treats its temperature as constant.
  const bool unclamped = factor > 0.25f && factor < 4.0f && raw > min_temperature_ && raw < max_temperature_ &&
                         entropy_gain_ > 0.0f;
  return Adapted{t, true, unclamped};
}

// Chooses between the empty, fixed and adaptive cases, then stores the metrics. The lists are
// built in locals and moved into the members only once the result tensor exists, so a failed pass
// keeps the records of the last successful one.
Result<Tensor> ZSpaceSoftmax::forward(const Tensor& logits) const {
  if (auto ok = check_values(logits, "zspace_softmax_input"); !ok) return tensor::fail(ok.error());
  const std::size_t rows = logits.rows(), cols = logits.cols();
  const float t0 = clamped_temperature();
  const float root = std::sqrt(-curvature_);
  std::vector<float> entropies, temperatures;
  entropies.reserve(rows);
  temperatures.reserve(rows);
  std::vector<float> out;
  std::optional<Tensor> fixed;  // the fixed mode's probabilities, already a tensor
  std::string_view backend = "cpu", kernel;
  // Rows without columns still get one record each, with entropy 0 and the clamped temperature, so
  // the lists keep one entry per row.
  if (cols == 0) {
    kernel = "zspace_softmax.forward_empty";
    if (!std::isfinite(t0)) return non_finite("zspace_softmax_temperature", t0);
    entropies.assign(rows, 0.0f);
    temperatures.assign(rows, t0);
  } else if (!entropy_target_) {
    kernel = "zspace_softmax.forward_fixed";
    const std::uint8_t route = tensor_util_route(tensor::saturating_product(rows, cols));
    backend = route_label(route);
    auto probs = fixed_probabilities(logits, route, root / t0);
    if (!probs) return tensor::fail(probs.error());
    const std::span<const float> p = probs->data();
    for (std::size_t r = 0; r < rows; ++r) {
      auto h = entropy_of(p.subspan(r * cols, cols));
      if (!h) return tensor::fail(h.error());
      entropies.push_back(*h);
      temperatures.push_back(t0);
    }
    // The span p points into this tensor, so the move has to wait until the entropy loop is done.
    fixed = std::move(*probs);
  } else {
    kernel = "zspace_softmax.forward_adaptive";
    backend = "cpu_adaptive";
    const Tensor view = tensor::detail::row_major_view(logits);
    out.reserve(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* x = view.data().data() + r * cols;
      // Probe at the clamped base temperature; its entropy decides whether the row is computed a
      // second time.
      auto row = row_at(x, cols, root / t0);
      if (!row) return tensor::fail(row.error());
      auto adapted = adapt(row->entropy);
      if (!adapted) return tensor::fail(adapted.error());
      if (adapted->adjusted) {
        row = row_at(x, cols, root / adapted->temperature);
        if (!row) return tensor::fail(row.error());
      }
      out.insert(out.end(), row->p.begin(), row->p.end());
      // After an adjustment, row holds the second result, so the recorded entropy and temperature
      // both describe the probabilities that are returned.
      entropies.push_back(row->entropy);
      temperatures.push_back(adapted->temperature);
    }
    if (auto ok = tensor::check_finite("zspace_softmax_output", out); !ok) return tensor::fail(ok.error());
  }
  if (auto ok = tensor::check_finite("zspace_softmax_entropy", entropies); !ok) return tensor::fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_softmax_temperature", temperatures); !ok) return tensor::fail(ok.error());
  // Only one source is filled: fixed in fixed mode, out in adaptive mode, and neither when there
  // are no columns.
  auto result = cols == 0 ? Tensor::zeros(rows, 0)
                : fixed  ? Result<Tensor>(std::move(*fixed))
                         : Tensor::from_vec(rows, cols, std::move(out));
  if (!result) return result;
  last_entropies_ = std::move(entropies);
  last_temperatures_ = std::move(temperatures);
  emit_forward(rows, cols, backend, kernel, *this, entropy_target_.has_value());
  return result;
}

// Recomputes the probabilities from the logits with the layer's current settings. A change of
// target or bounds since the matching forward therefore changes the gradient. The recorded metrics
// are neither read nor written.
Result<Tensor> ZSpaceSoftmax::backward(const Tensor& logits, const Tensor& grad_output) {
  if (logits.shape() != grad_output.shape()) {
    return tensor::fail(TensorError::shape_mismatch(logits.shape(), grad_output.shape()));
  }
  if (auto ok = check_values(logits, "zspace_softmax_backward_input"); !ok) return tensor::fail(ok.error());
  if (auto ok = check_values(grad_output, "zspace_softmax_backward_grad_output"); !ok) return tensor::fail(ok.error());
  const std::size_t rows = logits.rows(), cols = logits.cols();
  if (cols == 0) {
    auto out = Tensor::zeros(rows, 0);
    if (!out) return out;
    emit_backward(rows, 0, route_label(tensor_util_route(0)), "zspace_softmax.backward", *this,
                  entropy_target_.has_value(), 0);
    return out;
  }
  const float root = std::sqrt(-curvature_);
  if (!std::isfinite(root)) return non_finite("zspace_softmax_scale", root);
  const float t0 = clamped_temperature();
  const std::uint8_t route = tensor_util_route(tensor::saturating_product(rows, cols));
  const Tensor xv = tensor::detail::row_major_view(logits);
  const Tensor gv = tensor::detail::row_major_view(grad_output);
  std::vector<float> out(rows * cols);

  // dot = sum of g_j p_j, each term and the running sum checked.
  const auto dot_of = [](const float* g, std::span<const float> p) -> Result<float> {
    float dot = 0.0f;
    for (std::size_t j = 0; j < p.size(); ++j) {
      const float term = g[j] * p[j];
      if (!std::isfinite(term)) return non_finite("zspace_softmax_backward_dot_term", term);
      dot += term;
      if (!std::isfinite(dot)) return non_finite("zspace_softmax_backward_dot", dot);
    }
    return dot;
  };

  if (!entropy_target_) {
    const float s = root / t0;
    auto probs = fixed_probabilities(logits, route, s);
    if (!probs) return tensor::fail(probs.error());
    const std::span<const float> p = probs->data();
    const float factor = s;
    if (!std::isfinite(factor)) return non_finite("zspace_softmax_backward_factor", factor);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* g = gv.data().data() + r * cols;
      std::span<const float> pr(p.data() + r * cols, cols);
      auto dot = dot_of(g, pr);
      if (!dot) return tensor::fail(dot.error());
      for (std::size_t j = 0; j < cols; ++j) {
        // The softmax Jacobian applied to g is p_j * (g_j - dot), multiplied by the scale because
        // the logits were scaled first. With s = 1, p = (0.5, 0.5) and g = (1, 0), dot is 0.5 and
        // the row becomes (0.25, -0.25).
        const float centered = g[j] - *dot;
        if (!std::isfinite(centered)) return non_finite("zspace_softmax_backward_centered_grad", centered);
        const float v = centered * (pr[j] * factor);
        if (!std::isfinite(v)) return non_finite("zspace_softmax_backward_grad", v);
        out[r * cols + j] = v;
      }
    }
    auto result = Tensor::from_vec(rows, cols, std::move(out));
    if (!result) return result;
    emit_backward(rows, cols, route_label(route), "zspace_softmax.backward", *this, false, 0);
    return result;
  }

  const float s0 = root / t0;
  // Derivative of the new temperature with respect to the probe entropy, from T = t0 * (1 + gain *
  // (target - H)). It holds only while no limit is active, so it is used only for unclamped rows.
  const float k = -t0 * entropy_gain_;
  std::uint64_t gradient_rows = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = xv.data().data() + r * cols;
    const float* g = gv.data().data() + r * cols;
    auto first = row_at(x, cols, s0);
    if (!first) return tensor::fail(first.error());
    auto adapted = adapt(first->entropy);
    if (!adapted) return tensor::fail(adapted.error());
    // A copy, because the probe's probabilities are needed again below for the entropy derivative,
    // even after p is replaced by the second result.
    std::vector<float> p = first->p;
    if (adapted->adjusted) {
      auto again = row_at(x, cols, root / adapted->temperature);
      if (!again) return tensor::fail(again.error());
      p = std::move(again->p);
    }
    auto dot = dot_of(g, p);
    if (!dot) return tensor::fail(dot.error());
    // adapt() returns a temperature already inside the bounds, so this clamp leaves it as it is,
    // and factor equals the scale at which p was computed.
    const float t = std::min(max_temperature_, std::max(min_temperature_, adapted->temperature));
    const float factor = root / t;
    if (!std::isfinite(factor)) return non_finite("zspace_softmax_backward_factor", factor);
    float dscale = 0.0f;
    float* o = out.data() + r * cols;
    for (std::size_t j = 0; j < cols; ++j) {
      // Gradient with respect to the scaled logit. It feeds two paths: times factor it is the
      // direct gradient of the logit, and summed against the raw logits it is the derivative of
      // the loss with respect to the scale.
      const float centered = (g[j] - *dot) * p[j];
      if (!std::isfinite(centered)) return non_finite("zspace_softmax_backward_scaled_logit_grad", centered);
      dscale += x[j] * centered;
      if (!std::isfinite(dscale)) return non_finite("zspace_softmax_backward_dloss_dscale", dscale);
      o[j] = centered * factor;
      if (!std::isfinite(o[j])) return non_finite("zspace_softmax_backward_grad", o[j]);
    }
    // Rows that kept the base temperature or hit a limit have a constant temperature, so the
    // direct gradient is already complete.
    if (!adapted->unclamped) continue;
    ++gradient_rows;
    if (!std::isfinite(s0)) return non_finite("zspace_softmax_backward_base_factor", s0);
    // The scale is root / t, so its derivative by t is -root / t^2; multiplied by dscale this
    // gives the derivative of the loss by the temperature.
    const float dt = -root / (t * t) * dscale;
    if (!std::isfinite(dt)) return non_finite("zspace_softmax_backward_dloss_dtemperature", dt);
    for (std::size_t j = 0; j < cols; ++j) {
      const float lp = std::log(std::max(first->p[j], kLogFloor));
      if (!std::isfinite(lp)) return non_finite("zspace_softmax_backward_log_probability", lp);
      // Entropy derivative -s0 * p_j * (log p_j + H), taken at the probe's probabilities and scale
      // because the temperature was chosen from the probe. For p = (0.8, 0.2) and s0 = 1, H is
      // 0.500 and the values are about -0.222 and 0.222: raising the larger logit lowers the
      // entropy.
      const float dh = (lp + first->entropy) * (first->p[j] * -s0);
      if (!std::isfinite(dh)) return non_finite("zspace_softmax_backward_dentropy_dx", dh);
      const float dtj = dh * k;
      if (!std::isfinite(dtj)) return non_finite("zspace_softmax_backward_dtemperature_dx", dtj);
      // Adds the indirect path, logit to entropy to temperature to loss, on top of the direct
      // gradient already in o[j].
      o[j] = dtj * dt + o[j];
      if (!std::isfinite(o[j])) return non_finite("zspace_softmax_backward_grad", o[j]);
    }
  }
  auto result = Tensor::from_vec(rows, cols, std::move(out));
  if (!result) return result;
  emit_backward(rows, cols, route_label(route), "zspace_softmax.backward_adaptive", *this, true, gradient_rows);
  return result;
}

}  // namespace qn::nn
