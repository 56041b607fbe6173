// The 16-lane f32 vectors of the nn kernels (GCC vector extensions) and the
// target clones those kernels are built for: the widest vectors the
// processor has, chosen at run time.
#pragma once

#include <cstddef>
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"  // V16 values stay inside inlined code

#ifndef QN_NO_TARGET_CLONES
#define QN_NN_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QN_NN_SIMD_CLONES
#endif

namespace qn::nn::simd {

inline constexpr std::size_t kLanes = 16;

typedef float V16 __attribute__((vector_size(64)));

[[gnu::always_inline]] inline V16 load16(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// acc[r][v] lane l = the f32 sum, from 0 and in ascending s, of
// read(r, s) * wt[s * stride + o0 + v * 16 + l] (a separate multiply and add):
// R x NV independent chains that hide the latency of the additions.
template <std::size_t R, std::size_t NV, class Read>
[[gnu::always_inline]] inline void sequential_sums(V16 (&acc)[R][NV], std::size_t s_len, const float* wt,
                                                   std::size_t stride, std::size_t o0, Read&& read) {
  for (std::size_t r = 0; r < R; ++r)
    for (std::size_t v = 0; v < NV; ++v) acc[r][v] = V16{};
  for (std::size_t s = 0; s < s_len; ++s) {
    V16 w[NV];
    for (std::size_t v = 0; v < NV; ++v) w[v] = load16(wt + s * stride + o0 + v * kLanes);
    for (std::size_t r = 0; r < R; ++r) {
      const float x = read(r, s);
      for (std::size_t v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + x * w[v];
    }
  }
}

}  // namespace qn::nn::simd
