/*
 * Computes a per-feature layer, gain * activation(slope * x + bias), whose rows may then be pulled
 * towards a bounded radius by a curved geometry. Forward runs affine, activation, gain and
 * geometry in that order, then records the mean absolute output and the mean radius for its
 * events. Backward recomputes the values up to the gain from its input, takes the gradient back
 * through the geometry first, and then splits it among gain, slope, bias and input. Parameters
 * must therefore stay unchanged between the two calls. Large batches try a pooled loop first and
 * fall back to a checked serial one.
 */
#include "nn/layers/non_liner.h"

#include <cmath>
#include <limits>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/fused_pass.h"
#include "nn/events/nn_events.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// Rows with a norm at or below this are left unmapped, which also keeps row_map from dividing by
// zero or a tiny norm.
constexpr float kMapThreshold = 1e-6f;
constexpr float kEllipticCap = 1.5707954f;  // eight f32 steps below pi / 2
constexpr float kEpsilon = 1.1920929e-7f;

// Returning the bare unexpected lets callers with different result types, Status as well as
// Result<T>, return it directly.
std::unexpected<TensorError> non_finite(const char* label, float value) {
  return tensor::fail(TensorError::non_finite_value(label, value));
}

// A NaN or infinite retention is reported with its value, a finite one outside 0 to 1 as an
// invalid value. Both ends are allowed: 1 keeps the row as it is, 0 uses the mapped row alone.
Status check_retention(float retention) {
  if (!std::isfinite(retention)) return non_finite("non_liner_retention", retention);
  if (retention < 0.0f || retention > 1.0f) return tensor::fail(TensorError::invalid_value("non_liner_retention"));
  return {};
}

// The per-row map of one geometry: s, k and whether rows can be mapped.
struct Radial {
  bool hyperbolic;
  float s, k;
  bool degenerate;
};

// The sign of a hyperbolic curvature is removed before the root, so curvature -4 with z_scale 2
// gives s = 2 and k = 1. A z_scale that is zero, negative, NaN or infinite makes the map
// degenerate instead of raising an error. The negated comparisons are deliberate in form: they are
// true for NaN too.
Radial radial(NonLinerGeometry::Kind kind, float curvature, float z_scale) {
  const bool hyperbolic = kind == NonLinerGeometry::Kind::Hyperbolic;
  const float s = std::sqrt(hyperbolic ? -curvature : curvature);
  const float k = s / z_scale;
  const bool degenerate = !(z_scale > 0.0f) || !std::isfinite(s) || !(std::isfinite(k) && k > 0.0f);
  return {hyperbolic, s, k, degenerate};
}

// For a row of a given norm, phi is the factor applied to its values, rho the radius reported for
// it, and dphi the derivative of phi with respect to the norm. The defaults describe the identity
// map with radius 0.
struct RowMap {
  float phi = 1.0f, rho = 0.0f, dphi = 0.0f;
};

// Scales a row so that its length becomes k * tanh(norm / k) or k * sin(norm / k). Degenerate
// geometries and tiny norms get the identity. Forward and backward both call this, so the factor
// and its derivative come from the same branch.
RowMap row_map(const Radial& g, float norm) {
  if (g.degenerate || !(norm > kMapThreshold)) return {};
  const float u = norm / g.k;
  RowMap m;
  if (g.hyperbolic) {
    if (u == std::numeric_limits<float>::infinity()) return {1.0f, g.s, 0.0f};
    const float t = std::tanh(u);
    m.phi = (g.k / norm) * t;
    m.rho = g.s * t;
    // The derivative of tanh is 1 / cosh^2. cosh overflows f32 for u near 90, where the true
    // derivative is too small to represent, so 0 is used. With k = 1 and norm 1, phi is about
    // 0.762, sech2 about 0.420 and dphi about -0.342.
    const float c = std::cosh(u);
    const float c2 = c * c;
    const float sech2 = (!std::isfinite(c) || c2 == 0.0f) ? 0.0f : 1.0f / c2;
    m.dphi = (sech2 - m.phi) / norm;
    return m;
  }
  // From a quarter turn on, the sine is held at 1 so that longer rows do not shrink again: each is
  // cut to length k. With k = 1 and norm 2, phi is 0.5 and dphi -0.25. The cosine term is 0 here,
  // which matches the formula below at the cap.
  if (u == std::numeric_limits<float>::infinity() || u >= kEllipticCap) {
    m.phi = g.k / norm;
    m.rho = g.s;
    m.dphi = -m.phi / norm;
    return m;
  }
  const float sn = std::sin(u), cs = std::cos(u);
  m.phi = (g.k / norm) * sn;
  m.rho = g.s * sn;
  m.dphi = (cs - m.phi) / norm;
  return m;
}

