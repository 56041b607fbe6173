// The stateless kernels the four normalisation layers share: batch
// statistics, inverse standard deviations, the gradient of the normalised
// values, the affine parameter gradients, the input gradient over the batch or
// the feature axis, and the backward event. Each tensor step runs on the
// backend its caller hands down; every failure that concerns a value carries
// the caller's label (a NonFiniteValue of an inner tensor operation is
// reported again under that label).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn/module/module.h"
#include "nn/module/parameter.h"
#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// gamma (ones) and beta (zeros), 1 x features, named name + sep + "gamma" / "beta".
struct AffinePair {
  Parameter gamma;
  Parameter beta;
};
tensor::Result<AffinePair> make_affine_pair(const std::string& name, std::string_view sep, std::size_t features);
// 1 x features, every value `value`.
tensor::Result<tensor::Tensor> filled_row(std::size_t features, float value);
// gamma, then beta; the first visitor error stops the walk.
tensor::Status visit_pair(const Parameter& gamma, const Parameter& beta, const ParameterVisitor& visit);
tensor::Status visit_pair_mut(Parameter& gamma, Parameter& beta, const ParameterVisitorMut& visit);

struct BatchStatistics {
  std::vector<float> mean;      // cols values
  std::vector<float> variance;  // cols values, biased (divided by rows)
};

// Per-feature mean and biased variance of x (rows >= 1).
tensor::Result<BatchStatistics> batch_statistics(const tensor::Tensor& x, const char* mean_label,
                                                 const char* centered_label, const char* variance_sum_label,
                                                 const char* variance_label);

// 1 / sqrt(v + epsilon) for each variance v.
tensor::Result<std::vector<float>> inverse_std_from_variance(const char* label, std::span<const float> variances,
                                                             float epsilon);

// grad with every row multiplied by `row`, then by the mask (rows x cols
// values, row-major) when one is given.
tensor::Result<tensor::Tensor> scale_gradient_rows(const tensor::Tensor& grad, std::span<const float> row,
                                                   const std::vector<float>* mask, tensor::TensorBackend backend,
                                                   const char* label);

struct AffineGradients {
  tensor::Tensor gamma;  // 1 x cols: scale * column sums of grad_output * normed
  tensor::Tensor beta;   // 1 x cols: scale * column sums of grad_output
  std::string backend;   // display name of the backend the sums ran on
};
tensor::Result<AffineGradients> affine_parameter_gradients(const tensor::Tensor& grad_output,
                                                           const tensor::Tensor& normed, float scale);

// dx[r][c] = v[c] * (gn[r][c] - (s1[c] + xh[r][c] * s2[c]) / count), with s1
// and s2 the column sums of gn and gn * xh.
tensor::Result<tensor::Tensor> affine_norm_vjp_batch_axis(const tensor::Tensor& grad_normed,
                                                          const tensor::Tensor& normed, std::span<const float> v,
                                                          std::size_t count, tensor::TensorBackend backend,
                                                          const char* label);
// The same over the features of each sample (v holds one value per row).
tensor::Result<tensor::Tensor> affine_norm_vjp_feature_axis(const tensor::Tensor& grad_normed,
                                                            const tensor::Tensor& normed, std::span<const float> v,
                                                            tensor::TensorBackend backend, const char* label);

struct NormalizationBackward {
  NormalizationBackward(std::string_view op_name, std::size_t r, std::size_t c, std::string_view requested, float eps)
      : op(op_name), rows(r), cols(c), requested_backend(requested), epsilon(eps) {}

  std::string_view op;  // "layer_norm_backward", "batch_norm_backward", "zspace_..."
  std::size_t rows = 0, cols = 0;
  std::string_view requested_backend;
  float epsilon = 0.0f;
  std::optional<float> gradient_scale;
  bool zspace = false;
  std::optional<std::string> input_gradient_backend;
  std::optional<std::string_view> reduction_backend;
  std::optional<std::string_view> normalization_backend;
  std::optional<std::string> affine_gradient_backend;
};

// The tensor-op event, then the metadata event of one successful backward pass.
void emit_normalization_backward_event(const NormalizationBackward& e);

}  // namespace qn::nn

namespace qn::nn {

// Fused CPU backward passes of the layer norm (statistics over each row) and
// the batch norm (statistics over each column, cached by the forward). Each
// computes, in one or two passes over the rows on the pool, the input gradient
// and the unscaled column sums of grad_output * normed and grad_output, with
// the formulas of the step-by-step kernels above (sums run in fixed lanes and
// row blocks, and the batch norm takes the column sums of grad_normed as gamma
// times those of grad_output, so the last bits may differ; they do not depend
// on the thread count or the instruction set). They return nullopt as soon as
// any value on the way is not finite or a statistic fails its check: the
// caller then replays the step-by-step path, which reports the exact error.
struct FusedNormBackward {
  tensor::Tensor grad_input;
  std::vector<float> grad_normed_sum;  // column sums of grad_output * normed
  std::vector<float> grad_sum;         // column sums of grad_output
};
std::optional<FusedNormBackward> fused_layer_norm_backward(const tensor::Tensor& x, const tensor::Tensor& grad_output,
                                                           std::span<const float> gamma, float epsilon);
std::optional<FusedNormBackward> fused_batch_norm_backward(const tensor::Tensor& x, const tensor::Tensor& grad_output,
                                                           std::span<const float> gamma, std::span<const float> invstd,
                                                           std::span<const float> bias);

// True when every value is finite (checked in parallel blocks on the pool).
bool all_finite(std::span<const float> values);

// Per-feature mean and biased variance of a row-major x (rows >= 1) in
// parallel row blocks; nullopt when any value on the way is not finite. The
// mean comes from f64 column sums (a column of equal values has exactly that
// value as its mean, so it normalises to 0), the variance from f32 squares
// about that mean rounded to f32.
std::optional<BatchStatistics> fused_batch_statistics(const tensor::Tensor& x);

// The per-feature means of a row-major x (rows >= 1) from f64 column sums in
// parallel row blocks, rounded to f32; nullopt for another layout or when a
// block sum or running total leaves the f32 range (NaN included).
std::optional<std::vector<float>> f64_column_means(const tensor::Tensor& x);

// out[r][c] = ((x[r][c] - mean[c]) * invstd[c]) * gamma[c] + beta[c] over
// parallel row blocks; false when a normed or output value is not finite.
bool fused_batch_norm_output(const tensor::Tensor& x, std::span<const float> mean, std::span<const float> invstd,
                             std::span<const float> gamma, std::span<const float> beta, float* out);

// The affine parameter gradients from the fused column sums: scale * each sum,
// as 1 x cols rows; nullopt when a scaled value is not finite.
std::optional<AffineGradients> scaled_affine_gradients(const FusedNormBackward& fused, float scale,
                                                       std::string backend);

}  // namespace qn::nn
