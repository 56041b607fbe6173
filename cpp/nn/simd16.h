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

}  // namespace qn::nn::simd
