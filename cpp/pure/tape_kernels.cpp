/*
 * Carries out the elementwise arithmetic of gradient tapes on raw float arrays: saturated
 * accumulation, damped and plain steps, finiteness checks, scaling and clearing. In the checked
 * kernels a branch-free block loop handles a chunk and only raises a flag; when it is raised, a
 * scalar loop repeats the same formula to find the index, so the two formulas must be changed
 * together. Chunks may run in parallel and meet in an atomic minimum index or maximum magnitude,
 * which makes the result independent of the order they finish in. Some kernels write in place
 * without checks and rely on a check pass made before them.
 */
#include "pure/tape_kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cfloat>
#include <cmath>
#include <limits>

#include "tensor/backend.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/packed.h"
#include "tensor/kernels/transpose.h"

namespace qn::pure::kernels {
namespace {

constexpr std::size_t kParallelValues = std::size_t{1} << 17;
// The step that also writes the packed copy waits on the strided writes more
// than on arithmetic: smaller steps already gain from more threads.
constexpr std::size_t kParallelPackedValues = std::size_t{1} << 15;
// Larger than a usable index, so it means "nothing found" and is also the right start value for a
// running minimum.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// At or below this porosity, saturate cuts excess values to exactly the window instead of
// softening them.
constexpr float kHardClipPorosity = 1.1920929e-7f;

// Comparisons with NaN are false, so this one test rejects NaN as well as both infinities.
inline bool finite(float x) { return std::fabs(x) <= FLT_MAX; }
// 0 for a finite value, 1 otherwise, in a form the vectoriser reduces.
inline unsigned not_finite(float x) { return std::fabs(x) <= FLT_MAX ? 0u : 1u; }

// The topos saturation rule without branches (same results as saturate_value).
inline float saturate(float x, float window, float porosity) {
  // Worked case: x = 3, window 1, porosity 0.4 gives r = 2/4 = 0.5, k = 0.1, s = 0.95 and so 0.95;
  // x = -3 gives -0.95. A hard clip would give 1 and -1.
  const float a = std::fabs(x);
  const float w = std::fabs(window);
  const float r = std::fmin((a - w) / (a + w), 1.0f);
  const float k = std::fmin(0.25f * porosity, 1.0f);
  const float s = std::fmax(1.0f - r * k, 0.0f);
  const float soft = std::copysign(s * w, x);
  const float hard = std::copysign(w, x);
  float out = porosity <= kHardClipPorosity ? hard : soft;
  // The selections run from weakest to strongest: a value inside the window passes unchanged, a
  // non-finite one becomes 0, and a window at or below 0 turns everything into 0. Since NaN and
  // infinity vanish here, callers have to test for them before saturating.
  out = w >= a ? x : out;
  out = finite(x) ? out : 0.0f;
  return window <= 0.0f ? 0.0f : out;
}

// The divisor |1 - curvature·w²|, kept at or above the tolerance so that a division by it cannot
// blow up near zero. Curvature -1 and w = 2 give 5. If w² overflows the result is infinity, and
// dividing by it yields 0.
inline float damping(float w, float curvature, float tolerance) {
  const float a = std::fabs(1.0f - curvature * w * w);
  return a < tolerance ? tolerance : a;  // NaN keeps a
}

// Keeps the smallest index offered.
void keep_smallest(std::atomic<std::size_t>& first, std::size_t index) {
  // A failed exchange reloads seen, so the loop ends once the index is stored or a smaller one is
  // already there. Relaxed order is enough because no other data is published through this atomic.
  std::size_t seen = first.load(std::memory_order_relaxed);
  while (index < seen && !first.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
  }
}

// Runs body(begin, end) over chunks and keeps the smallest index it reports.
template <class Body>
std::optional<std::size_t> first_over_chunks(std::size_t n, Body&& body) {
  std::atomic<std::size_t> first{kNone};
  // A failure in one chunk does not stop the others: if one reports 900 and another 300, the
  // answer is 300 whichever finishes first.
  tensor::for_each_chunk(n, 1, kParallelValues, [&](std::size_t b, std::size_t e) {
    if (const std::size_t bad = body(b, e); bad != kNone) keep_smallest(first, bad);
  });
  const std::size_t f = first.load();
  if (f == kNone) return std::nullopt;
  return f;
}

// The flag is taken from the raw sum, because the saturated output would show a harmless 0 for a
// NaN. The output is written for the full block even when the flag is raised.
QN_TENSOR_CLONES unsigned pair_block(const float* g, const float* p, const float* t, float* out, std::size_t n,
                                 float window, float porosity) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float s = (p[i] - t[i]) + g[i];
    bad |= not_finite(s);
    out[i] = saturate(s, window, porosity);
  }
  return bad;
}

