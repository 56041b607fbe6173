// The open Cartesian topos: a saturation window that keeps values bounded and
// finite, a volume and depth limit for guarded tensors, and the Z-box site whose
// guards check boxes (products of hyperbolic balls with a density), covers and
// probability slices.
//
// Every type here is a plain value, copied freely and safe to read from any
// number of threads; the saturating operations write only the caller's values
// (a tensor through its copy-on-write storage). Failures are TensorError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::pure {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

// A product of hyperbolic balls with a density. Centres take part only through
// their lengths (the factor dimensions).
class ZBox {
 public:
  // At least one factor, as many radii as centres, every centre non-empty and
  // finite, every radius finite and > 0, a finite density.
  static Result<ZBox> create(std::vector<std::vector<float>> centers, std::vector<float> radii, float density);

  const std::vector<std::vector<float>>& centers() const { return centers_; }
  const std::vector<float>& radii() const { return radii_; }
  float density() const { return density_; }
  std::size_t arity() const { return radii_.size(); }

  // Product over the factors of the n-ball volume of radius rho at curvature K
  // (composite Simpson rule over 64 intervals).
  Result<float> hyperbolic_volume(float curvature) const;
  // density x hyperbolic_volume.
  Result<float> probability_mass(float curvature) const;

 private:
  ZBox() = default;
  std::vector<std::vector<float>> centers_;
  std::vector<float> radii_;
  float density_ = 1.0f;
};

// Counts and sums of one probability-slice guard, handed to its metadata event.
struct ProbabilityGuardReport {
  float raw_sum = 0.0f;
  float guarded_sum = 0.0f;
  float renorm_sum = 0.0f;
  float final_sum = 0.0f;
  float mass_deviation = 0.0f;
  std::uint64_t non_finite = 0;
  std::uint64_t negative = 0;
  std::uint64_t saturated = 0;
  std::uint64_t clipped = 0;
  std::uint64_t lifted = 0;
  bool renormalised = false;
};

struct ZBoxSite {
  float curvature = -1.0f;
  float radius_min = 0.001f;
  float radius_max = 64.0f;
  float density_min = 1e-6f;
  float density_max = 1000.0f;
  float mass_tolerance = 1e-5f;

  // The default windows at `curvature` (no check of the curvature).
  static ZBoxSite default_for(float curvature);

  Status guard_box(const ZBox& box) const;
  Status guard_cover(std::span<const ZBox> boxes) const;
  // Rewrites arbitrary non-negative weights into a probability vector inside
  // the density window; `saturation` caps each raw value first. On an error
  // the slice keeps the values written so far. `label` must outlive the error.
  Status guard_probability_slice(const char* label, std::span<float> values, float saturation) const;
};

class OpenCartesianTopos {
 public:
  static constexpr float kDefaultPorosity = 0.2f;

  // Checks curvature < 0, tolerance > 0, saturation > 0 (NaN rejected), then
  // max_depth and max_volume non-zero, in this order.
  static Result<OpenCartesianTopos> create(float curvature, float tolerance, float saturation, std::size_t max_depth,
                                           std::size_t max_volume);
  // The same value without any check (porosity 0.2, the default site of
  // `curvature`): the tapes build their default topos and retune this way.
  static OpenCartesianTopos from_parts(float curvature, float tolerance, float saturation, std::size_t max_depth,
                                       std::size_t max_volume);

  float curvature() const { return curvature_; }
  float tolerance() const { return tolerance_; }
  float saturation() const { return saturation_; }
  float porosity() const { return porosity_; }
  std::size_t max_depth() const { return max_depth_; }
  std::size_t max_volume() const { return max_volume_; }
  const ZBoxSite& site() const { return site_; }

  // The soft clip of one value: non-finite values become 0, values inside the
  // window stay, values outside are pulled to between (1 - porosity/4)·W and W.
  float saturate(float value) const;
  void saturate_slice(std::span<float> values) const;
  // Saturates the stored values (copy-on-write), then guards the result; the
  // tensor stays saturated even when the guard fails. `label` names the data in
  // the errors and must outlive them (a static text).
  Status saturate_tensor(const char* label, Tensor& tensor) const;
  // Volume limit, then the first non-finite stored value; never modifies the tensor.
  Status guard_tensor(const char* label, const Tensor& tensor) const;
  Status ensure_loop_free(std::size_t depth) const;
  Status guard_zbox(const ZBox& box) const { return site_.guard_box(box); }
  Status guard_cover(std::span<const ZBox> boxes) const { return site_.guard_cover(boxes); }

 private:
  OpenCartesianTopos() = default;
  float curvature_ = -1.0f;
  float tolerance_ = 1e-6f;
  float saturation_ = 1.0f;
  float porosity_ = kDefaultPorosity;
  std::size_t max_depth_ = 1;
  std::size_t max_volume_ = 1;
  ZBoxSite site_;
};

// The saturation rule itself, for callers that hold a window and porosity.
float saturate_value(float value, float window, float porosity);

}  // namespace qn::pure
