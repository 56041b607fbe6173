/*
 * Turns backend requests into labels, decides whether a failed GPU attempt may fall back to the
 * CPU, and searches float data for NaN or infinite values. The strict override and the injected
 * failure are thread-local, so a scope on one thread leaves the others alone. The index search
 * hands large inputs to the shared pool and small ones to a serial scan, and both give the same
 * index. check_finite builds on that search and reports the value it lands on.
 */
#include "tensor/backend.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/elementwise_kernels.h"
#include "tensor/gpu/wgpu_dense.h"
#include "util/env.h"

namespace qn::tensor {

const char* tensor_backend_label(TensorBackend backend) {
  switch (backend) {
    case TensorBackend::Auto: return "auto";
    case TensorBackend::Cpu: return "cpu";
    case TensorBackend::Wgpu: return "wgpu";
  }
  return "auto";
}

const char* matmul_backend_label(MatmulBackend backend) {
  switch (backend) {
    case MatmulBackend::Auto: return "auto";
    case MatmulBackend::Dense: return "faer";
    case MatmulBackend::CpuSimd: return "simd";
    case MatmulBackend::Naive: return "naive";
    case MatmulBackend::Wgpu: return "wgpu";
  }
  return "auto";
}

namespace {
thread_local std::optional<bool> t_strict_override;
}  // namespace

// previous_ is filled in the initialiser list, before the body overwrites the override. Since the
// destructor writes it back, scopes must end in reverse order and on the thread that opened them.
ScopedStrictGpu::ScopedStrictGpu(bool strict) : previous_(t_strict_override) { t_strict_override = strict; }
ScopedStrictGpu::~ScopedStrictGpu() { t_strict_override = previous_; }

bool strict_gpu_flag() {
  if (t_strict_override) return *t_strict_override;
  // Byte-for-byte comparison: no trimming, no case folding; unset or invalid
  // UTF-8 is off. Read afresh every time (the GPU probe may change it).
  return util::env_is_one_of("QUENLITH_STRICT_GPU", {"1", "true", "TRUE"});
}

TensorError strict_fallback_error(std::string_view op_label, std::string gpu_error) {
  return TensorError::backend_failure(
      "wgpu", fmt::format("{} {} path failed ({}); fallback disabled", op_label, "wgpu", gpu_error));
}

bool is_gpu_unavailable_message(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {
      "no suitable WGPU adapter", "failed to initialize WGPU", "WGPU backend not available"};
  for (std::string_view marker : kMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool is_gpu_unavailable_error(const TensorError& error) {
  if (error.kind() != TensorError::Kind::BackendFailure) return false;
  if (std::string_view(error.label()) != "wgpu") return false;
  return is_gpu_unavailable_message(error.text());
}

namespace {
thread_local std::optional<std::string> t_injected_gpu_failure;
}  // namespace

void set_injected_gpu_failure(std::optional<std::string> text) {
  t_injected_gpu_failure = std::move(text);
}

// The reference names the calling thread's own slot, so a later set_injected_gpu_failure on that
// thread changes what it shows. Copy the value to keep it, as ScopedGpuFailure does.
const std::optional<std::string>& injected_gpu_failure() { return t_injected_gpu_failure; }

bool gpu_context_available() {
  if (t_injected_gpu_failure) return true;
  return wgpu_dense::context().has_value();
}

bool block_has_non_finite(const float* p, std::size_t rows, std::size_t cols, std::size_t stride) {
  return detail::block_non_finite_bits(p, rows, cols, stride) != 0;
}

namespace {

// The block test only says whether a bad value exists, so it rules out 1024 values at a time and
// the slower isfinite loop runs only in the first block that fails.
std::optional<std::size_t> first_non_finite_in_order(const float* p, std::size_t n) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t base = 0; base < n; base += kBlock) {
    const std::size_t len = std::min(kBlock, n - base);
    if (detail::block_non_finite_bits(p + base, 1, len, len) == 0) continue;
    for (std::size_t i = base; i < base + len; ++i) {
      if (!std::isfinite(p[i])) return i;
    }
  }
  return std::nullopt;
}

}  // namespace

// From 2^18 values on (a 4096 x 64 layer input), blocks of 2^14 go to the
// pool: the earliest block that holds a non-finite value is searched in
// order, and blocks past one already found are skipped.
std::optional<std::size_t> first_non_finite_index(std::span<const float> values) {
  constexpr std::size_t kPooledFrom = std::size_t{1} << 18, kBlock = std::size_t{1} << 14;
  const float* p = values.data();
  const std::size_t n = values.size();
  if (n < kPooledFrom) return first_non_finite_in_order(p, n);
  // Rounds up so that a partial block counts: 2^18 + 1 values give 17 blocks, the last holding one
  // value. The value `blocks` itself then serves as the "nothing found" mark.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::atomic<std::size_t> first_bad{blocks};
  for_each_chunk(blocks, kBlock, kPooledFrom, [&](std::size_t b0, std::size_t b1) {
    // Relaxed loads suffice because a stale first_bad is only too high, which costs extra scanning
    // but cannot skip an earlier block.
    for (std::size_t b = b0; b < b1 && b < first_bad.load(std::memory_order_relaxed); ++b) {
      const std::size_t base = b * kBlock;
      if (detail::block_non_finite_bits(p + base, 1, std::min(kBlock, n - base), kBlock) == 0) continue;
      std::size_t seen = first_bad.load(std::memory_order_relaxed);
      // Lowers first_bad to b unless another thread has already stored a smaller block. A failed
      // exchange reloads `seen`, so the comparison is repeated against the current value.
      while (b < seen && !first_bad.compare_exchange_weak(seen, b)) {
      }
      // Later blocks of this chunk have higher indices and cannot improve the minimum.
      return;
    }
  });
  const std::size_t b = first_bad.load();
  if (b == blocks) return std::nullopt;
  // This block tested positive, so the ordered scan finds a value and `i` can be dereferenced. Its
  // result is relative to the block, hence the added base.
  const auto i = first_non_finite_in_order(p + b * kBlock, std::min(kBlock, n - b * kBlock));
  return b * kBlock + *i;
}

Status check_finite(const char* label, std::span<const float> values) {
  if (auto i = first_non_finite_index(values)) {
    return fail(TensorError::non_finite_value(label, values[*i]));
  }
  return {};
}

}  // namespace qn::tensor
