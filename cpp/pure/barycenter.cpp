/*
 * Blends several densities into one, as a weighted geometric mean whose sharpness depends on the
 * entropy weight. The inputs are checked, copied and normalised first, and both a plain arithmetic
 * mean (the baseline) and the geometric result (the mode) are computed from those copies. The mode
 * minimises the weighted KL divergence to the inputs minus gamma times its entropy; an optional
 * coupling term adds an energy that depends on the inputs alone. Five steps from baseline to mode
 * are then scored with the same objective. The first failing check ends the computation with its
 * error.
 */
#include "pure/barycenter.h"

#include <algorithm>
#include <cmath>

namespace qn::pure {

using tensor::TensorError;

namespace {

// Floor for density entries, which keeps logarithms finite: log(1e-12) is about -27.6.
constexpr float kEps = 1e-12f;
// Interpolation positions, from the baseline at 0 to the mode at 1. The reserve in
// barycenter_intermediates matches their count.
constexpr float kSteps[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

using Density = std::vector<float>;

// The normalisation every step uses: plain, or the topos site's guard.
class Normaliser {
 public:
  // The pointer may be null, which selects plain normalisation. It is not owned and must stay
  // valid as long as the normaliser is used.
  explicit Normaliser(const OpenCartesianTopos* topos) : topos_(topos) {}
  Status operator()(const char* label, std::span<float> values) const {
    if (topos_) return topos_->site().guard_probability_slice(label, values, topos_->saturation());
    return normalise_density(label, values);
  }

 private:
  const OpenCartesianTopos* topos_;
};

// Sums p * log(p / q) with q floored. For p = {0.5, 0.5} and q = {0.25, 0.75} this gives about
// 0.347 - 0.203 = 0.144. p is not floored, and 0 * log(0) is NaN, so p is expected to hold
// positive entries.
Result<float> kl(std::span<const float> p, std::span<const float> q) {
  const std::size_t n = std::min(p.size(), q.size());
  float sum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(q[k])) return tensor::fail(TensorError::non_finite_value("kl denominator", q[k]));
    sum = sum + p[k] * std::log(p[k] / std::max(q[k], kEps));
  }
  return sum;
}

float entropy_of(std::span<const float> p) {
  float sum = 0.0f;
  for (float v : p) {
    // The floor lets a zero entry contribute almost nothing instead of NaN. Two entries of 0.5
    // give log(2), about 0.693.
    const float x = std::max(v, kEps);
    sum = sum + x * std::log(x);
  }
  return -sum;
}

// Σ_i w_i · KL(p || ρ_i) over i below the smaller count.
Result<float> weighted_kl(std::span<const float> p, std::span<const float> weights, const std::vector<Density>& rho) {
  const std::size_t n = std::min(weights.size(), rho.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = kl(p, rho[i]);
    if (!d) return d;
    // The weights are used as given, not divided by their sum, so doubling them all doubles this
    // energy.
    sum = sum + weights[i] * *d;
  }
  return sum;
}

// Weighted arithmetic mean per entry. With weights {1, 3}, s = 4 and entries 0.2 and 0.6, the
// result is (0.2 + 1.8) / 4 = 0.5.
Result<Density> barycenter_baseline(std::span<const float> weights, const std::vector<Density>& rho, float s,
                                    const Normaliser& normalise) {
  const std::size_t m = rho.front().size();
  Density b(m, 0.0f);
  const std::size_t n = std::min(rho.size(), weights.size());
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t len = std::min(m, rho[j].size());
    for (std::size_t k = 0; k < len; ++k) {
      const float v = rho[j][k];
      if (!std::isfinite(v)) return tensor::fail(TensorError::non_finite_value("baseline component", v));
      b[k] = b[k] + std::max(v, kEps) * weights[j];
    }
  }
  // Written as a negated comparison so that a NaN sum is refused as well.
  if (!(s > 0.0f)) return tensor::fail(TensorError::non_finite_value("weight_sum", s));
  for (float& v : b) {
    v = v / s;
    // The weighted sum can overflow even when each component is finite, so the quotient is checked
    // again.
    if (!std::isfinite(v)) return tensor::fail(TensorError::non_finite_value("baseline component", v));
    v = std::max(v, kEps);
  }
  if (auto ok = normalise("z_space_barycenter_baseline", b); !ok) return tensor::fail(ok.error());
  return b;
}

