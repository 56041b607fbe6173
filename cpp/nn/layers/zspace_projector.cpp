/*
 * Pulls row activations into a curved ball on the forward pass and sends gradients back through
 * the same steps by hand-written derivatives. Forward guards the input, saturates a copy, projects
 * that copy, mixes it with the original and guards the result. Backward takes the original input
 * again, repeats the saturation and applies the row Jacobian, then the saturation slope, then the
 * mix. Nothing is cached between the passes, so backward needs the same input that forward saw,
 * not its output.
 */
#include "nn/layers/zspace_projector.h"

#include <cmath>
#include <vector>

#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// Cut-off below which a row norm, a porosity or a sum of magnitudes counts as zero, which keeps
// the divisions below away from tiny denominators.
constexpr float kEpsilon = 1.1920929e-7f;

// Sends the plain operation event first and then the projector's metadata. The single flags
// argument fills two fields of the facts, and identity passes give no backend because no kernel
// ran.
void emit(const char* op, std::size_t rows, std::size_t cols, const char* mode, const char* gradient_mode,
          float curvature, bool flags, std::optional<std::string_view> backend) {
  tensor::emit_op_event(op, {rows, cols}, {rows, cols});
  emit_zspace_projector_metadata(op, ZSpaceProjectorEventFacts{rows, cols, mode, gradient_mode, curvature, flags,
                                                               flags, backend});
}

// The derivative of the topos's saturation at |x| = d, exactly as the
// backward pass fixes it.
float saturation_slope(float d, float window, float porosity) {
  // A non-finite magnitude or an empty window gives slope 0, so that entry passes no gradient
  // through the projected branch.
  if (!std::isfinite(d) || window <= 0.0f) return 0.0f;
  if (d <= window) return 1.0f;
  if (porosity <= kEpsilon || d + window <= kEpsilon) return 0.0f;
  // Beyond the window the slope is negative: a larger input gives a smaller saturated value. With
  // window 1, porosity 0.4 and d = 3 it is -2 * 0.1 / 16 = -0.0125. The cap at 1 means that
  // porosity above 4 changes nothing further.
  return -2.0f * window * window * std::min(porosity * 0.25f, 1.0f) / ((d + window) * (d + window));
}

}  // namespace

Result<ZSpaceProjector> ZSpaceProjector::create(const pure::OpenCartesianTopos& topos,
                                                const pure::LanguageWaveEncoder& encoder, float strength) {
  // The comparison is negated so that a NaN curvature on either side also fails.
  if (!(std::fabs(topos.curvature() - encoder.curvature()) <= 1e-6f)) {
    return tensor::fail(TensorError::curvature_mismatch(topos.curvature(), encoder.curvature()));
  }
  if (!std::isfinite(strength) || strength < 0.0f) {
    return tensor::fail(TensorError::invalid_value("zspace_projector_strength"));
  }
  return ZSpaceProjector(topos, encoder, strength);
}

Result<Tensor> ZSpaceProjector::forward(const Tensor& input) const {
  const std::size_t rows = input.rows(), cols = input.cols();
  const float c = topos_.curvature();
  if (auto ok = topos_.guard_tensor("zspace_projector_forward_in", input); !ok) return tensor::fail(ok.error());
  // This exit comes after the guard, so an input that the guard refuses fails even at strength 0.
  if (strength_ == 0.0f) {
    emit("zspace_projector_forward", rows, cols, "identity", "identity", c, false, std::nullopt);
    return input;
  }
  Tensor saturated = input;
  if (auto ok = topos_.saturate_tensor("zspace_projector_forward_rewrite", saturated); !ok) {
    return tensor::fail(ok.error());
  }
  const std::uint8_t route = tensor_util_route(tensor::saturating_product(rows, cols));
  auto projected = tensor::project_to_poincare_with_backend(saturated, route_backend(route), c);
  if (!projected) return projected;
  Tensor result = *projected;
  if (strength_ != 1.0f) {
    // The difference is taken against the original input, not the saturated copy, so the result is
    // (1 - strength) * input + strength * projected. Strength 0.25 on input 2 with projection 0.8
    // gives 2 + 0.25 * (0.8 - 2) = 1.7. A strength above 1 is accepted and goes past the
    // projection.
    auto diff = tensor::sub(*projected, input);
    if (!diff) return diff;
    result = input;
    if (auto ok = tensor::add_scaled_with_backend(result, *diff, route_backend(route), strength_); !ok) {
      return tensor::fail(ok.error());
    }
  }
  if (auto ok = topos_.guard_tensor("zspace_projector_forward_out", result); !ok) return tensor::fail(ok.error());
  emit("zspace_projector_forward", rows, cols, "composite", "forward_only", c, false, route_label(route));
  return result;
}

