/*
 * Supplies the default behaviour of a layer, nearly all of it built on the two parameter visits. A
 * layer that overrides the visits gets gradient attachment, optimizer steps, accumulator resets
 * and state dictionaries from the walks here, while the remaining hooks and probes succeed or
 * return nothing. The walks hand visitor errors back to the caller and undo nothing, so parameters
 * handled before a failure keep their changes.
 */
#include "nn/module.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/checks.h"
#include "tensor/cpu_pool.h"

#include "nn/execution.h"
#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::Status;
using tensor::Tensor;

namespace {

// Profiling is adder-bound at about a nanosecond per value: below this many
// values in all, one thread does it.
constexpr std::size_t kParallelProfileValues = std::size_t{1} << 16;

}  // namespace

// Succeeds without calling the visitor, so for a layer without parameters the walks below are
// successful no-ops.
Status Module::visit_parameters(const ParameterVisitor&) const { return {}; }
Status Module::visit_parameters_mut(const ParameterVisitorMut&) { return {}; }

// Runs backward once per band with a non-zero gradient and sums the input gradients. Those calls
// also accumulate parameter gradients, so an error in a later band leaves the earlier bands'
// contributions in place.
tensor::Result<Tensor> Module::backward_bands(const Tensor& input, const GradientBands& bands) {
  auto total = Tensor::zeros(input.rows(), input.cols());
  if (!total) return total;
  for (const Tensor* band : {&bands.above(), &bands.here(), &bands.beneath()}) {
    auto norm = tensor::squared_l2_norm_with_backend(*band, tensor_util_backend(band->rows() * band->cols()));
    if (!norm) return tensor::fail(norm.error());
    // A zero band would add nothing to the sum, so its backward call is saved. If all three are
    // zero, the result is the zero tensor.
    if (*norm == 0.0f) continue;
    auto grad = backward(input, *band);
    if (!grad) return grad;
    const tensor::TensorBackend route = tensor_util_backend(total->rows() * total->cols());
    if (auto ok = tensor::add_scaled_with_backend(*total, *grad, route, 1.0f); !ok) return tensor::fail(ok.error());
  }
  return total;
}

Status Module::reserved_hook_one() { return {}; }
Status Module::reserved_hook_two() { return {}; }
Status Module::before_band_backward(const BandSnapshot&) { return {}; }
Status Module::after_band_backward() { return {}; }
Status Module::infuse_text(std::string_view) { return {}; }
Status Module::set_training(bool) { return {}; }
// train and eval both go through set_training, so a layer with modes needs to override only that.
Status Module::train() { return set_training(true); }
Status Module::eval() { return set_training(false); }

Status Module::attach_hypergrad(float curvature, float learning_rate) {
  return visit_parameters_mut(
      [=](Parameter& p) { return p.attach_hypergrad(curvature, learning_rate); });
}

Status Module::attach_hypergrad_with_topos(float curvature, float learning_rate,
                                           const pure::OpenCartesianTopos& topos) {
  return visit_parameters_mut(
      [&](Parameter& p) { return p.attach_hypergrad_with_topos(topos, curvature, learning_rate); });
}

Status Module::attach_realgrad(float learning_rate) {
  return visit_parameters_mut([=](Parameter& p) { return p.attach_realgrad(learning_rate); });
}

Status Module::apply_step(float fallback_lr) {
  return visit_parameters_mut([=](Parameter& p) { return p.apply_step(fallback_lr); });
}

// Without a policy this is the plain step. Otherwise it makes up to two walks, one listing the
// parameters for profiling and one stepping them, and the second matches profiles by position.
Status Module::apply_step_with_policy(StepPolicy* policy, float fallback_lr) {
  if (policy == nullptr) return visit_parameters_mut([=](Parameter& p) { return p.apply_step(fallback_lr); });
  // A parameter's step changes only its own accumulators, so every profile
  // the policy will be shown can be made before the first step: they are made
  // in parallel over the parameters, and the policy is still asked parameter
  // by parameter in the visiting order. A parameter met twice is stepped with
  // a profile of its own at the time.
  std::vector<Parameter*> order;
  const Status listed = visit_parameters_mut([&order](Parameter& p) -> Status {
    order.push_back(&p);
    return {};
  });
  std::vector<PolicyProfile> ahead;
  // When this fails, ahead stays empty and the stepping walk passes null profiles; an error while
  // listing is not returned here. A single parameter leaves nothing to share between threads.
  if (listed && order.size() > 1 && std::isfinite(fallback_lr) && fallback_lr > 0.0f) {
    // Sorting a copy puts duplicates side by side for the check and keeps order in visiting order,
    // which the index matching below needs.
    std::vector<Parameter*> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
      const std::size_t segments = std::max<std::size_t>(policy->segment_count(), 1);
      std::size_t values = 0;
      for (const Parameter* p : order) values += element_count(p->value());
      ahead.resize(order.size());
      // The cost per item is the average parameter size plus one: 300 values in 3 parameters give
      // 101. Each task writes only its own slots of ahead.
      tensor::for_each_chunk(order.size(), values / order.size() + 1, kParallelProfileValues,
                             [&](std::size_t b, std::size_t e) {
                               for (std::size_t i = b; i < e; ++i) ahead[i] = order[i]->policy_profile(segments);
                             });
    }
  }
  std::size_t index = 0;
  return visit_parameters_mut([&](Parameter& p) {
    const std::size_t i = index++;
    // The address check guards against a second walk that visits in another order: a profile is
    // used only for the parameter it was made from.
    const PolicyProfile* profile = i < ahead.size() && order[i] == &p ? &ahead[i] : nullptr;
    return p.apply_step_with_policy(policy, fallback_lr, profile);
  });
}

Status Module::zero_accumulators() {
  return visit_parameters_mut([](Parameter& p) -> Status {
    p.zero_accumulators();
    return {};
  });
}

std::optional<float> Module::psi_probe() const { return std::nullopt; }

std::optional<telemetry::PsychoidSample> Module::psychoid_sample(const Tensor&, const Tensor&) const {
  return std::nullopt;
}

std::optional<ReservedQueryResult> Module::reserved_query() const { return std::nullopt; }

// Keyed by name, so if two parameters share a name the one visited later wins.
tensor::Result<StateDict> Module::state_dict() const {
  StateDict map;
  auto status = visit_parameters([&map](const Parameter& p) -> Status {
    map.insert_or_assign(p.name(), p.value());
    return {};
  });
  if (!status) return tensor::fail(status.error());
  return map;
}

// Not atomic: a missing name or failed load stops the walk with the earlier parameters already
// replaced.
Status Module::load_state_dict(const StateDict& state) {
  return visit_parameters_mut([&state](Parameter& p) -> Status {
    auto it = state.find(p.name());
    if (it == state.end()) return tensor::fail(tensor::TensorError::missing_parameter(p.name()));
    return p.load_value(it->second);
  });
}

}  // namespace qn::nn
