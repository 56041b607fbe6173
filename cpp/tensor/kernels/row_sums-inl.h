// Row sums, compiled once per SIMD target (included by row_sums.cpp through
// hwy/foreach_target.h).
//
// Lane r of a running-sum vector carries the sum of one row: values are
// loaded a full vector (or block) per row, transposed in registers so that
// vector j holds the next value of every lane's row, and added in that order.
// Each row's sum is therefore still ((0 + x0) + x1) + x2 ..., left to right,
// on every target; the lane count only decides how many rows advance
// together.
#if defined(QN_TENSOR_ROW_SUMS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_ROW_SUMS_INL_H_
#undef QN_TENSOR_ROW_SUMS_INL_H_
#else
#define QN_TENSOR_ROW_SUMS_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <utility>

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "tensor/kernels/row_sums.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Up to kRowSumBlock rows summed in one interleaved scalar pass: the rows'
// chains are independent, so their additions overlap in the pipeline.
HWY_INLINE void RowSumsScalar(const float* HWY_RESTRICT p, std::size_t stride, std::size_t cols,
                              std::size_t count, std::size_t from, float* HWY_RESTRICT acc) {
  for (std::size_t j = from; j < cols; ++j)
    for (std::size_t r = 0; r < count; ++r) acc[r] = acc[r] + p[r * stride + j];
}

#if HWY_TARGET != HWY_SCALAR
using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
inline constexpr std::size_t kLanes = hn::MaxLanes(DF());

// v[i] holds row i's kLanes values from one column on; afterwards v[j]
// holds column j of rows 0 .. kLanes - 1 (lane i = row i). Values move only.
template <class D>
HWY_INLINE void Transpose(D d, hn::Vec<D>* v) {
  using VF = hn::Vec<D>;
  constexpr std::size_t kLanes = hn::MaxLanes(D());
  static_assert(kLanes == 4 || kLanes == 8, "row sums: 4 or 8 lanes here");
  const hn::Repartition<double, D> dd;
  // 4 x 4 inside every 128-bit block: w[4h + c] block b, lane i = row 4h + i
  // at column 4b + c.
  VF w[kLanes];
  for (std::size_t h = 0; h < kLanes / 4; ++h) {
    const VF* r = v + 4 * h;
    const VF t0 = hn::InterleaveLower(d, r[0], r[1]), t1 = hn::InterleaveUpper(d, r[0], r[1]);
    const VF t2 = hn::InterleaveLower(d, r[2], r[3]), t3 = hn::InterleaveUpper(d, r[2], r[3]);
    w[4 * h + 0] = hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2)));
    w[4 * h + 1] = hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2)));
    w[4 * h + 2] = hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3)));
    w[4 * h + 3] = hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3)));
  }
  // Then the blocks themselves: block h of column 4b + c comes from block b
  // of w[4h + c].
  if constexpr (kLanes == 4) {
    for (std::size_t j = 0; j < 4; ++j) v[j] = w[j];
  } else {
    for (std::size_t c = 0; c < 4; ++c) {
      v[c] = hn::ConcatLowerLower(d, w[4 + c], w[c]);
      v[4 + c] = hn::ConcatUpperUpper(d, w[4 + c], w[c]);
    }
  }
}

// acc + the four columns of the 4 x 4 transposes inside every 128-bit block of
// v[0..3] (block b of v[i] holds four consecutive values of one lane), added
// column by column: each lane's values in their order.
template <class D>
HWY_INLINE hn::Vec<D> AddTransposed4(D d, const hn::Vec<D>* v, hn::Vec<D> acc) {
  using VF = hn::Vec<D>;
  const hn::Repartition<double, D> dd;
  const VF t0 = hn::InterleaveLower(d, v[0], v[1]), t1 = hn::InterleaveUpper(d, v[0], v[1]);
  const VF t2 = hn::InterleaveLower(d, v[2], v[3]), t3 = hn::InterleaveUpper(d, v[2], v[3]);
  acc = hn::Add(acc, hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2))));
  acc = hn::Add(acc, hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2))));
  acc = hn::Add(acc, hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3))));
  return hn::Add(acc, hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3))));
}