Result<Tensor> ZSpaceProjector::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape()) {
    return tensor::fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  }
  const std::size_t rows = input.rows(), cols = input.cols();
  const float c = topos_.curvature();
  if (auto ok = topos_.guard_tensor("zspace_projector_backward_in", grad_output); !ok) return tensor::fail(ok.error());
  if (strength_ == 0.0f) {
    emit("zspace_projector_backward", rows, cols, "identity", "identity", c, false, std::nullopt);
    return grad_output;
  }
  Tensor s = input;
  if (auto ok = topos_.saturate_tensor("zspace_projector_backward_rewrite", s); !ok) return tensor::fail(ok.error());
  // Zero, positive and NaN curvature stop here, before the square root and the division by m.
  if (!(c < 0.0f)) return tensor::fail(TensorError::non_hyperbolic_curvature(c));
  const float m = std::sqrt(-c);
  const float k = 1.0f / m;
  const Tensor sv = tensor::detail::row_major_view(s);
  const Tensor gv = tensor::detail::row_major_view(grad_output);
  const Tensor xv = tensor::detail::row_major_view(input);
  // Written into the buffer of the result tensor.
  tensor::AlignedVec chain = tensor::AlignedVec::alloc(rows * cols);
  const float window = topos_.saturation(), porosity = topos_.porosity();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* srow = sv.data().data() + r * cols;
    const float* grow = gv.data().data() + r * cols;
    const float* xrow = xv.data().data() + r * cols;
    float* out = chain.data() + r * cols;
    float sq = 0.0f;
    for (std::size_t j = 0; j < cols; ++j) sq += srow[j] * srow[j];
    const float norm = std::sqrt(sq);
    if (norm > kEpsilon && std::isfinite(norm)) {
      // The row map differentiated here is s * tanh(|s| / m) / |s|. Its Jacobian a * I + b * s *
      // s^T is symmetric, so the product with the gradient needs one dot product and no matrix.
      // For m = 1, s = (0.6, 0.8) and g = (1, 0): a = 0.762, b = -0.342, dot = 0.6, which gives
      // about (0.639, -0.164).
      const float t = std::tanh(norm / m);
      float dot = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) dot += srow[j] * grow[j];
      const float a = t / norm;
      const float b = ((1.0f - t * t) * norm / m - t) / (norm * norm * norm);
      for (std::size_t j = 0; j < cols; ++j) out[j] = grow[j] * a + srow[j] * b * dot;
    } else {
      // As the norm goes to 0, tanh(norm / m) / norm tends to 1 / m, so the Jacobian becomes k
      // times the identity and the division by the norm is avoided.
      for (std::size_t j = 0; j < cols; ++j) out[j] = grow[j] * k;
    }
    // The projection gradient times the saturation's derivative at the
    // unsaturated input.
    for (std::size_t j = 0; j < cols; ++j) out[j] = saturation_slope(std::fabs(xrow[j]), window, porosity) * out[j];
  }
  auto chained = Tensor::from_aligned(rows, cols, std::move(chain), tensor::Layout::row_major());
  if (!chained) return chained;
  Tensor result = *chained;
  if (strength_ != 1.0f) {
    const tensor::TensorBackend route = tensor_util_backend(tensor::saturating_product(rows, cols));
    // The untouched input has slope 1 in the forward mix, so its share of the gradient is (1 -
    // strength) * grad_output, and the chained gradient is added with weight strength.
    auto kept = tensor::scale_with_backend(grad_output, route, 1.0f - strength_);
    if (!kept) return kept;
    result = *kept;
    if (auto ok = tensor::add_scaled_with_backend(result, *chained, route, strength_); !ok) {
      return tensor::fail(ok.error());
    }
  }
  emit("zspace_projector_backward", rows, cols, "cpu", "porous_mix_exact", c, true, std::string_view("cpu"));
  return result;
}

}  // namespace qn::nn
