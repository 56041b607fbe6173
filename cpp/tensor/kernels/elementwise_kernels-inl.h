// Element-wise map, accumulation and finiteness-scan kernels of the tensor
// operations, compiled once per SIMD target by elementwise_kernels.cpp. Each
// output is the same single f32 operation at every vector width (no
// reassociation, no contraction), so results do not depend on the target.
//
// The checked kernels return bit 31 set when some value they check is NaN or
// infinite: adding one exponent step to the masked exponent field carries
// into bit 31 exactly then (integer-only, so it vectorises without
// reassociation).

// Per-target include guard.
#if defined(QN_TENSOR_ELEMENTWISE_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_ELEMENTWISE_KERNELS_INL_H_
#undef QN_TENSOR_ELEMENTWISE_KERNELS_INL_H_
#else
#define QN_TENSOR_ELEMENTWISE_KERNELS_INL_H_
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "hwy/highway.h"
#include "tensor/kernels/row_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace ew {

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;
inline constexpr std::size_t kLanes = hn::MaxLanes(DF());

// o[i] = op(a[i], b[i]) with the output's bad bits.
template <class VOp, class SOp>
HWY_INLINE std::uint32_t Map2Checked(const float* a, const float* b, float* o, std::size_t n, VOp vop, SOp sop) {
  const DF d;
  VU bad = hn::Zero(DU());
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const VF r = vop(hn::LoadU(d, a + i), hn::LoadU(d, b + i));
    hn::StoreU(r, d, o + i);
    bad = hn::Or(bad, NonFiniteBits(r));
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    o[i] = sop(a[i], b[i]);
    tail |= non_finite_bits(o[i]);
  }
  return Bit31(bad, tail);
}

}  // namespace ew

inline std::uint32_t KAdd(const float* a, const float* b, float* o, std::size_t n) {
  return ew::Map2Checked(a, b, o, n, [](ew::VF x, ew::VF y) { return hn::Add(x, y); },
                         [](float x, float y) { return x + y; });
}
inline std::uint32_t KSub(const float* a, const float* b, float* o, std::size_t n) {
  return ew::Map2Checked(a, b, o, n, [](ew::VF x, ew::VF y) { return hn::Sub(x, y); },
                         [](float x, float y) { return x - y; });
}
inline std::uint32_t KMul(const float* a, const float* b, float* o, std::size_t n) {
  return ew::Map2Checked(a, b, o, n, [](ew::VF x, ew::VF y) { return hn::Mul(x, y); },
                         [](float x, float y) { return x * y; });
}

// o[i] = a[i] * f; kChecked: with the outputs' bad bits.
template <bool kChecked>
HWY_INLINE std::uint32_t ScaleT(const float* a, float f, float* o, std::size_t n) {
  const ew::DF d;
  const ew::VF fv = hn::Set(d, f);
  ew::VU bad = hn::Zero(ew::DU());
  std::size_t i = 0;
  for (; i + ew::kLanes <= n; i += ew::kLanes) {
    const ew::VF r = hn::Mul(hn::LoadU(d, a + i), fv);
    hn::StoreU(r, d, o + i);
    if constexpr (kChecked) bad = hn::Or(bad, NonFiniteBits(r));
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    o[i] = a[i] * f;
    if constexpr (kChecked) tail |= non_finite_bits(o[i]);
  }
  return kChecked ? Bit31(bad, tail) : 0;
}
inline std::uint32_t KScaleChecked(const float* a, float f, float* o, std::size_t n) {
  return ScaleT<true>(a, f, o, n);
}
inline void KScale(const float* a, float f, float* o, std::size_t n) { ScaleT<false>(a, f, o, n); }

