/*
 * Builds operator records and runs them by name. A spec is filled through chained setters, checked
 * by build and handed to the registry, which keeps it as a shared constant record. Execution looks
 * the record up under a shared lock, releases the lock, then runs the forward callable and
 * publishes a TensorOp event on the global plugin bus.
 */
#include "plugin/operator_registry.h"

#include <mutex>

#include <fmt/format.h>

#include "plugin/registry.h"

namespace qn::plugin {

using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

OperatorSpec OperatorSpec::create(std::string name, std::size_t num_inputs, std::size_t num_outputs) {
  OperatorSpec s;
  s.name = std::move(name);
  s.num_inputs = num_inputs;
  s.num_outputs = num_outputs;
  return s;
}

// Like the other chained setters, it works only on an expiring spec and returns it by move, so a
// named spec needs std::move and must be assigned back from the result.
OperatorSpec OperatorSpec::set_description(std::string text) && {
  description = std::move(text);
  return std::move(*this);
}

OperatorSpec OperatorSpec::push_backend(std::string backend) && {
  backends.push_back(std::move(backend));
  return std::move(*this);
}

OperatorSpec OperatorSpec::insert_attribute(std::string key, std::string value) && {
  // A repeated key replaces the earlier value.
  attributes.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

OperatorSpec OperatorSpec::set_forward(OperatorForwardFn f) && {
  forward = std::move(f);
  return std::move(*this);
}

OperatorSpec OperatorSpec::set_backward(OperatorBackwardFn b) && {
  backward = std::move(b);
  differentiable = true;
  return std::move(*this);
}

// Tests only for the forward callable; name, counts and backends pass through as given.
Result<OperatorSpec> OperatorSpec::build() && {
  if (!forward) return tensor::fail(TensorError::generic("Forward function is required"));
  return std::move(*this);
}

Result<std::vector<Tensor>> OperatorSpec::execute(const TensorRefs& inputs) const {
  // A declared count of 0 turns the check off, while a count of 2 rejects one or three inputs
  // before the callable runs.
  if (num_inputs > 0 && inputs.size() != num_inputs)
    return tensor::fail(TensorError::generic(
        fmt::format("Operator '{}' expects {} inputs, got {}", name, num_inputs, inputs.size())));
  if (!forward) return tensor::fail(TensorError::generic("Forward function is required"));
  Result<std::vector<Tensor>> outputs = (*forward)(inputs);
  // A failed forward returns here, so the bus hears only of operators that succeeded.
  if (!outputs) return outputs;
  // The shapes stay empty when there is no first input or first output; otherwise they are rows
  // then columns, for example [2,3].
  PluginEvent::TensorOp event{name, {}, {}};
  if (!inputs.empty()) event.input_shape = {inputs.front().get().rows(), inputs.front().get().cols()};
  if (!outputs->empty()) event.output_shape = {outputs->front().rows(), outputs->front().cols()};
  PluginRegistry::global().event_bus().publish(PluginEvent(std::move(event)));
  return outputs;
}

// Passes the tensors on without checking their counts and, unlike execute, publishes no event.
Result<std::vector<Tensor>> OperatorSpec::run_backward(const TensorRefs& inputs, const TensorRefs& outputs,
                                                       const TensorRefs& grad_outputs) const {
  if (!backward)
    return tensor::fail(
        TensorError::generic(fmt::format("Operator '{}' does not support gradient computation", name)));
  return (*backward)(inputs, outputs, grad_outputs);
}

OperatorRegistry& OperatorRegistry::global() {
  static OperatorRegistry* const registry = new OperatorRegistry();  // never destroyed
  return *registry;
}

tensor::Status OperatorRegistry::register_operator(OperatorSpec spec) {
  // Built before the lock and declared ahead of it, so when the name is taken the rejected record
  // is destroyed after the lock is released.
  auto record = std::make_shared<const OperatorSpec>(std::move(spec));
  std::unique_lock lock(mutex_);
  if (ops_.contains(record->name))
    return tensor::fail(TensorError::generic(fmt::format("Operator '{}' is already registered", record->name)));
  // The key is copied from the record before the handle is moved into the map, because a pair
  // builds its first member before its second.
  ops_.emplace(record->name, std::move(record));
  return {};
}

bool OperatorRegistry::unregister(std::string_view name) {
  std::shared_ptr<const OperatorSpec> removed;  // released after the lock
  std::unique_lock lock(mutex_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return false;
  removed = std::move(it->second);
  ops_.erase(it);
  return true;
}

std::vector<std::string> OperatorRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(ops_.size());
  // Names come out in hash map order, which is unspecified; sort them where a stable order
  // matters.
  for (const auto& entry : ops_) names.push_back(entry.first);
  return names;
}

std::shared_ptr<const OperatorSpec> OperatorRegistry::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : it->second;
}

Result<std::vector<Tensor>> OperatorRegistry::execute(std::string_view name, const TensorRefs& inputs) const {
  // The handle keeps the record alive through the call, even if another thread unregisters the
  // name meanwhile.
  std::shared_ptr<const OperatorSpec> record = get(name);
  if (!record) return tensor::fail(TensorError::generic(fmt::format("Operator '{}' not found", name)));
  return record->execute(inputs);
}

}  // namespace qn::plugin
