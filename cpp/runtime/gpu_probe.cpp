/*
 * Plans the rank problem, drops the resulting plan, then returns an error text picked by backend,
 * so no path yields values.
 */
#include "runtime/gpu_probe.h"

#include "tensor/backend.h"

namespace qn::runtime {

std::expected<GpuProbeValues, std::string> gpu_probe_run(BackendKind backend, RankKind kind, std::uint32_t rows,
                                                         std::uint32_t cols, std::uint32_t k, bool strict) {
  plan_rank(kind, rows, cols, k, DeviceCaps::for_backend(backend));
  // Constructed after planning, so the plan call above runs under whatever strictness the thread
  // already had.
  const tensor::ScopedStrictGpu strictness(strict);
  switch (backend) {
    case BackendKind::Cuda: return std::unexpected(std::string("cuda feature is not enabled in this build"));
    case BackendKind::Hip: return std::unexpected(std::string("hip feature is not enabled in this build"));
    case BackendKind::Mps: return std::unexpected(std::string("mps GPU probing is not wired yet"));
    default: return std::unexpected(std::string("gpu probe supports only 'cuda' or 'hip' backends"));
  }
}

}  // namespace qn::runtime
