#include "pure/canvas/fractal_scheduler.h"

#include <cmath>

#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace qn::pure {

using tensor::Tensor;
using tensor::TensorBackend;
using tensor::TensorError;

tensor::Result<FractalPatch> FractalPatch::create(Tensor relation, float coherence, float tension,
                                                  std::uint32_t depth) {
  if (!(coherence > 0.0f)) return tensor::fail(TensorError::non_positive_coherence(coherence));
  if (!(tension > 0.0f)) return tensor::fail(TensorError::non_positive_tension(tension));
  return FractalPatch{std::move(relation), coherence, tension, depth};
}

tensor::Result<FractalScheduler> FractalScheduler::create(std::size_t capacity) {
  if (capacity == 0) return tensor::fail(TensorError::empty_input("fractal scheduler capacity"));
  auto state = std::make_shared<State>();
  state->capacity = capacity;
  return FractalScheduler(std::move(state));
}

void FractalScheduler::push(FractalPatch patch) {
  std::lock_guard lock(state_->mutex);
  auto& q = state_->queue;
  while (q.size() >= state_->capacity) {
    state_->total_weight = state_->total_weight - q.front().weight();
    q.pop_front();
  }
  state_->total_weight = state_->total_weight + patch.weight();
  q.push_back(std::move(patch));
}

std::optional<FractalPatch> FractalScheduler::pop() {
  std::lock_guard lock(state_->mutex);
  auto& q = state_->queue;
  if (q.empty()) return std::nullopt;
  FractalPatch patch = std::move(q.front());
  q.pop_front();
  state_->total_weight = state_->total_weight - patch.weight();
  return patch;
}

std::size_t FractalScheduler::len() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t FractalScheduler::capacity() const {
  std::lock_guard lock(state_->mutex);
  return state_->capacity;
}

float FractalScheduler::total_weight() const {
  std::lock_guard lock(state_->mutex);
  return state_->total_weight;
}

tensor::Result<Tensor> FractalScheduler::fold() const {
  std::lock_guard lock(state_->mutex);
  const auto& q = state_->queue;
  if (q.empty()) return tensor::fail(TensorError::empty_input("fractal scheduler queue"));
  std::optional<Tensor> acc;
  float weight_sum = 0.0f;
  for (const FractalPatch& patch : q) {
    const float w = patch.weight();
    if (!(w > 0.0f)) continue;
    const float s = tensor::squared_l2_norm_cpu(patch.relation, "auto", std::nullopt);
    Tensor unit;
    if (s != 0.0f) {
      auto scaled = tensor::scale_with_backend(patch.relation, TensorBackend::Auto, 1.0f / std::sqrt(s));
      if (!scaled) return scaled;
      unit = std::move(*scaled);
    } else {
      auto zeros = Tensor::zeros(patch.relation.rows(), patch.relation.cols());
      if (!zeros) return zeros;
      unit = std::move(*zeros);
    }
    if (!acc) {
      auto first = tensor::scale_with_backend(unit, TensorBackend::Auto, w);
      if (!first) return first;
      acc = std::move(*first);
    } else if (auto ok = tensor::add_scaled_with_backend(*acc, unit, TensorBackend::Auto, w); !ok) {
      return tensor::fail(ok.error());
    }
    weight_sum = weight_sum + w;
  }
  if (!acc) return tensor::fail(TensorError::empty_input("fractal scheduler queue"));
  if (weight_sum > 0.0f) return tensor::scale_with_backend(*acc, TensorBackend::Auto, 1.0f / weight_sum);
  return std::move(*acc);
}

}  // namespace qn::pure
