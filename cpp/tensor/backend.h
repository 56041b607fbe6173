// Backend requests, the strict-GPU switch and the GPU fallback tests shared by
// every tensor operation family.
//
// How an operation with a GPU kernel uses it (elementwise.cpp is the model):
//   std::optional<std::string> fallback;            // starts empty
//   if (request == TensorBackend::Wgpu && !empty && gpu_context_available()) {
//     auto gpu = run_gpu_kernel(...);               // or injected_gpu_failure()
//     if (!gpu) {
//       if (strict_gpu_flag()) return fail(strict_fallback_error("op", gpu.error()));
//       fallback = gpu.error();                      // reaches the CPU metadata event
//     } else {
//       if (auto bad = first_non_finite(*gpu)) return fail(non_finite("op_output", *bad));
//       ... GPU result and GPU events ...
//     }
//   }
//   ... CPU path, CPU events with tensor_backend_label(request) and `fallback` ...
// Matrix products and softmax fall back only when is_gpu_unavailable_message()
// holds for the GPU error and strict mode is off.
//
// strict_gpu_flag() reads QUENLITH_STRICT_GPU afresh at every call: it can
// change while the process runs. Thread safety: all functions may be called
// from any thread; the injected GPU failure is per thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tensor/error.h"

// Hot loops are compiled twice (AVX2 and baseline x86-64) and picked at load
// time; both give identical results (no reassociation, no contraction).
// QN_NO_TARGET_CLONES (the ThreadSanitizer build) keeps the baseline only:
// load-time resolvers run before the sanitizer's runtime exists.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(QN_NO_TARGET_CLONES)
#define QN_TENSOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QN_TENSOR_CLONES
#endif

namespace qn::tensor {

// The request of matrix products.
enum class MatmulBackend { Auto, Dense, CpuSimd, Naive, Wgpu };
// The request of every other tensor operation.
enum class TensorBackend { Auto, Cpu, Wgpu };

// "auto", "cpu", "wgpu".
const char* tensor_backend_label(TensorBackend backend);
// Request labels of matrix products in metadata: "auto", "faer", "simd", "naive", "wgpu".
const char* matmul_backend_label(MatmulBackend backend);

// Whether QUENLITH_STRICT_GPU is exactly "1", "true" or "TRUE" right now, unless
// a ScopedStrictGpu on the calling thread decides.
bool strict_gpu_flag();

// Fixes strict_gpu_flag() for the calling thread only while it lives (nested
// scopes restore the outer value); other threads keep reading the environment.
// Lets a probe run strict and non-strict without rewriting the environment.
class ScopedStrictGpu {
 public:
  explicit ScopedStrictGpu(bool strict);
  ~ScopedStrictGpu();
  ScopedStrictGpu(const ScopedStrictGpu&) = delete;
  ScopedStrictGpu& operator=(const ScopedStrictGpu&) = delete;

 private:
  std::optional<bool> previous_;
};

// BackendFailure { backend: "wgpu", message: "<op> wgpu path failed (<error>); fallback disabled" }.
TensorError strict_fallback_error(std::string_view op_label, std::string gpu_error);

// True when the text contains "no suitable WGPU adapter", "failed to initialize
// WGPU" or "WGPU backend not available".
bool is_gpu_unavailable_message(std::string_view text);
// True for a BackendFailure whose backend is exactly "wgpu" and whose message
// passes is_gpu_unavailable_message.
bool is_gpu_unavailable_error(const TensorError& error);

// Whether a GPU context exists or can be created now. Takes and releases the
// process-wide context; a failed creation is retried at the next call. While a
// failure is injected on this thread it reports true, so that the operation
// reaches its GPU attempt.
bool gpu_context_available();

// Test hook: while set on this thread, every GPU kernel attempt of the tensor
// operations fails with this text instead of running.
void set_injected_gpu_failure(std::optional<std::string> text);
const std::optional<std::string>& injected_gpu_failure();

// Sets an injected GPU failure for the lifetime of the guard, restoring the
// previous one afterwards.
class ScopedGpuFailure {
 public:
  explicit ScopedGpuFailure(std::string text) : previous_(injected_gpu_failure()) {
    set_injected_gpu_failure(std::move(text));
  }
  ~ScopedGpuFailure() { set_injected_gpu_failure(std::move(previous_)); }
  ScopedGpuFailure(const ScopedGpuFailure&) = delete;
  ScopedGpuFailure& operator=(const ScopedGpuFailure&) = delete;

 private:
  std::optional<std::string> previous_;
};

// One GPU kernel attempt: the injected failure when one is set on this thread,
// else `run()`, whose error (a wgpu_dense::WgpuDenseError) becomes its text.
template <class F>
auto gpu_attempt(F&& run) -> std::expected<typename decltype(run())::value_type, std::string> {
  if (const auto& injected = injected_gpu_failure()) return std::unexpected(*injected);
  auto result = run();
  if (!result) return std::unexpected(std::string(result.error().text()));
  return std::move(*result);
}

// The GPU attempt of the elementwise, broadcast and reduction pipeline. Returns
// the GPU values, or nullopt to take the CPU path: when the request is not
// Wgpu, the input is empty or no context can be had (no fallback reason), or
// when the kernel failed with strict mode off (the text goes to `fallback`).
// With strict mode on a kernel failure is the strict_fallback_error.
template <class F>
auto try_gpu_path(std::string_view op_label, TensorBackend backend, bool non_empty,
                  std::optional<std::string>& fallback, F&& run)
    -> Result<std::optional<typename decltype(gpu_attempt(run))::value_type>> {
  using Out = std::optional<typename decltype(gpu_attempt(run))::value_type>;
  if (backend != TensorBackend::Wgpu || !non_empty || !gpu_context_available()) return Out{};
  auto gpu = gpu_attempt(run);
  if (!gpu) {
    if (strict_gpu_flag()) return fail(strict_fallback_error(op_label, std::move(gpu.error())));
    fallback = std::move(gpu.error());
    return Out{};
  }
  return Out{std::move(*gpu)};
}

// Finiteness checks of inputs and outputs.

// Index of the first NaN or infinite value, or nullopt when all are finite.
std::optional<std::size_t> first_non_finite_index(std::span<const float> values);

// Whether some value of a rows x cols block with row stride `stride` is NaN
// or infinite: one vectorised pass over the whole block.
bool block_has_non_finite(const float* p, std::size_t rows, std::size_t cols, std::size_t stride);

// The first NaN or infinite value, or nullopt when all are finite.
inline std::optional<float> first_non_finite(std::span<const float> values) {
  auto i = first_non_finite_index(values);
  if (!i) return std::nullopt;
  return values[*i];
}

// NonFiniteValue { label, first offending value } when a value is not finite.
Status check_finite(const char* label, std::span<const float> values);
inline Status check_finite(const char* label, float value) {
  if (std::isfinite(value)) return {};
  return fail(TensorError::non_finite_value(label, value));
}

}  // namespace qn::tensor
