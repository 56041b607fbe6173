// Shared helpers of the GPU tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/gpu/wgpu_dense.h"

// Skips the current test when no GPU adapter can be had, with the reason.
#define QN_REQUIRE_GPU()                                                                       \
  do {                                                                                         \
    auto gpu_ctx_ = ::qn::tensor::wgpu_dense::context();                                       \
    if (!gpu_ctx_) GTEST_SKIP() << "no GPU adapter: " << gpu_ctx_.error().message;              \
  } while (0)

namespace qn::test {

// n reproducible values in [lo, hi) from a small linear congruential stream.
inline std::vector<float> gpu_sample(std::size_t n, std::uint32_t seed, float lo, float hi, std::uint32_t salt) {
  std::vector<float> out(n);
  std::uint32_t s = seed * 2654435761u + salt;
  for (std::size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    out[i] = lo + (hi - lo) * static_cast<float>((s >> 8) % 65536) / 65536.0f;
  }
  return out;
}

// The error text of a GPU result, or "<success>".
template <class T>
std::string error_of(const ::qn::tensor::wgpu_dense::WgpuResult<T>& r) {
  return r ? std::string("<success>") : r.error().message;
}

}  // namespace qn::test
