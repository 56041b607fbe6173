/*
 * Normalises a batch per row or per column, bends each normalised value through a tanh blend
 * weighted by a gain, then applies gamma and beta; the two layers share the projection, gain and
 * backward helpers and differ mainly in the axis. Each forward computes its statistics, calls
 * zspace_project per element and replaces the layer's cache once the whole batch has succeeded.
 * Backward differentiates from that cache, so unless the batch has no rows it needs an earlier
 * successful forward on the same input. Telemetry and gain adaptation read the same cache. The
 * gain is layer state, not a parameter the visitors see.
 */
#include "nn/norm/zspace_norm.h"

#include <cmath>
#include <limits>

#include "nn/norm/batch_norm.h"
#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/norm/layer_norm.h"
#include "nn/norm/norm_kernels.h"

namespace qn::nn {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;
using tensor::fail;

namespace {

constexpr float kGainOff = 1.1920929e-7f;  // 2^-23: at or below, no projection
// The f32 maximum held as a double, so that adapt_gain can compare an f64 sum with it before
// narrowing.
constexpr double kF32Max = 3.4028234663852886e38;

// The projection helpers are shared by both layers; the label set passed in makes their errors
// name the layer that failed.
constexpr ZSpaceProjectionLabels kLayerLabels{
    "zspace_layernorm_projected",      "zspace_layernorm_jacobian",  "zspace_layernorm_radius",
    "zspace_layernorm_projector_gain", "zspace_layernorm_telemetry", "zspace_layernorm_target_radius",
    "zspace_layernorm_smoothing",      "zspace_layernorm_radius_mean"};
constexpr ZSpaceProjectionLabels kBatchLabels{
    "zspace_batchnorm_projected",      "zspace_batchnorm_jacobian",  "zspace_batchnorm_radius",
    "zspace_batchnorm_projector_gain", "zspace_batchnorm_telemetry", "zspace_batchnorm_target_radius",
    "zspace_batchnorm_smoothing",      "zspace_batchnorm_radius_mean"};

// A checked cache: absent -> InvalidValue, another length -> DataLength,
// a non-finite value -> NonFiniteValue, each under the cache's label.
Result<const std::vector<float>*> take_cache(const std::optional<std::vector<float>>& cache, std::size_t expected,
                                             const char* label) {
  if (!cache) return fail(TensorError::invalid_value(label));
  if (cache->size() != expected) return fail(TensorError::data_length(expected, cache->size()));
  if (auto ok = tensor::check_finite(label, *cache); !ok) return fail(ok.error());
  return &*cache;
}

struct CacheLabels {
  const char* mean;
  const char* invstd;
  const char* normed;
  const char* projected;
  const char* jacobian;
};

// The checked caches of the layer, read in place: the backward pass only
// reads them, and copies of the three rows x cols ones cost three times the
// input's size.
struct CacheView {
  // These point into the layer's own cache_, so the view is good only until a later forward
  // replaces those contents.
  const std::vector<float>*mean, *invstd, *normed, *projected, *jacobian;
};

// stats is the length of mean and invstd (rows for the layer norm, cols for the batch norm) and
// values is rows * cols. A 4 x 3 batch thus expects 4 or 3 statistics and 12 values in each of the
// other three. The first cache that fails decides the error.
Result<CacheView> checked_caches(const ZSpaceNormCache& c, std::size_t stats, std::size_t values,
                              const CacheLabels& labels) {
  auto mean = take_cache(c.mean, stats, labels.mean);
  if (!mean) return fail(mean.error());
  auto invstd = take_cache(c.invstd, stats, labels.invstd);
  if (!invstd) return fail(invstd.error());
  auto normed = take_cache(c.normed, values, labels.normed);
  if (!normed) return fail(normed.error());
  auto projected = take_cache(c.projected, (*normed)->size(), labels.projected);
  if (!projected) return fail(projected.error());
  auto jacobian = take_cache(c.jacobian, (*projected)->size(), labels.jacobian);
  if (!jacobian) return fail(jacobian.error());
  return CacheView{*mean, *invstd, *normed, *projected, *jacobian};
}

// Steps 7 to 12 of both Z-space backward passes: the gradient through the
// projection (mask = Jacobian), the input gradient along `feature_axis` or
// the batch axis, the affine gradients against the projected values, and the
// event.
Result<Tensor> zspace_backward(const Tensor& grad_output, const CacheView& caches, std::span<const float> gamma,
                               Parameter& gamma_p, Parameter& beta_p, bool feature_axis, const char* grad_label,
                               const char* input_label, NormalizationBackward event) {
  const std::size_t rows = grad_output.rows(), cols = grad_output.cols();
  // The element count picks one route code, which gives both the backend for the tensor steps and
  // the label reported in the event, so the two agree.
  const std::uint8_t code = tensor_util_route(element_count(grad_output));
  const tensor::TensorBackend backend = route_backend(code);
  auto xh = Tensor::from_span(rows, cols, *caches.normed);
  if (!xh) return fail(xh.error());
  // The output is projected * gamma + beta, so the gradient at the normed values is grad_output *
  // gamma * Jacobian. The Jacobian is the one stored by forward; changing the gain since then does
  // not alter it.
  auto gn = scale_gradient_rows(grad_output, gamma, caches.jacobian, backend, grad_label);
  if (!gn) return gn;
  // invstd holds one value per row on the feature axis and one per column on the batch axis, so
  // the flag must match the layer that filled the cache. Both kernels also carry the dependence of
  // the mean and deviation on the input.
  auto grad_input = feature_axis ? affine_norm_vjp_feature_axis(*gn, *xh, *caches.invstd, backend, input_label)
                                 : affine_norm_vjp_batch_axis(*gn, *xh, *caches.invstd, rows, backend, input_label);
  if (!grad_input) return grad_input;
  // gamma multiplies the projected value in forward, not the normed one, so its gradient sums
  // grad_output * projected.
  auto projected = Tensor::from_span(rows, cols, *caches.projected);
  if (!projected) return fail(projected.error());
  // Only the parameter gradients are averaged over the batch: with 4 rows the scale is 0.25 and a
  // column sum of 2 accumulates as 0.5. The input gradient stays unscaled. Both callers return
  // early on zero rows, so the division is defined.
  const float scale = 1.0f / static_cast<float>(rows);
  auto affine = affine_parameter_gradients(grad_output, *projected, scale);
  if (!affine) return fail(affine.error());
  // Accumulation waits until the input gradient and both affine gradients exist, so a failure in
  // those calculations adds nothing to the parameters.
  if (auto ok = gamma_p.accumulate(affine->gamma); !ok) return fail(ok.error());
  if (auto ok = beta_p.accumulate(affine->beta); !ok) return fail(ok.error());
  const std::string_view label = route_label(code);
  event.gradient_scale = scale;
  event.input_gradient_backend = std::string(label);
  event.reduction_backend = label;
  event.normalization_backend = label;
  event.affine_gradient_backend = std::move(affine->backend);
  emit_normalization_backward_event(event);
  return grad_input;
}

}  // namespace

// Returns the projected value p, its derivative j with respect to n, and the radius rho. p blends
// tanh(n * k) / k, which is bounded by 1 / k, with n itself by the gain. For n = 2, k = 1 and gain
// = 0.5, t is about 0.964, so p = 0.482 + 1 = 1.482, j = 0.5 + 0.5 * 0.0707 = 0.535 and rho =
// 0.964.
Result<ZSpaceProjection> zspace_project(float n, float k, float gain, const ZSpaceProjectionLabels& labels) {
  // With the gain off the value passes through with slope 1 and a radius of 0, so the cached radii
  // of such a batch are all 0.
  if (gain <= kGainOff) return ZSpaceProjection{n, 1.0f, 0.0f};
  // The f32 tanh already rounds to 1 well before 25, so the clamp changes no result; it keeps z
  // bounded even when n * k overflows.
  const float z = std::min(std::max(n * k, -25.0f), 25.0f);
  const float t = std::tanh(z);
  // The derivative of tanh(n * k) / k is 1 - t * t because the factor k cancels. Once tanh
  // saturates, j falls to 1 - gain, so at full gain no gradient passes. Above the cutoff rho does
  // not depend on the gain.
  const ZSpaceProjection out{(t / k) * gain + n * (1.0f - gain), (1.0f - gain) + gain * (1.0f - t * t),
                             std::fabs(t) / k};
  if (!std::isfinite(out.p)) return fail(TensorError::non_finite_value(labels.projected, out.p));
  if (!std::isfinite(out.j)) return fail(TensorError::non_finite_value(labels.jacobian, out.j));
  if (!std::isfinite(out.rho)) return fail(TensorError::non_finite_value(labels.radius, out.rho));
  return out;
}

// The range is 0 to 1 with both ends allowed. A finite gain outside it, such as 1.5, is reported
// as NonFiniteValue too, carrying the rejected number.
Status check_projector_gain(float gain, const char* label) {
  if (!(std::isfinite(gain) && gain >= 0.0f && gain <= 1.0f)) return fail(TensorError::non_finite_value(label, gain));
  return {};
}

// Gives nullopt until a forward has succeeded, since all the cache fields are needed. The result
// holds copies, so it stays unchanged when a later forward replaces the cache.
std::optional<ZSpaceNormTelemetry> zspace_telemetry(const ZSpaceNormCache& c, std::size_t features) {
  if (!c.batch || !c.mean || !c.invstd || !c.normed || !c.projected || !c.jacobian || !c.radius) return std::nullopt;
  return ZSpaceNormTelemetry{*c.mean, *c.invstd, *c.normed, *c.projected, *c.jacobian, *c.radius, *c.batch, features};
}

// Moves the gain toward a target mean radius, using the radii of the last successful forward. The
// gain is written only at the end, so every error leaves it as it was.
Result<float> adapt_gain(const ZSpaceNormCache& cache, std::size_t features, float& gain, float target_radius,
                         float smoothing, const ZSpaceProjectionLabels& labels) {
  const auto t = zspace_telemetry(cache, features);
  if (!t) return fail(TensorError::invalid_value(labels.telemetry));
  if (!(std::isfinite(target_radius) && target_radius >= 0.0f)) {
    return fail(TensorError::non_finite_value(labels.target_radius, target_radius));
  }
  if (!(std::isfinite(smoothing) && smoothing > 0.0f)) {
    return fail(TensorError::non_finite_value(labels.smoothing, smoothing));
  }
  if (!std::isfinite(gain)) return fail(TensorError::non_finite_value(labels.gain, gain));
  // A forward on zero rows caches an empty radius list; there is no mean to steer by, so the gain
  // stays the same.
  if (t->radius.empty()) return gain;
  double sum = 0.0;
  for (const float r : t->radius) {
    if (!std::isfinite(r)) return fail(TensorError::non_finite_value(labels.radius_mean, r));
    sum += static_cast<double>(r);
  }
  // The f64 sum can exceed what f32 holds even though each radius is finite, so it is tested
  // before the narrowing below and reported as an infinity of the same sign.
  if (std::fabs(sum) > kF32Max) {
    return fail(TensorError::non_finite_value(labels.radius_mean, sum > 0 ? std::numeric_limits<float>::infinity()
                                                                          : -std::numeric_limits<float>::infinity()));
  }
  const float mean = static_cast<float>(sum) / static_cast<float>(t->radius.size());
  if (!std::isfinite(mean)) return fail(TensorError::non_finite_value(labels.radius_mean, mean));
  // A mean radius below the target raises the gain and one above lowers it. With gain 0.5, target
  // 0.8, mean 0.6 and smoothing 0.1, delta is 0.02 and the gain becomes 0.52.
  const float delta = (target_radius - mean) * smoothing;
  if (!std::isfinite(delta)) return fail(TensorError::non_finite_value(labels.gain, delta));
  // The clamp keeps the gain in the range that check_projector_gain demands, so a large step stops
  // at 0 or 1 instead of failing.
  gain = std::min(std::max(gain + delta, 0.0f), 1.0f);
  return gain;
}

// ---------------------------------------------------------------- ZSpaceLayerNorm

Result<ZSpaceLayerNorm> ZSpaceLayerNorm::create(std::string name, std::size_t features, float curvature,
                                                float epsilon) {
  if (features == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  if (auto ok = check_norm_epsilon(epsilon, "zspace_layernorm_epsilon"); !ok) return fail(ok.error());
  auto pair = make_affine_pair(name, "::", features);
  if (!pair) return fail(pair.error());
  return ZSpaceLayerNorm(std::move(pair->gamma), std::move(pair->beta), features, curvature, epsilon);
}

// Takes the layer by value and hands it back with the gain set; on a bad gain the caller gets only
// the error, not the layer.
Result<ZSpaceLayerNorm> ZSpaceLayerNorm::with_projector_gain(ZSpaceLayerNorm layer, float gain) {
  if (auto ok = layer.set_projector_gain(gain); !ok) return fail(ok.error());
  return layer;
}

Status ZSpaceLayerNorm::set_projector_gain(float gain) {
  if (auto ok = check_projector_gain(gain, kLayerLabels.gain); !ok) return ok;
  gain_ = gain;
  return {};
}

Result<float> ZSpaceLayerNorm::adapt_projector_gain(float target_radius, float smoothing) {
  return adapt_gain(cache_, features_, gain_, target_radius, smoothing, kLayerLabels);
}

std::optional<ZSpaceNormTelemetry> ZSpaceLayerNorm::telemetry() const { return zspace_telemetry(cache_, features_); }

float ZSpaceLayerNorm::effective_epsilon() const { return curved_epsilon(curvature_, epsilon_); }

// Normalises each row on its own. For a row {1, 3} with negligible epsilon, the mean is 2 and the
// variance 1, so the normed values are -1 and 1; with k = 1 and gain 1 they project to about
// -0.762 and 0.762, and the row's radius is 0.762.
Result<Tensor> ZSpaceLayerNorm::forward(const Tensor& input) const {
  if (auto ok = check_norm_input(input, features_); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_layernorm_input", input.data()); !ok) return fail(ok.error());
  const auto g = gamma_.value().data();
  const auto b = beta_.value().data();
  if (auto ok = tensor::check_finite("zspace_layernorm_gamma", g); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_layernorm_beta", b); !ok) return fail(ok.error());
  const float eps = effective_epsilon();
  // The epsilon used is derived from the curvature as well as the configured value, so the result
  // is checked here before it enters any variance.
  if (!std::isfinite(eps)) return fail(TensorError::non_finite_value("zspace_layernorm_epsilon", eps));
  const std::size_t rows = input.rows(), cols = input.cols();
  if (rows == 0) {
    // The fields are set but empty, so telemetry still returns a value after an empty batch, and a
    // stale cache of an earlier batch cannot be read.
    cache_ = {std::size_t{0}, std::vector<float>{}, std::vector<float>{}, std::vector<float>{},
              std::vector<float>{}, std::vector<float>{}, std::vector<float>{}};
    return Tensor::zeros(0, cols);
  }
  // Needs a negative curvature, which create is meant to enforce through check_hyperbolic. A
  // curvature of -4 gives k = 2, so the tanh part stays within 0.5 of zero.
  const float k = std::sqrt(-curvature_);
  const auto x = input.data();
  std::vector<float> means(rows), invstd(rows), normed(rows * cols), projected(rows * cols), jacobian(rows * cols),
      radius(rows);
  // The output is written into the tensor's own buffer, not copied there.
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  const auto nf = [](const char* label, float v) { return fail(TensorError::non_finite_value(label, v)); };
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x.data() + r * cols;
    // f64 sums in index order: the mean, then the squared deviations from
    // it, so that a large common offset of the row does not cancel.
    double sum = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      sum += static_cast<double>(row[c]);
      if (!std::isfinite(sum)) return nf("zspace_layernorm_mean_sum", static_cast<float>(sum));
    }
    const double mean64 = sum / static_cast<double>(cols);
    const float mean = static_cast<float>(mean64);
    if (!std::isfinite(mean)) return nf("zspace_layernorm_mean", mean);
    double varsum = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      // This f32 difference is the one the normed value is built from below. It can overflow
      // although the row and mean are finite, for instance when values near both ends of the f32
      // range share a row. The variance uses the unrounded f64 mean instead.
      const float u = row[c] - mean;
      if (!std::isfinite(u)) return nf("zspace_layernorm_centered", u);
      const double dev = static_cast<double>(row[c]) - mean64;
      varsum += dev * dev;
      if (!std::isfinite(varsum)) return nf("zspace_layernorm_variance_sum", static_cast<float>(varsum));
    }
    const double variance = varsum / static_cast<double>(cols);
    if (!std::isfinite(variance)) return nf("zspace_layernorm_variance", static_cast<float>(variance));
    const double s = variance + static_cast<double>(eps);
    if (!std::isfinite(s)) return nf("zspace_layernorm_invstd", static_cast<float>(s));
    // A row of equal values has zero variance, so without a positive epsilon s would be 0 and its
    // inverse root infinite.
    if (s <= 0.0) return fail(TensorError::invalid_value("zspace_layernorm_invstd"));
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    // A tiny but positive s can still give an inverse beyond f32: 1e-80 would need 1e40.
    if (std::isinf(inv)) return nf("zspace_layernorm_invstd", inv);
    means[r] = mean;
    invstd[r] = inv;
    float radius_sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t i = r * cols + c;
      const float n = (row[c] - mean) * inv;
      if (!std::isfinite(n)) return nf("zspace_layernorm_normed", n);
      auto p = zspace_project(n, k, gain_, kLayerLabels);
      if (!p) return fail(p.error());
      normed[i] = n;
      projected[i] = p->p;
      jacobian[i] = p->j;
      // The radius is averaged over the features of the row, giving one value per sample; the
      // batch norm keeps one per feature instead.
      radius_sum += p->rho;
      if (!std::isfinite(radius_sum)) return nf("zspace_layernorm_radius", radius_sum);
      const float y = p->p * g[c] + b[c];
      if (!std::isfinite(y)) return nf("zspace_layernorm_output", y);
      out[i] = y;
    }
    radius[r] = radius_sum / static_cast<float>(cols);
    if (!std::isfinite(radius[r])) return nf("zspace_layernorm_radius", radius[r]);
  }
  auto result = Tensor::from_aligned(rows, cols, std::move(out), tensor::Layout::row_major());
  if (!result) return result;
  // Assigned only after the output tensor exists, so a failed forward keeps the previous cache.
  // The values go in field order: batch, mean, invstd, normed, projected, jacobian, radius.
  cache_ = {rows, std::move(means), std::move(invstd), std::move(normed), std::move(projected), std::move(jacobian),
            std::move(radius)};
  return result;
}

