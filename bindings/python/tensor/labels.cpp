// Backend labels of the Python Tensor methods. The tensor core cannot reach
// the backend layer, so the "mps" label is resolved here.
#include "python/tensor/object.h"
#include "runtime/backend.h"

namespace qn::py {

bool mps_resolves_to_wgpu() {
  return runtime::resolve_backend(runtime::BackendKind::Mps).effective == runtime::BackendKind::Wgpu;
}

tensor::MatmulBackend matmul_backend_request(std::optional<std::string_view> label) {
  if (label && *label == "mps") return mps_resolves_to_wgpu() ? tensor::MatmulBackend::Wgpu : tensor::MatmulBackend::Dense;
  return tensor::parse_backend_label(label);
}

tensor::TensorBackend tensor_backend_request(std::optional<std::string_view> label, LabelOp op) {
  if (label && *label == "mps") return mps_resolves_to_wgpu() ? tensor::TensorBackend::Wgpu : tensor::TensorBackend::Cpu;
  return tensor::parse_tensor_backend_label(label, op);
}

}  // namespace qn::py
