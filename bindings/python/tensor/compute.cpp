// Compute methods of the Python Tensor: elementwise and in-place arithmetic,
// structural operations and reductions here; the matrix products and the
// row-wise operations in tensor_compute_matmul.cpp and tensor_compute_rowwise.cpp.
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/reduce.h"
#include "python/tensor/compute_common.h"
#include "python/tensor/methods.h"

namespace qn::py {
namespace compute {
namespace {

using tensor::Tensor;

// A binary elementwise method: self op other.
template <tensor::Result<Tensor> (*Op)(const Tensor&, const Tensor&)>
nb::object binary(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  ReadTensor rhs(a[0], "other");
  return wrap_tensor(without_gil([&] { return Op(lhs.tensor, rhs.tensor); }));
}

// scale($self, value)
nb::object scale(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  const float factor = to_f32(a[0], "value");
  return wrap_tensor(without_gil([&] { return tensor::scale(x.tensor, factor); }));
}

// add_scaled_($self, other, scale): self += scale * other, in place.
nb::object add_scaled_(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  ExclusiveBorrow borrow(x.borrow);
  ReadTensor other(a[0], "other");
  const float factor = to_f32(a[1], "scale");
  unwrap(without_gil([&] { return tensor::add_scaled(x.tensor, other.tensor, factor); }));
  return nb::none();
}

// add_row_inplace($self, bias): every row += bias, in place.
nb::object add_row_inplace(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  ExclusiveBorrow borrow(x.borrow);
  // A float sequence: the sequence protocol is required, so iterators, sets
  // and other mere iterables are refused.
  nb::handle bias_arg = a[0];
  if (!PyUnicode_Check(bias_arg.ptr()) && !PySequence_Check(bias_arg.ptr()))
    throw_argument_error("bias", "'" + py_type_name(bias_arg) + "' object cannot be converted to 'Sequence'");
  const std::vector<float> bias = to_f32_list(bias_arg, "bias");
  unwrap(without_gil([&] { return tensor::add_row_inplace(x.tensor, bias); }));
  return nb::none();
}

// project_to_poincare($self, curvature)
nb::object project_to_poincare(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  const float curvature = to_f32(a[0], "curvature");
  return wrap_tensor(without_gil([&] { return tensor::project_to_poincare(x.tensor, curvature); }));
}

// transpose($self)
nb::object transpose(nb::handle self, Args&) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  return wrap_tensor(without_gil([&] { return tensor::transpose(x.tensor); }));
}

// reshape($self, rows, cols)
nb::object reshape(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  const size_t rows = to_usize(a[0], "rows");
  const size_t cols = to_usize(a[1], "cols");
  return wrap_tensor(without_gil([&] { return tensor::reshape(x.tensor, rows, cols); }));
}

// cat_rows(tensors): each item is borrowed only while its value is copied; the
// copies share their items' buffers.
nb::object cat_rows(nb::handle, Args& a) {
  nb::handle list = a[0];
  if (!PyList_Check(list.ptr()))
    throw_argument_error("tensors", "'" + py_type_name(list) + "' object cannot be converted to 'PyList'");
  std::vector<Tensor> parts;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  parts.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    nb::handle item = PyList_GET_ITEM(list.ptr(), i);
    PyTensor* t = as_tensor(item);
    if (!t) throw_type_error("'" + py_type_name(item) + "' object cannot be converted to 'Tensor'");
    SharedBorrow borrow(t->borrow);
    parts.push_back(t->tensor);
  }
  return wrap_tensor(without_gil([&] { return tensor::cat_rows(parts); }));
}

// The three reductions below keep the interpreter lock.

// sum_axis0($self): cols column sums.
nb::object sum_axis0(nb::handle self, Args&) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  return float_list(tensor::sum_axis0(x.tensor));
}

// sum_axis1($self): rows row sums.
nb::object sum_axis1(nb::handle self, Args&) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  return float_list(tensor::sum_axis1(x.tensor));
}

// squared_l2_norm($self)
nb::object squared_l2_norm(nb::handle self, Args&) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  return nb::float_(static_cast<double>(tensor::squared_l2_norm(x.tensor)));
}

// hyperbolic_distance($self, other, curvature)
nb::object hyperbolic_distance(nb::handle self, Args& a) {
  PyTensor& x = self_tensor(self);
  SharedBorrow borrow(x.borrow);
  ReadTensor other(a[0], "other");
  const float curvature = to_f32(a[1], "curvature");
  const float d = unwrap(without_gil([&] { return tensor::hyperbolic_distance(x.tensor, other.tensor, curvature); }));
  return nb::float_(static_cast<double>(d));
}

}  // namespace

void register_elementwise_methods(nb::handle cls) {
  method<binary<tensor::add>>(cls, "add", "($self, other)", "Add (element-wise)");
  method<binary<tensor::sub>>(cls, "sub", "($self, other)");
  method<scale>(cls, "scale", "($self, value)");
  method<binary<tensor::hadamard>>(cls, "hadamard", "($self, other)", "Element-wise multiply (Hadamard)");
  method<add_scaled_>(cls, "add_scaled_", "($self, other, scale)");
  method<add_row_inplace>(cls, "add_row_inplace", "($self, bias)");
  method<transpose>(cls, "transpose", "($self)", "Transpose");
  method<reshape>(cls, "reshape", "($self, rows, cols)");
  method<sum_axis0>(cls, "sum_axis0", "($self)");
  method<sum_axis1>(cls, "sum_axis1", "($self)");
  method<squared_l2_norm>(cls, "squared_l2_norm", "($self)");
  method<project_to_poincare>(cls, "project_to_poincare", "($self, curvature)");
  method<hyperbolic_distance>(cls, "hyperbolic_distance", "($self, other, curvature)");
  static_method<cat_rows>(cls, "cat_rows", "(tensors)");
}

}  // namespace compute

void register_tensor_compute_methods(nb::handle tensor_class) {
  compute::register_matmul_methods(tensor_class);
  compute::register_rowwise_methods(tensor_class);
  compute::register_elementwise_methods(tensor_class);
}

}  // namespace qn::py
