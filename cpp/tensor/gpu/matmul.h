// Internal building blocks of the GPU matrix products: tile configurations, the
// generated kernel and its pipeline cache, right-operand uploads, the packed
// operand cache and the tile choice. Not for use outside cpp/tensor/gpu and
// its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tensor/gpu/context.h"

namespace qn::tensor {
struct PackedRhs;
}

namespace qn::tensor::wgpu_dense {

struct MatmulTileConfig {
  std::uint32_t tile_m = 8, tile_n = 8, tile_k = 8;
  bool operator==(const MatmulTileConfig&) const = default;
};

enum class MatmulRhsKind : std::uint8_t { F32 = 0, QuantizedI8 = 1 };
const char* rhs_kind_text(MatmulRhsKind kind);

struct MatmulPipelineKey {
  MatmulTileConfig tile;
  std::uint32_t fusion_word = 0;
  MatmulRhsKind kind = MatmulRhsKind::F32;
  bool subgroups = false;
  bool f16 = false;
  std::uint8_t fusion_byte = 0;
  bool operator==(const MatmulPipelineKey&) const = default;
};

// WGSL text of the kernel for the key's tile and kind.
std::string generate_matmul_shader(const MatmulPipelineKey& key);

// A right operand on the device. Buffers are shared so that a packed operand
// can serve several concurrent products.
struct MatmulRhsUpload {
  std::shared_ptr<OwnedBuffer> buffer;
  std::shared_ptr<OwnedBuffer> scales;  // QuantizedI8 only
  MatmulRhsKind kind = MatmulRhsKind::F32;
};

// Right operands of at least this many values may travel as signed 8-bit
// values with one scale per column.
inline constexpr std::size_t kQuantizeMinValues = 4096;

// Whether the caller opted in to 8-bit right operands
// (QUENLITH_WGPU_QUANTIZE_RHS=1, read at every product). Off by default:
// every GPU product is then computed in f32. With it on, a product may
// differ from the f32 product by up to sum_k |lhs(r, k)| x scale(c) / 2 per
// output element (scale(c) = largest |rhs| of column c / 127), plus f32
// rounding.
bool rhs_quantisation_enabled();
// Whether an inner x cols right operand is quantised (opted in and at least
// kQuantizeMinValues values, or an overflowing count).
bool quantises_rhs(std::size_t inner, std::size_t cols);

// Uploads a row-major inner × cols operand: f32, or (see quantises_rhs)
// signed 8-bit values with one scale per column.
MatmulRhsUpload upload_matmul_rhs(WgpuDenseContext& ctx, std::span<const float> rhs, std::size_t inner,
                                  std::size_t cols);

// The packed words and scales of the plain upload's 8-bit form (exposed for tests).
struct QuantizedColumns {
  std::vector<std::uint32_t> words;  // cols × ceil(inner / 4), column-major
  std::vector<float> scales;
};
QuantizedColumns quantize_rhs_rows(std::span<const float> rhs, std::size_t inner, std::size_t cols);
// The prepacked operand's 8-bit form, from column-major values.
QuantizedColumns quantize_packed_columns(std::span<const float> col_major, std::size_t inner, std::size_t cols);

// Records one compute pass with one dispatch of the generated kernel.
std::optional<WgpuDenseError> encode_matmul(WgpuDenseContext& ctx, api::CommandEncoder encoder, api::Buffer lhs,
                                            api::Buffer rhs, MatmulRhsKind kind, float output_scale,
                                            api::Buffer scales, api::Buffer out, std::size_t rows,
                                            std::size_t inner, std::size_t cols, MatmulTileConfig tile,
                                            std::uint8_t fusion_byte, std::uint32_t fusion_word, api::Buffer bias,
                                            api::Buffer residual, bool lhs_transpose);

// Number of pipeline cache cells (one per distinct pipeline key) so far.
std::size_t matmul_pipeline_cache_size(WgpuDenseContext& ctx);

// Whether the device can run a workgroup of this tile: no zero dimension,
// within the workgroup size, invocation and workgroup-storage limits.
bool tile_fits_device(const WgpuDenseContext& ctx, MatmulTileConfig tile);

// Loop iterations one invocation of the kernel of `tile` runs over an inner
// dimension of `inner`, counting the per-step loops only where they may not
// unroll (the maximum for a zero tile dimension).
std::uint64_t matmul_loop_iterations(MatmulTileConfig tile, std::uint64_t inner);

// Whether a product of that inner dimension stays within the loop budget of
// one invocation: always on hardware adapters; on a software adapter, whose
// loops stop silently after kLoopIterationBudget iterations in all, only
// when matmul_loop_iterations does not exceed it.
bool matmul_fits_loop_budget(const WgpuDenseContext& ctx, MatmulTileConfig tile, std::uint64_t inner);

// The fixed shape rule used when no tuning applies.
MatmulTileConfig default_matmul_tile(std::uint64_t rows, std::uint64_t inner, std::uint64_t cols);

// The autotune store key of a GPU matmul shape on this context's adapter.
std::string gpu_matmul_key(const WgpuDenseContext& ctx, std::size_t rows, std::size_t inner, std::size_t cols);

// Chooses the tile of a product: default rule, process cache, store, or
// measurement (see matmul_tune.cpp). Never fails.
MatmulTileConfig select_matmul_tile(WgpuDenseContext& ctx, std::size_t rows, std::size_t inner, std::size_t cols);

// The device form of a packed right operand, shared between concurrent users.
struct GpuPackedRhs {
  MatmulRhsUpload upload;
  std::size_t cols = 0, inner = 0;
  MatmulTileConfig tile;
  // Keeps the host storage (whose address keys the cache) alive.
  std::shared_ptr<const void> source;
};
WgpuResult<std::shared_ptr<GpuPackedRhs>> gpu_packed_rhs(WgpuDenseContext& ctx, const PackedRhs& packed,
                                                         MatmulTileConfig tile);

}  // namespace qn::tensor::wgpu_dense
