// WaveScan: a sequence convolution, a wave gate over every output position
// and the gated vector of the last position as the result, one hidden vector
// per sequence. WaveScanStack: several scans over the same input, averaged.
// Neither is a Module; the coherence wave block owns a stack.
//
// The convolution output row (hidden blocks of `steps` values, channel-major)
// is regrouped without a transpose: gating row s of sample i is entries
// s x hidden .. (s + 1) x hidden - 1 of that row. The gate sees batch x steps
// rows, so batch x steps above 1024 is refused by its input guard.
//
// Each scan keeps its last forward pass for one backward, which takes it out
// first: a second backward without a forward fails with EmptyInput
// ("wave_scan_cache").
//
// Thread safety: one thread at a time (the cache is an unsynchronised cell).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nn/layers/conv/sequence_conv.h"
#include "nn/layers/recurrent/wave_gate.h"

namespace qn::nn {

class WaveScan {
 public:
  static tensor::Result<WaveScan> create(const std::string& name, std::size_t in_channels, std::size_t hidden,
                                         std::size_t kernel, std::size_t stride, float curvature, float temperature,
                                         std::size_t padding, std::size_t dilation);

  // batch x hidden; replaces the cache.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const;
  // The gradient with respect to the cached input; grad_output times scale
  // reaches the gate and the convolution.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& grad_output, float scale);

  // conv weight, conv bias, gate gate, gate bias.
  tensor::Status visit_parameters(const ParameterVisitor& visit) const;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit);

  const SequenceConv& conv() const { return conv_; }
  const WaveGate& gate() const { return gate_; }
  WaveGate& gate_mut() { return gate_; }
  std::size_t in_channels() const { return in_channels_; }
  std::size_t hidden() const { return hidden_; }
  bool has_cache() const { return cache_.has_value(); }

 private:
  struct Cache {
    tensor::Tensor input;
    tensor::Tensor gate_input;
    std::size_t batch = 0, input_steps = 0, steps = 0, hidden = 0;
  };
  WaveScan(SequenceConv conv, WaveGate gate, std::size_t in_channels, std::size_t hidden)
      : conv_(std::move(conv)), gate_(std::move(gate)), in_channels_(in_channels), hidden_(hidden) {}
  SequenceConv conv_;
  WaveGate gate_;
  std::size_t in_channels_;
  std::size_t hidden_;
  mutable std::optional<Cache> cache_;
};

class WaveScanStack {
 public:
  // At least one scan (EmptyInput "wave_scan_stack"), all of one hidden size
  // (InvalidDimensions (first hidden, 0)).
  static tensor::Result<WaveScanStack> create(std::vector<WaveScan> scans);

  // The mean of the scans' outputs.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const;
  // The sum of the scans' input gradients, each scan given scale 1 / n. The
  // input is read only for its shape.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output);

  tensor::Status visit_parameters(const ParameterVisitor& visit) const;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit);

  std::vector<WaveScan>& scans() { return scans_; }
  const std::vector<WaveScan>& scans() const { return scans_; }
  std::size_t hidden() const { return hidden_; }

 private:
  WaveScanStack(std::vector<WaveScan> scans, std::size_t hidden) : scans_(std::move(scans)), hidden_(hidden) {}
  std::vector<WaveScan> scans_;
  std::size_t hidden_;
};

}  // namespace qn::nn
