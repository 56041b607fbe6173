/*
 * Evaluates complex power series, and optionally their derivatives, at one point or many, and
 * builds trapezoid-weighted coefficients from samples. The public functions check coefficients and
 * points first, then run a Horner kernel that itself checks nothing. The stable variants switch to
 * a recurrence in 1/z outside the unit disc. Batch calls share two templates that take the kernel
 * as a parameter, so validation and error order are the same for each of them.
 */
#include "frac/weighted_series.h"

namespace qn::frac {

namespace detail {

// Needs at least one coefficient, which callers ensure by validating first. For {1,2,3} at z = 2
// the value goes 3, 8, 17.
Complex horner(std::span<const Complex> c, Complex z) {
  const std::size_t n = c.size();
  Complex p = c[n - 1];
  for (std::size_t k = n - 1; k-- > 0;) p = cadd(cmul(p, z), c[k]);
  return p;
}

ComplexPair horner_with_derivative(std::span<const Complex> c, Complex z) {
  const std::size_t n = c.size();
  Complex p = c[n - 1];
  Complex d{0.0f, 0.0f};
  for (std::size_t k = n - 1; k-- > 0;) {
    // d must be updated before p, because the product rule needs the p from before this step. For
    // {1,2,3} at z = 2, d goes 3, 14 while p goes 8, 17.
    d = cadd(cmul(d, z), p);
    p = cadd(cmul(p, z), c[k]);
  }
  return {p, d};
}

// Outside the unit disc, P(z) is computed as z^(n-1) times a polynomial in w = 1/z with the
// coefficients taken in the opposite order, so powers of w shrink instead of growing. For {1,2,3}
// at z = 2, q goes 2.5, 4.25 and t is 4, giving 17.
Complex horner_stable(std::span<const Complex> c, Complex z) {
  const std::size_t n = c.size();
  if (n == 1) return c[0];
  if (cnorm_sqr(z) <= 1.0f) return horner(c, z);
  const Complex w = creciprocal(z);
  Complex q = cadd(cmul(c[0], w), c[1]);
  for (std::size_t k = 2; k < n; ++k) q = cadd(cmul(q, w), c[k]);
  Complex t{1.0f, 0.0f};
  for (std::size_t i = 0; i + 1 < n; ++i) t = cmul(z, t);
  return cmul(t, q);
}

// Stops at the first non-finite coefficient and reports its index.
MellinResult<void> validate_coefficients(std::span<const Complex> c) {
  if (c.empty()) return std::unexpected(MellinError::series(WeightedSeriesError::series_empty()));
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (!cfinite(c[k])) return std::unexpected(MellinError::non_finite_sample(k));
  }
  return {};
}

}  // namespace detail

namespace {

// Empty coefficients are reported before empty points, and both before any non-finite coefficient.
MellinResult<void> validate_many(std::span<const Complex> c, std::span<const Complex> zs) {
  if (c.empty()) return std::unexpected(MellinError::series(WeightedSeriesError::series_empty()));
  if (zs.empty()) return std::unexpected(MellinError::series(WeightedSeriesError::z_values_empty()));
  return detail::validate_coefficients(c);
}

MellinResult<void> check_point(Complex z) {
  if (!cfinite(z)) return std::unexpected(MellinError::non_finite_z(z.re, z.im));
  return {};
}

// Points are checked just before their evaluation, so the first non-finite one ends the batch and
// the results already computed are dropped.
template <class Eval>
MellinResult<std::vector<Complex>> many(std::span<const Complex> c, std::span<const Complex> zs, Eval eval) {
  if (auto ok = validate_many(c, zs); !ok) return std::unexpected(ok.error());
  std::vector<Complex> out(zs.size());
  for (std::size_t j = 0; j < zs.size(); ++j) {
    if (auto ok = check_point(zs[j]); !ok) return std::unexpected(ok.error());
    out[j] = eval(c, zs[j]);
  }
  return out;
}

template <class Eval>
MellinResult<ComplexLists> many_pairs(std::span<const Complex> c, std::span<const Complex> zs, Eval eval) {
  if (auto ok = validate_many(c, zs); !ok) return std::unexpected(ok.error());
  ComplexLists out{std::vector<Complex>(zs.size()), std::vector<Complex>(zs.size())};
  for (std::size_t j = 0; j < zs.size(); ++j) {
    if (auto ok = check_point(zs[j]); !ok) return std::unexpected(ok.error());
    const ComplexPair r = eval(c, zs[j]);
    out.first[j] = r.first;
    out.second[j] = r.second;
  }
  return out;
}

// z = 0 takes the first branch, so the reciprocal form is reached only with a non-zero point.
ComplexPair derivative_stable_point(std::span<const Complex> c, Complex z) {
  if (cnorm_sqr(z) <= 1.0f) return detail::horner_with_derivative(c, z);
  return reciprocal_horner_with_derivative(c, z);
}

}  // namespace

