// The per-entry loops of the gradient tapes: plain loops over contiguous
// buffers, written without branches so that they vectorise, compiled for AVX2
// and baseline x86-64 (identical results: no contraction, no reassociation),
// and spread over the shared pool in whole chunks. Every entry is computed on
// its own, so results do not depend on how the range is split.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace qn::pure::kernels {

// The window, porosity and damping constants of one tape operation.
struct Saturation {
  float window;
  float porosity;
};

// out[i] = saturate((p[i] - t[i]) + g[i]); returns the index of the first
// entry whose unsaturated sum is not finite (out[i] then holds that sum).
std::optional<std::size_t> pair_step(const float* g, const float* p, const float* t, float* out, std::size_t n,
                                     Saturation sat);

// d = max(|1 - c·w·w|, tol) (NaN keeps the absolute value); s = w/d + g[i].
std::optional<std::size_t> wave_step(const float* g, const float* w, float* out, std::size_t n, float curvature,
                                     float tolerance, Saturation sat);

// The first failing entry of the hyperbolic update and which of its checks
// failed: 0 step, 1 delta, 2 update.
struct ApplyFailure {
  std::size_t index;
  int check;
  float value;
};
// out[i] = saturate(w - (lr / max(|1 - c·w·w|, tol)) · g).
std::optional<ApplyFailure> apply_step(const float* w, const float* g, float* out, std::size_t n, float curvature,
                                       float tolerance, float learning_rate, Saturation sat);

// out[i] = saturate(x[i]); the first non-finite x[i].
std::optional<std::size_t> saturate_checked(const float* x, float* out, std::size_t n, Saturation sat);

// The Euclidean apply check: delta = g·lr, u = w - delta; the first entry whose
// delta (check 1) or update (check 2) is not finite.
std::optional<ApplyFailure> euclidean_check(const float* w, const float* g, std::size_t n, float learning_rate);

// The first index whose value x[i]·factor is not finite.
std::optional<std::size_t> first_non_finite_product(const float* x, std::size_t n, float factor);

// The checks of a gradient scaled by `factor` and then applied, in one pass:
// the first entry whose product g' = g·factor is not finite, and the first
// entry of euclidean_check over the scaled values g'.
struct ScaledStepCheck {
  std::optional<std::size_t> product;
  std::optional<ApplyFailure> step;
};
ScaledStepCheck scaled_euclidean_check(const float* w, const float* g, std::size_t n, float factor,
                                       float learning_rate);

// w[i] = w[i] + (g[i]·factor)·(-learning_rate), then g[i] = +0: the Euclidean
// step over a scaled gradient (factor 1 leaves every finite value as it is)
// and the gradient cleared, for entries euclidean_check accepted. w and g are
// rows x cols; when `packed` is not null the new w is also written there in
// column-major order (packed[j * rows + i] = w[i * cols + j]), each band of
// rows while it is still in cache. Returns the largest |w[i]| written.
float euclidean_apply_and_clear(float* w, float* g, std::size_t rows, std::size_t cols, float factor,
                                float learning_rate, float* packed);

// x[i] = x[i]·factor, spread over the pool for large buffers.
void scale_values(float* x, std::size_t n, float factor);

// g[i] = 0 + x[i]·1, the addition into a buffer of +0 values; returns the
// first index whose x[i]·1 is not finite and then leaves g at +0 again.
// Otherwise *max_abs (when given) is the largest |g[i]| written.
std::optional<std::size_t> add_into_zeros(float* g, const float* x, std::size_t n, float* max_abs = nullptr);

// The largest |x[i]|, spread over the pool for large buffers; infinity or
// NaN when a value is not finite.
float largest_magnitude(const float* x, std::size_t n);

// g[i] = g[i] + x[i]·1 for sums the caller has bounded to be finite; returns
// the largest |g[i]| written.
float add_finite(float* g, const float* x, std::size_t n);

// Every value set to +0, spread over the pool for large buffers.
void fill_zero(std::span<float> values);

}  // namespace qn::pure::kernels
