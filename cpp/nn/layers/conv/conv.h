// ZConv: a 2-D convolution over image batches stored as flat rows, each row
// one sample of in_channels x input_h x input_w values in channel-major order;
// outputs are out_channels x out_h x out_w in the same order. The forward
// unfolds the input into a patch matrix (one row per sample and output
// position, one column (c * kernel_h + ky) * kernel_w + kx per tap) and
// contracts it with the weight (the labelled contraction, each output a
// sequential f32 sum); the backward computes batch-mean weight and bias
// gradients through the tensor core's matmuls and folds the patch gradient
// back. The band-wise backward builds the patch matrix once for all bands.
//
// While no op observer is installed and every step would run on the CPU,
// both passes run fused instead: the patch values are read from a
// zero-padded copy of the input, the output and the gradients are written
// in place, and the patch gradient goes through one dense-library call per
// sample. They give the bits of the steps (each sum keeps its terms and
// their order), except that the input gradient's patch product is a
// different dense-library call (per sample, transposed) and so may round
// differently where the library's kernels do; a value that is not finite
// sends the pass back to the steps, which report it as they would. With an
// observer the steps run, and their op events are seen.
//
// Thread safety: one thread at a time; forward() only reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

namespace detail {
struct PaddedInput;
}

struct ConvGeometry {
  std::size_t out_h = 0;
  std::size_t out_w = 0;
};

class ZConv final : public Module {
 public:
  struct Config {
    std::size_t in_channels, out_channels;
    std::size_t kernel_h, kernel_w;
    std::size_t stride_h, stride_w;
    std::size_t pad_h, pad_w;
    std::size_t dilation_h, dilation_w;
    std::size_t input_h, input_w;
  };

  // InvalidDimensions (1, 0) for a zero size other than the padding; the
  // geometry's error otherwise. Weight init_zconv_weight seeded at 0.02, bias
  // zeros.
  static tensor::Result<ZConv> create(std::string name, const Config& config);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // weight, then bias.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  // One patch matrix for all three bands; each band whose squared norm is not
  // 0 runs the gradient kernel (and accumulates), the others give zeros.
  tensor::Result<tensor::Tensor> backward_bands(const tensor::Tensor& input, const GradientBands& bands) override;

  // InvalidDimensions (1, 0) for a zero; a geometry error restores the old pair.
  tensor::Status set_dilation(std::size_t dilation_h, std::size_t dilation_w);

  // (out_h, out_w), or InvalidDimensions: (kernel, dilation) when the dilated
  // extent overflows, (padded_h, max(extent_h, extent_w)) when it exceeds
  // the padded input, (input, pad) when the padded size overflows.
  tensor::Result<ConvGeometry> geometry() const;

  const Config& config() const { return config_; }
  const Parameter& weight() const { return weight_; }
  const Parameter& bias() const { return bias_; }

 private:
  ZConv(Parameter weight, Parameter bias, const Config& config)
      : weight_(std::move(weight)), bias_(std::move(bias)), config_(config) {}

  tensor::Status check_input(const tensor::Tensor& input) const;
  tensor::Result<tensor::Tensor> patches(const tensor::Tensor& input, ConvGeometry g) const;
  tensor::Result<tensor::Tensor> gradient_kernel(const tensor::Tensor& input, const tensor::Tensor& patches,
                                                 const tensor::Tensor& grad_output, ConvGeometry g);
  // The gradient kernel on the fused CPU passes (over `padded`, the pass's
  // padded input, or one built here); nullopt when they do not apply or
  // met a value that is not finite, with nothing accumulated.
  std::optional<tensor::Result<tensor::Tensor>> fused_gradient(const tensor::Tensor& input,
                                                               const tensor::Tensor& grad_output, ConvGeometry g,
                                                               const detail::PaddedInput* padded = nullptr);

  Parameter weight_;
  Parameter bias_;
  Config config_;
};

}  // namespace qn::nn
