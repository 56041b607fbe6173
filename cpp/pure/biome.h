// A weighted collection of equally shaped tensors under one topos. Every shoot
// is saturated and guarded by the topos when absorbed (the caller's tensor is
// never changed: saturation writes a copy-on-write copy); the canopy is the
// topos-saturated weighted mean of the shoots.
//
// A plain value without a lock: absorb and clear need exclusive access, the
// rest shared access. A failed operation leaves every field as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "pure/topos.h"
#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::pure {

class TensorBiome {
 public:
  explicit TensorBiome(OpenCartesianTopos topos) : topos_(std::move(topos)) {}

  // `label` names the tensor in the topos's errors and in the metadata event;
  // it must outlive them (a static text or a label that is never freed). The
  // weight must be finite and > 0 (NonPositiveWeight).
  Status absorb_weighted(const char* label, Tensor tensor, float weight);
  Status absorb(const char* label, Tensor tensor) { return absorb_weighted(label, std::move(tensor), 1.0f); }

  Result<Tensor> canopy() const { return canopy_with_backend(tensor::TensorBackend::Auto); }
  Result<Tensor> canopy_with_backend(tensor::TensorBackend backend) const;

  void clear();

  std::size_t len() const { return shoots_.size(); }
  bool is_empty() const { return shoots_.empty(); }
  const std::vector<float>& weights() const { return weights_; }
  const std::vector<Tensor>& shoots() const { return shoots_; }
  float total_weight() const { return total_weight_; }
  const OpenCartesianTopos& topos() const { return topos_; }
  const std::optional<tensor::Shape>& shape() const { return shape_; }

 private:
  std::optional<tensor::Shape> shape_;
  std::vector<Tensor> shoots_;
  std::vector<float> weights_;
  OpenCartesianTopos topos_;
  float total_weight_ = 0.0f;
};

}  // namespace qn::pure
