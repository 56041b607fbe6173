// The interface of every layer and container: 24 operations in a fixed order
// (the order is part of the interface), most with a default that a layer keeps
// unless it has something of its own to do.
//
//   computation        1 forward, 2 backward, 5 backward_bands with its hooks
//                      8 before_band_backward and 9 after_band_backward
//   parameter access   3 visit_parameters, 4 visit_parameters_mut, and the
//                      defaults built on them: 14-16 tape attachment, 17-18
//                      steps, 19 zero_accumulators, 23-24 state dictionaries
//   mode and probes    10 infuse_text, 11-13 set_training/train/eval,
//                      20 psi_probe, 21 psychoid_sample
//   reserved           6, 7 (hooks) and 22 (query): no caller in the system
//
// Every fallible operation returns success or the first TensorError, handed
// back unchanged; what earlier parameters received stays done. The trainer,
// its evaluation pass and the state-file code reach a layer only through this
// interface.
//
// Thread safety: a module is used by one thread at a time. forward() takes it
// read-only but may fill interior cells (caches, masks, running statistics);
// every other changing operation takes it for modification.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "nn/module/band_snapshot.h"
#include "nn/module/gradient_bands.h"
#include "nn/module/parameter.h"
#include "pure/topos.h"
#include "telemetry/psychoid/psychoid.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Parameter name -> value (shared storage); no order.
using StateDict = std::unordered_map<std::string, tensor::Tensor>;

using ParameterVisitor = std::function<tensor::Status(const Parameter&)>;
using ParameterVisitorMut = std::function<tensor::Status(Parameter&)>;

// The payload of the reserved query; no layer answers it.
using ReservedQueryResult = std::monostate;

class Module {
 public:
  virtual ~Module() = default;

  // 1. The layer's output; every layer implements it.
  virtual tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const = 0;
  // 2. The gradient with respect to the input; accumulates the layer's
  // parameter gradients through Parameter::accumulate.
  virtual tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) = 0;
  // 3, 4. Each parameter once, in the layer's fixed order; the first visitor
  // error stops the walk and is returned. Default: no parameters.
  virtual tensor::Status visit_parameters(const ParameterVisitor& visit) const;
  virtual tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit);
  // 5. Default: zeros of the input's shape, plus backward(input, band) for
  // each of above, here, beneath whose squared norm is not exactly 0 (NaN
  // counts as non-zero). All bands zero: backward is never called.
  virtual tensor::Result<tensor::Tensor> backward_bands(const tensor::Tensor& input, const GradientBands& bands);
  // 6, 7. Success.
  virtual tensor::Status reserved_hook_one();
  virtual tensor::Status reserved_hook_two();
  // 8, 9. Success.
  virtual tensor::Status before_band_backward(const BandSnapshot& snapshot);
  virtual tensor::Status after_band_backward();
  // 10. Default: success, text ignored.
  virtual tensor::Status infuse_text(std::string_view text);
  // 11. Default: success, nothing stored. 12, 13: set_training(true / false).
  virtual tensor::Status set_training(bool training);
  virtual tensor::Status train();
  virtual tensor::Status eval();
  // 14-16. Parameter::attach_* on each parameter (each gets its own topos copy).
  virtual tensor::Status attach_hypergrad(float curvature, float learning_rate);
  virtual tensor::Status attach_hypergrad_with_topos(float curvature, float learning_rate,
                                                     const pure::OpenCartesianTopos& topos);
  virtual tensor::Status attach_realgrad(float learning_rate);
  // 17. Parameter::apply_step on each parameter.
  virtual tensor::Status apply_step(float fallback_lr);
  // 18. Parameter::apply_step_with_policy on each parameter; without a policy
  // (null) the same visit as apply_step.
  virtual tensor::Status apply_step_with_policy(StepPolicy* policy, float fallback_lr);
  // 19. Parameter::zero_accumulators on each parameter.
  virtual tensor::Status zero_accumulators();
  // 20-22. Default: none.
  virtual std::optional<float> psi_probe() const;
  virtual std::optional<telemetry::PsychoidSample> psychoid_sample(const tensor::Tensor& input,
                                                                   const tensor::Tensor& prediction) const;
  virtual std::optional<ReservedQueryResult> reserved_query() const;
  // 23. Name -> copy of each parameter's value (shared storage); a later
  // parameter with an equal name replaces the earlier entry.
  virtual tensor::Result<StateDict> state_dict() const;
  // 24. Parameter::load_value for each parameter by name; MissingParameter
  // for an absent name stops the walk (earlier parameters keep their new
  // values). Entries that name no parameter are ignored.
  virtual tensor::Status load_state_dict(const StateDict& state);
};

}  // namespace qn::nn
