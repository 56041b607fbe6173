/*
 * Keeps numbers, tensors and weighted products of hyperbolic balls within configured limits, and
 * either pulls values back inside or reports why they fail. A box's volume comes from numerical
 * integration, one factor at a time; its density turns that volume into a mass, and a cover passes
 * only when its masses sum to 1. The probability path instead rewrites the caller's slice in
 * several passes, each relying on the sum found by the one before. The topos object joins the
 * numeric limits to a site built from the same curvature and forwards box and cover checks to it.
 */
#include "pure/topos.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "pure/events.h"
#include "tensor/backend.h"
#include "tensor/observe.h"

namespace qn::pure {
namespace {

// At or below this porosity saturate_value clips straight to the window and skips the soft
// formula.
constexpr float kHardClipPorosity = 1.1920929e-7f;  // 2^-23
// Simpson's rule needs an even count, and the factor 0.015625 in ball_volume is 1/64, so the two
// must change together.
constexpr int kSimpsonIntervals = 64;

// Stays at the maximum instead of wrapping, so a full counter never reads as zero again.
std::uint64_t bump(std::uint64_t count) {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

// Surface measure of the unit sphere in R^n, with Gamma(n/2) taken exactly.
double unit_sphere_measure(std::size_t n) {
  constexpr double pi = std::numbers::pi;
  if (n == 1) return 2.0;
  if (n == 2) return 2.0 * pi;
  if (n == 3) return 4.0 * pi;
  // Even n gives a plain factorial and odd n a multiple of sqrt(pi). For n = 6 the loop yields 2!
  // = 2; for n = 5 the other branch yields sqrt(pi) * 3 / 4.
  double gamma_half = 1.0;
  if (n % 2 == 0) {
    for (std::size_t i = 2; i < n / 2; ++i) gamma_half *= static_cast<double>(i);  // (n/2 - 1)!
  } else {
    double double_factorial = 1.0;
    // Here n is odd and at least 5, so i runs over odd numbers and stops at 1; the unsigned index
    // cannot wrap below zero.
    for (std::size_t i = n - 2; i >= 3; i -= 2) double_factorial *= static_cast<double>(i);  // (n-2)!!
    gamma_half = std::sqrt(pi) * double_factorial / std::pow(2.0, static_cast<double>((n - 1) / 2));
  }
  return 2.0 * std::pow(pi, static_cast<double>(n) / 2.0) / gamma_half;
}

// Volume of one n-ball of radius rho at curvature K < 0 (c = sqrt(-K)).
Result<float> ball_volume(std::size_t n, float rho, float c) {
  if (n == 0) return tensor::fail(TensorError::empty_input("hyperbolic_dimension"));
  const float h = rho * 0.015625f;
  double sum = 0.0;
  const double cd = static_cast<double>(c);
  // Integrates (sinh(c * r) / c)^(n-1) over r from 0 to rho, with Simpson weights 1, 4, 2, ..., 4,
  // 1; the sphere measure is multiplied in afterwards.
  for (int k = 0; k <= kSimpsonIntervals; ++k) {
    const float t = static_cast<float>(k) * h * c;
    double y = 1.0;
    // For n = 1 the integrand stays 1: the weights add up to 192, h / 3 * 192 is rho, and the
    // measure 2 makes the volume 2 * rho, the length of the interval.
    if (n > 1) y = std::pow(std::sinh(static_cast<double>(t)) / cd, static_cast<double>(n - 1));
    const double weight = (k == 0 || k == kSimpsonIntervals) ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
    sum += weight * y;
  }
  const double volume = static_cast<double>(h) / 3.0 * sum * unit_sphere_measure(n);
  // A small radius in a high dimension can underflow to zero and a large one can overflow; both
  // become errors here, before the factors are multiplied together.
  if (!std::isfinite(volume) || !(volume > 0.0)) return tensor::fail(TensorError::invalid_value("hyperbolic_volume"));
  return std::max(static_cast<float>(volume), 0.0f);
}

}  // namespace

// Outside the window the result shrinks as the overshoot grows, so the function is not monotonic.
// With window 1 and porosity 0.2, x = 3 gives r = 2 / 4 = 0.5, k = 0.05, s = 0.975 and the result
// 0.975, while x = 1 stays 1. The sign of x is kept.
float saturate_value(float x, float window, float porosity) {
  if (!std::isfinite(x)) return 0.0f;
  if (window <= 0.0f) return 0.0f;
  const float a = std::fabs(x);
  const float w = std::fabs(window);
  if (w >= a) return x;
  if (porosity <= kHardClipPorosity) return std::copysign(w, x);
  const float r = std::min((a - w) / (a + w), 1.0f);
  const float k = std::min(0.25f * porosity, 1.0f);
  const float s = std::max(1.0f - r * k, 0.0f);
  return std::copysign(s * w, x);
}

// ---------------------------------------------------------------- ZBox

Result<ZBox> ZBox::create(std::vector<std::vector<float>> centers, std::vector<float> radii, float density) {
  if (centers.empty() || radii.empty()) return tensor::fail(TensorError::empty_input("zbox_factors"));
  if (centers.size() != radii.size()) return tensor::fail(TensorError::data_length(centers.size(), radii.size()));
  for (const auto& center : centers) {
    if (center.empty()) return tensor::fail(TensorError::empty_input("zbox_center"));
    for (float v : center) {
      if (!std::isfinite(v)) {
        return tensor::fail(TensorError::non_finite_value("zbox_center", std::numeric_limits<float>::quiet_NaN()));
      }
    }
  }
  for (float r : radii) {
    if (!std::isfinite(r)) return tensor::fail(TensorError::non_finite_value("zbox_radius", r));
    if (r <= 0.0f) return tensor::fail(TensorError::invalid_value("zbox_radius_non_positive"));
  }
  // A zero or negative density is accepted at this point; guard_box is what rejects it, along with
  // densities outside the site's window.
  if (!std::isfinite(density)) return tensor::fail(TensorError::non_finite_value("zbox_density", density));
  ZBox box;
  box.centers_ = std::move(centers);
  box.radii_ = std::move(radii);
  box.density_ = density;
  return box;
}

Result<float> ZBox::hyperbolic_volume(float curvature) const {
  // The negated comparison also turns away NaN, and what passes makes the square root below real
  // and positive.
  if (!(curvature < 0.0f)) return tensor::fail(TensorError::non_hyperbolic_curvature(curvature));
  const float c = std::sqrt(-curvature);
  float product = 1.0f;
  // Using one index for both vectors relies on create having matched their sizes.
  for (std::size_t i = 0; i < radii_.size(); ++i) {
    auto volume = ball_volume(centers_[i].size(), radii_[i], c);
    if (!volume) return tensor::fail(volume.error());
    product = product * std::max(*volume, 0.0f);
  }
  return product;
}

Result<float> ZBox::probability_mass(float curvature) const {
  auto volume = hyperbolic_volume(curvature);
  if (!volume) return volume;
  return density_ * *volume;
}

// ---------------------------------------------------------------- ZBoxSite

ZBoxSite ZBoxSite::default_for(float curvature) {
  ZBoxSite site;
  site.curvature = curvature;
  return site;
}

// The site's own radius window is checked first, since its fields are public and can be set to
// anything. The cheap radius and density tests come before the volume integral, and the first
// failure is returned.
Status ZBoxSite::guard_box(const ZBox& box) const {
  if (radius_min > radius_max || radius_min <= 0.0f || radius_max <= 0.0f) {
    return tensor::fail(TensorError::invalid_value("zbox_radius_window"));
  }
  for (float r : box.radii()) {
    if (r < radius_min || r > radius_max) return tensor::fail(TensorError::invalid_value("zbox_radius_window_violation"));
  }
  const float density = box.density();
  if (!std::isfinite(density)) return tensor::fail(TensorError::non_finite_value("lawvere_tierney_density", density));
  if (density <= 0.0f) return tensor::fail(TensorError::invalid_value("density_non_positive"));
  if (density < density_min || density > density_max) {
    return tensor::fail(TensorError::invalid_value("density_window_violation"));
  }
  auto volume = box.hyperbolic_volume(curvature);
  if (!volume) return tensor::fail(volume.error());
  // The product can overflow or vanish even when each factor is valid, hence the separate checks.
  // A one-dimensional ball of radius 0.25 has volume 0.5, so density 2 gives mass 1, which passes
  // under the default limits.
  const float mass = density * *volume;
  if (!std::isfinite(mass)) return tensor::fail(TensorError::non_finite_value("lawvere_tierney_mass", mass));
  if (mass <= 0.0f) return tensor::fail(TensorError::invalid_value("lawvere_tierney_mass_non_positive"));
  // density_min serves a second time here, as the smallest mass a box may have.
  if (mass < density_min) return tensor::fail(TensorError::invalid_value("lawvere_tierney_mass_too_small"));
  if (mass > 1.0f + mass_tolerance) return tensor::fail(TensorError::invalid_value("lawvere_tierney_mass_too_large"));
  return {};
}

// Every box must pass guard_box alone before its mass counts. Two boxes of mass 0.5 form a valid
// cover; two of mass 0.8 each pass alone but fail together.
Status ZBoxSite::guard_cover(std::span<const ZBox> boxes) const {
  if (boxes.empty()) return tensor::fail(TensorError::empty_input("zbox_cover"));
  float total = 0.0f;
  for (const ZBox& box : boxes) {
    if (auto ok = guard_box(box); !ok) return ok;
    auto volume = box.hyperbolic_volume(curvature);
    if (!volume) return tensor::fail(volume.error());
    total = total + box.density() * *volume;
  }
  if (!std::isfinite(total)) return tensor::fail(TensorError::non_finite_value("lawvere_tierney_cover_mass", total));
  if (total <= 0.0f) return tensor::fail(TensorError::invalid_value("lawvere_tierney_cover_empty"));
  if (std::fabs(total - 1.0f) > mass_tolerance) {
    return tensor::fail(TensorError::invalid_value("lawvere_tierney_cover_mass_violation"));
  }
  return {};
}

Status ZBoxSite::guard_probability_slice(const char* label, std::span<float> values, float s) const {
  if (values.empty()) return tensor::fail(TensorError::empty_input(label));
  ProbabilityGuardReport report;
  // 1. Clamp pass.
  for (float& v : values) {
    // With s = 2 and the default site, {1, 3, -2, NaN} becomes {1, 2, 0, 0}. raw_sum is 2, because
    // it includes the negative and skips the NaN; guarded_sum is 3.
    float x = v;
    if (!std::isfinite(x)) {
      report.non_finite = bump(report.non_finite);
      x = 0.0f;
    } else {
      report.raw_sum = report.raw_sum + x;
    }
    if (x < 0.0f) report.negative = bump(report.negative);
    float u = std::max(x, 0.0f);
    if (u > s) report.saturated = bump(report.saturated);
    u = std::min(s, u);
    if (u > density_max) report.clipped = bump(report.clipped);
    u = std::min(density_max, u);
    v = u;
    report.guarded_sum = report.guarded_sum + u;
  }
  // A slice with no positive weight left has nothing to normalise, and dividing by its sum would
  // produce NaN.
  if (!(report.guarded_sum > 0.0f)) return tensor::fail(TensorError::non_finite_value(label, report.guarded_sum));
  // 2. Normalise and lift to the density floor.
  float floor_sum = 0.0f;
  for (float& v : values) {
    v = v / report.guarded_sum;
    // Exact zeros stay zero; just the small positive shares are raised. Lifting adds mass, so
    // floor_sum may exceed 1 and the next pass divides by it.
    if (v > 0.0f && v < density_min) {
      v = density_min;
      report.lifted = bump(report.lifted);
    }
    floor_sum = floor_sum + v;
  }
  report.renorm_sum = floor_sum;
  if (!(floor_sum > 0.0f)) return tensor::fail(TensorError::non_finite_value(label, floor_sum));
  // 3. Second division, capped at the density ceiling.
  for (float& v : values) {
    v = std::min(density_max, v / floor_sum);
    // That division can push a lifted entry back under density_min, so a shortfall of up to
    // mass_tolerance is accepted.
    if (v > 0.0f && density_min > v + mass_tolerance) {
      return tensor::fail(TensorError::invalid_value("lawvere_tierney_probability_density_floor"));
    }
  }
  // 4. Final rescale when the mass drifted.
  float total = 0.0f;
  for (float v : values) total = total + v;
  // The cap above can remove mass when density_max is below 1, and rounding can shift the sum too.
  if (std::fabs(total - 1.0f) > mass_tolerance) {
    const float inv = 1.0f / total;
    for (float& v : values) v = v * inv;
    report.renormalised = true;
  }
  float final_sum = 0.0f;
  for (float v : values) final_sum = final_sum + v;
  report.final_sum = final_sum;
  report.mass_deviation = std::fabs(final_sum - 1.0f);
  // The sum is taken again from the stored values, so the result is judged on what the caller will
  // read.
  if (report.mass_deviation > mass_tolerance) {
    return tensor::fail(TensorError::invalid_value("lawvere_tierney_probability_mass"));
  }
  const std::size_t n = values.size();
  // Reached only after the mass check, so a failed guard emits neither the event nor its metadata.
  tensor::emit_op_event("lawvere_guard_probability_slice", {n}, {n});
  emit_probability_guard_metadata("lawvere_guard_probability_slice", label, values, *this, s, report);
  return {};
}

// ---------------------------------------------------------------- topos

Result<OpenCartesianTopos> OpenCartesianTopos::create(float curvature, float tolerance, float saturation,
                                                      std::size_t max_depth, std::size_t max_volume) {
  if (!(curvature < 0.0f)) return tensor::fail(TensorError::non_hyperbolic_curvature(curvature));
  if (!(tolerance > 0.0f)) return tensor::fail(TensorError::non_positive_tolerance(tolerance));
  if (!(saturation > 0.0f)) return tensor::fail(TensorError::non_positive_saturation(saturation));
  if (max_depth == 0) return tensor::fail(TensorError::empty_input("topos max depth"));
  if (max_volume == 0) return tensor::fail(TensorError::empty_input("topos max volume"));
  return from_parts(curvature, tolerance, saturation, max_depth, max_volume);
}

OpenCartesianTopos OpenCartesianTopos::from_parts(float curvature, float tolerance, float saturation,
                                                  std::size_t max_depth, std::size_t max_volume) {
  OpenCartesianTopos topos;
  topos.curvature_ = curvature;
  topos.tolerance_ = tolerance;
  topos.saturation_ = saturation;
  topos.porosity_ = kDefaultPorosity;
  topos.max_depth_ = max_depth;
  topos.max_volume_ = max_volume;
  // The site gets the same curvature as the topos, so box volumes are measured in the geometry the
  // topos reports.
  topos.site_ = ZBoxSite::default_for(curvature);
  return topos;
}

float OpenCartesianTopos::saturate(float value) const { return saturate_value(value, saturation_, porosity_); }

void OpenCartesianTopos::saturate_slice(std::span<float> values) const {
  for (float& v : values) v = saturate_value(v, saturation_, porosity_);
}

// Saturation has to come first: it turns non-finite entries into 0, so for a topos built by create
// the guard can then fail only on volume.
Status OpenCartesianTopos::saturate_tensor(const char* label, Tensor& tensor) const {
  saturate_slice(tensor.make_data_mut());
  return guard_tensor(label, tensor);
}

Status OpenCartesianTopos::guard_tensor(const char* label, const Tensor& tensor) const {
  // The size is tested before the data is scanned, so an oversized tensor is refused without
  // reading its values. A volume equal to the limit passes.
  const std::uint64_t volume = tensor::saturating_product(tensor.rows(), tensor.cols());
  if (volume > max_volume_) return tensor::fail(TensorError::tensor_volume_exceeded(label, volume, max_volume_));
  return tensor::check_finite(label, tensor.data());
}

Status OpenCartesianTopos::ensure_loop_free(std::size_t depth) const {
  // Depth counts from zero: with max_depth_ 1, depth 0 passes and depth 1 fails.
  if (depth >= max_depth_) return tensor::fail(TensorError::loop_detected(depth, max_depth_));
  return {};
}

}  // namespace qn::pure
