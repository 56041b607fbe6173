#include "pure/canvas/fractal_scheduler.h"

#include <cfloat>
#include <cmath>
#include <optional>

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

namespace {

// The unit-norm form of a relation of finite values whose f32 sum of squares
// overflows or leaves the normal range (values from about 1e19, or all below
// about 1e-19), which scaling by 1 / sqrt(sum) turned into zeros or a tensor
// off unit norm: the relation is first brought to a largest magnitude in
// [1, 2) by exact power-of-two scalings. Nothing for a relation of zeros or one
// holding NaN or an infinity.
std::optional<tensor::Result<Tensor>> rescaled_unit(const Tensor& relation) {
  float largest = 0.0f;
  for (const float v : relation.data()) {
    if (!std::isfinite(v)) return std::nullopt;
    largest = std::fmax(largest, std::fabs(v));
  }
  if (largest == 0.0f) return std::nullopt;
  // 2^k with k up to 149 does not fit an f32: two factors of about half of it.
  const int k = -std::ilogb(largest);
  auto scaled = tensor::scale_with_backend(relation, TensorBackend::Auto, std::ldexp(1.0f, k / 2));
  if (!scaled) return scaled;
  scaled = tensor::scale_with_backend(*scaled, TensorBackend::Auto, std::ldexp(1.0f, k - k / 2));
  if (!scaled) return scaled;
  const float s = tensor::squared_l2_norm_cpu(*scaled, "auto", std::nullopt);
  return tensor::scale_with_backend(*scaled, TensorBackend::Auto, 1.0f / std::sqrt(s));
}

}  // namespace

// After a removal: subtracting an infinite weight from an infinite running
// sum leaves NaN, which every later push and pop would keep although the
// queue may hold only finite weights. Such a sum is summed again over the
// queue in order; a finite sum is kept as it is.
void FractalScheduler::settle_total_weight(State& state) {
  if (std::isfinite(state.total_weight)) return;
  float sum = 0.0f;
  for (const FractalPatch& patch : state.queue) sum = sum + patch.weight();
  state.total_weight = sum;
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
  bool removed = false;
  while (q.size() >= state_->capacity) {
    state_->total_weight = state_->total_weight - q.front().weight();
    q.pop_front();
    removed = true;
  }
  if (removed) settle_total_weight(*state_);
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
  settle_total_weight(*state_);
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
  // Finite weights whose sum overflows, or whose sum is so small that its
  // reciprocal does, would fold into zeros or fail although the weighted mean
  // is defined: then every weight is scaled by one exact power of two that
  // brings the largest to [1, 2). Other queues keep the plain arithmetic.
  int shift = 0;
  {
    float plain_sum = 0.0f, largest = 0.0f;
    for (const FractalPatch& patch : q) {
      const float w = patch.weight();
      if (!(w > 0.0f)) continue;
      plain_sum = plain_sum + w;
      largest = std::fmax(largest, w);
    }
    if (largest > 0.0f && std::isfinite(largest) &&
        (!(plain_sum <= 0.5f * FLT_MAX) || !std::isfinite(1.0f / plain_sum))) {
      shift = -std::ilogb(largest);
    }
  }
  std::optional<Tensor> acc;
  float weight_sum = 0.0f;
  for (const FractalPatch& patch : q) {
    const float w = shift ? std::ldexp(patch.weight(), shift) : patch.weight();
    if (!(w > 0.0f)) continue;
    const float s = tensor::squared_l2_norm_cpu(patch.relation, "auto", std::nullopt);
    Tensor unit;
    auto rescaled = std::isinf(s) || (s >= 0.0f && s < FLT_MIN) ? rescaled_unit(patch.relation) : std::nullopt;
    if (rescaled) {
      if (!*rescaled) return std::move(*rescaled);
      unit = std::move(**rescaled);
    } else if (s != 0.0f) {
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
