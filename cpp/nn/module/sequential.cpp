#include "nn/module/sequential.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/parameter.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

void Sequential::push(std::unique_ptr<Module> layer) {
  kept_.reset();
  children_.push_back(std::move(layer));
}

namespace {

// Bitwise equality: an imported buffer that its producer wrote keeps its
// storage, so only its values tell that the kept outputs are no longer those
// of this input.
bool same_values(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

Result<std::vector<Tensor>> Sequential::run_children(const Tensor& input) const {
  std::vector<Tensor> outputs;
  outputs.reserve(children_.size());
  const Tensor* x = &input;
  for (const auto& child : children_) {
    auto y = child->forward(*x);
    if (!y) return fail(y.error());
    outputs.push_back(std::move(*y));
    x = &outputs.back();
  }
  return outputs;
}

Result<Tensor> Sequential::forward(const Tensor& input) const {
  kept_.reset();
  if (children_.empty()) return input;
  auto outputs = run_children(input);
  if (!outputs) return fail(outputs.error());
  Tensor result = outputs->back();
  // Writes through the library give a written tensor new storage; only an
  // imported buffer can change under the same storage, so only its values are
  // copied.
  std::optional<tensor::AlignedVec> values;
  if (input.storage()->is_foreign()) values = tensor::AlignedVec::from_span(input.data());
  kept_ = KeptPass{input, std::move(values), std::move(*outputs), false};
  return result;
}

std::optional<Sequential::KeptPass> Sequential::take_kept(const Tensor& input) {
  std::optional<KeptPass> kept = std::move(kept_);
  kept_.reset();
  if (kept && kept->input.storage_id() == input.storage_id() && kept->input.shape() == input.shape() &&
      kept->input.layout() == input.layout() && kept->outputs.size() == children_.size() &&
      (!kept->values || same_values(kept->values->span(), input.data())))
    return kept;
  return std::nullopt;
}

Result<Tensor> Sequential::backward(const Tensor& input, const Tensor& grad_output) {
  if (children_.empty()) return grad_output;
  std::optional<KeptPass> kept = take_kept(input);
  std::vector<Tensor> recomputed;
  if (!kept) {
    auto outputs = run_children(input);
    if (!outputs) return fail(outputs.error());
    recomputed = std::move(*outputs);
  }
  const std::vector<Tensor>& outputs = kept ? kept->outputs : recomputed;
  Tensor g = grad_output;
  for (std::size_t k = children_.size(); k-- > 0;) {
    const Tensor& child_input = k == 0 ? input : outputs[k - 1];
    const bool last = k + 1 == children_.size();
    auto next = children_[k]->backward(child_input, g);
    if (!next && last && kept && kept->refused && next.error().kind() == TensorError::Kind::EmptyInput) {
      // The refused call took the last child's own cache (a layer whose
      // failed backward drops it): that child alone runs its forward again.
      if (auto y = children_[k]->forward(child_input); !y) return fail(y.error());
      next = children_[k]->backward(child_input, g);
    }
    if (!next) {
      // The last child refused the gradient before any child ran backward:
      // the kept pass goes back, so a retried backward works on the forward
      // that produced the output (its dropout masks, its running statistics
      // moved once) as if the failed call had not been made.
      if (kept && last) {
        kept->refused = true;
        kept_ = std::move(kept);
      }
      return fail(next.error());
    }
    g = std::move(*next);
  }
  return g;
}

Result<Tensor> Sequential::backward_bands(const Tensor& input, const GradientBands& bands) {
  bool any = false;
  // Only the sum of the bands is run backward: the bands themselves are not read.
  for (std::size_t b = 0; b < 3; ++b) {
    auto norm = bands.squared_norm(b, tensor_util_backend(bands.values()));
    if (!norm) return fail(norm.error());
    if (*norm != 0.0f) any = true;  // NaN counts as non-zero
  }
  if (!any) {
    kept_.reset();
    return Tensor::zeros(input.rows(), input.cols());
  }
  auto sum = bands.combined();
  if (!sum) return fail(sum.error());
  return backward(input, *sum);
}

Status Sequential::visit_parameters(const ParameterVisitor& visit) const {
  for (const auto& child : children_)
    if (auto ok = child->visit_parameters(visit); !ok) return ok;
  return {};
}

Status Sequential::visit_parameters_mut(const ParameterVisitorMut& visit) {
  // A visit that leaves every value as it was (tapes attached, rates scaled,
  // accumulators scaled or cleared) keeps the kept pass: its forward is still
  // the one these values give. One that changed a value drops it.
  bool changed = false;
  const ParameterVisitorMut watched = [&](Parameter& parameter) -> Status {
    const std::uint64_t before = parameter.value_version();
    Status ok = visit(parameter);
    if (parameter.value_version() != before) changed = true;
    return ok;
  };
  Status result;
  for (const auto& child : children_) {
    result = child->visit_parameters_mut(watched);
    if (!result) break;
  }
  if (changed) kept_.reset();
  return result;
}

Status Sequential::infuse_text(std::string_view text) {
  kept_.reset();
  for (const auto& child : children_)
    if (auto ok = child->infuse_text(text); !ok) return ok;
  return {};
}

Status Sequential::set_training(bool training) {
  kept_.reset();
  training_ = training;
  for (const auto& child : children_)
    if (auto ok = child->set_training(training); !ok) return ok;
  return {};
}

Result<StateDict> Sequential::state_dict() const {
  StateDict result;
  for (const auto& child : children_) {
    auto part = child->state_dict();
    if (!part) return fail(part.error());
    for (auto& [key, value] : *part) {
      if (result.contains(key))
        return fail(TensorError::serialization_error("duplicate state key '" + key + "' in container"));
      result.emplace(key, std::move(value));
    }
  }
  return result;
}

Status Sequential::load_state_dict(const StateDict& state) {
  kept_.reset();
  for (const auto& child : children_)
    if (auto ok = child->load_state_dict(state); !ok) return ok;
  return {};
}

}  // namespace qn::nn
