/*
 * Reduces each row of steps x dim values to one vector of dim values by weighting the last memory
 * positions by their closeness to the final one, and carries gradients back through that
 * weighting. score_row is the shared core: forward divides its scores by their total to get
 * weights, and backward runs it again on the same input to recover the scores and distances that
 * were not kept. The weights and the residual scale travel from forward to backward in cache_,
 * which backward empties, so a forward must come before each backward. Both passes end by
 * reporting through emit.
 */
#include "nn/layers/recurrent/coherence_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/observe.h"
#include "tensor/op_attrs.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;
using tensor::attrs::sat_mul;

Result<ZSpaceCoherenceScan> ZSpaceCoherenceScan::create(std::size_t dim, std::size_t steps, std::size_t memory,
                                                        float curvature, float temperature) {
  return create_with_scales(dim, steps, memory, curvature, temperature, 1.0f, 0.0f);
}

Result<ZSpaceCoherenceScan> ZSpaceCoherenceScan::create_with_scales(std::size_t dim, std::size_t steps,
                                                                    std::size_t memory, float curvature,
                                                                    float temperature, float self_score_scale,
                                                                    float query_residual_scale) {
  if (steps == 0 || dim == 0 || memory == 0)
    return fail(TensorError::invalid_dimensions(std::max<std::size_t>(steps, 1), std::max<std::size_t>(dim, 1)));
  // A row of steps x dim values must have a size: a wrapped product would let
  // a short row pass the forward pass's column check.
  std::size_t row_width = 0;
  if (__builtin_mul_overflow(steps, dim, &row_width)) return fail(TensorError::invalid_dimensions(steps, dim));
  // Both passes compute steps - memory unsigned as the start of the window, so a larger memory
  // would wrap and index outside the row.
  if (memory > steps) return fail(TensorError::invalid_dimensions(memory, steps));
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  if (!(std::isfinite(temperature) && temperature > 0.0f))
    return fail(TensorError::non_finite_value("zspace_coherence_scan_temperature", temperature));
  return ZSpaceCoherenceScan(dim, steps, memory, curvature, temperature, self_score_scale, query_residual_scale);
}

// Empty before the first forward and again once backward has taken the cache, even if that
// backward failed. Positions before the window read as 0.
std::optional<std::vector<float>> ZSpaceCoherenceScan::cached_weights() const {
  if (!cache_) return std::nullopt;
  return cache_->weights;
}

// A score is 1 / (x^e + 1e-12), where x is the root-mean-square difference from the query times s
// / temperature. With curvature -1 and temperature 1, e is 2, so a mean squared difference of 4
// gives x = 2 and a score of 0.25. Both vectors need memory_ entries; distances receives the
// squared sums before division by dim.
float ZSpaceCoherenceScan::score_row(const float* row, std::vector<float>& scores,
                                     std::vector<float>* distances) const {
  const float s = std::sqrt(-curvature_);
  // The exponent stays above 1 and stops at 5: curvature -4 gives 3, and -16 or anything lower
  // gives 5.
  const float e = std::min(s, 4.0f) + 1.0f;
  const float dims = static_cast<float>(std::max<std::size_t>(dim_, 1));
  const std::size_t start = steps_ - memory_;
  const float* q = row + (steps_ - 1) * dim_;
  float total = 0.0f;
  for (std::size_t p = start; p < steps_; ++p) {
    const float* v = row + p * dim_;
    float d2 = 0.0f;
    for (std::size_t k = 0; k < dim_; ++k) {
      const float diff = v[k] - q[k];
      d2 = d2 + diff * diff;
    }
    if (distances) (*distances)[p - start] = d2;
    const float x = std::sqrt(d2 / dims) * s / temperature_;
    // The floor bounds the score of a position equal to the query. The query itself lands here: at
    // exponent 2 it scores 1 / (1e-12 + 1e-12) = 5e11, before self_score_scale_ is applied.
    const float clamped = x > 1e-6f ? x : 1e-6f;  // NaN keeps 1e-6
    float score = 1.0f / (std::pow(clamped, e) + 1e-12f);
    if (!std::isfinite(score)) score = 0.0f;
    if (p == steps_ - 1) score = score * self_score_scale_;
    scores[p - start] = score;
    total = total + score;
  }
  return total;
}

