// Row kernels of the fused layer-norm and batch-norm passes, compiled once per
// SIMD target (foreach_target) and chosen at run time.
//
// Horizontal sums keep sixteen logical lanes whatever the register width: lane
// k of a row's sum takes the elements c with c % 16 == k (c < cols / 16 * 16)
// in ascending order, the lanes are then added in order 0 .. 15 and the tail
// elements after them. Every other value is computed element by element with
// a separate multiply and add, so every target (and the scalar tail) gives
// the same bits. The layer norm's row statistics are the forward pass's
// (tensor/kernels/row_kernels.h), computed before the rows are walked.

#if defined(QN_NN_NORM_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_NORM_KERNELS_INL_H_
#undef QN_NN_NORM_KERNELS_INL_H_
#else
#define QN_NN_NORM_KERNELS_INL_H_
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "nn/module/kernel_support-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
// Internal linkage: each file that includes this compiles its own copies.
namespace {

// Logical lanes of the horizontal sums (see above).
constexpr std::size_t kSumLanes = 16;

static_assert(kSumLanes % kLanesF == 0, "vectors wider than the logical lanes");
constexpr std::size_t kPartsF = kSumLanes / kLanesF;

// Sixteen f32 lane sums.
struct LaneSums {
  VF part[kPartsF];
  HWY_INLINE LaneSums() {
    for (std::size_t j = 0; j < kPartsF; ++j) part[j] = hn::Zero(DF());
  }
  HWY_INLINE void add(std::size_t j, VF v) { part[j] = hn::Add(part[j], v); }
  HWY_INLINE float total() const {
    HWY_ALIGN float lanes[kSumLanes];
    for (std::size_t j = 0; j < kPartsF; ++j) hn::Store(part[j], DF(), lanes + j * kLanesF);
    float t = lanes[0];
    for (std::size_t k = 1; k < kSumLanes; ++k) t += lanes[k];
    return t;
  }
};

// Layer-norm backward of rows [r0, r1): dx rows, and the block's column sums
// of g * normed (dg) and g (db), which start at zero. means and denoms hold
// the rows' statistics as the forward pass computes them (index r - r0).
// False on a failed check. A non-finite value anywhere leaves a non-finite
// trace in a row statistic, in s1 or s2, in dx, or in dg or db (which the
// caller checks).
HWY_NOINLINE bool LayerNormBackwardRows(const float* HWY_RESTRICT xs, const float* HWY_RESTRICT gs,
                                        const float* HWY_RESTRICT gm, float* HWY_RESTRICT dxs,
                                        float* HWY_RESTRICT dg, float* HWY_RESTRICT db, std::size_t r0,
                                        std::size_t r1, std::size_t cols, const float* HWY_RESTRICT means,
                                        const float* HWY_RESTRICT denoms) {
  const DF df;
  const float fcols = static_cast<float>(cols);
  const float inv_count = 1.0f / fcols;
  const std::size_t full = cols / kSumLanes * kSumLanes;
  MagnitudeTracker<> tracker;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* HWY_RESTRICT x = xs + r * cols;
    const float* HWY_RESTRICT g = gs + r * cols;
    float* HWY_RESTRICT dx = dxs + r * cols;
    // A row is often one page, where the hardware prefetcher stops: the pass
    // over the current row fetches the next row's gradient and output.
    const bool next = r + 1 < r1;
    const float mean = means[r - r0], d = denoms[r - r0];
    if (!finite_value(mean) || !finite_value(d) || d == 0.0f) return false;
    const float inv = 1.0f / d;
    if (!finite_value(inv)) return false;
    const VF mean_v = hn::Set(df, mean), inv_v = hn::Set(df, inv);
    // normed, the affine column sums, and the row sums of grad_normed and
    // grad_normed * normed.
    LaneSums s1_lanes, s2_lanes;
    for (std::size_t c = 0; c < full; c += kSumLanes) {
      if (next) {
        __builtin_prefetch(g + cols + c);
        __builtin_prefetch(dx + cols + c, 1);
      }
      for (std::size_t j = 0; j < kPartsF; ++j) {
        const std::size_t k = c + j * kLanesF;
        const VF n = hn::Mul(hn::Sub(load(x + k), mean_v), inv_v);
        const VF gv = load(g + k);
        const VF gn = hn::Mul(gv, load(gm + k));
        store(dg + k, hn::Add(load(dg + k), hn::Mul(gv, n)));
        store(db + k, hn::Add(load(db + k), gv));
        s1_lanes.add(j, gn);
        s2_lanes.add(j, hn::Mul(gn, n));
      }
    }
    float s1 = s1_lanes.total(), s2 = s2_lanes.total();
    for (std::size_t c = full; c < cols; ++c) {
      const float n = (x[c] - mean) * inv;
      const float gn = g[c] * gm[c];
      dg[c] += g[c] * n;
      db[c] += g[c];
      s1 += gn;
      s2 += gn * n;
    }
    if (!finite_value(s1) || !finite_value(s2)) return false;
    const VF s1_v = hn::Set(df, s1), s2_v = hn::Set(df, s2), inv_count_v = hn::Set(df, inv_count);
    for (std::size_t c = 0; c < full; c += kLanesF) {
      const VF n = hn::Mul(hn::Sub(load(x + c), mean_v), inv_v);
      const VF gn = hn::Mul(load(g + c), load(gm + c));
      const VF t = hn::Mul(hn::Add(hn::Mul(n, s2_v), s1_v), inv_count_v);
      const VF v = hn::Mul(hn::Sub(gn, t), inv_v);
      store(dx + c, v);
      tracker.see(v);
    }
    for (std::size_t c = full; c < cols; ++c) {
      const float n = (x[c] - mean) * inv;
      const float t = (n * s2 + s1) * inv_count;
      const float v = (g[c] * gm[c] - t) * inv;
      dx[c] = v;
      if (!finite_value(v)) return false;
    }
  }
  return tracker.all_finite();
}

