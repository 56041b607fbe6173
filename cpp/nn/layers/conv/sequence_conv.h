// The one-dimensional convolution that the wave scans and WaveRnn run over
// their input sequences before gating. Not a Module: the owner names its two
// parameters ("{owner}::conv::weight", "{owner}::conv::bias"), visits them and
// calls forward and backward.
//
// A row of the input holds in_channels blocks of `length` values (block j is
// channel j); a row of the output holds out_channels blocks of out_length
// values in the same channel-major order. The forward unfolds the input and
// multiplies it with the weight's cached transposed pack, bias fused; the
// backward is one direct loop over samples, output channels and positions
// that accumulates weight, bias and input gradients together, the parameter
// gradients divided by the batch size.
//
// Thread safety: one thread at a time (the weight's packed caches).
#pragma once

#include <cstddef>
#include <string>

#include "nn/module/module.h"
#include "nn/module/parameter.h"

namespace qn::nn {

class SequenceConv {
 public:
  struct Geometry {
    std::size_t length = 0;      // L: positions per input channel
    std::size_t extent = 0;      // dilation x (kernel - 1) + 1
    std::size_t out_length = 0;  // (L + 2 padding - extent) / stride + 1
  };

  // in_channels, kernel_size and stride of at least 1 (InvalidDimensions
  // otherwise); the weight out_channels x (in_channels x kernel_size) from
  // init_wave_rnn_conv_weight with state 0.01, the bias zeros.
  static tensor::Result<SequenceConv> create(const std::string& owner, std::size_t in_channels,
                                             std::size_t out_channels, std::size_t kernel_size, std::size_t stride,
                                             std::size_t padding, std::size_t dilation);

  // The geometry for an input of `cols` values per row, or its error.
  tensor::Result<Geometry> geometry(std::size_t cols) const;
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output);

  // weight, then bias.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit);

  const Parameter& weight() const { return weight_; }
  const Parameter& bias() const { return bias_; }
  std::size_t in_channels() const { return in_channels_; }
  std::size_t out_channels() const { return out_channels_; }
  std::size_t kernel_size() const { return kernel_size_; }
  std::size_t stride() const { return stride_; }
  std::size_t padding() const { return padding_; }
  std::size_t dilation() const { return dilation_; }

 private:
  struct OutputSizes {
    std::size_t cols = 0;       // out_length x out_channels
    std::size_t positions = 0;  // samples x out_length
  };
  // InvalidDimensions when either product passes 64 bits.
  tensor::Result<OutputSizes> output_sizes(std::size_t samples, std::size_t out_length) const;

  SequenceConv(Parameter weight, Parameter bias, std::size_t c, std::size_t o, std::size_t k, std::size_t stride,
               std::size_t padding, std::size_t dilation)
      : weight_(std::move(weight)), bias_(std::move(bias)), in_channels_(c), out_channels_(o), kernel_size_(k),
        stride_(stride), padding_(padding), dilation_(dilation) {}
  Parameter weight_;
  Parameter bias_;
  std::size_t in_channels_, out_channels_, kernel_size_, stride_, padding_, dilation_;
};

}  // namespace qn::nn
