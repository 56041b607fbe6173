// VellixRnn: a gated recurrent layer anchored to a learned row. The input
// packs `steps` slices of `input_dim` features side by side in each row;
// per step one projection of the step input and the state splits into a
// drive half and a reset half:
//   [drive | reset] = x_t * input_kernel + h_t * state_kernel + bias
//   g = sigmoid(h_t * phase_kernel + reset + phase_bias)
//   h_(t+1) = h_t * g + tanh(drive) * (1 - g) + A * tanh(reset)
// where A is the anchor row broadcast over the batch, also the initial
// state. The output is the state after the last step.
//
// Every intermediate is repaired before it is checked: with a hypergrad
// tape on the anchor its topos saturates the values, otherwise non-finite
// values become 0 and the rest clamp to [-1e6, 1e6].
//
// Backward reads the cache of the last successful forward pass and consumes
// it. Two consequences are kept on purpose: the gradient reaching the
// initial state is dropped (the anchor receives only its anchor-mix terms),
// and the default band-wise backward fails with EmptyInput
// "vellix_rnn_cache" at its second non-zero band unless a forward pass runs
// in between.
//
// Thread safety: one thread at a time. The cache cell is never held across
// a tensor operation; re-entering it while it is held is a panic.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nn/module/module.h"
#include "nn/module/parameter.h"
#include "pure/topos.h"

namespace qn::nn {

struct VellixRnnStep {
  tensor::Tensor input;      // B x I
  tensor::Tensor state;      // B x H entering the step
  tensor::Tensor drive_act;  // tanh of the drive half
  tensor::Tensor reset_tanh; // tanh of the reset half
  tensor::Tensor gate;       // sigmoid gate
  tensor::Tensor anchor;     // broadcast anchor, shared by every step
};

struct VellixRnnCache {
  std::vector<VellixRnnStep> entries;
  std::size_t batch = 0, steps = 0, input_dim = 0, hidden_dim = 0;
};

// Repair in place: saturate with the topos, or zero non-finite values and
// clamp the rest to [-1e6, 1e6].
void vellix_sanitize_values(std::span<float> values, const pure::OpenCartesianTopos* topos);

class VellixRnn final : public Module {
 public:
  static tensor::Result<VellixRnn> create(const std::string& name, std::size_t input_dim, std::size_t hidden_dim,
                                          std::size_t steps);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // From the cache; the input argument is not read.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;

  const Parameter& input_kernel() const { return input_kernel_; }
  const Parameter& state_kernel() const { return state_kernel_; }
  const Parameter& phase_kernel() const { return phase_kernel_; }
  const Parameter& bias() const { return bias_; }
  const Parameter& phase_bias() const { return phase_bias_; }
  const Parameter& anchor() const { return anchor_; }
  Parameter& anchor_mut() { return anchor_; }
  std::size_t input_dim() const { return input_dim_; }
  std::size_t hidden_dim() const { return hidden_dim_; }
  std::size_t steps() const { return steps_; }
  bool has_cache() const;

 private:
  VellixRnn(Parameter ik, Parameter sk, Parameter pk, Parameter b, Parameter pb, Parameter a, std::size_t i,
            std::size_t h, std::size_t t)
      : input_kernel_(std::move(ik)), state_kernel_(std::move(sk)), phase_kernel_(std::move(pk)), bias_(std::move(b)),
        phase_bias_(std::move(pb)), anchor_(std::move(a)), input_dim_(i), hidden_dim_(h), steps_(t) {}
  std::optional<pure::OpenCartesianTopos> saturation_source() const;

  // The cache cell: `cache_held_` marks the short spans in which it is taken.
  class CellGuard;
  Parameter input_kernel_, state_kernel_, phase_kernel_, bias_, phase_bias_, anchor_;
  std::size_t input_dim_, hidden_dim_, steps_;
  mutable std::optional<VellixRnnCache> cache_;
  mutable bool cache_held_ = false;
};

}  // namespace qn::nn
