// Random tensors. Without an explicit seed the stream comes from the
// deterministic-execution settings (a fixed stream per label in deterministic
// mode, operating-system entropy otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tensor/tensor.h"

namespace qn::tensor {

// Stream labels of the two constructors.
inline constexpr const char* kRandomNormalLabel = "qn-tensor/tensor/normal";
inline constexpr const char* kRandomUniformLabel = "qn-tensor/tensor/uniform";

// rows x cols normal samples f32(z) * std + mean (row-major). Errors:
// InvalidDimensions for an empty shape, InvalidValue("random_normal_std") for
// std <= 0.
Result<Tensor> randn(size_t rows, size_t cols, float mean, float std,
                     std::optional<uint64_t> seed = std::nullopt);

// rows x cols uniform samples in [min, max) (row-major). Errors:
// InvalidDimensions for an empty shape, InvalidValue("random_uniform_bounds")
// unless max > min. A range whose width overflows f32 throws qn::Panic.
Result<Tensor> rand(size_t rows, size_t cols, float min, float max,
                    std::optional<uint64_t> seed = std::nullopt);

}  // namespace qn::tensor