// a > 0 ? a : 0, which maps NaN to 0.
inline std::uint32_t KRelu(const float* a, float* o, std::size_t n) {
  const ew::DF d;
  const ew::VF zero = hn::Zero(d);
  ew::VU bad = hn::Zero(ew::DU());
  std::size_t i = 0;
  for (; i + ew::kLanes <= n; i += ew::kLanes) {
    const ew::VF x = hn::LoadU(d, a + i);
    const ew::VF r = hn::IfThenElseZero(hn::Gt(x, zero), x);
    hn::StoreU(r, d, o + i);
    bad = hn::Or(bad, NonFiniteBits(r));
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    o[i] = a[i] > 0.0f ? a[i] : 0.0f;
    tail |= non_finite_bits(o[i]);
  }
  return Bit31(bad, tail);
}

// a[i] = a[i] + (b[i] * f), the product rounded first.
inline void KAddScaled(float* a, const float* b, float f, std::size_t n) {
  const ew::DF d;
  const ew::VF fv = hn::Set(d, f);
  std::size_t i = 0;
  for (; i + ew::kLanes <= n; i += ew::kLanes)
    hn::StoreU(hn::Add(hn::LoadU(d, a + i), hn::Mul(hn::LoadU(d, b + i), fv)), d, a + i);
  for (; i < n; ++i) a[i] = a[i] + b[i] * f;
}

// Bad bits of every b[i] * f and a[i] + (b[i] * f).
inline std::uint32_t KAddScaledBad(const float* a, const float* b, float f, std::size_t n) {
  const ew::DF d;
  const ew::VF fv = hn::Set(d, f);
  ew::VU bad = hn::Zero(ew::DU());
  std::size_t i = 0;
  for (; i + ew::kLanes <= n; i += ew::kLanes) {
    const ew::VF delta = hn::Mul(hn::LoadU(d, b + i), fv);
    bad = hn::Or(bad, hn::Or(NonFiniteBits(delta), NonFiniteBits(hn::Add(hn::LoadU(d, a + i), delta))));
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    const float delta = b[i] * f;
    tail |= non_finite_bits(delta) | non_finite_bits(a[i] + delta);
  }
  return Bit31(bad, tail);
}

// o[j] = row[j] * a[j].
inline void KMulRow(const float* a, const float* row, float* o, std::size_t n) {
  const ew::DF d;
  std::size_t j = 0;
  for (; j + ew::kLanes <= n; j += ew::kLanes)
    hn::StoreU(hn::Mul(hn::LoadU(d, row + j), hn::LoadU(d, a + j)), d, o + j);
  for (; j < n; ++j) o[j] = row[j] * a[j];
}

// o[j] = (a[j] * scale[j]) + bias[j].
inline void KRowAffine(const float* a, const float* scale, const float* bias, float* o, std::size_t n) {
  const ew::DF d;
  std::size_t j = 0;
  for (; j + ew::kLanes <= n; j += ew::kLanes)
    hn::StoreU(hn::Add(hn::Mul(hn::LoadU(d, a + j), hn::LoadU(d, scale + j)), hn::LoadU(d, bias + j)), d, o + j);
  for (; j < n; ++j) o[j] = a[j] * scale[j] + bias[j];
}

// o[j] = bias[j] + a[j].
inline void KAddRow(const float* a, const float* bias, float* o, std::size_t n) {
  const ew::DF d;
  std::size_t j = 0;
  for (; j + ew::kLanes <= n; j += ew::kLanes)
    hn::StoreU(hn::Add(hn::LoadU(d, bias + j), hn::LoadU(d, a + j)), d, o + j);
  for (; j < n; ++j) o[j] = bias[j] + a[j];
}

