/*
 * Scales and shifts each feature by a learned row, bounds the result and projects it with the
 * topos curvature. The forward pass keeps no record: the backward pass rebuilds the intermediate
 * values from the input it is given, then undoes projection, saturation and gating in that order.
 * It must therefore receive the same input as forward, with the parameters unchanged in between.
 * One topos supplies the limits and the curvature to both directions.
 */
#include "nn/layers/recurrent/wave_gate.h"

#include <cmath>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "nn/events/nn_events.h"
#include "nn/module/parameter_pair.h"
#include "pure/wave_encoder.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/op_attrs.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;
using tensor::attrs::sat_mul;

namespace {

// Threshold under which a norm or a porosity is treated as zero, which keeps the gradient formulas
// from dividing by almost nothing.
constexpr float kF32Epsilon = 1.1920929e-7f;

}  // namespace

Result<WaveGate> WaveGate::create(const std::string& name, std::size_t features, float curvature, float temperature) {
  if (features == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  // Written as a negated comparison so that NaN is refused along with zero and negative
  // temperatures.
  if (!(temperature > 0.0f)) return fail(TensorError::non_positive_temperature(temperature));
  auto topos = pure::OpenCartesianTopos::create(curvature, 1e-6f, 10000.0f, sat_mul(features, 64),
                                                sat_mul(features, 1024));
  if (!topos) return fail(topos.error());
  auto gate = init_wave_gate_weight(1, features);
  if (!gate) return fail(gate.error());
  auto bias = Tensor::zeros(1, features);
  if (!bias) return fail(bias.error());
  return WaveGate(Parameter(name + "::gate", std::move(*gate)), Parameter(name + "::bias", std::move(*bias)),
                  std::move(*topos), curvature, temperature);
}

// Computes input * gate + bias with the one gate row and one bias row reused for each batch row:
// input 3, gate 0.5 and bias 0.25 give 1.75. The gate is an argument because callers pass it
// already saturated, while the bias is read straight from its parameter. The column count has to
// be checked beforehand.
Result<Tensor> WaveGate::gated(const Tensor& x, const Tensor& g) const {
  const std::size_t rows = x.rows(), f = x.cols();
  auto u = Tensor::zeros(rows, f);
  if (!u) return u;
  const auto xv = x.data();
  const auto gv = g.data();
  const auto bv = bias_.value().data();
  float* uv = u->data_mut().data();
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < f; ++k) uv[r * f + k] = xv[r * f + k] * gv[k] + bv[k];
  return u;
}

Result<Tensor> WaveGate::forward(const Tensor& input) const {
  const std::size_t rows = input.rows(), f = features();
  if (input.cols() != f) return fail(TensorError::shape_mismatch(input.shape(), {1, f}));
  // The guard takes the input as it is and can refuse it, whereas the saturate calls below rewrite
  // the tensor they are given.
  if (auto ok = topos_.guard_tensor("wave_gate_forward_in", input); !ok) return fail(ok.error());
  Tensor g = gate_.value();
  if (auto ok = topos_.saturate_tensor("wave_gate_gate_rewrite", g); !ok) return fail(ok.error());
  const std::string_view requested = route_label(ExecutionContext::route());
  const std::uint8_t route = tensor_util_route(sat_mul(rows, f));
  auto u = gated(input, g);
  if (!u) return u;
  if (auto ok = topos_.saturate_tensor("wave_gate_forward_out", *u); !ok) return fail(ok.error());
  auto y = tensor::project_to_poincare_with_backend(*u, route_backend(route), topos_.curvature());
  if (!y) return y;
  if (auto ok = topos_.guard_tensor("wave_gate_forward_projected", *y); !ok) return fail(ok.error());
  tensor::emit_op_event("wave_gate_forward", {rows, f, 1, f, 1, f}, {rows, f});
  emit_wave_gate_forward_metadata("wave_gate_forward",
                                  WaveGateMetadata{rows, f, "cpu", requested, route, "wave_gate.forward_scalar",
                                                   std::nullopt, topos_.curvature(), topos_.saturation(),
                                                   topos_.porosity(), false});
  return y;
}