// The input is used for its shape and a finite check; the derivative itself comes from the cache
// of the last successful forward.
Result<Tensor> ZSpaceLayerNorm::backward(const Tensor& input, const Tensor& grad_output) {
  if (auto ok = check_norm_backward_shapes(input, grad_output, features_); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_layernorm_backward_input", input.data()); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_layernorm_backward_grad_output", grad_output.data()); !ok) {
    return fail(ok.error());
  }
  const std::size_t rows = input.rows(), cols = input.cols();
  NormalizationBackward event{"zspace_layer_norm_backward", rows, cols, ExecutionContext::backend_label(),
                              effective_epsilon()};
  event.zspace = true;
  // An empty batch needs no cache and touches no parameter gradient; its event goes out without a
  // gradient scale or step backends.
  if (rows == 0) {
    emit_normalization_backward_event(event);
    return Tensor::zeros(0, cols);
  }
  // The row count is compared first, so a missing cache or one from a batch of another size gets
  // this label rather than a length error.
  if (!cache_.batch || *cache_.batch != rows) return fail(TensorError::invalid_value("zspace_layernorm_cached_batch"));
  static constexpr CacheLabels kCaches{"zspace_layernorm_cached_mean", "zspace_layernorm_cached_invstd",
                                       "zspace_layernorm_cached_normed", "zspace_layernorm_cached_projected",
                                       "zspace_layernorm_cached_jacobian"};
  auto caches = checked_caches(cache_, rows, rows * cols, kCaches);
  if (!caches) return fail(caches.error());
  // gamma is not cached but read now, so its value must not change between forward and backward,
  // or the input gradient would belong to a different output.
  const auto gamma = gamma_.value().data();
  if (auto ok = tensor::check_finite("zspace_layernorm_gamma", gamma); !ok) return fail(ok.error());
  return zspace_backward(grad_output, *caches, gamma, gamma_, beta_, true,
                         "zspace_layernorm_backward_grad_norm", "zspace_layernorm_backward_input_grad",
                         std::move(event));
}

