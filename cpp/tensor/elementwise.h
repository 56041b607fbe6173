// Elementwise and row-broadcast tensor operations.
//
// Every operation takes a TensorBackend request: Auto and Cpu run the CPU
// loops, Wgpu tries the GPU kernel first for a non-empty tensor and falls back
// to the CPU unless QUENLITH_STRICT_GPU is on (backend.h). Results are new
// row-major tensors; the two in-place operations change only the receiver and
// write nothing when a check fails. Every output value is checked for
// finiteness (NonFiniteValue names "<op>_output" or the operation's own label),
// except project_to_poincare. Each successful call emits its op event and one
// metadata event.
//
// Inputs in col-major or chimera layout are converted to row-major first, so
// values are combined by logical position; the events still report the layout
// the input had.
#pragma once

#include <cstdint>
#include <span>

#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::tensor {

Result<Tensor> add_with_backend(const Tensor& self, const Tensor& other, TensorBackend backend);
Result<Tensor> sub_with_backend(const Tensor& self, const Tensor& other, TensorBackend backend);
Result<Tensor> hadamard_with_backend(const Tensor& self, const Tensor& other, TensorBackend backend);
Result<Tensor> add(const Tensor& self, const Tensor& other);
Result<Tensor> sub(const Tensor& self, const Tensor& other);
Result<Tensor> hadamard(const Tensor& self, const Tensor& other);
// The op event and metadata event hadamard_with_backend(self, other, backend)
// sends after a CPU product (backend not Wgpu), for callers that compute such a
// product in a pass of their own. Only the shape and layout of `other` are read.
void emit_hadamard_cpu_events(const Tensor& self, const Tensor& other, TensorBackend backend);

Result<Tensor> scale_with_backend(const Tensor& self, TensorBackend backend, float factor);
Result<Tensor> scale(const Tensor& self, float factor);

// max(x, 0); a NaN input gives 0.
Result<Tensor> relu_with_backend(const Tensor& self, TensorBackend backend);

// self += other × factor, in place.
Status add_scaled_with_backend(Tensor& self, const Tensor& other, TensorBackend backend,
                               float factor);
Status add_scaled(Tensor& self, const Tensor& other, float factor);

// The op events of the CPU roads of scale_with_backend (self is its input) and
// add_scaled_with_backend (self after the addition, its layout unchanged) when
// no GPU attempt was made, for a caller that runs the same arithmetic in a
// fused pass of its own.
void emit_scale_cpu_events(const Tensor& self, TensorBackend backend, float factor);
void emit_add_scaled_cpu_events(const Tensor& self, const Tensor& other, TensorBackend backend, float factor);

// Row r of the result is row r of self times `row` (cols values), elementwise.
Result<Tensor> mul_row_with_backend(const Tensor& self, std::span<const float> row,
                                    TensorBackend backend);
// value (r, j) = self (r, j) × scale j + bias j.
Result<Tensor> row_affine_with_backend(const Tensor& self, std::span<const float> scale,
                                       std::span<const float> bias, TensorBackend backend);
// Every row += bias, in place.
Status add_row_inplace_with_backend(Tensor& self, std::span<const float> bias,
                                    TensorBackend backend);
Status add_row_inplace(Tensor& self, std::span<const float> bias);

// Every row x becomes x × tanh(|x| / s) / |x| with s = √(−curvature); zero rows
// stay. The curvature must be negative (NonHyperbolicCurvature otherwise, NaN
// included). The result is not checked for finiteness.
Result<Tensor> project_to_poincare_with_backend(const Tensor& self, TensorBackend backend,
                                                float curvature);
Result<Tensor> project_to_poincare(const Tensor& self, float curvature);

// Rows with a positive squared norm, and the largest row norm (0 when none;
// NaN norms are skipped), over `rows` slices of `cols` values.
struct RowNormStats {
  std::uint64_t positive_rows = 0;
  float max_norm = 0.0f;
};
RowNormStats row_norm_stats(std::span<const float> values, std::size_t rows, std::size_t cols);

}  // namespace qn::tensor
