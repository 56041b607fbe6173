// One run of the GPU selection path of a rank problem on the cuda or hip
// backend, strict or not. This build has no GPU kernels in this layer, so
// every run plans the problem (its events included) and fails with the
// backend's feature text. The strictness is fixed for the calling thread only
// (tensor::ScopedStrictGpu): the process environment is never rewritten.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "runtime/rank_plan.h"

namespace qn::runtime {

struct GpuProbeValues {
  std::vector<float> values;
  std::vector<std::uint32_t> indices;
};

std::expected<GpuProbeValues, std::string> gpu_probe_run(BackendKind backend, RankKind kind, std::uint32_t rows,
                                                         std::uint32_t cols, std::uint32_t k, bool strict);

}  // namespace qn::runtime