// acc[j] += x_r[j] for the R rows x_r = x + r stride in order (the same
// additions as R single-row passes); kChecked: with the bad bits of every x.
template <std::size_t R, bool kChecked>
HWY_INLINE std::uint32_t AccumulateRowsT(float* acc, const float* x, std::size_t stride, std::size_t n) {
  const ew::DF d;
  ew::VU bad = hn::Zero(ew::DU());
  std::size_t j = 0;
  for (; j + ew::kLanes <= n; j += ew::kLanes) {
    ew::VF a = hn::LoadU(d, acc + j);
    for (std::size_t r = 0; r < R; ++r) {
      const ew::VF v = hn::LoadU(d, x + r * stride + j);
      a = hn::Add(a, v);
      if constexpr (kChecked) bad = hn::Or(bad, NonFiniteBits(v));
    }
    hn::StoreU(a, d, acc + j);
  }
  std::uint32_t tail = 0;
  for (; j < n; ++j) {
    float a = acc[j];
    for (std::size_t r = 0; r < R; ++r) {
      a += x[r * stride + j];
      if constexpr (kChecked) tail |= non_finite_bits(x[r * stride + j]);
    }
    acc[j] = a;
  }
  return kChecked ? Bit31(bad, tail) : 0;
}
inline void KPlainAccumulateRow(float* acc, const float* x, std::size_t n) { AccumulateRowsT<1, false>(acc, x, 0, n); }
// acc[0, N) += each of `rows` rows of N values in order, the sums held in
// registers from row to row (the same additions as AccumulateRowsT).
template <std::size_t N>
std::uint32_t AccumulateNarrowT(float* acc, const float* x, std::size_t stride, std::size_t rows) {
  float a[N > 0 ? N : 1];
  for (std::size_t j = 0; j < N; ++j) a[j] = acc[j];
  std::uint32_t tail = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < N; ++j) {
      const float v = x[r * stride + j];
      a[j] += v;
      tail |= non_finite_bits(v);
    }
  }
  for (std::size_t j = 0; j < N; ++j) acc[j] = a[j];
  return tail & 0x80000000u;
}
using AccumulateNarrowFn = std::uint32_t (*)(float*, const float*, std::size_t, std::size_t);
template <std::size_t... N>
constexpr std::array<AccumulateNarrowFn, sizeof...(N)> AccumulateNarrowTable(std::index_sequence<N...>) {
  return {&AccumulateNarrowT<N>...};
}
// One entry per width below a vector.
inline constexpr auto kAccumulateNarrow = AccumulateNarrowTable(std::make_index_sequence<ew::kLanes>());

// The rows in fours, then one at a time, all checked, in one call: a narrow
// matrix would otherwise pay a dispatched call for every four rows of a few
// values.
inline std::uint32_t KAccumulateRowRange(float* acc, const float* x, std::size_t stride, std::size_t rows,
                                         std::size_t n) {
  if (n < ew::kLanes) return kAccumulateNarrow[n](acc, x, stride, rows);
  std::uint32_t bad = 0;
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) bad |= AccumulateRowsT<4, true>(acc, x + r * stride, stride, n);
  for (; r < rows; ++r) bad |= AccumulateRowsT<1, true>(acc, x + r * stride, 0, n);
  return bad;
}

// Bad bits of rows x cols values, rows `stride` apart.
inline std::uint32_t KBlockNonFiniteBits(const float* p, std::size_t rows, std::size_t cols, std::size_t stride) {
  const ew::DF d;
  ew::VU bad = hn::Zero(ew::DU());
  std::uint32_t tail = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = p + r * stride;
    std::size_t i = 0;
    for (; i + ew::kLanes <= cols; i += ew::kLanes) bad = hn::Or(bad, NonFiniteBits(hn::LoadU(d, row + i)));
    for (; i < cols; ++i) tail |= non_finite_bits(row[i]);
  }
  return Bit31(bad, tail);
}

// The sums of squares of eight consecutive rows of `cols` values, each from
// -0.0 in ascending column order (eight independent chains, one per row).
inline void KRowGroupSquares(const float* x, std::size_t cols, float* squares) {
  float q[8] = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t g = 0; g < 8; ++g) {
      const float v = x[g * cols + j];
      q[g] += v * v;
    }
  }
  for (std::size_t g = 0; g < 8; ++g) squares[g] = q[g];
}

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_ELEMENTWISE_KERNELS_INL_H_
