// FocalLoss, ContrastiveLoss and TripletLoss: scalar loops with the fixed
// event labels "cpu", "auto", "scalar".
#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/module/checks.h"
#include "nn/losses/losses.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// Upper bound for epsilon. Staying under 0.5 keeps the clamp interval [epsilon, 1 - epsilon] from
// turning inside out; at this limit it is about [0.499999, 0.500001].
constexpr float kHalfMargin = 0.499999f;
constexpr float kF32Epsilon = 1.1920929e-7f;

// An absent margin becomes 1. A NaN, infinite, zero or negative one becomes 0, so -2 gives 0 and
// the losses below can rely on a finite margin that is not negative.
float margin_or_zero(std::optional<float> margin) {
  const float m = margin.value_or(1.0f);
  return std::isfinite(m) && m > 0.0f ? m : 0.0f;
}

// Shared tail of the forward passes: reduces the per-element or per-row terms with the caller's
// factor and wraps the scalar as a 1x1 tensor. The prediction serves only to describe the pass in
// the events, which are emitted last, so a failed reduction emits none from here.
Result<Tensor> finish_forward(const char* op, const Tensor& prediction, const Tensor& terms, const char* terms_label,
                              const char* column_label, const char* total_label, float factor,
                              std::string_view reduction) {
  auto loss = reduce_loss_terms(terms, terms_label, column_label, total_label, factor);
  if (!loss) return fail(loss.error());
  auto out = Tensor::from_vec(1, 1, {*loss});
  if (!out) return out;
  emit_loss_events(op, prediction, 1, 1, reduction);
  return out;
}

// Backward counterpart of finish_forward: the caller passes the unscaled gradient, and the events
// come only after the scaling has succeeded.
Result<Tensor> finish_backward(const char* op, const Tensor& prediction, const Tensor& grad, float factor,
                               const char* gradient_label, std::string_view reduction) {
  auto scaled = finish_loss_gradient(grad, factor, gradient_label);
  if (!scaled) return scaled;
  emit_loss_events(op, prediction, prediction.rows(), prediction.cols(), reduction);
  return scaled;
}

// A 2x3 prediction gives 1/6. The callers return early on an empty shape, before this division.
float per_element_factor(const Tensor& prediction) { return 1.0f / static_cast<float>(element_count(prediction)); }

}  // namespace

// ---------------------------------------------------------------- focal

FocalLoss::FocalLoss(float alpha, float gamma)
    : alpha_(std::isfinite(alpha) ? std::min(std::max(alpha, 0.0f), 1.0f) : 0.25f),
      gamma_(std::isfinite(gamma) && gamma > 0.0f ? gamma : 0.0f) {}

// Returns a changed copy and leaves this loss as it was. A non-finite epsilon falls back to 1e-6
// and others are clamped, so 0 becomes 1e-12 and 0.7 becomes 0.499999.
FocalLoss FocalLoss::with_epsilon(float epsilon) const {
  FocalLoss out = *this;
  const float e = std::isfinite(epsilon) ? epsilon : 1e-6f;
  out.epsilon_ = std::min(std::max(e, 1e-12f), kHalfMargin);
  return out;
}

namespace {
// One element seen from its true class: p_t is the probability given to that class, alpha_t the
// weight of the class, and q = 1 - p_t the miss that gamma acts on.
struct FocalPoint {
  bool positive;
  float p_t, alpha_t, q;
};
// With alpha 0.25 and prediction 0.9, a target of 1 gives p_t 0.9, alpha_t 0.25, q 0.1; a target
// of 0 gives p_t 0.1, alpha_t 0.75, q 0.9.
FocalPoint focal_point(float prediction, float target, float alpha, float epsilon) {
  const float t = std::min(1.0f, std::max(0.0f, target));
  // Targets are made hard labels here, and exactly 0.5 counts as negative.
  const bool positive = t > 0.5f;
  // With epsilon 1e-6, a prediction of 1 against a negative target gives p_t of about 1e-6 instead
  // of 0, which keeps log(p_t) and 1 / p_t finite.
  const float p = std::min(1.0f - epsilon, std::max(epsilon, prediction));
  const float p_t = positive ? p : 1.0f - p;
  return {positive, p_t, positive ? alpha : 1.0f - alpha, 1.0f - p_t};
}
}  // namespace

Result<Tensor> FocalLoss::forward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "focal_loss_forward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_forward(kOp, prediction, "mean");
  auto terms = map_loss_elements(prediction, target, [&](float p, float t) -> Result<float> {
    const FocalPoint f = focal_point(p, t, alpha_, epsilon_);
    // Computes -alpha_t * q^gamma * log(p_t). For p_t 0.9, alpha_t 0.25 and gamma 2 this is 0.25 *
    // 0.01 * 0.105, about 0.00026.
    const float term = ((-f.alpha_t) * std::pow(f.q, gamma_)) * std::log(f.p_t);
    if (auto ok = check_stage("focal_loss_term", term); !ok) return fail(ok.error());
    return term;
  });
  if (!terms) return terms;
  return finish_forward(kOp, prediction, *terms, "focal_loss_term", "focal_loss_column_mean", "focal_loss_value",
                        per_element_factor(prediction), "mean");
}

