// The Euclidean gradient tape of one rows x cols parameter: a plain
// accumulator without topos (nothing saturated, guarded or damped), applied as
// an ordinary gradient step. Non-finite contributions are accepted and surface
// at apply or in the summary. Failing operations leave the tape unchanged.
// A plain value without locking: mutating operations need exclusive access.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "pure/complex_tensor.h"
#include "pure/gradient_summary.h"
#include "pure/wave_encoder.h"
#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::pure {

class Realgrad {
 public:
  // rows, cols > 0; learning_rate finite and > 0.
  static tensor::Result<Realgrad> create(std::size_t rows, std::size_t cols, float learning_rate);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  float learning_rate() const { return learning_rate_; }
  std::span<const float> gradient() const { return gradient_.data(); }
  // The buffer for an in-place rewrite by the caller (a cross-process reduction).
  std::span<float> gradient_mut() { return gradient_.make_data_mut(); }

  tensor::Status accumulate_pair(const tensor::Tensor& prediction, const tensor::Tensor& target);
  tensor::Status accumulate_wave(const tensor::Tensor& wave);
  tensor::Status accumulate_complex_wave(const ComplexTensor& wave);
  tensor::Status absorb_text(const LanguageWaveEncoder& encoder, std::string_view text);
  // weights -= learning_rate · gradient after a check pass; success zeroes the tape.
  tensor::Status apply(tensor::Tensor& weights, tensor::TensorBackend backend);
  tensor::Status scaled_gradient(tensor::TensorBackend backend, float factor);
  void scale_learning_rate(float factor);
  void reset();
  GradientSummary summary() const { return GradientSummary::from_values(gradient_.data()); }

 private:
  Realgrad(tensor::Tensor zeros, float learning_rate)
      : gradient_(std::move(zeros)), rows_(gradient_.rows()), cols_(gradient_.cols()), learning_rate_(learning_rate) {}
  // Row-major, its storage owned by the tape alone (so writes are in place);
  // apply hands it to the scaled addition without a copy.
  tensor::Tensor gradient_;
  std::size_t rows_;
  std::size_t cols_;
  float learning_rate_;
};

}  // namespace qn::pure