Status ZSpaceLayerNorm::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(gamma_, beta_, visit); }

Status ZSpaceLayerNorm::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair_mut(gamma_, beta_, visit); }

// ---------------------------------------------------------------- ZSpaceBatchNorm1d

Result<ZSpaceBatchNorm1d> ZSpaceBatchNorm1d::create(std::string name, std::size_t features, float curvature,
                                                    float momentum, float epsilon) {
  if (features == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  if (!valid_momentum(momentum)) return fail(TensorError::invalid_value("zspace_batchnorm_momentum"));
  if (auto ok = check_norm_epsilon(epsilon, "zspace_batchnorm_epsilon"); !ok) return fail(ok.error());
  auto pair = make_affine_pair(name, "::", features);
  if (!pair) return fail(pair.error());
  // The running statistics start at mean 0 and variance 1.
  auto rm = filled_row(features, 0.0f);
  auto rv = filled_row(features, 1.0f);
  if (!rm) return fail(rm.error());
  if (!rv) return fail(rv.error());
  return ZSpaceBatchNorm1d(std::move(pair->gamma), std::move(pair->beta), features, std::move(*rm), std::move(*rv),
                           curvature, epsilon, momentum);
}

Result<ZSpaceBatchNorm1d> ZSpaceBatchNorm1d::with_projector_gain(ZSpaceBatchNorm1d layer, float gain) {
  if (auto ok = layer.set_projector_gain(gain); !ok) return fail(ok.error());
  return layer;
}

Status ZSpaceBatchNorm1d::set_projector_gain(float gain) {
  if (auto ok = check_projector_gain(gain, kBatchLabels.gain); !ok) return ok;
  gain_ = gain;
  return {};
}

Result<float> ZSpaceBatchNorm1d::adapt_projector_gain(float target_radius, float smoothing) {
  return adapt_gain(cache_, features_, gain_, target_radius, smoothing, kBatchLabels);
}

std::optional<ZSpaceNormTelemetry> ZSpaceBatchNorm1d::telemetry() const {
  return zspace_telemetry(cache_, features_);
}

// Normalises each column with the statistics of the plan. The method is const for callers, yet it
// replaces the cache and, in training mode, the running statistics.
Result<Tensor> ZSpaceBatchNorm1d::forward(const Tensor& input) const {
  if (auto ok = check_norm_input(input, features_); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_batchnorm_input", input.data()); !ok) return fail(ok.error());
  const auto g = gamma_.value().data();
  const auto b = beta_.value().data();
  if (auto ok = tensor::check_finite("zspace_batchnorm_gamma", g); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_batchnorm_beta", b); !ok) return fail(ok.error());
  const std::size_t rows = input.rows(), cols = input.cols();
  if (rows == 0) {
    // mean and invstd keep cols zeros because they are per feature, while the per-element caches
    // and the radius are empty. The running statistics are not touched.
    cache_ = {std::size_t{0},       std::vector<float>(cols, 0.0f), std::vector<float>(cols, 0.0f),
              std::vector<float>{}, std::vector<float>{},           std::vector<float>{},
              std::vector<float>{}};
    return Tensor::zeros(0, cols);
  }
  static constexpr BatchNormLabels kStats{"zspace_batchnorm_mean",          "zspace_batchnorm_centered",
                                          "zspace_batchnorm_variance_sum",  "zspace_batchnorm_variance",
                                          "zspace_batchnorm_running_mean",  "zspace_batchnorm_running_var",
                                          "zspace_batchnorm_invstd"};
  // The plan supplies the mean and invstd for this batch along with new_mean and new_var. The
  // latter two are held back until the whole output has passed its checks. Unlike the layer norm,
  // epsilon_ goes in without a curvature adjustment.
  auto plan = plan_batch_norm(input, training_, momentum_, epsilon_, running_mean_, running_var_, kStats);
  if (!plan) return fail(plan.error());
  const float k = std::sqrt(-curvature_);
  const auto x = input.data();
  std::vector<float> normed(rows * cols), projected(rows * cols), jacobian(rows * cols);
  std::vector<float> radius(cols, 0.0f);
  // The output is written into the tensor's own buffer, not copied there.
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  const auto nf = [](const char* label, float v) { return fail(TensorError::non_finite_value(label, v)); };
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t i = r * cols + c;
      const float n = (x[i] - plan->mean[c]) * plan->invstd[c];
      if (!std::isfinite(n)) return nf("zspace_batchnorm_normed", n);
      auto p = zspace_project(n, k, gain_, kBatchLabels);
      if (!p) return fail(p.error());
      normed[i] = n;
      projected[i] = p->p;
      jacobian[i] = p->j;
      // Sums over the rows into one slot per column; the loop after this one divides by rows to
      // get the mean radius of each feature.
      radius[c] += p->rho;
      if (!std::isfinite(radius[c])) return nf("zspace_batchnorm_radius", radius[c]);
      const float y = p->p * g[c] + b[c];
      if (!std::isfinite(y)) return nf("zspace_batchnorm_output", y);
      out[i] = y;
    }
  }
  for (float& r : radius) {
    r /= static_cast<float>(rows);
    if (!std::isfinite(r)) return nf("zspace_batchnorm_radius", r);
  }
  auto result = Tensor::from_aligned(rows, cols, std::move(out), tensor::Layout::row_major());
  if (!result) return result;
  // Written only after every value and the output tensor have succeeded, so a rejected batch does
  // not shift the running statistics. In evaluation mode they stay fixed, though the cache below
  // is still replaced.
  if (training_) {
    std::copy(plan->new_mean.begin(), plan->new_mean.end(), running_mean_.data_mut().begin());
    std::copy(plan->new_var.begin(), plan->new_var.end(), running_var_.data_mut().begin());
  }
  cache_ = {rows, std::move(plan->mean), std::move(plan->invstd), std::move(normed), std::move(projected),
            std::move(jacobian), std::move(radius)};
  return result;
}

Result<Tensor> ZSpaceBatchNorm1d::backward(const Tensor& input, const Tensor& grad_output) {
  if (auto ok = check_norm_backward_shapes(input, grad_output, features_); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_batchnorm_backward_input", input.data()); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("zspace_batchnorm_backward_grad_output", grad_output.data()); !ok) {
    return fail(ok.error());
  }
  // The batch-axis gradient treats the mean and deviation as functions of the input, which holds
  // for batch statistics, so backward is refused outside training mode. This comes before the
  // empty-batch case, which therefore fails too.
  if (!training_) return fail(TensorError::invalid_value("zspace_batchnorm_backward_eval"));
  const std::size_t rows = input.rows(), cols = input.cols();
  NormalizationBackward event{"zspace_batch_norm_backward", rows, cols, "auto", epsilon_};
  event.zspace = true;
  if (rows == 0) {
    emit_normalization_backward_event(event);
    return Tensor::zeros(0, cols);
  }
  static constexpr CacheLabels kCaches{"zspace_batchnorm_cached_mean", "zspace_batchnorm_cached_invstd",
                                       "zspace_batchnorm_cached_normed", "zspace_batchnorm_cached_projected",
                                       "zspace_batchnorm_cached_jacobian"};
  // There is no separate check of the cached batch size: the normed cache must hold rows * cols
  // values, so a different row count fails there with a length error.
  auto caches = checked_caches(cache_, cols, rows * cols, kCaches);
  if (!caches) return fail(caches.error());
  const auto gamma = gamma_.value().data();
  if (auto ok = tensor::check_finite("zspace_batchnorm_gamma", gamma); !ok) return fail(ok.error());
  return zspace_backward(grad_output, *caches, gamma, gamma_, beta_, false,
                         "zspace_batchnorm_backward_grad_norm", "zspace_batchnorm_backward_input_grad",
                         std::move(event));
}

Status ZSpaceBatchNorm1d::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(gamma_, beta_, visit); }