// Column sums over rows [r0, r1) added to acc row after row (four rows per
// pass over acc, in the same order): vec(r, c) gives the terms of the columns
// of one vector at c, one(r, c) the term of column c near the row's end, and
// ahead(r, c) prefetches what vec(r, c) reads (a row is often one page, where
// the hardware prefetcher stops).
template <class Vec, class One, class Ahead>
HWY_INLINE void add_rows(float* HWY_RESTRICT acc, std::size_t r0, std::size_t r1, std::size_t cols, Vec&& vec,
                         One&& one, Ahead&& ahead) {
  const std::size_t full = cols / kLanesF * kLanesF;
  std::size_t r = r0;
  for (; r + 4 <= r1; r += 4) {
    const bool next = r + 8 <= r1;
    for (std::size_t c = 0; c < full; c += kLanesF) {
      if (next && c % kSumLanes == 0) {
        for (std::size_t k = 4; k < 8; ++k) ahead(r + k, c);
      }
      VF a = hn::Add(load(acc + c), vec(r, c));
      a = hn::Add(a, vec(r + 1, c));
      a = hn::Add(a, vec(r + 2, c));
      store(acc + c, hn::Add(a, vec(r + 3, c)));
    }
    for (std::size_t c = full; c < cols; ++c) {
      acc[c] = (((acc[c] + one(r, c)) + one(r + 1, c)) + one(r + 2, c)) + one(r + 3, c);
    }
  }
  for (; r < r1; ++r) {
    for (std::size_t c = 0; c < full; c += kLanesF) store(acc + c, hn::Add(load(acc + c), vec(r, c)));
    for (std::size_t c = full; c < cols; ++c) acc[c] += one(r, c);
  }
}

