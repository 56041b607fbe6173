#include "frac/mellin_wgpu.h"

#include <mutex>
#include <variant>

namespace qn::frac::mellin_wgpu {

namespace {

// The process-wide evaluator context. Until a GPU device layer can be opened from
// this library, the one build attempt reports that no adapter exists, and every
// batch falls back to the processor.
struct MellinWgpuContext {};

using ContextSlot = std::variant<MellinWgpuContext, MellinGpuError>;

ContextSlot build_context() { return MellinGpuError::no_adapter(); }

// First call builds (exactly one thread; others wait); the outcome never changes.
const ContextSlot& context_slot() {
  static const ContextSlot slot = build_context();
  return slot;
}

}  // namespace

std::expected<std::vector<Complex>, MellinGpuError> evaluate_series(std::span<const Complex> coeffs,
                                                                    std::span<const Complex> zs) {
  if (coeffs.empty()) return std::unexpected(MellinGpuError::empty_series());
  if (zs.empty()) return std::unexpected(MellinGpuError::empty_batch());
  const ContextSlot& slot = context_slot();
  if (const auto* err = std::get_if<MellinGpuError>(&slot)) return std::unexpected(*err);
  return std::unexpected(MellinGpuError::no_adapter());
}

}  // namespace qn::frac::mellin_wgpu