// Eight lanes from 128-bit halves: vector i of each half step holds four
// values of lane i in its lower half and of lane 4 + i in its upper half,
// loaded so (a 16-byte load and a 16-byte insert) instead of exchanged
// between halves after whole-vector loads. h(i) points at lane i's next
// eight values.
template <class D, class Ptr>
HWY_INLINE hn::Vec<D> HalvesAdd8(D d, Ptr h, hn::Vec<D> acc) {
  using VF = hn::Vec<D>;
  const hn::Half<D> dh;
  for (std::size_t q = 0; q < 8; q += 4) {
    VF v[4];
    for (std::size_t i = 0; i < 4; ++i) v[i] = hn::Combine(d, hn::LoadU(dh, h(4 + i) + q), hn::LoadU(dh, h(i) + q));
    acc = AddTransposed4(d, v, acc);
  }
  return acc;
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
// Sixteen lanes: one 64-byte load per lane (lane j's next sixteen values,
// at h(j)), transposed in registers in four rounds of sixteen shuffles, so
// that vector c holds column c of the sixteen lanes; then added column by
// column. Each line is read by one load, where four 16-byte loads and three
// inserts per vector took twice the shuffle port's slots and left each line
// half-read between its loads (512 x 512 from the second-level cache 8-28 %
// faster on an Ice Lake-SP core, with 64-byte or numpy's 16-byte alignment).
template <class D, class Ptr>
HWY_INLINE hn::Vec<D> BlocksAdd16(D d, Ptr h, hn::Vec<D> acc) {
  using VF = hn::Vec<D>;
  (void)d;
  __m512 r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(h(i));
  // Pairs of lanes interleaved: t[2k] holds lanes 2k, 2k + 1 at columns
  // 4b, 4b + 1 of each block b; t[2k + 1] at 4b + 2, 4b + 3.
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  // Then quads: r[4g + c] holds lanes 4g .. 4g + 3 at column 4b + c of block b.
  for (int i = 0; i < 16; i += 4) {
    const __m512d a0 = _mm512_castps_pd(t[i]), a1 = _mm512_castps_pd(t[i + 1]);
    const __m512d a2 = _mm512_castps_pd(t[i + 2]), a3 = _mm512_castps_pd(t[i + 3]);
    r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a0, a2));
    r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a0, a2));
    r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(a1, a3));
    r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(a1, a3));
  }
  // Blocks 0 and 2, or 1 and 3, of two quads side by side: t[c] = quads 0
  // and 1 at columns c and 8 + c, t[4 + c] at 4 + c and 12 + c; t[8 + c]
  // and t[12 + c] the same of quads 2 and 3.
  for (int c = 0; c < 4; ++c) {
    t[c] = _mm512_shuffle_f32x4(r[c], r[4 + c], 0x88);
    t[4 + c] = _mm512_shuffle_f32x4(r[c], r[4 + c], 0xdd);
    t[8 + c] = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0x88);
    t[12 + c] = _mm512_shuffle_f32x4(r[8 + c], r[12 + c], 0xdd);
  }
  // Whole columns: block q of column c is quad q's.
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm512_shuffle_f32x4(t[c], t[8 + c], 0x88);
    r[8 + c] = _mm512_shuffle_f32x4(t[c], t[8 + c], 0xdd);
    r[4 + c] = _mm512_shuffle_f32x4(t[4 + c], t[12 + c], 0x88);
    r[12 + c] = _mm512_shuffle_f32x4(t[4 + c], t[12 + c], 0xdd);
  }
  for (int c = 0; c < 16; ++c) acc = hn::Add(acc, VF{r[c]});
  return acc;
}
#endif

