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

#include "nn/module.h"

namespace qn::nn {

enum class FeatureLayout : std::uint8_t { NCHW = 0, NHWC = 1 };
enum class ReorderDirection : std::uint8_t { ToCanonical = 0, FromCanonical = 1 };

// Every row holds C x H x W features. ShapeMismatch ((1, cols), (1, C*H*W))
// when the column count differs (tested first, for NCHW too). NCHW returns
// the tensor itself (shared storage); NHWC permutes every row into a new
// row-major tensor: FromCanonical out[(h*W + w)*C + c] = in[c*H*W + h*W + w],
// ToCanonical the inverse.
tensor::Result<tensor::Tensor> reorder_feature_rows(const tensor::Tensor& input, std::size_t channels,
                                                    std::size_t height, std::size_t width, FeatureLayout layout,
                                                    ReorderDirection direction);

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
