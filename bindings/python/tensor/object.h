// The Python Tensor object shared by every binding area: the core tensor plus
// its borrow state, and the conversions other areas reuse.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/frame/borrow.h"
#include "python/frame/frame.h"
#include "tensor/backend.h"
#include "tensor/backend_labels.h"
#include "tensor/tensor.h"

namespace qn::py {

struct PyTensor {
  explicit PyTensor(tensor::Tensor t) : tensor(std::move(t)) {}
  tensor::Tensor tensor;
  BorrowFlag borrow;
  bool built_by_new = false;  // built by __new__; the __init__ that follows leaves it alone
};

extern const ClassSpec kTensorSpec;

// A new Python Tensor (exactly the class Tensor) holding `t`.
nb::object wrap_tensor(tensor::Tensor t);
// Wraps a core result or raises its error.
nb::object wrap_tensor(tensor::Result<tensor::Tensor>&& r);

// The PyTensor inside `value`, or TypeError "argument '{name}': '<type>' object
// cannot be converted to 'Tensor'".
PyTensor& tensor_arg(nb::handle value, const char* name);
// Null when `value` is not a Tensor.
PyTensor* as_tensor(nb::handle value);
// A clone of the tensor (sharing storage) read under a momentary shared borrow;
// a call holding it for writing raises the panic exception "Already mutably borrowed".
tensor::Tensor clone_tensor(PyTensor& value);
// The receiver of a Tensor method; an instance made by __new__ alone holds no
// tensor yet and raises the TypeError of any other non-Tensor argument.
inline PyTensor& self_tensor(nb::handle self) { return tensor_arg(self, "self"); }

// A Tensor argument read for the whole call: converted, then shared-borrowed.
struct ReadTensor {
  ReadTensor(nb::handle value, const char* name)
      : py(tensor_arg(value, name)), borrow(py.borrow), tensor(py.tensor) {}
  PyTensor& py;
  SharedBorrow borrow;
  const tensor::Tensor& tensor;
};

// Conversions of tensor arguments.
size_t extract_dimension(nb::handle value, const char* label);
std::optional<std::pair<size_t, size_t>> as_shape_pair(nb::handle value);
// The values are parsed into the buffer the tensor keeps, so a constructor
// holds one copy of them, not a second one on the way.
struct TensorData {
  size_t rows = 0;
  size_t cols = 0;
  tensor::AlignedVec values;
};
TensorData parse_tensor_data(nb::handle data);
std::vector<float> parse_tensor_row(nb::handle row);
std::vector<float> extract_float_vector(nb::handle value);

// Backend labels: unknown labels mean Auto and leave a warning event. The
// label "mps" goes through the backend layer's resolution (with its events):
// the GPU path when it resolves to wgpu, else the CPU path.
using tensor::LabelOp;
tensor::MatmulBackend matmul_backend_request(std::optional<std::string_view> label);
tensor::TensorBackend tensor_backend_request(std::optional<std::string_view> label, LabelOp op);
// True when an mps request resolves to wgpu (emits the resolution events).
bool mps_resolves_to_wgpu();

}  // namespace qn::py
