// Parameterless structural layers: Identity passes values and gradients
// through; FeatureReorder2d converts each sample row of a flattened image
// batch between channels-first (NCHW, the canonical order) and channels-last
// (NHWC) order, and its backward applies the opposite conversion.
//
// Neither layer has parameters, caches or events of its own; every other
// Module operation keeps its default. Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nn/module/module.h"

namespace qn::nn {

enum class FeatureLayout : std::uint8_t { NCHW = 0, NHWC = 1 };
enum class ReorderDirection : std::uint8_t { ToCanonical = 0, FromCanonical = 1 };

// Every row holds C x H x W features. ShapeMismatch ((1, cols), (1, C*H*W))
// when the column count differs (tested first, for NCHW too; an overflowing
// C*H*W saturates at the largest size). NCHW returns the tensor itself (shared
// storage); NHWC permutes every row into a new row-major tensor: FromCanonical
// out[(h*W + w)*C + c] = in[c*H*W + h*W + w], ToCanonical the inverse. A
// tensor not stored row-major is converted first (its conversion error is
// returned), never read as rows.
tensor::Result<tensor::Tensor> reorder_feature_rows(const tensor::Tensor& input, std::size_t channels,
                                                    std::size_t height, std::size_t width, FeatureLayout layout,
                                                    ReorderDirection direction);

// A (height, width) pair of sizes.
struct Size2d {
  std::size_t h = 0, w = 0;
};

// Output (h, w) of a convolution; per axis e = dilation*(kernel - 1) and
// P = input + 2*padding, output (P - e - 1)/stride + 1. InvalidDimensions, in
// this order: (kernel, dilation) of the height axis, then of the width axis,
// when the kernel is 0 or e + 1 overflows; (input, padding) of an axis whose
// P overflows; (P_h, max(e_h + 1, e_w + 1)) when e >= P on either axis;
// (1, 0) for a stride with a zero component. A dilation of 0 is accepted (an
// extent of one cell).
tensor::Result<Size2d> conv_output_hw(Size2d input, Size2d kernel, Size2d stride = {1, 1}, Size2d padding = {0, 0},
                                      Size2d dilation = {1, 1});

// Output (h, w) of a pooling window; per axis P = input + 2*padding, output
// (P - kernel)/stride + 1. InvalidDimensions, in this order: (input, padding)
// of an axis whose P overflows; (P_h, max(kernel_h, kernel_w)) when P < kernel
// on either axis; (1, 0) for a stride with a zero component. A kernel of 0 is
// accepted.
tensor::Result<Size2d> pool_output_hw(Size2d input, Size2d kernel, Size2d stride, Size2d padding);

// Each of `rows` consecutive a x b row-major matrices of `in` written
// transposed (b x a) to `out`, in cache tiles over the pool.
void transpose_rows(const float* in, float* out, std::size_t rows, std::size_t a, std::size_t b);

class Identity final : public Module {
 public:
  // The input itself (shared storage).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override { return input; }
  // grad_output itself; the input is ignored.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor&, const tensor::Tensor& grad_output) override {
    return grad_output;
  }
};

class FeatureReorder2d final : public Module {
 public:
  // Any dimensions, zero included.
  FeatureReorder2d(std::size_t channels, std::size_t height, std::size_t width, FeatureLayout layout,
                   ReorderDirection direction)
      : channels_(channels), height_(height), width_(width), layout_(layout), direction_(direction) {}

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // The opposite conversion of grad_output; the input is ignored.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;

  std::size_t channels() const { return channels_; }
  std::size_t height() const { return height_; }
  std::size_t width() const { return width_; }
  FeatureLayout layout() const { return layout_; }
  ReorderDirection direction() const { return direction_; }

 private:
  std::size_t channels_;
  std::size_t height_;
  std::size_t width_;
  FeatureLayout layout_;
  ReorderDirection direction_;
};

}  // namespace qn::nn