// kRowSumBlock rows: kRowSumBlock / kLanes groups of kLanes rows. Columns go
// 16 at a time (64 bytes, one cache line of each row when the rows start on
// one), each group taking its whole span before the next: rows a power of
// two apart share a first-level cache set, and a line left half-read there
// would be evicted by the other rows before its second half is read.
// (A template, so that only the branch of the target's lane count is
// compiled.)
template <class D = DF>
HWY_INLINE void RowSumsBlock(const float* HWY_RESTRICT p, std::size_t stride, std::size_t cols,
                             float* HWY_RESTRICT out) {
  using VF = hn::Vec<D>;
  constexpr std::size_t kLanes = hn::MaxLanes(D());
  constexpr std::size_t kGroups = kRowSumBlock / kLanes;
  constexpr std::size_t kSpan = 16;
  static_assert(kGroups * kLanes == kRowSumBlock && kSpan % kLanes == 0);
  const D d;
  VF acc[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) acc[g] = hn::Zero(d);
  std::size_t j = 0;
  if constexpr (kLanes == 16) {
    // Sixteen lanes: BlocksAdd16 transposes a 16 x 16 block of values.
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
    for (; j + kSpan <= cols; j += kSpan)
      acc[0] = BlocksAdd16(d, [&](std::size_t r) { return p + r * stride + j; }, acc[0]);
#endif
  } else {
    for (; j + kSpan <= cols; j += kSpan) {
      for (std::size_t g = 0; g < kGroups; ++g) {
        const float* rows = p + g * kLanes * stride + j;
        for (std::size_t s = 0; s < kSpan; s += kLanes) {
          VF v[kLanes];
          for (std::size_t i = 0; i < kLanes; ++i) v[i] = hn::LoadU(d, rows + i * stride + s);
          Transpose(d, v);
          for (std::size_t c = 0; c < kLanes; ++c) acc[g] = hn::Add(acc[g], v[c]);
        }
      }
    }
  }
  for (std::size_t g = 0; g < kGroups; ++g) hn::StoreU(acc[g], d, out + g * kLanes);
  RowSumsScalar(p, stride, cols, kRowSumBlock, j, out);
}

// Streams of RowSumsStreams: kStreams / kLanes running-sum vectors, so that
// narrower vectors keep as many rows in flight (one vector's chain of
// dependent additions alone would bound eight or four lanes).
inline constexpr std::size_t kStreams = kRowSumBlock;

// Whether RowSumsStreams takes rows x cols values (rows back to back): whole
// vectors per row, at least kStreams of them, and enough steps that the
// staggered start and end (kStreams steps each) stay a small share.
template <class D = DF>
HWY_INLINE bool StreamsFit(std::size_t rows, std::size_t cols) {
  constexpr std::size_t kLanes = hn::MaxLanes(D());
  const std::size_t steps = rows / kStreams * (cols / kLanes);
  return cols % kLanes == 0 && cols / kLanes >= kStreams && rows >= kStreams && steps >= 8 * kStreams;
}

// Values of a job (one call, or all the calls that split it between
// threads) from which the streams of narrower vectors prefetch (32 MB, the
// size of the last-level cache), and how many values ahead. The 16-lane
// streams prefetch four steps ahead, at every size where `prefetch_cached`
// says so: with one load per line they then kept more lines in flight from
// the second-level and the last-level cache on an Ice Lake-SP core (512 x
// 512 3.4 against 2.0 values a cycle, 1024 x 1024 2.0 against 1.9, 64 x
// 65536 1.35 against 0.96, with the kernel's former loads beside), while on
// a Skylake-SP core the same prefetches made cached data 25-35 % slower
// (see row_sums.cpp) and there they start from jobs of kPrefetchFrom16
// values (10 MB: on one thread of that core 8.4 MB ran 12-17 % slower with
// them and 12.6 MB 40-50 % faster, in two runs of three); the 8-lane
// streams, which read each line in two steps, were 15-60 % slower so below
// the memory sizes.
inline constexpr std::size_t kPrefetchFrom = std::size_t{1} << 23;
inline constexpr std::size_t kPrefetchFrom16 = std::size_t{5} << 19;
inline constexpr std::size_t kPrefetchAhead = 128;
inline constexpr std::size_t kPrefetchAhead16 = 64;