// Without an explicit scale, the parameter gradients are averaged over the rows.
Result<Tensor> WaveGate::backward(const Tensor& input, const Tensor& grad_output) {
  return backward_with_scale(input, grad_output, std::nullopt);
}

Result<Tensor> WaveGate::backward_with_scale(const Tensor& input, const Tensor& grad_output,
                                             std::optional<float> scale) {
  const std::size_t rows = input.rows(), f = features();
  if (grad_output.shape() != input.shape())
    return fail(TensorError::shape_mismatch(grad_output.shape(), input.shape()));
  if (input.cols() != f) return fail(TensorError::shape_mismatch(input.shape(), {1, f}));
  const std::string_view requested = route_label(ExecutionContext::route());
  const std::uint8_t route = tensor_util_route(sat_mul(rows, f));
  const tensor::TensorBackend backend = route_backend(route);
  // Called on the empty-batch exit and at the very end, so a backward pass that fails reports no
  // event.
  auto emit = [&](std::optional<float> used) {
    tensor::emit_op_event("wave_gate_backward", {rows, f, rows, f, 1, f, 1, f}, {rows, f});
    emit_wave_gate_backward_metadata("wave_gate_backward",
                                     WaveGateMetadata{rows, f, "cpu", requested, route, "wave_gate.scalar_backward",
                                                      used, topos_.curvature(), topos_.saturation(),
                                                      topos_.porosity(), false});
  };
  // Handled apart because the default scale divides by the row count. No parameter gradient is
  // accumulated.
  if (rows == 0) {
    emit(std::nullopt);
    return Tensor::zeros(0, f);
  }
  // Repeats the forward pass's gate saturation, so that the gradient is taken at the point forward
  // actually used.
  Tensor g = gate_.value();
  if (auto ok = topos_.saturate_tensor("wave_gate_backward_gate_rewrite", g); !ok) return fail(ok.error());
  auto u = gated(input, g);
  if (!u) return u;
  // Both versions are needed: the projection is differentiated at the saturated values, the
  // saturation at the unsaturated ones.
  Tensor u_sat = *u;
  if (auto ok = topos_.saturate_tensor("wave_gate_backward_preprojected_rewrite", u_sat); !ok) return fail(ok.error());

  // Projection gradient, row by row.
  const float s = std::sqrt(-topos_.curvature());
  const auto us = u_sat.data();
  const auto go = grad_output.data();
  std::vector<float> du_proj(rows * f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* ur = us.data() + r * f;
    const float* gr = go.data() + r * f;
    // The projection mixes the features of a row through its norm, so the row's squared norm and
    // its dot product with the gradient must be complete before any output is written.
    float norm_sq = 0.0f, dot = 0.0f;
    for (std::size_t k = 0; k < f; ++k) {
      norm_sq = norm_sq + ur[k] * ur[k];
      dot = dot + ur[k] * gr[k];
    }
    const float norm = std::sqrt(norm_sq);
    float* out = du_proj.data() + r * f;
    if (norm > kF32Epsilon && std::isfinite(norm)) {
      // Gradient of u * tanh(norm / s) / norm: alpha is the factor on the incoming gradient, and
      // beta accounts for the change of that factor with the norm. With s = 1 and norm = 2, t is
      // about 0.964, alpha 0.482 and beta -0.103.
      const float t = std::tanh(norm / s);
      const float alpha = t / norm;
      const float beta = ((1.0f - t * t) * norm / s - t) / (norm * norm * norm);
      for (std::size_t k = 0; k < f; ++k) out[k] = alpha * gr[k] + beta * dot * ur[k];
    } else {
      // As the norm goes to 0, tanh(norm / s) / norm tends to 1 / s and the beta term vanishes.
      // Rows with a non-finite norm also come here, which avoids evaluating the formula on them.
      for (std::size_t k = 0; k < f; ++k) out[k] = gr[k] / s;
    }
  }
  // Saturation gradient from the unsaturated u.
  const float sat = topos_.saturation(), por = topos_.porosity();
  const auto uv = u->data();
  // Written into the buffer of its tensor; the projection gradient goes once
  // it is folded in.
  tensor::AlignedVec du = tensor::AlignedVec::alloc(rows * f);
  // Each element is weighted by the slope of the saturation at its own unsaturated value: 1 within
  // the limit, 0 for non-finite values, and a small porosity-dependent slope beyond it.
  for (std::size_t i = 0; i < du.size(); ++i) {
    const float v = uv[i];
    float factor;
    if (!std::isfinite(v) || sat <= 0.0f) {
      factor = 0.0f;
    } else if (std::fabs(v) <= std::fabs(sat)) {
      factor = 1.0f;
    } else if (por <= kF32Epsilon || std::fabs(v) + std::fabs(sat) <= kF32Epsilon) {
      factor = 0.0f;
    } else {
      const float denom = std::fabs(v) + std::fabs(sat);
      // With saturation 2, porosity 0.4 and a value of 3, denom is 5 and the factor is -2 * 4 *
      // 0.1 / 25 = -0.032, so the gradient beyond the limit is weak and has the opposite sign.
      factor = -2.0f * sat * sat * std::min(0.25f * por, 1.0f) / (denom * denom);
    }
    du[i] = factor * du_proj[i];
  }
  std::vector<float>().swap(du_proj);
  auto du_t = Tensor::from_aligned(rows, f, std::move(du), tensor::Layout::row_major());
  if (!du_t) return du_t;
  const float used = scale.value_or(1.0f / static_cast<float>(rows));
  // The gate multiplies the input, so its gradient is the upstream gradient times the input,
  // summed over the rows. The bias is only added, so its gradient is the plain sum.
  auto product = tensor::hadamard_with_backend(*du_t, input, backend);
  if (!product) return product;
  auto gate_sums = tensor::sum_axis0_scaled_with_backend(*product, backend, used);
  if (!gate_sums) return fail(gate_sums.error());
  auto bias_sums = tensor::sum_axis0_scaled_with_backend(*du_t, backend, used);
  if (!bias_sums) return fail(bias_sums.error());
  auto grad_gate = Tensor::from_vec(1, f, std::move(*gate_sums));
  auto grad_bias = Tensor::from_vec(1, f, std::move(*bias_sums));
  if (!grad_gate) return grad_gate;
  if (!grad_bias) return grad_bias;
  auto dx = Tensor::zeros(rows, f);
  if (!dx) return dx;
  {
    const auto dv = du_t->data();
    const auto gv = g.data();
    float* out = dx->data_mut().data();
    // The input gradient is weighted by the saturated gate and does not carry the `used` scale,
    // which applies to the parameters alone.
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < f; ++k) out[r * f + k] = dv[r * f + k] * gv[k];
  }
  if (auto ok = topos_.saturate_tensor("wave_gate_grad_gate", *grad_gate); !ok) return fail(ok.error());
  if (auto ok = topos_.saturate_tensor("wave_gate_grad_bias", *grad_bias); !ok) return fail(ok.error());
  if (auto ok = accumulate_pair(gate_, *grad_gate, bias_, *grad_bias); !ok) return fail(ok.error());
  if (auto ok = topos_.guard_tensor("wave_gate_backward_out", *dx); !ok) return fail(ok.error());
  emit(used);
  return dx;
}

tensor::Status WaveGate::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(gate_, bias_, visit); }
tensor::Status WaveGate::visit_parameters_mut(const ParameterVisitorMut& visit) {
  return visit_pair(gate_, bias_, visit);
}

// Builds the encoder from the layer's own curvature and temperature. The gate absorbs the text
// first, and if that fails the bias is left as it was.
tensor::Status WaveGate::infuse_text(std::string_view text) {
  auto encoder = pure::LanguageWaveEncoder::create(curvature_, temperature_);
  if (!encoder) return fail(encoder.error());
  if (auto ok = gate_.absorb_text(*encoder, text); !ok) return ok;
  return bias_.absorb_text(*encoder, text);
}

}  // namespace qn::nn