void ZSpaceCoherenceScan::emit(const char* op, const char* kernel, const char* label, std::size_t batch,
                               const std::vector<float>& w, float residual, bool backward) const {
  const std::size_t window = std::min(steps_, memory_);
  // The route follows the size of the window, not of the whole row: batch 2, memory 3 and dim 4
  // count as 24. It is only reported here; the loops in both passes run the same way whatever it
  // is.
  const std::uint8_t route = tensor_util_route(sat_mul(sat_mul(batch, window), dim_));
  tensor::emit_op_event(op, {batch, steps_, dim_}, {batch, dim_});
  emit_coherence_scan_metadata(op, CoherenceScanMetadata{"cpu", route_label(route), kernel, label, batch, steps_, dim_,
                                                         memory_, w, backward, curvature_, temperature_,
                                                         self_score_scale_, residual});
}

Result<Tensor> ZSpaceCoherenceScan::forward(const Tensor& input) const {
  const std::size_t b = input.rows(), cols = steps_ * dim_;
  if (input.cols() != cols) return fail(TensorError::shape_mismatch(input.shape(), {b, cols}));
  auto out = Tensor::zeros(b, dim_);
  if (!out) return out;
  // Rows are steps_ wide rather than memory_ wide, so a position indexes its weight directly;
  // entries before the window stay 0.
  std::vector<float> weights(b * steps_, 0.0f);
  std::vector<float> scores(memory_);
  const std::size_t start = steps_ - memory_;
  const auto x = input.data();
  float* o = out->data_mut().data();
  for (std::size_t r = 0; r < b; ++r) {
    const float* row = x.data() + r * cols;
    float* w = weights.data() + r * steps_;
    const float total = score_row(row, scores, nullptr);
    if (std::isfinite(total) && total > 0.0f) {
      const float inv = 1.0f / total;
      for (std::size_t p = start; p < steps_; ++p) w[p] = inv * scores[p - start];
    } else {
      // With no usable total the eligible positions share the weight equally. The query is
      // eligible only if its self-score scale is positive: memory 3 with scale 0 gives the two
      // older positions 0.5 each. If that leaves nobody (memory 1, scale 0), the query takes
      // weight 1.
      std::size_t n = 0;
      for (std::size_t p = start; p < steps_; ++p)
        if (p != steps_ - 1 || self_score_scale_ > 0.0f) ++n;
      const bool query_alone = n == 0;
      const float share = 1.0f / static_cast<float>(std::max<std::size_t>(query_alone ? 1 : n, 1));
      for (std::size_t p = start; p < steps_; ++p)
        if (query_alone ? p == steps_ - 1 : (p != steps_ - 1 || self_score_scale_ > 0.0f)) w[p] = share;
    }
    float* out_row = o + r * dim_;
    for (std::size_t p = start; p < steps_; ++p) {
      // Skipping a zero weight also keeps an infinite value at that position from becoming NaN
      // through 0 * inf.
      if (w[p] == 0.0f) continue;
      const float* v = row + p * dim_;
      for (std::size_t k = 0; k < dim_; ++k) out_row[k] = out_row[k] + w[p] * v[k];
    }
    if (query_residual_scale_ > 0.0f) {
      const float* q = row + (steps_ - 1) * dim_;
      for (std::size_t k = 0; k < dim_; ++k) out_row[k] = out_row[k] + query_residual_scale_ * q[k];
    }
  }
  emit("zspace_coherence_scan_forward", "coherence_scan.scalar", "zspace_coherence_scan_forward", b, weights,
       query_residual_scale_, false);
  // Stored after emit, which still reads the weights that this move empties.
  cache_ = Cache{std::move(weights), b, steps_, dim_, query_residual_scale_};
  return out;
}