// The damped sums and the updates are formed in one loop and saturated in a
// second one over the same cache-sized block: the fused loop does not vectorise.
constexpr std::size_t kBlock = 1024;

// Leaves unsaturated sums in out, so saturate_in_place has to follow. With w = 2, curvature -1 and
// g = 1 the sum is 2/5 + 1 = 1.4.
QN_TENSOR_CLONES unsigned wave_sums(const float* g, const float* w, float* out, std::size_t n, float c, float tol) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float s = w[i] / damping(w[i], c, tol) + g[i];
    bad |= not_finite(s);
    out[i] = s;
  }
  return bad;
}

// With w = 2, curvature -1, rate 0.1 and g = 5 the step is 0.02, the delta 0.1 and the new weight
// 1.9, still unsaturated.
QN_TENSOR_CLONES unsigned apply_updates(const float* w, const float* g, float* out, std::size_t n, float c,
                                        float tol, float lr) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float step = lr / damping(w[i], c, tol);
    const float delta = step * g[i];
    const float u = w[i] - delta;
    bad |= not_finite(step) | not_finite(delta) | not_finite(u);
    out[i] = u;
  }
  return bad;
}

// Must run after the finiteness flags are collected, since it replaces non-finite values by 0.
QN_TENSOR_CLONES void saturate_in_place(float* x, std::size_t n, float window, float porosity) {
  for (std::size_t i = 0; i < n; ++i) x[i] = saturate(x[i], window, porosity);
}

unsigned wave_block(const float* g, const float* w, float* out, std::size_t n, float c, float tol, float window,
                    float porosity) {
  unsigned bad = 0;
  // Cuts the chunk into cache-sized pieces: 2500 values are handled as 1024, 1024 and 452.
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t len = std::min(kBlock, n - b);
    bad |= wave_sums(g + b, w + b, out + b, len, c, tol);
    saturate_in_place(out + b, len, window, porosity);
  }
  return bad;
}

// Here the updated weights are saturated, not the gradient. out must not overlap w or g, because
// apply_step reads both again to locate a failure.
unsigned apply_block(const float* w, const float* g, float* out, std::size_t n, float c, float tol, float lr,
                     float window, float porosity) {
  unsigned bad = 0;
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t len = std::min(kBlock, n - b);
    bad |= apply_updates(w + b, g + b, out + b, len, c, tol, lr);
    saturate_in_place(out + b, len, window, porosity);
  }
  return bad;
}

// Flags the input rather than the output, which has already lost its non-finite values.
QN_TENSOR_CLONES unsigned saturate_block(const float* x, float* out, std::size_t n, float window, float porosity) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bad |= not_finite(x[i]);
    out[i] = saturate(x[i], window, porosity);
  }
  return bad;
}

// Performs the step without storing it, so weights and gradient stay untouched whatever the
// outcome.
QN_TENSOR_CLONES unsigned euclidean_block(const float* w, const float* g, std::size_t n, float lr) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float delta = g[i] * lr;
    const float u = w[i] - delta;
    bad |= not_finite(delta) | not_finite(u);
  }
  return bad;
}

// Bit 0: some product not finite; bit 1: some delta or update over the
// products not finite.
QN_TENSOR_CLONES unsigned scaled_euclidean_block(const float* w, const float* g, std::size_t n, float factor,
                                                 float lr) {
  unsigned bad_product = 0, bad_step = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float scaled = g[i] * factor;
    const float delta = scaled * lr;
    const float u = w[i] - delta;
    bad_product |= not_finite(scaled);
    bad_step |= not_finite(delta) | not_finite(u);
  }
  // Both flags are 0 or 1. A product of 1e38 that overflows only when multiplied by a rate of 10
  // returns 2; a product that overflows itself spoils the step too and returns 3.
  return bad_product | (bad_step << 1);
}

// The bit pattern of |x|: for values that are not NaN these order as the
// magnitudes do, and an unsigned maximum over them vectorises.
inline std::uint32_t magnitude_bits(float x) { return std::bit_cast<std::uint32_t>(x) & 0x7fffffffu; }

