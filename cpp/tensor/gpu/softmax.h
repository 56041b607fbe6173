// Internal building blocks of the GPU row softmax family: layout parameters, the bind
// group, the variant choice and the Z-space band metrics kernel. Not for use
// outside cpp/tensor/gpu and its tests.
#pragma once

#include <cstdint>
#include <utility>

#include "tensor/gpu/context.h"

namespace qn::tensor::wgpu_dense {

inline constexpr std::uint32_t kSoftmaxFlagChimera = 1;
inline constexpr std::uint32_t kSoftmaxFlagHardmaxOnly = 2;
inline constexpr std::uint32_t kSoftmaxFlagHardmaxMask = 4;

struct SoftmaxLayoutParams {
  std::uint32_t in_stride = 0, out_stride = 0, chimera_tile = 0, chimera_stripes = 0, flags = 0;
  bool operator==(const SoftmaxLayoutParams&) const = default;
};

enum class SoftmaxVariant : std::uint8_t { Workgroup = 0, Subgroup = 1 };

WgpuResult<SoftmaxLayoutParams> softmax_layout_params(const Layout& layout, std::size_t rows, std::size_t cols);

// Input, output, params and the mask (the output again when there is none).
OwnedBindGroup softmax_bind_group(WgpuDenseContext& ctx, api::Buffer input, api::Buffer output, api::Buffer mask,
                                  api::Buffer params);

WgpuResult<std::pair<api::ComputePipeline, SoftmaxVariant>> select_softmax_variant(WgpuDenseContext& ctx,
                                                                                   std::size_t rows,
                                                                                   std::size_t cols,
                                                                                   const SoftmaxLayoutParams& layout);

// Runs the Z-space band metrics kernel over row-major probabilities: four
// values per row (focus, above, here, swirl).
WgpuResult<Values> softmax_zspace_metrics(std::span<const float> probabilities, std::size_t rows, std::size_t cols);

}  // namespace qn::tensor::wgpu_dense
