// The smallest trainable model: outputs = inputs x weights + bias, trained by
// plain gradient descent on the mean squared error, built from tensor-core
// operations.
//
// Thread safety: a LinearModel belongs to one caller at a time. forward() is
// const but fills the packed-weights cache, which is not synchronised.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "tensor/matmul.h"
#include "tensor/tensor.h"

namespace qn::nn {

class LinearModel {
 public:
  // input_dim x output_dim weights filled in storage order with 0.01,
  // 0.02, ... accumulated in single precision; zero bias. Either dimension 0
  // gives InvalidDimensions.
  static tensor::Result<LinearModel> create(std::size_t input_dim, std::size_t output_dim);

  // inputs (n x input_dim) x weights + bias on every row.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& inputs) const;

  // One gradient step; returns the loss measured before the update. On error
  // the weights and the bias keep their previous values.
  tensor::Result<float> train_batch(const tensor::Tensor& inputs, const tensor::Tensor& targets,
                                    float learning_rate);

  // A tensor sharing the weights' storage (copy-on-write keeps it unchanged
  // by later steps).
  tensor::Tensor weights() const { return weights_; }
  std::vector<float> bias() const { return bias_; }
  std::size_t input_dim() const { return weights_.rows(); }
  std::size_t output_dim() const { return weights_.cols(); }

 private:
  LinearModel(tensor::Tensor weights, std::vector<float> bias)
      : weights_(std::move(weights)), bias_(std::move(bias)) {}

  tensor::Result<tensor::Tensor> predict_packed(const tensor::Tensor& inputs) const;

  tensor::Tensor weights_;
  std::vector<float> bias_;
  // Weights packed for the matrix kernels; dropped whenever the weights change.
  mutable std::optional<tensor::PackedRhs> packed_;
};

// Mean of the squared element differences (the tensor core's
// mean_squared_error with the Auto backend).
tensor::Result<float> tensor_mean_squared_error(const tensor::Tensor& predictions,
                                                const tensor::Tensor& targets);

}  // namespace qn::nn