// Returns the largest |w[i]| written (the values are finite: no NaN to order).
QN_TENSOR_CLONES float apply_clear_block(float* w, float* g, std::size_t n, float factor, float neg_lr) {
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Grouped as in scaled_euclidean_block; only the sign of the rate differs, so the update
    // matches the one that was checked.
    const float delta = (g[i] * factor) * neg_lr;
    const float u = w[i] + delta;
    w[i] = u;
    // Clearing in the same pass spares a second walk over the gradient, but it also means the step
    // cannot be repeated or undone from these arrays.
    g[i] = 0.0f;
    const std::uint32_t m = magnitude_bits(u);
    top = m > top ? m : top;
  }
  return std::bit_cast<float>(top);
}

// Keeps the largest of the non-negative values offered (their bit patterns
// order as the values do).
void keep_largest(std::atomic<std::uint32_t>& top, float value) {
  // The sign bit has to be clear: the bits of -0 would beat those of every positive number. The
  // blocks offer magnitudes, which meet this.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t seen = top.load(std::memory_order_relaxed);
  while (bits > seen && !top.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// The largest |x[i]| (its bits are NaN's or infinity's when a value is not finite).
QN_TENSOR_CLONES float largest_magnitude_block(const float* x, std::size_t n) {
  // NaN's bits lie above infinity's, and those above all finite ones, so a single bad value wins
  // the maximum, where a float comparison could drop a NaN.
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) top = magnitude_bits(x[i]) > top ? magnitude_bits(x[i]) : top;
  return std::bit_cast<float>(top);
}

// g[i] = g[i] + x[i]·1; returns the largest |g[i]| written.
QN_TENSOR_CLONES float add_finite_block(float* g, const float* x, std::size_t n) {
  // There is no flag and no way back: 3e38 + 3e38 is stored as infinity, and the caller learns of
  // it only from the returned magnitude.
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float sum = g[i] + x[i] * 1.0f;
    g[i] = sum;
    top = magnitude_bits(sum) > top ? magnitude_bits(sum) : top;
  }
  return std::bit_cast<float>(top);
}

// The largest value block(b, e) returns over chunks of the n values, spread
// over the pool for large buffers.
template <class Block>
float largest_over_chunks(std::size_t n, Block&& block) {
  // Starting from the bits of +0 makes an empty buffer return 0.
  std::atomic<std::uint32_t> top{0};
  tensor::for_each_chunk(n, 1, kParallelValues, [&](std::size_t b, std::size_t e) { keep_largest(top, block(b, e)); });
  return std::bit_cast<float>(top.load());
}

QN_TENSOR_CLONES void scale_block(float* x, std::size_t n, float factor) {
  for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * factor;
}

// The largest |g[i]| written goes to *top (meaningful only when all are finite).
QN_TENSOR_CLONES unsigned add_zeros_block(float* g, const float* x, std::size_t n, float* top) {
  unsigned bad = 0;
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float delta = x[i] * 1.0f;
    bad |= not_finite(delta);
    // Not a plain copy: adding to +0 turns -0 into +0, as accumulating into a cleared buffer
    // would. The old contents of g are never read.
    const float sum = 0.0f + delta;
    g[i] = sum;
    const std::uint32_t bits = magnitude_bits(sum);
    m = bits > m ? bits : m;
  }
  *top = std::bit_cast<float>(m);
  return bad;
}

// Only tests the products and stores none, so a caller can refuse a factor before changing its
// buffer.
QN_TENSOR_CLONES unsigned product_block(const float* x, std::size_t n, float factor) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad |= not_finite(x[i] * factor);
  return bad;
}

}  // namespace

// Adds p - t to g, saturates into out and returns the smallest index whose raw sum is not finite.
// g, p and t must stay apart from out, because the scan reads them again after out is written.
std::optional<std::size_t> pair_step(const float* g, const float* p, const float* t, float* out, std::size_t n,
                                     Saturation sat) {
  return first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    if (!pair_block(g + b, p + b, t + b, out + b, e - b, sat.window, sat.porosity)) return kNone;
    for (std::size_t i = b; i < e; ++i) {
      const float s = (p[i] - t[i]) + g[i];
      if (!finite(s)) {
        // Puts the raw sum where saturation had left a 0, so the offending value can be read at
        // the returned index.
        out[i] = s;
        return i;
      }
    }
    return kNone;
  });
}