Status ZSpaceBatchNorm1d::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair_mut(gamma_, beta_, visit); }

Status ZSpaceBatchNorm1d::set_training(bool training) {
  training_ = training;
  return {};
}

// Adds the gain to the batch norm entries as a 1 x 1 tensor. Its key is built from the prefix of
// gamma's name, and load_state_dict builds the same key, so both must change together.
Result<StateDict> ZSpaceBatchNorm1d::state_dict() const {
  StateDict out = batch_norm_state(gamma_, beta_, running_mean_, running_var_);
  auto gain = Tensor::from_vec(1, 1, {gain_});
  if (!gain) return fail(gain.error());
  out.insert_or_assign(state_prefix(gamma_.name()) + "::projector_gain", std::move(*gain));
  return out;
}

Status ZSpaceBatchNorm1d::load_state_dict(const StateDict& state) {
  if (auto ok = load_batch_norm_state(state, gamma_, beta_, running_mean_, running_var_); !ok) return ok;
  const auto it = state.find(state_prefix(gamma_.name()) + "::projector_gain");
  // A state without a gain entry is accepted, and the layer keeps its current gain.
  if (it == state.end()) return {};
  // The shape check guarantees that exactly one value exists before data()[0] is read; the setter
  // then applies the usual 0 to 1 range.
  if (it->second.shape() != tensor::Shape{1, 1}) {
    return fail(TensorError::shape_mismatch(it->second.shape(), {1, 1}));
  }
  return set_projector_gain(it->second.data()[0]);
}

}  // namespace qn::nn