// Differentiates the forward term with respect to p_t, then turns it into a gradient for the
// prediction. The clamp is not differentiated: a prediction outside the interval gets the gradient
// found at its edge.
Result<Tensor> FocalLoss::backward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "focal_loss_backward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_backward(kOp, prediction, "mean");
  auto grad = map_loss_elements(prediction, target, [&](float p, float t) -> Result<float> {
    const FocalPoint f = focal_point(p, t, alpha_, epsilon_);
    const float a = std::pow(f.q, gamma_);
    // The product rule's part from q^gamma. It vanishes when gamma is 0, and skipping it then
    // avoids raising q to the power -1.
    const float b = gamma_ > kF32Epsilon ? (std::pow(f.q, gamma_ - 1.0f) * gamma_) * std::log(f.p_t) : 0.0f;
    // For p_t 0.9, gamma 2 and alpha_t 0.25: a is 0.01, b about -0.0211, a / p_t about 0.0111, so
    // g0 is about -0.008.
    const float g0 = (b - a / f.p_t) * f.alpha_t;
    // For a negative target p_t is 1 - p, so the chain rule flips the sign.
    const float g = f.positive ? g0 : -g0;
    if (auto ok = check_stage("focal_loss_gradient", g); !ok) return fail(ok.error());
    return g;
  });
  if (!grad) return grad;
  return finish_backward(kOp, prediction, *grad, per_element_factor(prediction), "focal_loss_gradient", "mean");
}

// ---------------------------------------------------------------- contrastive

ContrastiveLoss::ContrastiveLoss(std::optional<float> margin) : margin_(margin_or_zero(margin)) {}

// Treats the prediction as a distance d and the target, clamped to [0, 1], as a similarity y: the
// term is y * d^2 + (1 - y) * max(margin - d, 0)^2. With margin 1, d 0.4 and y 0.25 it is 0.04 +
// 0.27 = 0.31.
Result<Tensor> ContrastiveLoss::forward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "contrastive_loss_forward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_forward(kOp, prediction, "mean");
  auto terms = map_loss_elements(prediction, target, [&](float d, float t) -> Result<float> {
    const float y = std::min(1.0f, std::max(0.0f, t));
    float positive = 0.0f, negative = 0.0f;
    // A side with zero weight is skipped, not multiplied by zero: for y 0 and d 1e30, d * d would
    // overflow to infinity and 0 * infinity is NaN.
    if (y > 0.0f) {
      const float d2 = d * d;
      if (auto ok = check_stage("contrastive_distance_squared", d2); !ok) return fail(ok.error());
      positive = d2 * y;
      if (auto ok = check_stage("contrastive_positive_term", positive); !ok) return fail(ok.error());
    }
    if (1.0f - y > 0.0f) {
      const float delta = margin_ - d;
      if (auto ok = check_stage("contrastive_margin_delta", delta); !ok) return fail(ok.error());
      // Dissimilar pairs at or beyond the margin cost nothing; margin 1 and d 1.5 leave negative
      // at 0.
      if (delta > 0.0f) {
        const float delta2 = delta * delta;
        if (auto ok = check_stage("contrastive_negative_distance", delta2); !ok) return fail(ok.error());
        negative = (1.0f - y) * delta2;
        if (auto ok = check_stage("contrastive_negative_term", negative); !ok) return fail(ok.error());
      }
    }
    const float term = positive + negative;
    if (auto ok = check_stage("contrastive_loss_term", term); !ok) return fail(ok.error());
    return term;
  });
  if (!terms) return terms;
  return finish_forward(kOp, prediction, *terms, "contrastive_loss_term", "contrastive_loss_column_mean",
                        "contrastive_loss_value", per_element_factor(prediction), "mean");
}