std::optional<std::size_t> wave_step(const float* g, const float* w, float* out, std::size_t n, float curvature,
                                     float tolerance, Saturation sat) {
  return first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    if (!wave_block(g + b, w + b, out + b, e - b, curvature, tolerance, sat.window, sat.porosity)) return kNone;
    for (std::size_t i = b; i < e; ++i) {
      // Has to repeat the expression of wave_sums, or the scan could miss the entry that raised
      // the flag.
      const float s = w[i] / damping(w[i], curvature, tolerance) + g[i];
      if (!finite(s)) {
        out[i] = s;
        return i;
      }
    }
    return kNone;
  });
}

// Writes the stepped and saturated weights to out and leaves w and g alone, so out can be dropped
// on failure. A failure carries the index, the number of the failed check (0 step, 1 delta, 2
// updated weight) and its value.
std::optional<ApplyFailure> apply_step(const float* w, const float* g, float* out, std::size_t n, float curvature,
                                       float tolerance, float learning_rate, Saturation sat) {
  auto first = first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    if (!apply_block(w + b, g + b, out + b, e - b, curvature, tolerance, learning_rate, sat.window, sat.porosity)) {
      return kNone;
    }
    for (std::size_t i = b; i < e; ++i) {
      const float step = learning_rate / damping(w[i], curvature, tolerance);
      const float delta = step * g[i];
      if (!finite(step) || !finite(delta) || !finite(w[i] - delta)) return i;
    }
    return kNone;
  });
  if (!first) return std::nullopt;
  const std::size_t i = *first;
  // Recomputes the stages in order, because a non-finite step spoils the later ones as well and
  // the earliest cause is the one to report.
  const float step = learning_rate / damping(w[i], curvature, tolerance);
  if (!finite(step)) return ApplyFailure{i, 0, step};
  const float delta = step * g[i];
  if (!finite(delta)) return ApplyFailure{i, 1, delta};
  return ApplyFailure{i, 2, w[i] - delta};
}

// Unlike pair_step, out keeps the 0 at a failing index; the raw value is still in x.
std::optional<std::size_t> saturate_checked(const float* x, float* out, std::size_t n, Saturation sat) {
  return first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    if (!saturate_block(x + b, out + b, e - b, sat.window, sat.porosity)) return kNone;
    for (std::size_t i = b; i < e; ++i) {
      if (!finite(x[i])) return i;
    }
    return kNone;
  });
}

// Uses the check numbers of apply_step without 0, since the step here is the learning rate itself.
// g = 1e38 with rate 10 fails check 1; w = -3e38 with a delta of 3e38 fails check 2.
std::optional<ApplyFailure> euclidean_check(const float* w, const float* g, std::size_t n, float learning_rate) {
  auto first = first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    if (!euclidean_block(w + b, g + b, e - b, learning_rate)) return kNone;
    for (std::size_t i = b; i < e; ++i) {
      const float delta = g[i] * learning_rate;
      if (!finite(delta) || !finite(w[i] - delta)) return i;
    }
    return kNone;
  });
  if (!first) return std::nullopt;
  const std::size_t i = *first;
  const float delta = g[i] * learning_rate;
  if (!finite(delta)) return ApplyFailure{i, 1, delta};
  return ApplyFailure{i, 2, w[i] - delta};
}

// For example 1e30 times 1e10 exceeds the float range and its index is returned, although both
// numbers are finite.
std::optional<std::size_t> first_non_finite_product(const float* x, std::size_t n, float factor) {
  return first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    if (!product_block(x + b, e - b, factor)) return kNone;
    for (std::size_t i = b; i < e; ++i) {
      if (!finite(x[i] * factor)) return i;
    }
    return kNone;
  });
}

ScaledStepCheck scaled_euclidean_check(const float* w, const float* g, std::size_t n, float factor,
                                       float learning_rate) {
  // Two separate minimums, because the first bad product and the first bad step may lie at
  // different indices.
  std::atomic<std::size_t> first_product{kNone}, first_step{kNone};
  tensor::for_each_chunk(n, 1, kParallelValues, [&](std::size_t b, std::size_t e) {
    const unsigned bad = scaled_euclidean_block(w + b, g + b, e - b, factor, learning_rate);
    if (bad == 0) return;
    // A kind whose bit is clear counts as already found, so the scan stops as soon as the flagged
    // kinds are located.
    bool product_found = (bad & 1u) == 0, step_found = (bad & 2u) == 0;
    for (std::size_t i = b; i < e && !(product_found && step_found); ++i) {
      const float scaled = g[i] * factor;
      const float delta = scaled * learning_rate;
      if (!product_found && !finite(scaled)) {
        keep_smallest(first_product, i);
        product_found = true;
      }
      if (!step_found && (!finite(delta) || !finite(w[i] - delta))) {
        keep_smallest(first_step, i);
        step_found = true;
      }
    }
  });
  ScaledStepCheck out;
  if (const std::size_t i = first_product.load(); i != kNone) out.product = i;
  if (const std::size_t i = first_step.load(); i != kNone) {
    const float delta = (g[i] * factor) * learning_rate;
    out.step = finite(delta) ? ApplyFailure{i, 2, w[i] - delta} : ApplyFailure{i, 1, delta};
  }
  return out;
}

