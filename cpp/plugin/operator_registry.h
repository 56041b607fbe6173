// The custom-operator registry: named tensor operations whose forward (and
// optional backward) steps are callables given at run time. Executing an
// operator checks its input count, runs the forward callable and publishes a
// TensorOp event (first input's and first output's shapes) on the plugin bus.
// The registry knows nothing of Python.
//
// Thread safety: one read-write lock guards the map; no callable runs under
// it (an execution holds its own handle of the record), so callables may use
// the registry themselves. A registered record is never modified.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::plugin {

using TensorRefs = std::vector<std::reference_wrapper<const tensor::Tensor>>;
using OperatorForwardFn =
    std::shared_ptr<const std::function<tensor::Result<std::vector<tensor::Tensor>>(const TensorRefs& inputs)>>;
using OperatorBackwardFn = std::shared_ptr<const std::function<tensor::Result<std::vector<tensor::Tensor>>(
    const TensorRefs& inputs, const TensorRefs& outputs, const TensorRefs& grad_outputs)>>;

struct OperatorSpec {
  std::string name;
  std::size_t num_inputs = 0;   // 0: any number
  std::size_t num_outputs = 0;  // 0: any number; stored, never compared here
  bool supports_inplace = false;
  bool differentiable = false;
  std::string description;
  std::vector<std::string> backends;
  std::unordered_map<std::string, std::string> attributes;
  OperatorForwardFn forward;
  OperatorBackwardFn backward;

  static OperatorSpec create(std::string name, std::size_t num_inputs, std::size_t num_outputs);
  OperatorSpec set_description(std::string text) &&;
  OperatorSpec push_backend(std::string backend) &&;
  OperatorSpec insert_attribute(std::string key, std::string value) &&;
  OperatorSpec set_forward(OperatorForwardFn f) &&;
  // Also marks the operator differentiable.
  OperatorSpec set_backward(OperatorBackwardFn b) &&;
  // "Forward function is required" without a forward callable.
  tensor::Result<OperatorSpec> build() &&;

  // Checks the input count, runs forward and publishes the TensorOp event.
  tensor::Result<std::vector<tensor::Tensor>> execute(const TensorRefs& inputs) const;
  tensor::Result<std::vector<tensor::Tensor>> run_backward(const TensorRefs& inputs,
                                                           const TensorRefs& outputs,
                                                           const TensorRefs& grad_outputs) const;
};

class OperatorRegistry {
 public:
  OperatorRegistry() = default;
  OperatorRegistry(const OperatorRegistry&) = delete;
  OperatorRegistry& operator=(const OperatorRegistry&) = delete;

  static OperatorRegistry& global();

  // "Operator '{}' is already registered" when the name is taken.
  tensor::Status register_operator(OperatorSpec spec);
  bool unregister(std::string_view name);
  std::vector<std::string> list() const;
  std::shared_ptr<const OperatorSpec> get(std::string_view name) const;
  // "Operator '{}' not found", or the result of OperatorSpec::execute.
  tensor::Result<std::vector<tensor::Tensor>> execute(std::string_view name, const TensorRefs& inputs) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const OperatorSpec>, TextHash, std::equal_to<>> ops_;
};

}  // namespace qn::plugin
