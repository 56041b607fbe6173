#include "nn/module/module.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/module/checks.h"
#include "tensor/kernels/cpu_pool.h"

#include "nn/module/execution.h"
#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::Status;
using tensor::Tensor;

namespace {

// Profiling is adder-bound at about a nanosecond per value: below this many
// values in all, one thread does it.
constexpr std::size_t kParallelProfileValues = std::size_t{1} << 16;

// The parameters' indices in `threads` groups of about equal size (largest
// parameter first, each into the group with the fewest values so far); one
// group per pool participant, so the calling thread profiles the largest
// parameter itself while the workers take the others. Profiles do not depend
// on where they are made.
std::vector<std::vector<std::size_t>> profile_groups(const std::vector<Parameter*>& order, std::size_t threads) {
  std::vector<std::size_t> by_size(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return element_count(order[a]->value()) > element_count(order[b]->value());
  });
  std::vector<std::vector<std::size_t>> groups(std::max<std::size_t>(threads, 1));
  std::vector<std::size_t> load(groups.size(), 0);
  for (std::size_t i : by_size) {
    const std::size_t g = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    groups[g].push_back(i);
    load[g] += element_count(order[i]->value()) + 1;
  }
  return groups;
}

}  // namespace

Status Module::visit_parameters(const ParameterVisitor&) const { return {}; }
Status Module::visit_parameters_mut(const ParameterVisitorMut&) { return {}; }

tensor::Result<Tensor> Module::backward_bands(const Tensor& input, const GradientBands& bands) {
  auto total = Tensor::zeros(input.rows(), input.cols());
  if (!total) return total;
  for (const Tensor* band : {&bands.above(), &bands.here(), &bands.beneath()}) {
    auto norm = tensor::squared_l2_norm_with_backend(*band, tensor_util_backend(band->rows() * band->cols()));
    if (!norm) return tensor::fail(norm.error());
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
  if (listed && order.size() > 1 && std::isfinite(fallback_lr) && fallback_lr > 0.0f) {
    std::vector<Parameter*> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
      const std::size_t segments = std::max<std::size_t>(policy->segment_count(), 1);
      ahead.resize(order.size());
      // Profiles the policy already holds serve when they list every parameter.
      const std::span<const AheadProfile> given = policy->ahead_profiles();
      bool listed_ahead = given.size() == order.size();
      for (std::size_t i = 0; listed_ahead && i < order.size(); ++i) listed_ahead = given[i].parameter == order[i];
      if (listed_ahead) {
        for (std::size_t i = 0; i < order.size(); ++i) ahead[i] = given[i].profile;
      } else {
        const std::vector<std::vector<std::size_t>> groups = profile_groups(order, tensor::pool_thread_count());
        std::size_t values = 0;
        for (const Parameter* p : order) values += element_count(p->value());
        tensor::for_each_chunk(groups.size(), values / groups.size() + 1, kParallelProfileValues,
                               [&](std::size_t b, std::size_t e) {
                                 for (std::size_t g = b; g < e; ++g)
                                   for (std::size_t i : groups[g]) ahead[i] = order[i]->policy_profile(segments);
                               });
      }
    }
  }
  std::size_t index = 0;
  return visit_parameters_mut([&](Parameter& p) {
    const std::size_t i = index++;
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

tensor::Result<StateDict> Module::state_dict() const {
  StateDict map;
  auto status = visit_parameters([&map](const Parameter& p) -> Status {
    map.insert_or_assign(p.name(), p.value());
    return {};
  });
  if (!status) return tensor::fail(status.error());
  return map;
}

Status Module::load_state_dict(const StateDict& state) {
  return visit_parameters_mut([&state](Parameter& p) -> Status {
    auto it = state.find(p.name());
    if (it == state.end()) return tensor::fail(tensor::TensorError::missing_parameter(p.name()));
    return p.load_value(it->second);
  });
}

}  // namespace qn::nn
