// The matrix-multiply family: plain, prepacked, prepacked-with-bias, fused
// (bias [+ residual] then ReLU or GELU) and transposed-left products.
//
// Backend request (MatmulBackend, tensor/backend.h): Auto walks the GPU, the
// SIMD kernels, the dense library and the plain kernels by size; an explicit
// request runs its own path, with the documented GPU fallbacks only. Results
// are RowMajor. Destination forms compute into a temporary buffer and write
// the destination (through copy-on-write) only after every check passed, so
// on error the destination is untouched. A destination that shares storage
// with an operand is rejected ("matmul_out_alias").
//
// Every successful call emits the op event and the family's metadata event
// ("backend" is what ran: "wgpu", "cpu_simd", "faer" or "naive").
// Thread safety: operands are only read; a destination needs exclusive use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tensor/backend.h"
#include "tensor/error.h"
#include "tensor/kernels/packed.h"
#include "tensor/tensor.h"

namespace qn::tensor {

Result<Tensor> matmul(const Tensor& lhs, const Tensor& rhs);
Result<Tensor> matmul_with_backend(const Tensor& lhs, const Tensor& rhs, MatmulBackend backend);
Status matmul_into(const Tensor& lhs, const Tensor& rhs, Tensor& destination, MatmulBackend backend);

Result<Tensor> matmul_prepacked(const Tensor& lhs, const PackedRhs& rhs, MatmulBackend backend);
Status matmul_prepacked_into(const Tensor& lhs, const PackedRhs& rhs, Tensor& destination, MatmulBackend backend);
// lhs x rhs + bias (one value per column) on every row.
Result<Tensor> matmul_prepacked_bias(const Tensor& lhs, const PackedRhs& rhs, std::span<const float> bias,
                                     MatmulBackend backend);

// ReLU(lhs x rhs + bias)
Result<Tensor> matmul_bias_relu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                             MatmulBackend backend);
Status matmul_bias_relu_into(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias, Tensor& destination,
                             MatmulBackend backend);
// ReLU((lhs x rhs + bias) + residual)
Result<Tensor> matmul_bias_add_relu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                                 const Tensor& residual, MatmulBackend backend);
Status matmul_bias_add_relu_into(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                 const Tensor& residual, Tensor& destination, MatmulBackend backend);
// GELU(lhs x rhs + bias), tanh form
Result<Tensor> matmul_bias_gelu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                             MatmulBackend backend);
// GELU((lhs x rhs + bias) + residual)
Result<Tensor> matmul_bias_add_gelu_with_backend(const Tensor& lhs, const Tensor& rhs, std::span<const float> bias,
                                                 const Tensor& residual, MatmulBackend backend);

// (lhs^T x rhs) x factor, lhs k x m and rhs k x n, both RowMajor.
Result<Tensor> matmul_lhs_transpose_scaled(const Tensor& lhs, const Tensor& rhs, float factor, MatmulBackend backend);
// The same product, checks and events, written into spare's buffer (spare is
// moved into the result) when spare is an m x n row-major tensor whose owned
// buffer nothing else holds; otherwise into a fresh buffer, spare untouched.
// On failure spare keeps its buffer, its values unspecified.
Result<Tensor> matmul_lhs_transpose_scaled_reusing(const Tensor& lhs, const Tensor& rhs, float factor,
                                                   MatmulBackend backend, Tensor& spare);
// The same product, checks and events on the CPU road, written into
// `target` (m x n row-major values, all +0) as a cleared sum holds it after
// adding the product: each value plus +0 (a -0 becomes +0). `largest`
// receives the largest magnitude written. False, with nothing written, when
// the backend would run the product elsewhere (the GPU); on failure the
// target holds unspecified values.
Result<bool> matmul_lhs_transpose_scaled_into_zeros(const Tensor& lhs, const Tensor& rhs, float factor,
                                                    MatmulBackend backend, std::span<float> target, float* largest);

// Metadata emitters of the family (op names "matmul", "matmul_prepacked",
// "matmul_prepacked_bias", the four fused names, "matmul_lhs_transpose_scaled").
// `fallback_reason`/`fallback_message` describe an explicit-GPU fallback.
void emit_matmul_metadata(const char* runtime, MatmulBackend request, std::uint64_t rows, std::uint64_t inner,
                          std::uint64_t cols, const Tensor& lhs, const Tensor& rhs,
                          const std::optional<std::string>& fallback_reason,
                          const std::optional<std::string>& fallback_message);
void emit_matmul_prepacked_metadata(const char* runtime, MatmulBackend request, std::uint64_t rows,
                                    std::uint64_t inner, std::uint64_t cols, const Tensor& lhs, const PackedRhs& rhs,
                                    const std::optional<std::string>& fallback_reason,
                                    const std::optional<std::string>& fallback_message);
void emit_matmul_prepacked_bias_metadata(const char* runtime, MatmulBackend request, std::uint64_t rows,
                                         std::uint64_t inner, std::uint64_t cols, const Tensor& lhs,
                                         const PackedRhs& rhs, const std::optional<std::string>& fallback_reason,
                                         const std::optional<std::string>& fallback_message);
void emit_matmul_fused_metadata(const char* op, const char* runtime, MatmulBackend request, std::uint64_t rows,
                                std::uint64_t inner, std::uint64_t cols, const Tensor& lhs, const Tensor& rhs);
void emit_matmul_lhs_transpose_scaled_metadata(const char* runtime, MatmulBackend request, std::uint64_t m,
                                               std::uint64_t k, std::uint64_t n, const Tensor& lhs, const Tensor& rhs,
                                               float factor, const std::optional<std::string>& fallback_reason,
                                               const std::optional<std::string>& fallback_message);

}  // namespace qn::tensor
