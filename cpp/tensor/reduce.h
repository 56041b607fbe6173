// Reductions and distances: column sums (plain and scaled), row sums, the sum
// of absolute values, the sum of squares, the mean squared error and the
// hyperbolic distance.
//
// CPU sums run in f32 in a fixed order, so results never depend on the
// machine: a column sum adds rows 0, 1, 2, ... in turn (from +0.0), a row sum
// adds its values left to right (from +0.0), the scalar sums add every value
// in storage order from -0.0. Column sums, the scaled column sums and the two
// scalar diagnostics honour a Wgpu request (backend.h); row sums, the mean
// squared error and the hyperbolic distance are composed on the CPU.
// Col-major and chimera inputs of the column and row sums and of the distance
// are read through a row-major conversion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::tensor {

// cols column sums; NonFiniteValue "sum_axis0_input" / "sum_axis0_output".
Result<std::vector<float>> sum_axis0_with_backend(const Tensor& self, TensorBackend backend);
// The above, or the plain unchecked column sums (no events) on any error.
std::vector<float> sum_axis0_infallible(const Tensor& self, TensorBackend backend);
std::vector<float> sum_axis0(const Tensor& self);

// rows row sums; NonFiniteValue "sum_axis1_input" / "sum_axis1_output".
Result<std::vector<float>> try_sum_axis1(const Tensor& self);
// The above, or the plain unchecked row sums (no events) on any error.
std::vector<float> sum_axis1(const Tensor& self);

// Column sums × factor (the sums are formed first and scaled once).
Result<std::vector<float>> sum_axis0_scaled_with_backend(const Tensor& self,
                                                         TensorBackend backend, float factor);

// Σ |x|; the CPU sum is returned even when it is not finite.
Result<float> sum_abs_with_backend(const Tensor& self, TensorBackend backend);
float sum_abs_cpu(const Tensor& self, std::string_view requested_label,
                  const std::optional<std::string>& fallback);

// Σ x²; the CPU sum is returned even when it is not finite.
Result<float> squared_l2_norm_with_backend(const Tensor& self, TensorBackend backend);
float squared_l2_norm_cpu(const Tensor& self, std::string_view requested_label,
                          const std::optional<std::string>& fallback);
float squared_l2_norm(const Tensor& self);
// The op events of squared_l2_norm_with_backend(self, backend) when no GPU
// attempt is made (backend not Wgpu) and the sum is `sum`, for a caller that
// formed the same sum in a pass of its own.
void emit_squared_l2_norm_cpu_events(const Tensor& self, TensorBackend backend, float sum);

// Mean of the squared differences; emits its own events right after the shape
// check, before the values are examined.
Result<float> mean_squared_error_with_backend(const Tensor& prediction, const Tensor& target,
                                              TensorBackend backend);

// Σ over columns of (Σ over rows of D²) × (1/n): the mean of the squared
// values, with the labels of the difference, the squares, the column means and
// the total.
Result<float> column_mean_of_squares(const Tensor& d, const char* diff_label,
                                     const char* squared_label, const char* column_label,
                                     const char* total_label, TensorBackend backend);

// 2 × acosh(1 + N / √max(Q, 1e-6)) over the positions of both tensors scaled
// by 1/√(−curvature). The curvature must be negative (NaN is rejected too).
Result<float> hyperbolic_distance(const Tensor& self, const Tensor& other, float curvature);

}  // namespace qn::tensor