// Weighted geometric mean per entry, computed through logarithms. With weights {1, 1} and entries
// 0.2 and 0.8, temperature 2 gives sqrt(0.16) = 0.4 before normalisation. Temperature 4 gives
// about 0.63, because a larger temperature pulls all entries towards 1 and so flattens the
// density.
Result<Density> barycenter_mode(std::span<const float> weights, const std::vector<Density>& rho, float temperature,
                                const Normaliser& normalise) {
  const std::size_t m = rho.front().size();
  if (m == 0) return tensor::fail(TensorError::non_finite_value("barycenter mass", 0.0f));
  const std::size_t n = std::min(rho.size(), weights.size());
  Density mode(m);
  for (std::size_t k = 0; k < m; ++k) {
    float d = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      // Indexed without a length check; the caller has already made sure that all densities have
      // the same shape.
      const float v = rho[i][k];
      if (!std::isfinite(v)) return tensor::fail(TensorError::non_finite_value("barycenter component", v));
      d = d + weights[i] * std::log(std::max(v, kEps));
    }
    // Large finite weights can take the sum to -inf although d / temperature is
    // finite; exp would then give 0 and the entry would silently drop to the floor.
    if (!std::isfinite(d)) return tensor::fail(TensorError::non_finite_value("barycenter component", d));
    // With an infinite temperature the quotient is zero for every k, so each entry becomes 1 and
    // the result is uniform.
    mode[k] = std::exp(d / temperature);
  }
  float sum = 0.0f;
  for (float& v : mode) {
    if (!std::isfinite(v)) return tensor::fail(TensorError::non_finite_value("barycenter value", v));
    // A strongly negative exponent can underflow to 0; the floor keeps the entry positive for the
    // logarithms taken later.
    v = std::max(v, kEps);
    sum = sum + v;
  }
  if (!(sum > 0.0f)) return tensor::fail(TensorError::non_finite_value("barycenter mass", sum));
  for (float& v : mode) v = v / sum;
  if (auto ok = normalise("z_space_barycenter_mode", mode); !ok) return tensor::fail(ok.error());
  return mode;
}

