// The stored form of a module's state: a ModuleSnapshot maps each state-dict
// name to a StoredTensor (shape and plain value list). State files and the
// trainer's kept best state convert a state dict into a snapshot and back.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "nn/module/module.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Fields in serialisation order: rows, cols, data.
struct StoredTensor {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  tensor::AlignedVec data;  // the values in storage order (row-major for state-dict tensors)

  // The tensor's shape and a copy of its stored values.
  static StoredTensor from_tensor(const tensor::Tensor& tensor);
};

struct ModuleSnapshot {
  std::unordered_map<std::string, StoredTensor> parameters;  // no defined order

  // One StoredTensor per entry under the same name; never fails.
  static ModuleSnapshot from_state_dict(const StateDict& state);
  // Each entry as a row-major tensor (the values move into it, uncopied). The
  // first entry that Tensor::from_vec would refuse (DataLength when the value
  // count is not rows x cols, InvalidDimensions when rows x cols overflows)
  // fails the whole conversion; the rest is discarded.
  tensor::Result<StateDict> into_state_dict() &&;
};

// IoError carrying the system's text for an errno value ("No such file or
// directory (os error 2)").
tensor::TensorError snapshot_error_to_string(int err);

}  // namespace qn::nn
