#include "nn/module.h"

namespace qn::nn {

tensor::Status Module::visit_parameters(const ParameterVisitor&) const { return {}; }
tensor::Status Module::visit_parameters_mut(const ParameterVisitorMut&) { return {}; }
tensor::Status Module::set_training(bool) { return {}; }

tensor::Status Module::apply_step(float fallback_lr) {
  return visit_parameters_mut([fallback_lr](Parameter& p) { return p.apply_step(fallback_lr); });
}

tensor::Status Module::zero_accumulators() {
  return visit_parameters_mut([](Parameter& p) -> tensor::Status {
    p.zero_accumulators();
    return {};
  });
}

tensor::Result<StateDict> Module::state_dict() const {
  StateDict map;
  auto status = visit_parameters([&map](const Parameter& p) -> tensor::Status {
    map.insert_or_assign(p.name(), p.value());
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return map;
}

tensor::Status Module::load_state_dict(const StateDict& state) {
  return visit_parameters_mut([&state](Parameter& p) -> tensor::Status {
    auto it = state.find(p.name());
    if (it == state.end()) return std::unexpected(tensor::TensorError::missing_parameter(p.name()));
    return p.load_value(it->second);
  });
}

}  // namespace qn::nn