// Sums kStreams x m rows that lie back to back (row r at p + r x cols):
// stream j takes rows j m .. j m + m - 1, one after the other, as one
// sequential read, kLanes values a step; it is lane j mod kLanes of
// running-sum vector j / kLanes. Stream j runs j steps behind stream 0, so
// the streams' loads do not share a first-level cache set when they are a
// multiple of 4 KB apart (rows a power of two long), and the streams end
// their rows at different steps: when one does, its sum is stored and its
// lane restarts from +0.0. Before its first step and after its last, a
// stream adds -0.0, which leaves every sum as it is. Each stream also
// prefetches ahead (see kPrefetchAhead16) when `prefetch` holds: for data
// from memory, where the hardware prefetchers fall behind sixteen streams
// (4096 x 4096 from numpy's buffer on one thread: 1.44 against 1.81 ms; on
// data the cache holds, 20 % slower with 8-lane vectors), and with 16-lane
// vectors where the core gains from it on cached data too.
template <class D = DF>
HWY_INLINE void RowSumsStreams(const float* HWY_RESTRICT p, std::size_t m, std::size_t cols,
                               float* HWY_RESTRICT out, bool prefetch) {
  using VF = hn::Vec<D>;
  constexpr std::size_t kLanes = hn::MaxLanes(D());
  constexpr std::size_t kGroups = kStreams / kLanes;
  static_assert(kGroups * kLanes == kStreams && kStreams == 16);
  const D d;
  const hn::RebindToSigned<D> di;
  HWY_ALIGN float idle[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) idle[i] = -0.0f;
  const std::size_t row_steps = cols / kLanes, last = m * row_steps;  // stream j's steps: j .. j + last
  const std::size_t span = m * cols;                                   // values between the streams
  const auto stream = [&](std::size_t j, std::size_t k) {              // stream j's load k
    return p + (j * span + k * kLanes);
  };
  std::size_t next_row[kStreams];
  for (std::size_t j = 0; j < kStreams; ++j) next_row[j] = j * m;
  VF acc[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) acc[g] = hn::Zero(d);
  // Stream j has ended a row before step t when t - j is a positive
  // multiple of row_steps (row_steps >= kStreams: at most one stream a
  // step, j = t mod row_steps). Its sum is stored and its lane cleared.
  // Each sum vector is named by a constant index: one chosen at run time
  // would keep them all in memory, and every addition would wait on a store
  // (eight lanes, one core: 1024 x 1024 in 55-57 instead of 61-63 us).
  const auto finish = [&](std::size_t j) {
    const std::size_t lane = j % kLanes;
    const auto mask = hn::RebindMask(d, hn::Eq(hn::Iota(di, 0), hn::Set(di, static_cast<int>(lane))));
#pragma GCC unroll 4
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (g != j / kLanes) continue;
      out[next_row[j]++] = hn::ExtractLane(acc[g], lane);
      acc[g] = hn::IfThenZeroElse(mask, acc[g]);
    }
  };
  // Adds the next kLanes values of every stream j, at h(j), to its lane.
  const auto add = [&](auto h) {
    if constexpr (kLanes == 8) {
      for (std::size_t g = 0; g < kGroups; ++g)
        acc[g] = HalvesAdd8(d, [&](std::size_t i) { return h(8 * g + i); }, acc[g]);
    } else if constexpr (kLanes == 16) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
      acc[0] = BlocksAdd16(d, h, acc[0]);
#endif
    } else {
      for (std::size_t g = 0; g < kGroups; ++g) {
        VF v[kLanes];
        for (std::size_t i = 0; i < kLanes; ++i) v[i] = hn::LoadU(d, h(g * kLanes + i));
        Transpose(d, v);
        for (std::size_t c = 0; c < kLanes; ++c) acc[g] = hn::Add(acc[g], v[c]);
      }
    }
  };
  // Stream j's values at step t for the start and the end: -0.0 before its
  // first step and after its last.
  const auto edge = [&](std::size_t t) {
    return [&, t](std::size_t j) -> const float* { return t < j || t >= j + last ? idle : stream(j, t - j); };
  };
  std::size_t t = 0;
  for (; t < kStreams; ++t) add(edge(t));  // no row ends yet
  std::size_t phase = t % row_steps;
  for (; t < last; ++t) {  // every stream inside its rows
    if (phase < kStreams) finish(phase);
    // Stream j at b0 + j x s, written from five bases and scaled offsets
    // (base + 0, 1, 2, 4 or 8 times s) so that the addresses take few
    // registers.
    const float* b0 = stream(0, t);
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(span - kLanes);
    const float* b3 = b0 + 3 * s;
    const float* b6 = b3 + 3 * s;
    const float* b9 = b6 + 3 * s;
    const float* b12 = b9 + 3 * s;
    const float* const at[kStreams] = {b0,  b0 + s,     b0 + 2 * s, b3,         b0 + 4 * s, b3 + 2 * s,
                                       b6,  b3 + 4 * s, b0 + 8 * s, b9,         b6 + 4 * s, b3 + 8 * s,
                                       b12, b9 + 4 * s, b6 + 8 * s, b12 + 3 * s};
    if (prefetch) {
      constexpr std::size_t kAhead = kLanes == 16 ? kPrefetchAhead16 : kPrefetchAhead;
      for (std::size_t j = 0; j < kStreams; ++j) hwy::Prefetch(at[j] + kAhead);
    }
    add([&](std::size_t j) { return at[j]; });
    if (++phase == row_steps) phase = 0;
  }
  for (; t < last + kStreams; ++t) {  // the streams' last rows end
    if (phase < kStreams) finish(phase);
    add(edge(t));
    if (++phase == row_steps) phase = 0;
  }
}

