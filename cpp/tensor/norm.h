// Layer normalisation (optionally over input + residual), scaled dot-product
// attention over blocks of rows with optional additive biases, and the
// backward pass of the tanh-form GELU.
//
// Each operation validates its inputs in a fixed order, computes, checks its
// results, emits its op event and one metadata event (none of its own when the
// GPU produced the result: the GPU kernels report themselves), and returns a
// new row-major tensor.
//
// GPU requests: Cpu never touches the GPU. Auto tries the GPU when the
// backend allows automatic routing (layer normalisation only from 4096
// values) and falls back to the CPU on a GPU error unless QUENLITH_STRICT_GPU
// is set. Wgpu runs only the GPU and fails with its error: these three
// operations never fall back from an explicit GPU request.
//
// Thread safety: plain functions over values; the CPU kernels are sequential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::tensor {

// ---- layer normalisation ----------------------------------------------------

// Every row of x normalised (population variance) then scaled by gamma and
// shifted by beta (both 1 x cols); backend Auto.
Result<Tensor> layer_norm_affine(const Tensor& x, const Tensor& gamma, const Tensor& beta,
                                 float epsilon);
// The same over x + residual (rows x cols).
Result<Tensor> layer_norm_affine_add(const Tensor& x, const Tensor& residual, const Tensor& gamma,
                                     const Tensor& beta, float epsilon);
Result<Tensor> layer_norm_with_backend(const Tensor& x, const Tensor& gamma, const Tensor& beta,
                                       TensorBackend backend, float epsilon);
// residual may be null.
Result<Tensor> layer_norm_op(const Tensor& x, const Tensor* residual, const Tensor& gamma,
                             const Tensor& beta, TensorBackend backend, float epsilon);

// The CPU kernel (inputs already validated).
Result<Tensor> layer_norm_cpu(const Tensor& x, std::optional<std::span<const float>> residual,
                              std::span<const float> gamma, float epsilon,
                              std::span<const float> beta);
// The GPU road; every failure, a failed output check included, as text.
std::expected<Tensor, std::string> layer_norm_gpu(const Tensor& x,
                                                  std::optional<std::span<const float>> residual,
                                                  std::span<const float> gamma,
                                                  std::span<const float> beta, float epsilon,
                                                  std::size_t rows, std::size_t cols);

// ---- attention --------------------------------------------------------------

// query, keys and values are (contexts x sequence) x d; row c * sequence + j
// holds position j of context c. z_bias (contexts x sequence) and attn_bias
// ((contexts x sequence) x sequence) may be null.
Result<Tensor> scaled_dot_attention_with_backend(const Tensor& query, const Tensor& keys,
                                                 const Tensor& values, std::size_t contexts,
                                                 std::size_t sequence, float scale,
                                                 const Tensor* z_bias, const Tensor* attn_bias,
                                                 TensorBackend backend);

// The CPU kernel: an online softmax over the keys of every query row.
Result<AlignedVec> scaled_dot_attention_cpu(std::span<const float> query,
                                            std::span<const float> keys,
                                            std::span<const float> values, float scale,
                                            std::size_t contexts, std::size_t sequence,
                                            std::size_t d,
                                            std::optional<std::span<const float>> z_bias,
                                            std::optional<std::span<const float>> attn_bias);

// Checks the values ("scaled_dot_attention_output") and builds the result.
Result<Tensor> finish_attention_output(AlignedVec values, std::size_t rows, std::size_t cols);

// ---- GELU backward ----------------------------------------------------------

// The gradient with respect to z (the pre-activation values) of the tanh-form
// GELU, given the upstream gradient. No finiteness checks.
Result<Tensor> gelu_backward_with_backend(const Tensor& z, const Tensor& grad,
                                          TensorBackend backend);

// ---- metadata emitters ------------------------------------------------------

// "backend", "cols", "epsilon", "flags" {"use_residual"}, "requested_backend", "rows".
void emit_layer_norm_metadata(std::string_view op, std::string_view backend,
                              TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                              float epsilon, bool use_residual);
// The zero-rows route: backend "cpu", "flags" also holding "empty": true.
void emit_layer_norm_empty_metadata(std::string_view op, TensorBackend requested,
                                    std::uint64_t rows, std::uint64_t cols, float epsilon,
                                    bool use_residual);

// "backend", "contexts", "flags" {"use_attn_bias", "use_z_bias"}, "head_dim",
// "requested_backend", "scale", "sequence".
void emit_scaled_dot_attention_metadata(std::string_view op, std::string_view backend,
                                        TensorBackend requested, std::uint64_t contexts,
                                        std::uint64_t sequence, std::uint64_t head_dim,
                                        float scale, bool use_z_bias, bool use_attn_bias);
// The zero-size route: backend "cpu", "flags" also holding "empty": true.
void emit_scaled_dot_attention_empty_metadata(std::string_view op, TensorBackend requested,
                                              std::uint64_t contexts, std::uint64_t sequence,
                                              std::uint64_t head_dim, float scale,
                                              bool use_z_bias, bool use_attn_bias);

// "backend" "cpu", "cols", "fallback" {"from", "message"} (both null unless an
// Auto request's GPU kernel failed with that message), "requested_backend", "rows".
void emit_gelu_backward_cpu_metadata(std::string_view op, TensorBackend requested,
                                     std::uint64_t rows, std::uint64_t cols,
                                     const std::optional<std::string>& gpu_error);
// "backend" "wgpu_dense", "cols", "requested_backend", "rows".
void emit_gelu_backward_gpu_metadata(std::string_view op, TensorBackend requested,
                                     std::uint64_t rows, std::uint64_t cols);

}  // namespace qn::tensor