// Steps w in place, zeroes g and returns the largest new |w|. Nothing is checked here, so
// scaled_euclidean_check belongs before it. A non-null packed also receives the transposed new
// weights.
float euclidean_apply_and_clear(float* w, float* g, std::size_t rows, std::size_t cols, float factor,
                                float learning_rate, float* packed) {
  const float neg_lr = -learning_rate;
  if (!packed) {
    return largest_over_chunks(rows * cols, [&](std::size_t b, std::size_t e) {
      return apply_clear_block(w + b, g + b, e - b, factor, neg_lr);
    });
  }
  std::atomic<std::uint32_t> top{0};
  // Bands of rows: each band is stepped, then transposed while it is in cache.
  const std::size_t band = tensor::kTransposeBandRows;
  // The count rounds up: 100 rows in bands of 16, say, make 7 bands, the last with 4 rows. The
  // weight band·cols makes the threshold count values, not bands.
  tensor::for_each_chunk((rows + band - 1) / band, band * cols, kParallelPackedValues, [&](std::size_t b0, std::size_t b1) {
    const std::size_t r0 = b0 * band, r1 = std::min(rows, b1 * band);
    for (std::size_t i0 = r0; i0 < r1; i0 += band) {
      const std::size_t i1 = std::min(r1, i0 + band);
      keep_largest(top, apply_clear_block(w + i0 * cols, g + i0 * cols, (i1 - i0) * cols, factor, neg_lr));
      // Must come after the step on the same rows, or packed would hold the old weights.
      tensor::transpose_rows_into(w, rows, cols, i0, i1, packed);
    }
  });
  return std::bit_cast<float>(top.load());
}

// Scales in place and reports no overflow; first_non_finite_product can answer that beforehand.
void scale_values(float* x, std::size_t n, float factor) {
  tensor::for_each_chunk(n, 1, kParallelValues, [&](std::size_t b, std::size_t e) { scale_block(x + b, e - b, factor); });
}

// Treats g as all zeros whatever it holds. Success stores the largest magnitude in max_abs, if
// given; failure returns the first bad index and leaves max_abs alone.
std::optional<std::size_t> add_into_zeros(float* g, const float* x, std::size_t n, float* max_abs) {
  std::atomic<std::uint32_t> top{0};
  auto first = first_over_chunks(n, [&](std::size_t b, std::size_t e) {
    float m = 0.0f;
    const unsigned bad = add_zeros_block(g + b, x + b, e - b, &m);
    keep_largest(top, m);
    if (!bad) return kNone;
    for (std::size_t i = b; i < e; ++i) {
      if (!finite(x[i] * 1.0f)) return i;
    }
    return kNone;
  });
  // The chunks have already written their sums by now, so a failure has to clear the whole buffer
  // again.
  if (first) fill_zero({g, n});
  else if (max_abs) *max_abs = std::bit_cast<float>(top.load());
  return first;
}

float largest_magnitude(const float* x, std::size_t n) {
  return largest_over_chunks(n, [&](std::size_t b, std::size_t e) { return largest_magnitude_block(x + b, e - b); });
}

// Overwrites g even when a sum overflows, so the caller should test the returned magnitude for
// finiteness.
float add_finite(float* g, const float* x, std::size_t n) {
  return largest_over_chunks(n, [&](std::size_t b, std::size_t e) { return add_finite_block(g + b, x + b, e - b); });
}

void fill_zero(std::span<float> values) {
  float* p = values.data();
  // The threshold is eight times kParallelValues, as a fill does far less work per value than the
  // arithmetic loops.
  tensor::for_each_chunk(values.size(), 1, std::size_t{1} << 20,
                         [&](std::size_t b, std::size_t e) { std::fill(p + b, p + e, 0.0f); });
}

}  // namespace qn::pure::kernels