std::expected<std::vector<Complex>, WeightedSeriesError> trapezoid_series(std::span<const Complex> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(WeightedSeriesError::no_samples());
  for (std::size_t k = 0; k < n; ++k) {
    if (!cfinite(samples[k])) return std::unexpected(WeightedSeriesError::non_finite_coefficient(k));
  }
  std::vector<Complex> c(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Only the two ends are halved, so {2,4,6} becomes {1,4,3}; a lone sample keeps its full
    // weight.
    const float w = (n >= 2 && (k == 0 || k == n - 1)) ? 0.5f : 1.0f;
    c[k] = cmul(Complex{w, 0.0f}, samples[k]);
  }
  return c;
}

ComplexPair reciprocal_horner_with_derivative(std::span<const Complex> c, Complex z) {
  const std::size_t n = c.size();
  if (n == 1) return {c[0], Complex{0.0f, 0.0f}};
  // Zero has no reciprocal, so the value and slope at the origin are read straight from the first
  // two coefficients.
  if (z.re == 0.0f && z.im == 0.0f) return {c[0], c[1]};
  const Complex w = creciprocal(z);
  Complex q = cadd(cmul(c[0], w), c[1]);
  // dq is the derivative of q with respect to w, and starts at c[0] because q starts as c[0] * w +
  // c[1]. As in the plain recurrence, it is updated before q.
  Complex dq = c[0];
  for (std::size_t k = 2; k < n; ++k) {
    dq = cadd(cmul(dq, w), q);
    q = cadd(cmul(q, w), c[k]);
  }
  Complex t{1.0f, 0.0f};
  for (std::size_t i = 0; i + 1 < n; ++i) t = cmul(z, t);
  const float m = static_cast<float>(n - 1);
  const Complex value = cmul(t, q);
  // Follows from differentiating z^m * q(1/z), which gives z^(m-1) * (m * q - w * dq). For {1,2,3}
  // at z = 2, q is 4.25 and dq is 3, so 2 * (8.5 - 1.5) = 14.
  const Complex derivative = cmul(cmul(t, w), csub(cscale(m, q), cmul(w, dq)));
  return {value, derivative};
}

// Coefficients are checked before the point, so a bad coefficient wins when both are invalid.
MellinResult<Complex> weighted_series_eval_at(std::span<const Complex> c, Complex z) {
  if (auto ok = detail::validate_coefficients(c); !ok) return std::unexpected(ok.error());
  if (auto ok = check_point(z); !ok) return std::unexpected(ok.error());
  return detail::horner(c, z);
}

MellinResult<std::vector<Complex>> weighted_series_eval_many(std::span<const Complex> c,
                                                             std::span<const Complex> zs) {
  return many(c, zs, detail::horner);
}

MellinResult<Complex> weighted_series_eval_at_stable(std::span<const Complex> c, Complex z) {
  if (auto ok = detail::validate_coefficients(c); !ok) return std::unexpected(ok.error());
  if (auto ok = check_point(z); !ok) return std::unexpected(ok.error());
  return detail::horner_stable(c, z);
}

MellinResult<std::vector<Complex>> weighted_series_eval_many_stable(std::span<const Complex> c,
                                                                    std::span<const Complex> zs) {
  return many(c, zs, detail::horner_stable);
}

MellinResult<ComplexPair> weighted_series_eval_at_with_derivative(std::span<const Complex> c, Complex z) {
  if (auto ok = detail::validate_coefficients(c); !ok) return std::unexpected(ok.error());
  if (auto ok = check_point(z); !ok) return std::unexpected(ok.error());
  return detail::horner_with_derivative(c, z);
}

MellinResult<ComplexLists> weighted_series_eval_many_with_derivative(std::span<const Complex> c,
                                                                     std::span<const Complex> zs) {
  return many_pairs(c, zs, detail::horner_with_derivative);
}

// Chooses the recurrence separately for each point, so one batch may mix points inside and outside
// the unit disc.
MellinResult<ComplexLists> weighted_series_eval_many_with_derivative_stable(std::span<const Complex> c,
                                                                            std::span<const Complex> zs) {
  return many_pairs(c, zs, derivative_stable_point);
}

}  // namespace qn::frac