Result<Tensor> ZSpaceCoherenceScan::backward(const Tensor& input, const Tensor& grad_output) {
  std::optional<Cache> taken = std::move(cache_);
  // A moved-from optional still counts as engaged, so without the reset a second backward would
  // get past the check below with emptied weights.
  cache_.reset();
  if (!taken) return fail(TensorError::empty_input("zspace_coherence_scan_cache"));
  const Cache& cache = *taken;
  const std::size_t b = cache.batch, cols = cache.steps * cache.dim;
  if (input.shape() != tensor::Shape{b, cols}) return fail(TensorError::shape_mismatch(input.shape(), {b, cols}));
  if (grad_output.shape() != tensor::Shape{b, cache.dim})
    return fail(TensorError::shape_mismatch(grad_output.shape(), {b, cache.dim}));
  auto grad = Tensor::zeros(b, cols);
  if (!grad) return grad;
  const auto x = input.data();
  const auto g = grad_output.data();
  float* gr = grad->data_mut().data();
  const std::size_t start = steps_ - memory_;
  const float s = std::sqrt(-curvature_);
  const float e = std::min(s, 4.0f) + 1.0f;
  const float dims = static_cast<float>(std::max<std::size_t>(dim_, 1));
  std::vector<float> scores(memory_), distances(memory_);
  for (std::size_t r = 0; r < b; ++r) {
    const float* row = x.data() + r * cols;
    const float* gb = g.data() + r * dim_;
    const float* w = cache.weights.data() + r * steps_;
    float* grow = gr + r * cols;
    // First part of the gradient, with the weights held fixed: each position receives its weight
    // times the output gradient.
    for (std::size_t p = 0; p < steps_; ++p) {
      if (w[p] == 0.0f) continue;
      for (std::size_t k = 0; k < dim_; ++k) grow[p * dim_ + k] = grow[p * dim_ + k] + w[p] * gb[k];
    }
    if (cache.query_residual_scale > 0.0f)
      for (std::size_t k = 0; k < dim_; ++k)
        grow[(steps_ - 1) * dim_ + k] = grow[(steps_ - 1) * dim_ + k] + cache.query_residual_scale * gb[k];
    const float total = score_row(row, scores, &distances);
    // The equal shares forward uses in this case do not depend on the input values, so the part
    // above is already the whole gradient.
    if (!(std::isfinite(total) && total > 0.0f)) continue;
    auto dot = [&](std::size_t p) {
      float acc = 0.0f;
      for (std::size_t k = 0; k < dim_; ++k) acc = acc + gb[k] * row[p * dim_ + k];
      return acc;
    };
    // u is the output gradient dotted with the weighted sum, leaving out the residual. Subtracting
    // it in a below is the quotient rule of the normalisation: raising one score lowers the other
    // weights. Dot products 3 and 1 at equal weights give u = 2 and differences of +1 and -1.
    float u = 0.0f;
    for (std::size_t p = start; p < steps_; ++p)
      if (w[p] != 0.0f) u = u + w[p] * dot(p);
    const float* q = row + (steps_ - 1) * dim_;
    for (std::size_t p = start; p < steps_; ++p) {
      if (scores[p - start] == 0.0f) continue;
      const float a = (dot(p) - u) / total;
      if (!(std::isfinite(a) && a != 0.0f)) continue;
      const float f = p == steps_ - 1 ? self_score_scale_ : 1.0f;
      if (f == 0.0f) continue;
      const float m = distances[p - start] / dims;
      // The query's own term leaves here, since its distance to itself is 0 and its score does not
      // move.
      if (!(std::isfinite(m) && m > 0.0f)) continue;
      const float xv = s / temperature_ * std::sqrt(m);
      // At or below the floor in score_row the score is constant, so it has no slope to pass on.
      if (!(xv > 1e-6f && std::isfinite(xv))) continue;
      const float d = std::pow(xv, e) + 1e-12f;
      if (!(std::isfinite(d) && d > 0.0f)) continue;
      // Chain rule from score to coordinates, without the factor (v - q); the 2 of the square
      // cancels the 1/2 of the root. For dim 1, s / temperature 1, e = 2 and a distance of 2, c is
      // (2 * -2 / 16) / 2 = -0.125, which times 2 gives the slope -0.25 of 1 / x^2.
      const float c = f * (std::pow(xv, e - 1.0f) * (-e) / (d * d)) * (s / temperature_) / (std::sqrt(m) * dims);
      if (!std::isfinite(c)) continue;
      const float* v = row + p * dim_;
      for (std::size_t k = 0; k < dim_; ++k) {
        const float t = (q[k] - v[k]) * (a * c);
        if (!std::isfinite(t)) continue;
        // The score depends only on the difference of the two vectors, so query and position get
        // opposite amounts.
        grow[(steps_ - 1) * dim_ + k] = grow[(steps_ - 1) * dim_ + k] + t;
        grow[p * dim_ + k] = grow[p * dim_ + k] - t;
      }
    }
  }
  emit("zspace_coherence_scan_backward", "coherence_scan.scalar_backward", "zspace_coherence_scan_backward_scatter", b,
       cache.weights, cache.query_residual_scale, true);
  return grad;
}

}  // namespace qn::nn
