#include "pure/biome.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <vector>

#include "pure/events.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"

namespace qn::pure {

using tensor::TensorError;

namespace {

// Room for one more element, grown geometrically: reserving exactly size() + 1
// would reallocate, and move every element, on each append.
template <class T>
void reserve_one_more(std::vector<T>& v) {
  if (v.size() < v.capacity()) return;
  const std::size_t n = v.size();
  v.reserve(n < 4 ? 4 : n > v.max_size() / 2 ? n + 1 : 2 * n);
}

}  // namespace

Status TensorBiome::absorb_weighted(const char* label, Tensor tensor, float weight) {
  if (!std::isfinite(weight) || !(weight > 0.0f)) return tensor::fail(TensorError::non_positive_weight(weight));
  if (auto ok = topos_.saturate_tensor(label, tensor); !ok) return ok;
  const tensor::Shape shape = tensor.shape();
  if (shape_ && *shape_ != shape) return tensor::fail(TensorError::shape_mismatch(*shape_, shape));
  // Reserve first so that the appends below cannot fail half-way.
  reserve_one_more(shoots_);
  reserve_one_more(weights_);
  if (!shape_) shape_ = shape;
  total_weight_ = total_weight_ + weight;
  shoots_.push_back(std::move(tensor));
  weights_.push_back(weight);
  tensor::emit_op_event("tensor_biome_absorb_weighted", {shape.rows, shape.cols}, {shoots_.size()});
  emit_biome_absorb_metadata("tensor_biome_absorb_weighted", label, shape.rows, shape.cols, *this, weight);
  return {};
}

Result<Tensor> TensorBiome::canopy_with_backend(tensor::TensorBackend backend) const {
  if (!shape_ || shoots_.empty()) return tensor::fail(TensorError::empty_input("tensor_biome"));
  // Finite weights can add up to infinity; its reciprocal 0 would turn the
  // weighted mean into zeros.
  if (!(total_weight_ > 0.0f) || !std::isfinite(total_weight_)) {
    return tensor::fail(TensorError::non_positive_weight(total_weight_));
  }
  const std::size_t rows = shape_->rows, cols = shape_->cols;
  const std::size_t n = std::min(weights_.size(), shoots_.size());
  // The weighted sum is at most total_weight times the largest shoot value,
  // which the topos's saturation bounds (every absorbed shoot was saturated);
  // when it could overflow, or the reciprocal of a subnormal total does, the
  // weights are all scaled by one power of two (exactly) so that the total
  // lies in [1, 2): the mean is the same, and other biomes keep their bits.
  int shift = 0;
  if (!std::isfinite(1.0f / total_weight_) ||
      static_cast<double>(std::fabs(topos_.saturation())) * static_cast<double>(total_weight_) >
          0.5 * static_cast<double>(std::numeric_limits<float>::max())) {
    shift = -std::ilogb(total_weight_);
  }
  auto acc = Tensor::from_aligned(rows, cols, tensor::AlignedVec::zeroed(rows * cols), tensor::Layout::row_major());
  if (!acc) return acc;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = shift ? std::ldexp(weights_[i], shift) : weights_[i];
    if (auto ok = tensor::add_scaled_with_backend(*acc, shoots_[i], backend, w); !ok) {
      return tensor::fail(ok.error());
    }
  }
  const float total = shift ? std::ldexp(total_weight_, shift) : total_weight_;
  auto mean = tensor::scale_with_backend(*acc, backend, 1.0f / total);
  if (!mean) return mean;
  if (auto ok = topos_.saturate_tensor("tensor_biome_canopy", *mean); !ok) return tensor::fail(ok.error());
  tensor::emit_op_event("tensor_biome_canopy", {shoots_.size(), rows, cols}, {rows, cols});
  emit_biome_canopy_metadata("tensor_biome_canopy", tensor::tensor_backend_label(backend), rows, cols, *this);
  return mean;
}

void TensorBiome::clear() {
  shoots_.clear();
  weights_.clear();
  total_weight_ = 0.0f;
  shape_.reset();
}

}  // namespace qn::pure