#endif

// The rows that do not fill a block, `count` of them, summed in one
// interleaved scalar pass whose running sums stay in registers (a count
// known at compile time: with the sums in memory, each addition waited on
// the store of the one before, 6 cycles a value on one row against the 4 of
// the addition).
template <std::size_t kCount>
HWY_INLINE void RowSumsFixed(const float* HWY_RESTRICT p, std::size_t stride, std::size_t cols,
                             float* HWY_RESTRICT out) {
  float acc[kCount];
  for (std::size_t r = 0; r < kCount; ++r) acc[r] = 0.0f;
  RowSumsScalar(p, stride, cols, kCount, 0, acc);
  for (std::size_t r = 0; r < kCount; ++r) out[r] = acc[r];
}
template <std::size_t... C>
HWY_INLINE void RowSumsFew(const float* HWY_RESTRICT p, std::size_t stride, std::size_t cols, std::size_t count,
                           float* HWY_RESTRICT out, std::index_sequence<C...>) {
  ((count == C + 1 ? RowSumsFixed<C + 1>(p, stride, cols, out) : void()), ...);
}

// out[r] = the left-to-right sum of row r (cols values at p + r x stride),
// from +0.0, for r < rows; job_values: the values of the whole job this
// call is a part of (0: this call alone); prefetch_cached: whether 16-lane
// streams prefetch data the caches hold (see kPrefetchAhead16).
inline void RowSums(const float* HWY_RESTRICT p, std::size_t stride, std::size_t rows, std::size_t cols,
                    float* HWY_RESTRICT out, std::size_t job_values, bool prefetch_cached) {
  std::size_t r = 0;
#if HWY_TARGET != HWY_SCALAR
  if (stride == cols && StreamsFit(rows, cols)) {
    const std::size_t m = rows / kStreams;
    const std::size_t job = std::max(job_values, rows * cols);
    const bool prefetch = hn::MaxLanes(DF()) == 16 ? prefetch_cached || job >= kPrefetchFrom16 : job >= kPrefetchFrom;
    RowSumsStreams(p, m, cols, out, prefetch);
    r = kStreams * m;
  } else {
    for (; r + kRowSumBlock <= rows; r += kRowSumBlock) RowSumsBlock(p + r * stride, stride, cols, out + r);
  }
#endif
  for (; r < rows; r += kRowSumBlock) {
    const std::size_t count = rows - r < kRowSumBlock ? rows - r : kRowSumBlock;
    RowSumsFew(p + r * stride, stride, cols, count, out + r, std::make_index_sequence<kRowSumBlock>());
  }
}

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_ROW_SUMS_INL_H_
