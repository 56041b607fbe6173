/*
 * Converts between live state dicts and their stored form. Saving direction copies the values, so
 * the snapshot stays independent of the tensors; loading direction consumes the snapshot and moves
 * its buffers into new tensors. Shapes are taken over unchecked into a snapshot and meet their
 * first check in into_state_dict.
 */
#include "nn/state/snapshot.h"

#include <limits>

#include "util/file_save.h"

namespace qn::nn {

using tensor::AlignedVec;
using tensor::Layout;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

StoredTensor StoredTensor::from_tensor(const Tensor& tensor) {
  return StoredTensor{tensor.rows(), tensor.cols(), AlignedVec::from_span(tensor.data())};
}

ModuleSnapshot ModuleSnapshot::from_state_dict(const StateDict& state) {
  ModuleSnapshot snapshot;
  snapshot.parameters.reserve(state.size());
  for (const auto& [name, tensor] : state) snapshot.parameters.emplace(name, StoredTensor::from_tensor(tensor));
  return snapshot;
}

Result<StateDict> ModuleSnapshot::into_state_dict() && {
  StateDict state;
  state.reserve(parameters.size());
  for (auto& [name, stored] : parameters) {
    // A count beyond the address space cannot be a tensor's (rows and cols are
    // 64-bit, as size_t is here).
    static_assert(std::numeric_limits<std::size_t>::max() == std::numeric_limits<std::uint64_t>::max());
    auto tensor = Tensor::from_aligned(static_cast<std::size_t>(stored.rows), static_cast<std::size_t>(stored.cols),
                                       std::move(stored.data), Layout::row_major());
    // Tensors already built go away with the local state, so a caller gets a complete dict or an
    // error.
    if (!tensor) return tensor::fail(std::move(tensor.error()));
    state.insert_or_assign(name, std::move(*tensor));
  }
  // The entries still carry shapes, but their buffers have been moved out.
  parameters.clear();
  return state;
}

TensorError snapshot_error_to_string(int err) { return TensorError::io_error(util::os_error_text(err)); }

}  // namespace qn::nn
