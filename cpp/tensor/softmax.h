// Row softmax and the hardmax family: probabilities of every row, the mask of
// every row's first maximum, both in one pass, and both with the vellix blend
// and its consensus payload.
//
// Inputs are read in storage order as `rows` runs of `cols` values (the CPU
// kernels ignore the layout; the GPU kernels receive it). Every result is a
// new row-major tensor. Each operation checks its input and outputs for
// finiteness, then emits its op event and, unless the GPU produced the result
// (the GPU kernels report their own metadata), its metadata event.
//
// GPU requests: Cpu never touches the GPU; Auto tries it when the backend
// allows automatic routing and supports the shape (the hardmax operations only
// above 4096 values); Wgpu falls back to the CPU only when the GPU error says
// the GPU is unavailable and QUENLITH_STRICT_GPU is off.
//
// Thread safety: plain functions over values; the row-parallel hardmax modes
// use the shared oneTBB pool and give the same values as the sequential ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "tensor/backend.h"
#include "tensor/tensor.h"

namespace qn::tensor {

// The consensus payload of the vellix blend; the first five are constants.
struct VellixConsensus {
  double phi = 1.618033988749895;
  double phi_conjugate = 0.6180339887498948;
  double phi_bias = 0.3819660112501051;
  double ramanujan_ratio = 1.0;
  double ramanujan_delta = 0.0;
  double average_enrichment = 0.0;
  double mean_entropy = 0.0;
  double mean_hardmass = 0.0;
  double vellix_coherence = 0.0;
};

struct VellixSoftmaxHardmax {
  Tensor softmax;
  Tensor hardmax;
  Tensor vellix;
  VellixConsensus consensus;
};

// What the hardmax engine is given.
struct HardmaxRequest {
  Layout layout;
  std::span<const float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  bool hardmax_only = false;
  TensorBackend backend = TensorBackend::Auto;
};

// What the hardmax engine returns: the buffers and the path that ran.
struct HardmaxOutcome {
  AlignedVec mask;
  std::optional<AlignedVec> softmax;  // absent for a mask-only request
  const char* backend = "cpu";        // "cpu" or "wgpu_dense"
  // "hardmax", "hardmax|par", "softmax|hardmax", "softmax|hardmax|par",
  // "wgpu::hardmax" or "wgpu::softmax_hardmax".
  const char* mode = "hardmax";
  // "runtime_unavailable" when an explicit GPU request was served by the CPU.
  const char* fallback_reason = nullptr;
  // CPU: comparisons, cols - 1 per non-empty row; GPU: rows x cols.
  std::uint64_t work = 0;
};

// The CPU pass of the engine.
struct HardmaxCpuPass {
  AlignedVec mask;
  std::optional<AlignedVec> softmax;
  std::uint64_t work = 0;
  bool parallel = false;
};

// ---- operations -----------------------------------------------------------

Result<Tensor> row_softmax_with_backend(const Tensor& input, TensorBackend backend);
Result<Tensor> row_hardmax_with_backend(const Tensor& input, TensorBackend backend);
// (probabilities, mask)
Result<std::pair<Tensor, Tensor>> row_softmax_hardmax_with_backend(const Tensor& input,
                                                                   TensorBackend backend);
Result<VellixSoftmaxHardmax> row_softmax_hardmax_vellix_with_backend(const Tensor& input,
                                                                     TensorBackend backend);

// ---- building blocks --------------------------------------------------------

// CPU row softmax of rows x cols values (values.size() == rows * cols).
AlignedVec row_softmax_cpu(std::span<const float> values, std::size_t rows, std::size_t cols);

// Path choice of the hardmax engine.
Result<HardmaxOutcome> run_hardmax(const HardmaxRequest& request);

// Row-parallel when rows >= 32, rows x cols >= 16384 and the shared pool has
// at least two threads; sequential otherwise.
HardmaxCpuPass hardmax_cpu(std::span<const float> values, std::size_t rows, std::size_t cols,
                           bool hardmax_only);

// The fused per-row kernel: probabilities and mask of one row (both outputs
// are overwritten); returns the row's comparison count.
std::uint64_t softmax_hardmax_row(std::span<const float> row, std::span<float> prob,
                                  std::span<float> mask);

Result<HardmaxOutcome> hardmax_gpu(const HardmaxRequest& request);

// An explicit GPU request with its CPU fallback for an unavailable GPU.
Result<HardmaxOutcome> hardmax_gpu_with_fallback(const Tensor& input, std::size_t rows,
                                                 std::size_t cols, bool hardmax_only);

// Take the outcome's buffers over.
Result<std::pair<Tensor, Tensor>> fuse_softmax_hardmax(std::size_t rows, std::size_t cols,
                                                       HardmaxOutcome outcome);
Result<VellixSoftmaxHardmax> fuse_softmax_hardmax_vellix(std::size_t rows, std::size_t cols,
                                                         HardmaxOutcome outcome);

struct VellixBlend {
  AlignedVec values;  // rows x cols
  VellixConsensus consensus;
};
VellixBlend vellix_consensus(std::span<const float> probabilities, std::span<const float> mask,
                             std::size_t rows, std::size_t cols);

// ---- metadata emitters ----------------------------------------------------
// Members "backend", "cols", "fallback" (null, or {"from": "wgpu", "reason":
// reason, "to": "cpu"}), "layout", "requested_backend", "rows".

void emit_row_softmax_metadata(std::string_view op, std::string_view backend,
                               TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                               const Tensor& input, const char* fallback_reason);
void emit_row_hardmax_metadata(std::string_view op, std::string_view backend,
                               TensorBackend requested, std::uint64_t rows, std::uint64_t cols,
                               const Tensor& input, const char* fallback_reason);
void emit_row_softmax_hardmax_metadata(std::string_view op, std::string_view backend,
                                       TensorBackend requested, std::uint64_t rows,
                                       std::uint64_t cols, const Tensor& input,
                                       const char* fallback_reason);
void emit_row_softmax_hardmax_vellix_metadata(std::string_view op, std::string_view backend,
                                              TensorBackend requested, std::uint64_t rows,
                                              std::uint64_t cols, const Tensor& input,
                                              const char* fallback_reason);

}  // namespace qn::tensor