Result<std::vector<BarycenterIntermediate>> barycenter_intermediates(
    const Density& baseline, const Density& mode, float gamma, float coupling_energy, std::span<const float> weights,
    const std::vector<Density>& rho, std::size_t rows, std::size_t cols, const Normaliser& normalise) {
  std::vector<BarycenterIntermediate> out;
  out.reserve(5);
  const std::size_t len = std::min(baseline.size(), mode.size());
  for (float t : kSteps) {
    Density v(len);
    float sum = 0.0f;
    for (std::size_t k = 0; k < len; ++k) {
      // With mode 0.6, baseline 0.2 and t = 0.25, the entry is 0.15 + 0.15 = 0.3.
      float x = mode[k] * t + baseline[k] * (1.0f - t);
      if (!std::isfinite(x)) return tensor::fail(TensorError::non_finite_value("barycenter intermediate", x));
      x = std::max(x, kEps);
      v[k] = x;
      sum = sum + x;
    }
    if (!(sum > 0.0f)) return tensor::fail(TensorError::non_finite_value("barycenter intermediate mass", sum));
    for (float& x : v) x = x / sum;
    if (auto ok = normalise("barycenter intermediate", v); !ok) return tensor::fail(ok.error());
    // Measured after normalisation, so the energies belong to exactly the density stored in this
    // step.
    auto kl_energy = weighted_kl(v, weights, rho);
    if (!kl_energy) return tensor::fail(kl_energy.error());
    const float entropy = entropy_of(v);
    auto density = Tensor::from_aligned(rows, cols, tensor::AlignedVec::from_span(v), tensor::Layout::row_major());
    if (!density) return tensor::fail(density.error());
    BarycenterIntermediate step;
    step.density = std::move(*density);
    step.interpolation = t;
    step.kl_energy = *kl_energy;
    step.entropy = entropy;
    // The coupling energy does not depend on the step's density, so it shifts all objectives
    // equally and leaves their differences unchanged.
    step.objective = coupling_energy + *kl_energy - gamma * entropy;
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace

// Works in place: {2, 0, 2} becomes about {0.5, 2.5e-13, 0.5}, and an all-zero slice becomes
// uniform. Negative entries are raised to the floor, not refused. After an error the slice may
// already be partly changed.
Status normalise_density(const char* label, std::span<float> values) {
  if (values.empty()) return tensor::fail(TensorError::empty_input(label));
  float sum = 0.0f;
  for (float& v : values) {
    if (!std::isfinite(v)) return tensor::fail(TensorError::non_finite_value(label, v));
    v = std::max(v, kEps);
    sum = sum + v;
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return tensor::fail(TensorError::non_finite_value(label, sum));
  for (float& v : values) v = v / sum;
  return {};
}

// Adds both directions, because KL alone changes when its arguments are swapped. Here the second
// argument's entries are checked for finiteness in each direction, so both inputs are covered.
Result<float> symmetric_kl(std::span<const float> p, std::span<const float> q) {
  auto forward = kl(p, q);
  if (!forward) return forward;
  auto backward = kl(q, p);
  if (!backward) return backward;
  return *forward + *backward;
}

Result<ZSpaceBarycenter> z_space_barycenter(std::span<const float> weights, std::span<const Tensor> densities,
                                            float entropy_weight, float beta_j, const Tensor* coupling) {
  return z_space_barycenter_guarded(nullptr, weights, densities, entropy_weight, beta_j, coupling);
}

Result<ZSpaceBarycenter> z_space_barycenter_guarded(const OpenCartesianTopos* topos, std::span<const float> weights,
                                                    std::span<const Tensor> densities, float gamma, float beta,
                                                    const Tensor* coupling) {
  const std::size_t n = densities.size();
  if (n == 0) return tensor::fail(TensorError::empty_input("z_space_barycenter"));
  if (weights.size() != n) return tensor::fail(TensorError::data_length(n, weights.size()));
  // Only NaN is refused here. A positive infinity is a valid entropy weight, and a negative one
  // fails the temperature check below.
  if (std::isnan(gamma)) return tensor::fail(TensorError::non_finite_value("entropy_weight", gamma));
  if (std::isnan(beta)) return tensor::fail(TensorError::non_finite_value("beta_j", beta));
  float s = 0.0f;
  for (float w : weights) {
    // Single zero weights are accepted; the check on the sum requires at least one positive
    // weight.
    if (!std::isfinite(w) || w < 0.0f) return tensor::fail(TensorError::non_finite_value("barycenter weight", w));
    s = s + w;
  }
  // Finite weights can still add up to infinity; every later step divides by the
  // sum or by the temperature, so such weights would silently flatten the result.
  if (!(s > 0.0f) || !std::isfinite(s)) return tensor::fail(TensorError::non_finite_value("weight_sum", s));
  // A negative gamma is allowed while the total stays positive: gamma = -0.5 with s = 2 gives 1.5,
  // which sharpens the result. With gamma = -2 the total is 0 and the input is refused.
  const float temperature = gamma + s;
  if (!(temperature > 0.0f)) return tensor::fail(TensorError::degenerate_barycenter(temperature));
  // Only an infinite entropy weight stands for an infinite temperature (a flat
  // barycenter); a finite one that overflows with the weight sum would flatten the
  // result just the same, although every weight / temperature ratio is finite.
  if (std::isinf(temperature) && std::isfinite(gamma)) {
    return tensor::fail(TensorError::non_finite_value("effective_weight", temperature));
  }

  const Normaliser normalise(topos);
  const tensor::Shape shape = densities.front().shape();
  std::vector<Density> rho;
  rho.reserve(n);
  for (const Tensor& t : densities) {
    // Equal shapes are required before the densities are combined, since barycenter_mode indexes
    // every one of them with the length of the first.
    if (t.shape() != shape) return tensor::fail(TensorError::shape_mismatch(shape, t.shape()));
    // Normalisation writes in place, so it works on a copy and the caller's tensors stay as they
    // are.
    Density values(t.data().begin(), t.data().end());
    if (auto ok = normalise("z_space_barycenter_density", values); !ok) return tensor::fail(ok.error());
    rho.push_back(std::move(values));
  }
  auto baseline = barycenter_baseline(weights, rho, s, normalise);
  if (!baseline) return tensor::fail(baseline.error());
  auto mode = barycenter_mode(weights, rho, temperature, normalise);
  if (!mode) return tensor::fail(mode.error());

  ZSpaceBarycenter result;
  // `mode` is passed as an lvalue and stays usable, as the energies and the intermediates below
  // still need it.
  auto density = Tensor::from_vec(shape.rows, shape.cols, *mode);
  if (!density) return tensor::fail(density.error());
  result.density = std::move(*density);

  float coupling_energy = 0.0f;
  if (coupling) {
    // One row and one column per input density: entry (j, l) couples density j with density l.
    if (coupling->shape() != tensor::Shape{n, n}) {
      return tensor::fail(TensorError::shape_mismatch({n, n}, coupling->shape()));
    }
    const auto c = coupling->data();
    float x = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t l = 0; l < n; ++l) {
        const float entry = c[j * n + l];
        // Skipping zero entries saves two KL sums per pair, which matters when the coupling matrix
        // is sparse.
        if (entry == 0.0f) continue;
        auto d = symmetric_kl(rho[j], rho[l]);
        if (!d) return tensor::fail(d.error());
        x = x + entry * *d;
      }
    }
    // The loops visit both (j, l) and (l, j), so the factor 0.5 makes each pair of a symmetric
    // matrix count once. With n = 2, off-diagonal entries of 1 and a divergence D, x is 2D and the
    // energy is beta * D.
    coupling_energy = beta * 0.5f * x;
  }
  auto kl_energy = weighted_kl(*mode, weights, rho);
  if (!kl_energy) return tensor::fail(kl_energy.error());
  result.kl_energy = *kl_energy;
  result.entropy = entropy_of(*mode);
  result.coupling_energy = coupling_energy;
  // The same formula as for the intermediates, so their objectives can be compared directly with
  // this one.
  result.objective = coupling_energy + result.kl_energy - gamma * result.entropy;

  auto steps = barycenter_intermediates(*baseline, *mode, gamma, coupling_energy, weights, rho, shape.rows,
                                        shape.cols, normalise);
  if (!steps) return tensor::fail(steps.error());
  result.intermediates = std::move(*steps);
  // Reports gamma plus the weight sum, the divisor used in the exponent, not the weight sum alone.
  result.effective_weight = temperature;
  return result;
}

}  // namespace qn::pure
