// The (p, s) x (o, s) -> (p, o) contraction rows kernel, once per Highway
// target (included through hwy/foreach_target.h). Each output is one
// sequential f32 chain over ascending s with a separate multiply and add, so
// every target gives the same bits; the lane count only sets how many
// outputs advance side by side.
#if defined(QN_NN_CONTRACTION_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_CONTRACTION_INL_H_
#undef QN_NN_CONTRACTION_INL_H_
#else
#define QN_NN_CONTRACTION_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hwy/highway.h"
#include "tensor/kernels/tile_width-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using tensor::detail::HWY_NAMESPACE::MulBroadcast;

// Patch rows per register block.
inline constexpr std::size_t kContractBlockRows = 6;

// R rows x NV vectors of outputs from o0: R * NV independent chains that hide
// the latency of the additions. `wt` is (s, o_pad), o_pad a multiple of the
// lane count; outputs past o_len are computed and dropped.
template <std::size_t R, std::size_t NV>
HWY_INLINE void ContractBlock(const float* HWY_RESTRICT a, const float* HWY_RESTRICT wt, float* HWY_RESTRICT out,
                              std::size_t s_len, std::size_t o_pad, std::size_t o_len, std::size_t o0) {
  const hn::ScalableTag<float> d;
  using V = hn::Vec<decltype(d)>;
  const std::size_t n = hn::Lanes(d);
  V acc[R][NV];
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t v = 0; v < NV; ++v) acc[r][v] = hn::Zero(d);
  for (std::size_t s = 0; s < s_len; ++s) {
    V w[NV];
    for (std::size_t v = 0; v < NV; ++v) w[v] = hn::LoadU(d, wt + s * o_pad + o0 + v * n);
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t v = 0; v < NV; ++v) acc[r][v] = hn::Add(acc[r][v], MulBroadcast(d, a + r * s_len + s, w[v]));
  }
  for (std::size_t v = 0; v < NV; ++v) {
    const std::size_t start = o0 + v * n;
    if (start >= o_len) break;
    const std::size_t count = std::min(n, o_len - start);
    for (std::size_t r = 0; r < R; ++r) {
      if (count == n) {
        hn::StoreU(acc[r][v], d, out + r * o_len + start);
      } else {
        HWY_ALIGN float lanes[hn::MaxLanes(d)];
        hn::Store(acc[r][v], d, lanes);
        std::memcpy(out + r * o_len + start, lanes, count * sizeof(float));
      }
    }
  }
}

template <std::size_t R>
HWY_INLINE void ContractRowBlock(const float* HWY_RESTRICT a, const float* HWY_RESTRICT wt, float* HWY_RESTRICT out,
                                 std::size_t s_len, std::size_t o_pad, std::size_t o_len) {
  const std::size_t n = hn::Lanes(hn::ScalableTag<float>());
  std::size_t o0 = 0;
  for (; o0 + 2 * n <= o_pad; o0 += 2 * n) ContractBlock<R, 2>(a, wt, out, s_len, o_pad, o_len, o0);
  if (o0 < o_pad) ContractBlock<R, 1>(a, wt, out, s_len, o_pad, o_len, o0);
}

// Output rows [begin, end): out[p][o] = sum over ascending s of a[p][s] * wt[s][o].
inline void ContractRows(const float* HWY_RESTRICT a, const float* HWY_RESTRICT wt, float* HWY_RESTRICT out,
                         std::size_t begin, std::size_t end, std::size_t s_len, std::size_t o_pad, std::size_t o_len) {
  std::size_t p = begin;
  for (; p + kContractBlockRows <= end; p += kContractBlockRows) {
    ContractRowBlock<kContractBlockRows>(a + p * s_len, wt, out + p * o_len, s_len, o_pad, o_len);
  }
  for (; p < end; ++p) ContractRowBlock<1>(a + p * s_len, wt, out + p * o_len, s_len, o_pad, o_len);
}

}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