// sqrt of the left-to-right f32 sum of squares, with its two checks.
Result<float> row_norm(std::span<const float> row, const char* raw_label, const char* sq_label, const char* norm_label) {
  float sum = 0.0f;
  // All raw values are checked before any is squared, so a NaN late in the row is reported as a
  // raw value even when an earlier square would overflow.
  for (float v : row) {
    if (!std::isfinite(v)) return non_finite(raw_label, v);
  }
  for (float v : row) {
    const float sq = v * v;
    // A finite value can still fail here: 2e19 squared is 4e38, above the f32 maximum of about
    // 3.4e38.
    if (sq == std::numeric_limits<float>::infinity()) return non_finite(sq_label, sq);
    sum += sq;
    if (!std::isfinite(sum)) return non_finite(sq_label, sum);
  }
  const float norm = std::sqrt(sum);
  if (!std::isfinite(norm)) return non_finite(norm_label, norm);
  return norm;
}

float activate(NonLinerActivation a, float x) {
  switch (a) {
    // For very negative x the exponential overflows to infinity and the quotient becomes 0, so x =
    // -100 still gives a finite result.
    case NonLinerActivation::Sigmoid: return 1.0f / (std::exp(-x) + 1.0f);
    case NonLinerActivation::Softsign: return x / (std::fabs(x) + 1.0f);
    default: return std::tanh(x);
  }
}

// Values of one task of the element loops, and the count from which they go
// to the pool: a tanh or an exp of the single-precision library costs some
// 10-60 ns, so a few thousand outweigh the pool's start.
constexpr std::size_t kElementBlock = 512;
// This is 4096 values, or eight blocks; a batch of 32 rows by 128 features just reaches it.
constexpr std::size_t kParallelElements = std::size_t{1} << 12;

// kernel(i0, i1), returning the or of non_finite_bit over its values, over
// [0, n) on the pool. False below kParallelElements and when some value was
// not finite: the checked loop then runs and reports the first failure in
// storage order. Every value depends on its own inputs only, so the pool
// gives the checked loop's bits.
template <class Kernel>
bool pooled_elements_clear(std::size_t n, Kernel&& kernel) {
  if (n < kParallelElements) return false;
  return all_blocks_clear(n, kElementBlock, kParallelElements, tensor::ChunkPlacement::Even,
                          [&](std::size_t i0, std::size_t i1) { return kernel(i0, i1) & 0x80000000u; });
}

