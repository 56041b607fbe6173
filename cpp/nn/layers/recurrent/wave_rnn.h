// WaveRnn: one hidden-width vector per sequence, without recurrence: a
// sequence convolution, a wave gate over every output position (the
// channel-major convolution row regrouped into gate rows without a
// transpose), the gated last position as the final hidden state, and a
// square readout with a bias row.
//
// Parameters, in visiting order: "{name}::conv::weight", "{name}::conv::bias",
// "{name}::gate::gate", "{name}::gate::bias", "{name}::readout",
// "{name}::bias". The gate sees batch x steps rows, so batch x steps above
// 1024 is refused by its input guard.
//
// The forward pass keeps a cache that backward reads and keeps (a forward
// replaces it), so the trainer's band-wise backward, one backward per
// non-zero band, works on the layer alone.
//
// Thread safety: one thread at a time (the cache is an unsynchronised cell).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "nn/module/module.h"
#include "nn/layers/conv/sequence_conv.h"
#include "nn/layers/recurrent/wave_gate.h"

namespace qn::nn {

class WaveRnn final : public Module {
 public:
  static tensor::Result<WaveRnn> create(const std::string& name, std::size_t in_channels, std::size_t hidden,
                                        std::size_t kernel_size, float curvature, float temperature,
                                        std::size_t stride = 1, std::size_t padding = 0);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // From the cache; the input argument is not read.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  const SequenceConv& conv() const { return conv_; }
  const WaveGate& gate() const { return gate_; }
  const Parameter& readout() const { return readout_; }
  const Parameter& readout_bias() const { return readout_bias_; }
  std::size_t hidden() const { return hidden_; }
  bool has_cache() const { return cache_.has_value(); }

 private:
  struct Cache {
    tensor::Tensor input;
    tensor::Tensor gating_input;
    tensor::Tensor final_hidden;
    std::size_t batch = 0;
    std::size_t steps = 0;
  };
  WaveRnn(SequenceConv conv, WaveGate gate, Parameter readout, Parameter bias, std::size_t hidden)
      : conv_(std::move(conv)), gate_(std::move(gate)), readout_(std::move(readout)), readout_bias_(std::move(bias)),
        hidden_(hidden) {}
  SequenceConv conv_;
  WaveGate gate_;
  Parameter readout_;
  Parameter readout_bias_;
  std::size_t hidden_;
  mutable std::optional<Cache> cache_;
};

}  // namespace qn::nn