// Gradient with respect to d, using the same branches as forward so both agree on which sides
// count. With margin 1, d 0.4 and y 0.25 it is 0.2 - 0.9 = -0.7.
Result<Tensor> ContrastiveLoss::backward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "contrastive_loss_backward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_backward(kOp, prediction, "mean");
  auto grad = map_loss_elements(prediction, target, [&](float d, float t) -> Result<float> {
    const float y = std::min(1.0f, std::max(0.0f, t));
    float positive = 0.0f, negative = 0.0f;
    if (y > 0.0f) {
      const float c = y + y;
      if (auto ok = check_stage("contrastive_positive_gradient", c); !ok) return fail(ok.error());
      positive = c * d;
      if (auto ok = check_stage("contrastive_positive_gradient", positive); !ok) return fail(ok.error());
    }
    if (1.0f - y > 0.0f) {
      const float delta = margin_ - d;
      if (auto ok = check_stage("contrastive_margin_delta", delta); !ok) return fail(ok.error());
      if (delta > 0.0f) {
        // The factor is negative because delta shrinks as d grows, so this side pushes the
        // distance up towards the margin.
        const float c = (1.0f - y) * -2.0f;
        if (auto ok = check_stage("contrastive_negative_gradient", c); !ok) return fail(ok.error());
        negative = c * delta;
        if (auto ok = check_stage("contrastive_negative_gradient", negative); !ok) return fail(ok.error());
      }
    }
    const float g = positive + negative;
    if (auto ok = check_stage("contrastive_loss_gradient", g); !ok) return fail(ok.error());
    return g;
  });
  if (!grad) return grad;
  return finish_backward(kOp, prediction, *grad, per_element_factor(prediction), "contrastive_loss_gradient",
                         "mean");
}

// ---------------------------------------------------------------- triplet

TripletLoss::TripletLoss(std::optional<float> margin) : margin_(margin_or_zero(margin)) {}

namespace {

// The shared checks, then the two-column rule (InvalidDimensions (rows, cols)).
tensor::Status triplet_checks(const Tensor& prediction, const Tensor& target) {
  if (auto ok = check_loss_inputs(prediction, target); !ok) return ok;
  // triplet_score reads columns 0 and 1 of each row without a bounds check and relies on this
  // test. Further columns are allowed but do not enter the loss.
  if (prediction.cols() < 2) return fail(TensorError::invalid_dimensions(prediction.rows(), prediction.cols()));
  return {};
}

// Column 0 minus column 1 plus the margin, before any cut at zero: 0.8 and 0.5 with margin 1 give
// 1.3. Both passes use it, so they agree on which rows are active.
Result<float> triplet_score(const Tensor& prediction, std::size_t r, float margin) {
  const std::size_t cols = prediction.cols();
  const float delta = prediction.data()[r * cols] - prediction.data()[r * cols + 1];
  if (auto ok = check_stage("triplet_pair_delta", delta); !ok) return fail(ok.error());
  const float score = delta + margin;
  if (auto ok = check_stage("triplet_margin_score", score); !ok) return fail(ok.error());
  return score;
}

float triplet_weight(const Tensor& target, std::size_t r) {
  return std::max(std::fabs(target.data()[r * target.cols()]), 1.0f);
}

// Averages over rows, not elements, as each row yields one term. The floor of 1 avoids dividing by
// zero rows.
float row_factor(const Tensor& prediction) {
  return 1.0f / static_cast<float>(std::max<std::size_t>(prediction.rows(), 1));
}

}  // namespace

Result<Tensor> TripletLoss::forward(const Tensor& prediction, const Tensor& target) const {
  if (auto ok = triplet_checks(prediction, target); !ok) return fail(ok.error());
  const std::size_t rows = prediction.rows();
  std::vector<float> terms(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    auto score = triplet_score(prediction, r, margin_);
    if (!score) return fail(score.error());
    // A score at or below zero costs nothing, whatever the row's weight.
    terms[r] = std::max(*score, 0.0f) * triplet_weight(target, r);
    if (auto ok = check_stage("triplet_loss_term", terms[r]); !ok) return fail(ok.error());
  }
  auto t = Tensor::from_vec(rows, 1, std::move(terms));
  if (!t) return t;
  return finish_forward("triplet_loss_forward", prediction, *t, "triplet_loss_term", "triplet_loss_column_mean",
                        "triplet_loss_value", row_factor(prediction), "row_mean");
}

Result<Tensor> TripletLoss::backward(const Tensor& prediction, const Tensor& target) const {
  if (auto ok = triplet_checks(prediction, target); !ok) return fail(ok.error());
  const std::size_t rows = prediction.rows(), cols = prediction.cols();
  // Starting from zeros settles inactive rows and the columns past the second, which are never
  // written.
  std::vector<float> grad(rows * cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    auto score = triplet_score(prediction, r, margin_);
    if (!score) return fail(score.error());
    // Strict, so a score of exactly 0 gets a zero gradient.
    if (*score > 0.0f) {
      const float w = triplet_weight(target, r);
      if (auto ok = check_stage("triplet_positive_gradient", w); !ok) return fail(ok.error());
      // The score rises with column 0 and falls with column 1, hence the opposite signs. Weight
      // 2.5 over 4 rows ends as 0.625 and -0.625 after the row factor.
      grad[r * cols] = w;
      grad[r * cols + 1] = -w;
    }
  }
  auto g = Tensor::from_vec(rows, cols, std::move(grad));
  if (!g) return g;
  return finish_backward("triplet_loss_backward", prediction, *g, row_factor(prediction), "triplet_loss_gradient",
                         "row_mean");
}

}  // namespace qn::nn