// Batch-norm backward, first pass over rows [r0, r1): the block's column sums
// of g * normed (dg) and g (db), normed = x * invstd + bias.
HWY_NOINLINE void BatchNormSumsRows(const float* HWY_RESTRICT xs, const float* HWY_RESTRICT gs,
                                    const float* HWY_RESTRICT sc, const float* HWY_RESTRICT bs,
                                    float* HWY_RESTRICT dg, float* HWY_RESTRICT db, std::size_t r0, std::size_t r1,
                                    std::size_t cols) {
  std::fill(dg, dg + cols, 0.0f);
  std::fill(db, db + cols, 0.0f);
  add_rows(
      dg, r0, r1, cols,
      [&](std::size_t r, std::size_t c) {
        return hn::Mul(load(gs + r * cols + c), hn::Add(hn::Mul(load(xs + r * cols + c), load(sc + c)), load(bs + c)));
      },
      [&](std::size_t r, std::size_t c) { return gs[r * cols + c] * (xs[r * cols + c] * sc[c] + bs[c]); },
      [&](std::size_t r, std::size_t c) {
        __builtin_prefetch(xs + r * cols + c);
        __builtin_prefetch(gs + r * cols + c);
      });
  // The rows of g are still in the cache.
  add_rows(
      db, r0, r1, cols, [&](std::size_t r, std::size_t c) { return load(gs + r * cols + c); },
      [&](std::size_t r, std::size_t c) { return gs[r * cols + c]; }, [](std::size_t, std::size_t) {});
}

// Second pass: the input gradient of rows [r0, r1) from the column sums.
HWY_NOINLINE bool BatchNormGradRows(const float* HWY_RESTRICT xs, const float* HWY_RESTRICT gs,
                                    const float* HWY_RESTRICT gm, const float* HWY_RESTRICT sc,
                                    const float* HWY_RESTRICT bs, const float* HWY_RESTRICT t1,
                                    const float* HWY_RESTRICT t2, float inv_count, float* HWY_RESTRICT dxs,
                                    std::size_t r0, std::size_t r1, std::size_t cols) {
  const std::size_t full = cols / kLanesF * kLanesF;
  const VF inv_count_v = hn::Set(DF(), inv_count);
  MagnitudeTracker<> tracker;
  for (std::size_t r = r0; r < r1; ++r) {
    const float* HWY_RESTRICT x = xs + r * cols;
    const float* HWY_RESTRICT g = gs + r * cols;
    float* HWY_RESTRICT dx = dxs + r * cols;
    const bool next = r + 1 < r1;
    for (std::size_t c = 0; c < full; c += kLanesF) {
      if (next && c % kSumLanes == 0) {
        __builtin_prefetch(x + cols + c);
        __builtin_prefetch(g + cols + c);
        __builtin_prefetch(dx + cols + c, 1);
      }
      const VF s = load(sc + c);
      const VF n = hn::Add(hn::Mul(load(x + c), s), load(bs + c));
      const VF gn = hn::Mul(load(g + c), load(gm + c));
      const VF t = hn::Mul(hn::Add(hn::Mul(n, load(t2 + c)), load(t1 + c)), inv_count_v);
      const VF v = hn::Mul(hn::Sub(gn, t), s);
      store(dx + c, v);
      tracker.see(v);
    }
    for (std::size_t c = full; c < cols; ++c) {
      const float n = x[c] * sc[c] + bs[c];
      const float t = (n * t2[c] + t1[c]) * inv_count;
      const float v = (g[c] * gm[c] - t) * sc[c];
      dx[c] = v;
      if (!finite_value(v)) return false;
    }
  }
  return tracker.all_finite();
}

// Column sums of x (centre null) or of (x - centre)^2 over rows [r0, r1),
// written to acc.
HWY_NOINLINE void ColumnSumRows(const float* HWY_RESTRICT xs, const float* HWY_RESTRICT centre,
                                float* HWY_RESTRICT acc, std::size_t r0, std::size_t r1, std::size_t cols) {
  std::fill(acc, acc + cols, 0.0f);
  const auto ahead = [&](std::size_t r, std::size_t c) { __builtin_prefetch(xs + r * cols + c); };
  if (centre) {
    add_rows(
        acc, r0, r1, cols,
        [&](std::size_t r, std::size_t c) {
          const VF u = hn::Sub(load(xs + r * cols + c), load(centre + c));
          return hn::Mul(u, u);
        },
        [&](std::size_t r, std::size_t c) {
          const float u = xs[r * cols + c] - centre[c];
          return u * u;
        },
        ahead);
  } else {
    add_rows(
        acc, r0, r1, cols, [&](std::size_t r, std::size_t c) { return load(xs + r * cols + c); },
        [&](std::size_t r, std::size_t c) { return xs[r * cols + c]; }, ahead);
  }
}

