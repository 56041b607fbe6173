// Evaluation of a weighted complex series P(z) = sum_k c_k z^k (and P'(z)) at one or
// many points, single precision, Horner's rule. The stable forms evaluate points
// outside the closed unit disc through w = 1/z and scale back by z^(n-1).
#pragma once

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"

namespace qn::frac {

using ComplexPair = std::pair<Complex, Complex>;
// (values, derivatives), equal lengths.
using ComplexLists = std::pair<std::vector<Complex>, std::vector<Complex>>;

MellinResult<Complex> weighted_series_eval_at(std::span<const Complex> coeffs, Complex z);
MellinResult<std::vector<Complex>> weighted_series_eval_many(std::span<const Complex> coeffs,
                                                             std::span<const Complex> zs);
MellinResult<Complex> weighted_series_eval_at_stable(std::span<const Complex> coeffs, Complex z);
MellinResult<std::vector<Complex>> weighted_series_eval_many_stable(std::span<const Complex> coeffs,
                                                                    std::span<const Complex> zs);
MellinResult<ComplexPair> weighted_series_eval_at_with_derivative(std::span<const Complex> coeffs, Complex z);
MellinResult<ComplexLists> weighted_series_eval_many_with_derivative(std::span<const Complex> coeffs,
                                                                     std::span<const Complex> zs);
MellinResult<ComplexLists> weighted_series_eval_many_with_derivative_stable(std::span<const Complex> coeffs,
                                                                            std::span<const Complex> zs);

// Coefficients c_k = (w_k + 0i) * s_k with plain trapezoid weights (1 for one sample,
// else 1 with 0.5 at both ends); fails on no samples, then on the first non-finite one.
std::expected<std::vector<Complex>, WeightedSeriesError> trapezoid_series(std::span<const Complex> samples);

// (P(z), P'(z)) through w = 1/z; coeffs must be non-empty; no validation.
ComplexPair reciprocal_horner_with_derivative(std::span<const Complex> coeffs, Complex z);

namespace detail {
// Unchecked kernels shared with the Mellin evaluation family.
Complex horner(std::span<const Complex> coeffs, Complex z);
ComplexPair horner_with_derivative(std::span<const Complex> coeffs, Complex z);
Complex horner_stable(std::span<const Complex> coeffs, Complex z);
// Checks coefficients: empty, then the first non-finite one.
MellinResult<void> validate_coefficients(std::span<const Complex> coeffs);
}  // namespace detail

}  // namespace qn::frac
