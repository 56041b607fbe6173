// Backend labels from callers (Python) to backend requests. A label outside the
// accepted sets never fails: it means Auto and leaves a warning event on the
// target "quenlith::tensor" with the fields `message` and `backend`.
#pragma once

#include <optional>
#include <string_view>

#include "tensor/backend.h"

namespace qn::tensor {

// Which warning an unknown label of a non-matmul operation leaves.
enum class LabelOp { Softmax, Hardmax, Attention };

// Absent means "auto"; "faer"/"cpu" Dense, "simd"/"cpu-simd" CpuSimd, "naive",
// "wgpu"; "mps" resolves to the CPU on this platform (Dense).
MatmulBackend parse_backend_label(std::optional<std::string_view> label);

// Absent means "auto"; "cpu", "wgpu"; "mps" resolves to Cpu.
TensorBackend parse_tensor_backend_label(std::optional<std::string_view> label, LabelOp op);

}  // namespace qn::tensor