// f64 column sums of x over rows [r0, r1) into acc (cols values), each column
// in ascending row order. The f64 sum of a column of equal f32 values is
// exact (for fewer than 2^29 rows), so its mean is the value itself.
HWY_NOINLINE void ColumnSumRowsWide(const float* HWY_RESTRICT xs, double* HWY_RESTRICT acc, std::size_t r0,
                                    std::size_t r1, std::size_t cols) {
  using DD = hn::ScalableTag<double>;
  using DH = hn::Rebind<float, DD>;  // as many f32 lanes as DD has f64 lanes
  const DD dd;
  const DH dh;
  constexpr std::size_t kLanesD = hn::MaxLanes(DD());
  const std::size_t full = cols / kLanesD * kLanesD;
  std::fill(acc, acc + cols, 0.0);
  const auto add = [&](double a, std::size_t r, std::size_t c) { return a + static_cast<double>(xs[r * cols + c]); };
  const auto wide = [&](std::size_t r, std::size_t c) { return hn::PromoteTo(dd, hn::LoadU(dh, xs + r * cols + c)); };
  // Four rows per pass over the sums, reading the next four ahead, as the
  // f32 sums do: a pass per row loaded and stored every sum once a row.
  std::size_t r = r0;
  for (; r + 4 <= r1; r += 4) {
    const bool next = r + 8 <= r1;
    for (std::size_t c = 0; c < full; c += kLanesD) {
      if (next && c % kSumLanes == 0)
        for (std::size_t k = 4; k < 8; ++k) __builtin_prefetch(xs + (r + k) * cols + c);
      auto a = hn::Add(hn::LoadU(dd, acc + c), wide(r, c));
      a = hn::Add(a, wide(r + 1, c));
      a = hn::Add(a, wide(r + 2, c));
      hn::StoreU(hn::Add(a, wide(r + 3, c)), dd, acc + c);
    }
    for (std::size_t c = full; c < cols; ++c) acc[c] = add(add(add(add(acc[c], r, c), r + 1, c), r + 2, c), r + 3, c);
  }
  for (; r < r1; ++r) {
    for (std::size_t c = 0; c < full; c += kLanesD)
      hn::StoreU(hn::Add(hn::LoadU(dd, acc + c), wide(r, c)), dd, acc + c);
    for (std::size_t c = full; c < cols; ++c) acc[c] = add(acc[c], r, c);
  }
}

// out = ((x - m) * s) * g + b over rows [r0, r1); false when an output is not
// finite.
HWY_NOINLINE bool BatchNormOutputRows(const float* HWY_RESTRICT xs, const float* HWY_RESTRICT m,
                                      const float* HWY_RESTRICT s, const float* HWY_RESTRICT g,
                                      const float* HWY_RESTRICT b, float* HWY_RESTRICT out, std::size_t r0,
                                      std::size_t r1, std::size_t cols) {
  const std::size_t full = cols / kLanesF * kLanesF;
  MagnitudeTracker<> tracker;
  for (std::size_t i = r0 * cols, end = r1 * cols; i < end; i += cols) {
    const bool next = i + cols < end;
    for (std::size_t c = 0; c < full; c += kLanesF) {
      if (next && c % kSumLanes == 0) {
        __builtin_prefetch(xs + i + cols + c);
        __builtin_prefetch(out + i + cols + c, 1);
      }
      const VF y =
          hn::Add(hn::Mul(hn::Mul(hn::Sub(load(xs + i + c), load(m + c)), load(s + c)), load(g + c)), load(b + c));
      store(out + i + c, y);
      tracker.see(y);
    }
    for (std::size_t c = full; c < cols; ++c) {
      const float y = ((xs[i + c] - m[c]) * s[c]) * g[c] + b[c];
      out[i + c] = y;
      if (!finite_value(y)) return false;
    }
  }
  return tracker.all_finite();
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggled per target
