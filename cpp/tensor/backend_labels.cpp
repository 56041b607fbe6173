/*
 * Maps optional text labels to backend requests by exact, case-sensitive comparison, with one
 * parser for matrix products and one for the other operations. Both return Auto for an absent
 * label silently, and for an unknown one after logging a warning.
 */
#include "tensor/backend_labels.h"

#include <string>

#include "util/log.h"

namespace qn::tensor {
namespace {

// The message is both the event text and a field, next to the rejected label, which is copied into
// a string.
void warn_label(const char* message, std::string_view label) {
  util::log_event(util::LogLevel::Warn, "quenlith::tensor", message,
                  {{"message", message}, {"backend", std::string(label)}});
}

}  // namespace

MatmulBackend parse_backend_label(std::optional<std::string_view> label) {
  if (!label) return MatmulBackend::Auto;
  const std::string_view l = *label;
  if (l == "auto") return MatmulBackend::Auto;
  if (l == "faer" || l == "cpu") return MatmulBackend::Dense;
  if (l == "simd" || l == "cpu-simd") return MatmulBackend::CpuSimd;
  if (l == "naive") return MatmulBackend::Naive;
  if (l == "wgpu") return MatmulBackend::Wgpu;
  if (l == "mps") return MatmulBackend::Dense;
  warn_label("unknown backend label, falling back to auto", l);
  return MatmulBackend::Auto;
}

TensorBackend parse_tensor_backend_label(std::optional<std::string_view> label, LabelOp op) {
  if (!label) return TensorBackend::Auto;
  const std::string_view l = *label;
  if (l == "auto") return TensorBackend::Auto;
  if (l == "cpu") return TensorBackend::Cpu;
  if (l == "wgpu") return TensorBackend::Wgpu;
  if (l == "mps") return TensorBackend::Cpu;
  // `op` selects only the warning text; the accepted labels are the same for each operation.
  // "faer", valid for matrix products, warns here and gives Auto.
  const char* message = op == LabelOp::Softmax   ? "unknown softmax backend label, falling back to auto"
                        : op == LabelOp::Hardmax ? "unknown hardmax backend label, falling back to auto"
                                                 : "unknown attention backend label, falling back to auto";
  warn_label(message, l);
  return TensorBackend::Auto;
}

}  // namespace qn::tensor
