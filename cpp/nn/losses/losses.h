// The classification and metric-learning losses. Each follows the common
// order of loss.h (shapes, finite prediction, finite target, its own
// dimension rule, the empty-input answer), computes one f32 term or gradient
// per element (per row for TripletLoss) on the CPU in storage order, testing
// each intermediate under its label, and reduces or scales through the routed
// tensor utilities. Plain immutable values.
#pragma once

#include <optional>

#include "nn/losses/loss.h"

namespace qn::nn {

// (1/rows) sum -target x ln(clamp(prediction, epsilon, 1)) for probability rows.
class CategoricalCrossEntropy final : public Loss {
 public:
  // Default 1e-9; NaN or infinite: 1e-9; then clamped to [1e-12, 1].
  explicit CategoricalCrossEntropy(std::optional<float> epsilon = std::nullopt);
  float epsilon() const { return epsilon_; }
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;

 private:
  float epsilon_;
};

// Binary cross entropy on logits scaled by sqrt(-curvature), mean over elements.
class HyperbolicCrossEntropy final : public Loss {
 public:
  // curvature negative and finite, else NonHyperbolicCurvature; epsilon NaN
  // or infinite: 1e-5, then clamped to [1e-12, 0.499999].
  static tensor::Result<HyperbolicCrossEntropy> create(float curvature, float epsilon);
  static tensor::Result<HyperbolicCrossEntropy> with_curvature(float curvature);
  float curvature() const { return curvature_; }
  float epsilon() const { return epsilon_; }
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;

 private:
  HyperbolicCrossEntropy(float curvature, float epsilon) : curvature_(curvature), epsilon_(epsilon) {}
  float curvature_;
  float epsilon_;
};

// Binary focal loss on probabilities: mean of -alpha_t (1 - p_t)^gamma ln p_t.
class FocalLoss final : public Loss {
 public:
  // alpha NaN or infinite: 0.25, else clamped to [0, 1]; gamma NaN, infinite
  // or not > 0: 0; epsilon 1e-6.
  FocalLoss(float alpha, float gamma);
  // epsilon NaN or infinite: 1e-6, then clamped to [1e-12, 0.499999].
  FocalLoss with_epsilon(float epsilon) const;
  float alpha() const { return alpha_; }
  float gamma() const { return gamma_; }
  float epsilon() const { return epsilon_; }
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;

 private:
  float alpha_;
  float gamma_;
  float epsilon_ = 1e-6f;
};

// Pairwise margin loss on distances: mean of y d^2 + (1 - y) max(0, margin - d)^2.
class ContrastiveLoss final : public Loss {
 public:
  // Default 1; NaN, infinite or not > 0: 0.
  explicit ContrastiveLoss(std::optional<float> margin = std::nullopt);
  float margin() const { return margin_; }
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;

 private:
  float margin_;
};

// Margin ranking on (d_ap, d_an) rows, weighted by max(|target[r, 0]|, 1), row mean.
class TripletLoss final : public Loss {
 public:
  // Default 1; NaN, infinite or not > 0: 0.
  explicit TripletLoss(std::optional<float> margin = std::nullopt);
  float margin() const { return margin_; }
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& prediction, const tensor::Tensor& target) const override;

 private:
  float margin_;
};

}  // namespace qn::nn
