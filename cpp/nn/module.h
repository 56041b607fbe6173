// The interface of every layer: computation, parameter visits, and the
// defaults built on the visits (optimizer step, accumulator reset, state
// dictionaries, mode switches).
//
// This build has the operations that need no gradient tapes; the tape
// attachment, band-wise backward and probe operations join the interface with
// the layers that use them.
//
// Thread safety: a module is used by one thread at a time; forward() takes it
// read-only, every other changing operation takes it for modification.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "nn/parameter.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Parameter name -> value (shared storage); no order.
using StateDict = std::unordered_map<std::string, tensor::Tensor>;

using ParameterVisitor = std::function<tensor::Status(const Parameter&)>;
using ParameterVisitorMut = std::function<tensor::Status(Parameter&)>;

class Module {
 public:
  virtual ~Module() = default;

  virtual tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const = 0;
  // Gradient with respect to the input; accumulates parameter gradients.
  virtual tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) = 0;

  // Each parameter once, in the layer's fixed order; the first visitor error
  // stops the walk and is returned. Defaults: no parameters.
  virtual tensor::Status visit_parameters(const ParameterVisitor& visit) const;
  virtual tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit);

  virtual tensor::Status set_training(bool training);
  tensor::Status train() { return set_training(true); }
  tensor::Status eval() { return set_training(false); }

  // Parameter::apply_step on each parameter, stopping at the first failure.
  virtual tensor::Status apply_step(float fallback_lr);
  // Parameter::zero_accumulators on each parameter.
  virtual tensor::Status zero_accumulators();

  virtual std::optional<float> psi_probe() const { return std::nullopt; }

  // Name -> copy of each parameter's value (shared storage).
  virtual tensor::Result<StateDict> state_dict() const;
  // Loads each parameter by name: MissingParameter for an absent name,
  // Parameter::load_value otherwise; stops at the first failure. Extra
  // entries are ignored.
  virtual tensor::Status load_state_dict(const StateDict& state);
};

}  // namespace qn::nn
