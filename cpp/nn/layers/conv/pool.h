// AvgPool2d and MaxPool2d: every channel of an image batch reduced over
// sliding windows. Rows are flat samples of channels x input_h x input_w
// values (channel, row, column); outputs channels x out_h x out_w in the same
// order. Both run a scalar CPU kernel ("pool2d.scalar") and report each pass
// through an op event and a pool metadata event. No parameters.
//
// AvgPool2d divides by the full kernel area (padding counts as zeros).
// MaxPool2d keeps, for every output of its last forward, the column of the
// winning input (the first maximum in window order; NaN never wins; a window
// without an in-range cell yields the lowest finite f32 and the channel's
// first cell); its backward scatters the gradient to those columns.
//
// Thread safety: one thread at a time. MaxPool2d's forward rewrites its argmax
// cache: forward and backward must not run at the same time.
#pragma once

#include <cstddef>
#include <vector>

#include "nn/module/module.h"

namespace qn::nn {

struct PoolGeometry {
  std::size_t kernel_h, kernel_w;
  std::size_t stride_h, stride_w;
  std::size_t pad_h, pad_w;
  std::size_t input_h, input_w;
  std::size_t channels;
};

namespace detail {
// The two layers' shared geometry and window walk.
class Pool2dBase : public Module {
 public:
  const PoolGeometry& geometry() const { return g_; }

 protected:
  explicit Pool2dBase(const PoolGeometry& g) : g_(g) {}
  // InvalidDimensions (1, 0) for a zero size other than the padding.
  static tensor::Status check_config(const PoolGeometry& g);

  struct Pass {
    std::size_t out_h, out_w;
    std::size_t features;  // C * H * W
    std::size_t outputs;   // C * out_h * out_w
  };
  // InvalidDimensions (padded_h, max(kernel_h, kernel_w)) when the kernel
  // exceeds the padded input.
  tensor::Result<Pass> pass() const;
  tensor::Status check_forward_input(const tensor::Tensor& input) const;
  tensor::Status check_backward(const tensor::Tensor& input, const tensor::Tensor& grad, const Pass& p) const;
  void emit(const char* op, const char* kind, std::size_t samples, const Pass& p, std::string_view requested,
            bool scatter) const;

  PoolGeometry g_;
};
}  // namespace detail

class AvgPool2d final : public detail::Pool2dBase {
 public:
  static tensor::Result<AvgPool2d> create(const PoolGeometry& geometry);
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // Each in-range window cell receives G / area; the input's values are not read.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;

 private:
  explicit AvgPool2d(const PoolGeometry& g) : Pool2dBase(g) {}
};

class MaxPool2d final : public detail::Pool2dBase {
 public:
  static tensor::Result<MaxPool2d> create(const PoolGeometry& geometry);
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // Follows the winners of the last forward; InvalidValue
  // ("max_pool2d_argmax_cache") when that forward stored fewer entries than
  // the gradient needs (or none ran yet). The input's values are not read.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;

  // Winning column per output of the last forward.
  const std::vector<std::size_t>& argmax() const { return argmax_; }

 private:
  explicit MaxPool2d(const PoolGeometry& g) : Pool2dBase(g) {}
  mutable std::vector<std::size_t> argmax_;
};

}  // namespace qn::nn
