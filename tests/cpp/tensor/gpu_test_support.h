// Shared helpers of the GPU tests.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell_quote.h"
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

// Environment settings that hide every Vulkan and EGL driver from a process
// that has not touched the GPU yet.
inline constexpr const char* kHideGpuDrivers =
    "VK_ICD_FILENAMES=/nonexistent/icd.json __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/egl.json";

// Runs one (usually DISABLED_) test of the current executable in a fresh
// process with extra environment settings; returns its exit status and output.
inline std::pair<int, std::string> run_self_child(const std::string& test, const std::string& env) {
  std::array<char, 4096> buf{};
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  const std::string self = n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
  const std::string log = "/tmp/qn_gpu_child_" + std::to_string(getpid()) + ".log";
  const std::string cmd = "env " + env + " " + shell_quote(self) + " --gtest_also_run_disabled_tests --gtest_filter=" +
                          shell_quote(test) + " > " + shell_quote(log) + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  std::remove(log.c_str());
  return {status, out.str()};
}

}  // namespace qn::test
