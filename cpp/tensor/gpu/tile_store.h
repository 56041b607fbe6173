// Store records of the GPU matmul tile winners (the tile form of the kernel
// store functions). Includes the store header (nlohmann/json): include this
// only from .cpp files and tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tensor/gpu/matmul.h"
#include "tensor/kernels/kernel_store.h"

namespace qn::tensor::kernel_store {

std::expected<bool, StoreIoError> record_tile_config(const std::filesystem::path& path, const std::string& key,
                                                     const KernelTuneContext& context, double score,
                                                     const StoredTileConfig& value);

std::vector<ScoredEntry> lookup_tile_configs(const std::filesystem::path& path, const std::string& key,
                                             const KernelTuneContext& context, std::size_t limit);

// The nearest entry's tile; the fallback when there is none or its params do
// not read as a tile; none when its params are null.
std::optional<wgpu_dense::MatmulTileConfig> best_tile_config(const std::filesystem::path& path,
                                                             const std::string& key,
                                                             const KernelTuneContext& context,
                                                             std::optional<wgpu_dense::MatmulTileConfig> fallback);

}  // namespace qn::tensor::kernel_store

namespace qn::tensor::wgpu_dense {

// The static candidate tiles of the measurement, in their order.
std::vector<MatmulTileConfig> static_tile_candidates();

// The tuning context of a shape: bucketed dimensions and samples of at most
// 1024 per dimension.
KernelTuneContext matmul_tune_context(std::size_t rows, std::size_t inner, std::size_t cols);

// The sample shape a tuning sweep measures on: the context's samples, or
// each dimension divided by 2, 4, 8 or 16 when a run of `probe_tile` on
// larger samples would exceed the per-run time budget of 50 ms (a software
// adapter takes seconds for one 1024 x 1024 x 1024 product). Runs probe
// products of growing size to decide.
struct TuningSample {
  std::uint64_t rows, inner, cols;
  bool operator==(const TuningSample&) const = default;
};
TuningSample matmul_tuning_sample(WgpuDenseContext& ctx, const KernelTuneContext& tune, MatmulTileConfig probe_tile);

// The candidates in measuring order for a sample shape and the stored
// entries (nearest first).
std::vector<MatmulTileConfig> ranked_tile_candidates(std::uint64_t sample_rows, std::uint64_t sample_cols,
                                                     const std::vector<ScoredEntry>& stored);

}  // namespace qn::tensor::wgpu_dense