// Takes the activation a already computed from x, so sigmoid and tanh need no second exp or tanh.
// Softsign is the case that reads x: at x = 1, d is 2 and the slope 0.25.
float derivative(NonLinerActivation act, float x, float a) {
  switch (act) {
    case NonLinerActivation::Sigmoid: return (1.0f - a) * a;
    case NonLinerActivation::Softsign: {
      const float d = std::fabs(x) + 1.0f;
      return 1.0f / (d * d);
    }
    default: return 1.0f - a * a;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Geometry

Result<NonLinerGeometry> NonLinerGeometry::negative_curvature(float curvature, float z_scale, float retention,
                                                              float log_z_scale) {
  // Only curvature and retention are checked here. A z_scale that cannot be used is accepted and
  // later turned into the identity map by radial.
  if (auto ok = check_hyperbolic(curvature); !ok) return tensor::fail(ok.error());
  if (auto ok = check_retention(retention); !ok) return tensor::fail(ok.error());
  return NonLinerGeometry(Kind::Hyperbolic, curvature, z_scale, retention, log_z_scale);
}

Result<NonLinerGeometry> NonLinerGeometry::positive_curvature(float curvature, float z_scale, float retention,
                                                              float log_z_scale) {
  // The negated form also rejects NaN, and zero is refused along with negative values because this
  // kind needs a real, non-zero square root.
  if (!(std::isfinite(curvature) && curvature > 0.0f)) {
    return tensor::fail(TensorError::invalid_value("non_liner_curvature"));
  }
  if (auto ok = check_retention(retention); !ok) return tensor::fail(ok.error());
  return NonLinerGeometry(Kind::Elliptic, curvature, z_scale, retention, log_z_scale);
}

std::string_view NonLinerGeometry::name() const {
  switch (kind_) {
    case Kind::Hyperbolic: return "hyperbolic";
    case Kind::Elliptic: return "elliptic";
    default: return "euclidean";
  }
}

// Blends each row in place with its mapped form and returns the mean radius, or no value for the
// Euclidean kind, which touches and checks nothing. There must be at least one row, since 0 / 0
// would be reported as a non-finite mean. On an error, earlier rows may already be overwritten, so
// the caller has to discard the buffer.
Result<std::optional<float>> NonLinerGeometry::forward(std::size_t rows, std::size_t cols,
                                                       std::span<float> values) const {
  if (kind_ == Kind::Euclidean) return std::optional<float>{};
  const float r = retention_;
  const float m = 1.0f - r;
  if (!std::isfinite(r)) return non_finite("non_liner_geometry_retention", r);
  if (!std::isfinite(m)) return non_finite("non_liner_geometry_mix", m);
  const Radial g = radial(kind_, curvature_, z_scale_);
  float total = 0.0f;
  for (std::size_t row = 0; row < rows; ++row) {
    std::span<float> v = values.subspan(row * cols, cols);
    auto norm = row_norm(v, "non_liner_geometry_raw", "non_liner_geometry_norm_sq", "non_liner_geometry_norm");
    if (!norm) return tensor::fail(norm.error());
    const RowMap map = row_map(g, *norm);
    if (!std::isfinite(map.phi)) return non_finite("non_liner_geometry_factor", map.phi);
    if (!std::isfinite(map.rho)) return non_finite("non_liner_geometry_radius", map.rho);
    // Retention 1 or a tiny row leaves the values bit for bit unchanged, though the radius is
    // still counted.
    if (m > 0.0f && *norm > kMapThreshold) {
      for (float& x : v) {
        const float p = map.phi * x;
        if (!std::isfinite(p)) return non_finite("non_liner_geometry_projected", p);
        // With retention 0.25, phi 0.5 and x = 4, p is 2 and the output 1 + 1.5 = 2.5.
        const float out = (x * r) + (p * m);
        if (!std::isfinite(out)) return non_finite("non_liner_geometry_output", out);
        x = out;
      }
    }
    total += map.rho;
    if (!std::isfinite(total)) return non_finite("non_liner_geometry_radius_sum", total);
  }
  const float mean = total / static_cast<float>(rows);
  if (!std::isfinite(mean)) return non_finite("non_liner_geometry_radius_mean", mean);
  return std::optional<float>{mean};
}

// Replaces each row of grads by its product with the transposed Jacobian of the forward blend. raw
// must hold the values from before the geometry, because norm, phi and dphi are taken from them.
// As in forward, an error can leave grads partly rewritten.
Status NonLinerGeometry::backward(std::size_t rows, std::size_t cols, std::span<const float> raw,
                                  std::span<float> grads) const {
  if (kind_ == Kind::Euclidean) return {};
  const float r = retention_;
  const float m = 1.0f - r;
  if (!std::isfinite(r)) return non_finite("non_liner_geometry_backward_retention", r);
  if (!std::isfinite(m)) return non_finite("non_liner_geometry_backward_mix", m);
  const float t = r + m;
  const Radial g = radial(kind_, curvature_, z_scale_);
  for (std::size_t row = 0; row < rows; ++row) {
    std::span<const float> v = raw.subspan(row * cols, cols);
    std::span<float> gr = grads.subspan(row * cols, cols);
    // Raw values and squares first, then the gradients, then the norm.
    for (float x : v) {
      if (!std::isfinite(x)) return non_finite("non_liner_geometry_backward_raw", x);
    }
    float sum = 0.0f;
    for (float x : v) {
      const float sq = x * x;
      if (sq == std::numeric_limits<float>::infinity()) return non_finite("non_liner_geometry_backward_norm_sq", sq);
      sum += sq;
      if (!std::isfinite(sum)) return non_finite("non_liner_geometry_backward_norm_sq", sum);
    }
    for (float x : gr) {
      if (!std::isfinite(x)) return non_finite("non_liner_geometry_backward_grad", x);
    }
    const float norm = std::sqrt(sum);
    if (!std::isfinite(norm)) return non_finite("non_liner_geometry_backward_norm", norm);
    const RowMap map = row_map(g, norm);
    if (!std::isfinite(map.phi)) return non_finite("non_liner_geometry_backward_factor", map.phi);
    if (!std::isfinite(map.dphi)) return non_finite("non_liner_geometry_backward_derivative", map.dphi);
    // Forward passed such a row through, so its gradient should pass through too. r + m is 1 apart
    // from rounding, and a difference of up to kEpsilon counts as 1.
    if (!(norm > kMapThreshold)) {
      if (!std::isfinite(t)) return non_finite("non_liner_geometry_backward_scaling", t);
      if (std::fabs(t - 1.0f) > kEpsilon) {
        for (float& x : gr) {
          x = x * t;
          if (!std::isfinite(x)) return non_finite("non_liner_geometry_backward_output", x);
        }
      }
      continue;
    }
    // The factor depends on the whole row through its norm, so each gradient also gets a share
    // along the row, and that share needs the dot product of row and gradient.
    float dot = 0.0f;
    for (std::size_t j = 0; j < cols; ++j) {
      const float p = v[j] * gr[j];
      if (!std::isfinite(p)) return non_finite("non_liner_geometry_backward_dot", p);
      dot += p;
      if (!std::isfinite(dot)) return non_finite("non_liner_geometry_backward_dot", dot);
    }
    const float e = map.phi * m + r;
    if (!std::isfinite(e)) return non_finite("non_liner_geometry_backward_scaling", e);
    // For the row (3, 4) with elliptic k = 1, retention 0 and gradient (1, 0): norm is 5, phi 0.2,
    // dphi -0.04 and dot 3. That makes e = 0.2 and corr = -0.024, and the new gradient is (0.128,
    // -0.096).
    const float corr = map.dphi * m * dot / norm;
    if (!std::isfinite(corr)) return non_finite("non_liner_geometry_backward_correction", corr);
    for (std::size_t j = 0; j < cols; ++j) {
      const float out = v[j] * corr + gr[j] * e;
      if (!std::isfinite(out)) return non_finite("non_liner_geometry_backward_output", out);
      // Writing in place is fine at this point because dot was completed before the first gradient
      // of the row changed.
      gr[j] = out;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Activation names

std::optional<NonLinerActivation> parse_non_liner_activation(std::string_view name) {
  // The whole name has to match after folding: "TANH" is accepted, while " tanh" with a leading
  // space gives no value.
  std::string lower(name);
  // ASCII only: the C library's tolower follows the locale (a Turkish one
  // leaves 'I' as it is, a single-byte one changes bytes of UTF-8 text).
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "tanh") return NonLinerActivation::Tanh;
  if (lower == "sigmoid") return NonLinerActivation::Sigmoid;
  if (lower == "softsign") return NonLinerActivation::Softsign;
  return std::nullopt;
}

// Returns the lower-case spellings that parse_non_liner_activation accepts, so a name can be
// written out and read back.
std::string_view non_liner_activation_name(NonLinerActivation activation) {
  switch (activation) {
    case NonLinerActivation::Sigmoid: return "sigmoid";
    case NonLinerActivation::Softsign: return "softsign";
    default: return "tanh";
  }
}

// ---------------------------------------------------------------------------
// Layer

Result<NonLiner> NonLiner::create(std::string name, std::size_t features, NonLinerActivation activation,
                                  NonLinerGeometry geometry, float slope, float gain, float bias) {
  if (features == 0) return tensor::fail(TensorError::invalid_dimensions(0, 0));
  if (!std::isfinite(slope)) return non_finite("non_liner_slope", slope);
  if (!std::isfinite(gain)) return non_finite("non_liner_gain", gain);
  if (!std::isfinite(bias)) return non_finite("non_liner_bias", bias);
  auto g = Tensor::from_vec(1, features, std::vector<float>(features, gain));
  if (!g) return tensor::fail(g.error());
  auto s = Tensor::from_vec(1, features, std::vector<float>(features, slope));
  if (!s) return tensor::fail(s.error());
  auto b = Tensor::from_vec(1, features, std::vector<float>(features, bias));
  if (!b) return tensor::fail(b.error());
  return NonLiner(Parameter(name + "::gain", std::move(*g)), Parameter(name + "::slope", std::move(*s)),
                  Parameter(name + "::bias", std::move(*b)), activation, geometry);
}

// Compares the parameters with the width of the current input, which is how a wrong input width is
// detected. The values are scanned on each pass because a mutable visitor may have changed them
// since the last one.
Status NonLiner::check_parameters(std::size_t cols) const {
  for (const Parameter* p : {&gain_, &slope_, &bias_}) {
    if (p->value().shape() != tensor::Shape{1, cols}) {
      return tensor::fail(TensorError::shape_mismatch({1, cols}, p->value().shape()));
    }
  }
  if (auto ok = check_values(gain_.value(), "non_liner_gain"); !ok) return ok;
  if (auto ok = check_values(slope_.value(), "non_liner_slope"); !ok) return ok;
  return check_values(bias_.value(), "non_liner_bias");
}

// Sends the operation event first, then the metadata. The metadata reads psi_drift_ and
// last_radius_, so forward must store them before calling this; for backward they are still those
// of the last successful forward. An empty batch passes no route, which leaves the backend fields
// unset.
void NonLiner::emit(bool backward, std::size_t rows, std::size_t cols, std::optional<std::string_view> route) const {
  if (backward) {
    tensor::emit_op_event("non_liner_backward", {rows, cols, rows, cols, 1, cols, 1, cols, 1, cols}, {rows, cols});
  } else {
    tensor::emit_op_event("non_liner_forward", {rows, cols, 1, cols, 1, cols, 1, cols}, {rows, cols});
  }
  NonLinerEventFacts facts{rows, cols, &geometry_, backward, non_liner_activation_name(activation_), psi_drift_,
                           last_radius_};
  if (route) {
    facts.preactivation_backend = route;
    if (backward) {
      facts.input_gradient_backend = route;
      facts.gradient_reduction_backend = route;
      facts.gradient_scale = rows == 0 ? std::nullopt : std::optional<float>(1.0f / static_cast<float>(rows));
    } else {
      facts.broadcast_backend = route;
    }
  }
  emit_non_liner_metadata(backward ? "non_liner_backward" : "non_liner_forward", facts);
}

Result<Tensor> NonLiner::forward(const Tensor& input) const {
  const std::size_t rows = input.rows(), cols = input.cols();
  if (auto ok = check_values(input, "non_liner_input"); !ok) return tensor::fail(ok.error());
  // Handles inputs without elements, where the means below would divide by zero. The drift is set
  // to 0, and so is the radius unless the geometry is Euclidean and has none.
  const auto empty = [&]() -> Result<Tensor> {
    auto out = Tensor::zeros(rows, cols);
    if (!out) return out;
    psi_drift_ = 0.0f;
    last_radius_ = geometry_.kind() == NonLinerGeometry::Kind::Euclidean ? std::nullopt : std::optional<float>(0.0f);
    emit(false, rows, cols, std::nullopt);
    return out;
  };
  // Zero columns must return before the parameter check, since no layer has parameters of width 0.
  // Zero rows return after it, so an empty batch of the wrong width still fails.
  if (cols == 0) return empty();
  if (auto ok = check_parameters(cols); !ok) return tensor::fail(ok.error());
  if (rows == 0) return empty();

  const Tensor gain = gain_.value(), slope = slope_.value(), bias = bias_.value();
  // One route, chosen from the element count, serves the backend calls of this pass and is also
  // the label given to the event.
  const std::uint8_t route = tensor_util_route(tensor::saturating_product(rows, cols));
  const tensor::TensorBackend b = route_backend(route);
  auto pre = tensor::row_affine_with_backend(input, slope.data(), bias.data(), b);
  if (!pre) return pre;
  // The activations are written into the buffer of their tensor, and the
  // output is the gained tensor's own buffer, which nothing else holds; each
  // intermediate goes as soon as the next is made.
  tensor::AlignedVec act = tensor::AlignedVec::alloc(rows * cols);
  const std::span<const float> pv = pre->data();
  const bool pooled = pooled_elements_clear(act.size(), [&](std::size_t i0, std::size_t i1) {
    std::uint32_t bad = 0;
    for (std::size_t i = i0; i < i1; ++i) {
      act[i] = activate(activation_, pv[i]);
      // The value before the activation is tested as well, because tanh turns an infinity into 1
      // and would hide the overflow.
      bad |= non_finite_bit(pv[i]) | non_finite_bit(act[i]);
    }
    return bad;
  });
  // Runs for small batches and after a pooled attempt that met a bad value. It starts again at 0
  // and overwrites what the pool wrote.
  for (std::size_t i = 0; !pooled && i < act.size(); ++i) {
    if (!std::isfinite(pv[i])) return non_finite("non_liner_pre_activation", pv[i]);
    act[i] = activate(activation_, pv[i]);
    if (!std::isfinite(act[i])) return non_finite("non_liner_activation", act[i]);
  }
  // pv points into the buffer given up here and must not be read after this line.
  pre = Tensor();
  auto act_t = Tensor::from_aligned(rows, cols, std::move(act), tensor::Layout::row_major());
  if (!act_t) return act_t;
  auto raw = tensor::mul_row_with_backend(*act_t, gain.data(), b);
  if (!raw) return raw;
  act_t = Tensor();
  const std::span<float> out = raw->data_mut();
  // The geometry works directly in the output buffer. If it fails, the half-written tensor is
  // dropped with the error and never reaches the caller.
  auto radius = geometry_.forward(rows, cols, out);
  if (!radius) return tensor::fail(radius.error());
  // The Euclidean geometry makes no checks of its own, so this one covers the products with the
  // gain.
  if (auto ok = tensor::check_finite("non_liner_output", out); !ok) return tensor::fail(ok.error());
  // The drift is the mean absolute output: the outputs 1 and -3 give 2. The running sum can
  // overflow even when each value is finite, hence the check at every step.
  float drift_sum = 0.0f;
  for (float y : out) {
    drift_sum += std::fabs(y);
    if (!std::isfinite(drift_sum)) return non_finite("non_liner_drift_sum", drift_sum);
  }
  const float drift = drift_sum / static_cast<float>(rows * cols);
  if (!std::isfinite(drift)) return non_finite("non_liner_drift", drift);
  Tensor result = std::move(*raw);
  // The recorded values change only once all checks have passed, so a failed forward keeps those
  // of the previous one.
  last_radius_ = *radius;
  psi_drift_ = drift;
  emit(false, rows, cols, route_label(route));
  return result;
}

// Adds batch-mean gradients to gain, slope and bias and returns the gradient for the input, which
// is not averaged. It relies on nothing stored by forward.
Result<Tensor> NonLiner::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape()) {
    return tensor::fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  }
  const std::size_t rows = input.rows(), cols = input.cols();
  if (auto ok = check_values(input, "non_liner_backward_input"); !ok) return tensor::fail(ok.error());
  if (auto ok = check_values(grad_output, "non_liner_backward_grad_output"); !ok) return tensor::fail(ok.error());
  // An empty batch accumulates nothing and leaves the recorded drift and radius alone.
  const auto empty = [&]() -> Result<Tensor> {
    auto out = Tensor::zeros(rows, cols);
    if (!out) return out;
    emit(true, rows, cols, std::nullopt);
    return out;
  };
  if (cols == 0) return empty();
  if (auto ok = check_parameters(cols); !ok) return tensor::fail(ok.error());
  if (rows == 0) return empty();

  const Tensor gain = gain_.value(), slope = slope_.value(), bias = bias_.value();
  const std::uint8_t route = tensor_util_route(tensor::saturating_product(rows, cols));
  const tensor::TensorBackend b = route_backend(route);
  auto pre = tensor::row_affine_with_backend(input, slope.data(), bias.data(), b);
  if (!pre) return pre;
  const std::size_t n = rows * cols;
  const std::span<const float> pv = pre->data();
  const std::span<const float> gv = gain.data();
  // The activations, gradients and deltas are written into the buffers of
  // the tensors they become.
  tensor::AlignedVec act = tensor::AlignedVec::alloc(n);
  // Holds the outputs before the geometry, which its backward needs; forward overwrites that stage
  // in place, so it has to be computed again.
  std::vector<float> raw(n);
  // j follows i % cols without a division per value.
  const bool pooled_act = pooled_elements_clear(n, [&](std::size_t i0, std::size_t i1) {
    std::uint32_t bad = 0;
    for (std::size_t i = i0, j = i0 % cols; i < i1; ++i, j = j + 1 == cols ? 0 : j + 1) {
      act[i] = activate(activation_, pv[i]);
      raw[i] = gv[j] * act[i];
      bad |= non_finite_bit(pv[i]) | non_finite_bit(act[i]) | non_finite_bit(raw[i]);
    }
    return bad;
  });
  for (std::size_t i = 0, j = 0; !pooled_act && i < n; ++i, j = j + 1 == cols ? 0 : j + 1) {
    if (!std::isfinite(pv[i])) return non_finite("non_liner_backward_pre_activation", pv[i]);
    act[i] = activate(activation_, pv[i]);
    if (!std::isfinite(act[i])) return non_finite("non_liner_backward_activation", act[i]);
    raw[i] = gv[j] * act[i];
    if (!std::isfinite(raw[i])) return non_finite("non_liner_backward_raw_output", raw[i]);
  }
  // The loops pair the gradient with act and raw by position, so it must be in row-major order
  // first.
  const Tensor grad_view = tensor::detail::row_major_view(grad_output);
  // A copy is needed because the geometry rewrites the gradient in place and grad_output belongs
  // to the caller.
  tensor::AlignedVec g = tensor::AlignedVec::from_span(grad_view.data());
  if (auto ok = tensor::check_finite("non_liner_backward_grad_raw", g.span()); !ok) return tensor::fail(ok.error());
  if (auto ok = geometry_.backward(rows, cols, raw, g.span()); !ok) return tensor::fail(ok.error());
  // The second check covers the gradient after the geometry. From here on g is the gradient with
  // respect to gain * activation.
  if (auto ok = tensor::check_finite("non_liner_backward_grad_raw", g.span()); !ok) return tensor::fail(ok.error());
  tensor::AlignedVec delta = tensor::AlignedVec::alloc(n);
  const bool pooled_delta = pooled_elements_clear(n, [&](std::size_t i0, std::size_t i1) {
    std::uint32_t bad = 0;
    for (std::size_t i = i0, j = i0 % cols; i < i1; ++i, j = j + 1 == cols ? 0 : j + 1) {
      const float d = derivative(activation_, pv[i], act[i]);
      // delta is the gradient at the input of the activation. For a sigmoid at 0, act is 0.5 and d
      // 0.25; with g = 2 and gain 3, chain is 6 and delta 1.5.
      const float chain = g[i] * gv[j];
      delta[i] = chain * d;
      bad |= non_finite_bit(pv[i]) | non_finite_bit(d) | non_finite_bit(g[i]) | non_finite_bit(chain) |
             non_finite_bit(delta[i]);
    }
    return bad;
  });
  for (std::size_t i = 0, j = 0; !pooled_delta && i < n; ++i, j = j + 1 == cols ? 0 : j + 1) {
    if (!std::isfinite(pv[i])) return non_finite("non_liner_backward_pre_activation", pv[i]);
    const float d = derivative(activation_, pv[i], act[i]);
    if (!std::isfinite(d)) return non_finite("non_liner_backward_derivative", d);
    if (!std::isfinite(g[i])) return non_finite("non_liner_backward_grad_raw", g[i]);
    const float chain = g[i] * gv[j];
    if (!std::isfinite(chain)) return non_finite("non_liner_backward_chain", chain);
    delta[i] = chain * d;
    if (!std::isfinite(delta[i])) return non_finite("non_liner_backward_delta", delta[i]);
  }
  // The three buffers are moved into tensors, so g, act and delta must not be used below.
  auto gt = Tensor::from_aligned(rows, cols, std::move(g), tensor::Layout::row_major());
  if (!gt) return gt;
  auto at = Tensor::from_aligned(rows, cols, std::move(act), tensor::Layout::row_major());
  if (!at) return at;
  auto dt = Tensor::from_aligned(rows, cols, std::move(delta), tensor::Layout::row_major());
  if (!dt) return dt;
  // The affine step multiplies x by the slope, so a delta of 1.5 with slope 2 sends back 3.
  auto grad_input = tensor::mul_row_with_backend(*dt, slope.data(), b);
  if (!grad_input) return grad_input;

  const float scale = 1.0f / static_cast<float>(rows);
  // Sums each column and scales by one over the rows: the values 1, 2, 3 and 6 give 12 * 0.25 = 3.
  // The result has the 1 x cols shape of the parameters.
  const auto column_mean = [&](const Tensor& t, const char* label) -> Result<Tensor> {
    auto sums = tensor::sum_axis0_scaled_with_backend(t, b, scale);
    if (!sums) return tensor::fail(sums.error());
    if (auto ok = tensor::check_finite(label, *sums); !ok) return tensor::fail(ok.error());
    return Tensor::from_vec(1, cols, std::move(*sums));
  };
  // The gain multiplies the activation, so its gradient is g * act and uses neither delta nor the
  // derivative. Slope takes delta * input, and bias takes delta itself.
  auto ga = tensor::hadamard_with_backend(*gt, *at, b);
  if (!ga) return ga;
  auto gain_grad = column_mean(*ga, "non_liner_gain_grad");
  if (!gain_grad) return gain_grad;
  auto dx = tensor::hadamard_with_backend(*dt, input, b);
  if (!dx) return dx;
  auto slope_grad = column_mean(*dx, "non_liner_slope_grad");
  if (!slope_grad) return slope_grad;
  auto bias_grad = column_mean(*dt, "non_liner_bias_grad");
  if (!bias_grad) return bias_grad;
  // All three gradients are finished and checked before the first is accumulated, so a failure
  // above leaves the stored ones untouched.
  if (auto ok = gain_.accumulate(*gain_grad); !ok) return tensor::fail(ok.error());
  if (auto ok = slope_.accumulate(*slope_grad); !ok) return tensor::fail(ok.error());
  if (auto ok = bias_.accumulate(*bias_grad); !ok) return tensor::fail(ok.error());
  emit(true, rows, cols, route_label(route));
  return grad_input;
}

// Visits gain, slope and bias in that order and stops at the first error, so later parameters may
// go unvisited.
Status NonLiner::visit_parameters(const ParameterVisitor& visit) const {
  if (auto ok = visit(gain_); !ok) return ok;
  if (auto ok = visit(slope_); !ok) return ok;
  return visit(bias_);
}

// Keeps the order of the const visitor, so that anything matched by position between the two
// refers to the same parameter.
Status NonLiner::visit_parameters_mut(const ParameterVisitorMut& visit) {
  if (auto ok = visit(gain_); !ok) return ok;
  if (auto ok = visit(slope_); !ok) return ok;
  return visit(bias_);
}

}  // namespace qn::nn
