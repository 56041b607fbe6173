// The per-thread execution context: the backend requests that the trainer
// installs around each batch, and the routing of tensor utilities (additions,
// scalings, reductions, norms) that every layer, loss and parameter asks for
// instead of taking backend arguments.
//
// Codes: tensor_util, layer_norm and attention use 0 "auto", 1 "cpu",
// 2 "wgpu"; softmax 0 "auto", 1 "cpu", 2 "gpu"; matmul and prepacked_matmul
// 0 "auto", 1 "faer", 2 "cpu_simd", 3 "naive", 4 "gpu".
//
// Thread safety: the slot is per thread and takes no lock. A context entered
// on one thread is invisible on every other thread, the data-parallel pool's
// included; there every reader gives its neutral answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/backend.h"
#include "tensor/backend.h"

namespace qn::nn {

class ExecutionContextGuard;

struct ExecutionContext {
  runtime::DeviceCaps device;
  std::uint8_t layer_norm = 0;
  std::uint8_t attention = 0;
  std::uint8_t softmax = 0;
  std::uint8_t tensor_util = 0;
  std::uint8_t matmul = 0;
  std::uint8_t prepacked_matmul = 0;

  // The context the trainer installs for a device: layer_norm, attention and
  // softmax 1 on a cpu device, else 0; tensor_util 2 on wgpu, 1 on cpu, else
  // 0; matmul and prepacked_matmul 0.
  static ExecutionContext for_device(const runtime::DeviceCaps& device);

  // Installs `context` on the calling thread; the guard keeps what was there.
  [[nodiscard]] static ExecutionContextGuard enter(ExecutionContext context);
  // Puts the guard's saved content back (the guard is then spent).
  static void restore(ExecutionContextGuard guard);

  // A copy of the installed context, if any.
  static std::optional<ExecutionContext> current();
  // The installed layer_norm request's label; "auto" without a context.
  static std::string_view backend_label();
  // The installed tensor_util code; 0 without a context.
  static std::uint8_t route();
  // The installed matmul code; 0 without a context.
  static std::uint8_t lhs_transpose_hint();
  // The installed prepacked_matmul code; 0 without a context.
  static std::uint8_t prepacked_matmul_hint();

  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

// Holds the context that was installed before enter() and puts it back
// exactly once: at restore(), or when the guard is destroyed unrestored.
// Move-only; a moved-from guard restores nothing. Guards released in reverse
// order of entry behave like a stack.
class ExecutionContextGuard {
 public:
  ExecutionContextGuard(ExecutionContextGuard&& other) noexcept;
  ExecutionContextGuard& operator=(ExecutionContextGuard&&) = delete;
  ExecutionContextGuard(const ExecutionContextGuard&) = delete;
  ExecutionContextGuard& operator=(const ExecutionContextGuard&) = delete;
  ~ExecutionContextGuard();

  // Restores now (no effect when already restored or moved from).
  void release();

 private:
  friend struct ExecutionContext;
  explicit ExecutionContextGuard(std::optional<ExecutionContext> saved) : saved_(std::move(saved)), armed_(true) {}
  std::optional<ExecutionContext> saved_;
  bool armed_ = false;
};

// The element count from which a GPU-requested tensor utility runs on the GPU:
// QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES read now, or 1024 when it is unset,
// empty, not valid UTF-8 or not an optional "+" followed by decimal digits
// within the u64 range (nothing is trimmed; leading zeros are fine).
std::uint64_t tensor_util_wgpu_min_values();

// The strict parse behind tensor_util_wgpu_min_values(): nullopt for anything
// but an optional "+" followed by one or more digits within the u64 range.
std::optional<std::uint64_t> parse_min_values(std::string_view text);

// The routing code of a tensor utility over `count` values: the context's
// tensor_util code; when that is 2, 1 (cpu) for count below the threshold and
// 2 (wgpu) otherwise, reported through the "tensor_util_route" event.
std::uint8_t tensor_util_route(std::size_t count);

// A routing code as the request of a tensor operation (unknown codes: Auto).
tensor::TensorBackend route_backend(std::uint8_t code);
// route_backend(tensor_util_route(count)).
inline tensor::TensorBackend tensor_util_backend(std::size_t count) { return route_backend(tensor_util_route(count)); }

// A matmul hint code (0 auto, 1 faer, 2 cpu_simd, 3 naive, 4 gpu) as the
// request of a matrix product (unknown codes: Auto).
tensor::MatmulBackend matmul_hint_backend(std::uint8_t code);

// "auto", "cpu", "wgpu" for 0, 1, 2; "auto" for any other code.
std::string_view route_label(std::uint8_t code);

}  // namespace qn::nn
