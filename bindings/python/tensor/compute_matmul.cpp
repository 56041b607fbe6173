// The matrix-multiply methods of the Python Tensor: the plain product, the four
// fused products and the product with a prepacked right operand.
//
// Destinations come in two forms. A filled destination (matmul, the ReLU
// products, the prepacked product) is borrowed exclusively before the
// computation and written by the core operation, which checks everything first.
// A replaced destination (the GELU products) is examined only after the product
// was computed, and then takes the product's value.
#include <string>
#include <vector>

#include "tensor/kernels/kernel_choice.h"
#include "tensor/matmul.h"
#include "python/tensor/compute_common.h"
#include "python/tensor/compute_packed.h"

namespace qn::py::compute {
namespace {

using tensor::MatmulBackend;
using tensor::Tensor;

MatmulBackend matmul_label(const Args& a, size_t i) { return matmul_backend_request(opt_string(a, i)); }

// The result of a filled destination: a new object over out's written value.
nb::object filled_result(tensor::Status&& status, PyTensor& out) {
  unwrap(std::move(status));
  return wrap_tensor(out.tensor);
}

// The result of a replaced destination: out (when given) takes the product.
nb::object replaced_result(tensor::Result<Tensor>&& product, const Args& a, size_t out_index) {
  Tensor value = unwrap(std::move(product));
  if (PyTensor* out = destination_arg(a, out_index)) {
    ExclusiveBorrow borrow(out->borrow);
    out->tensor = value;
  }
  return wrap_tensor(std::move(value));
}

// matmul($self, other, *, backend=None, out=None)
nb::object matmul(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  ReadTensor rhs(a[0], "other");
  const MatmulBackend request = matmul_label(a, 1);
  if (PyTensor* out = destination_arg(a, 2)) {
    ExclusiveBorrow out_borrow(out->borrow);
    auto status = without_gil([&] { return tensor::matmul_into(lhs.tensor, rhs.tensor, out->tensor, request); });
    return filled_result(std::move(status), *out);
  }
  return wrap_tensor(without_gil([&] { return tensor::matmul_with_backend(lhs.tensor, rhs.tensor, request); }));
}

// matmul_bias_relu($self, other, bias, *, backend=None, out=None)
nb::object matmul_bias_relu(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  ReadTensor rhs(a[0], "other");
  const MatmulBackend request = matmul_label(a, 2);
  const std::vector<float> bias = extract_float_vector(a[1]);
  if (PyTensor* out = destination_arg(a, 3)) {
    ExclusiveBorrow out_borrow(out->borrow);
    auto status = without_gil(
        [&] { return tensor::matmul_bias_relu_into(lhs.tensor, rhs.tensor, bias, out->tensor, request); });
    return filled_result(std::move(status), *out);
  }
  return wrap_tensor(
      without_gil([&] { return tensor::matmul_bias_relu_with_backend(lhs.tensor, rhs.tensor, bias, request); }));
}

// matmul_bias_add_relu($self, other, bias, residual, *, backend=None, out=None)
nb::object matmul_bias_add_relu(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  ReadTensor rhs(a[0], "other");
  ReadTensor residual(a[2], "residual");
  const MatmulBackend request = matmul_label(a, 3);
  const std::vector<float> bias = extract_float_vector(a[1]);
  if (PyTensor* out = destination_arg(a, 4)) {
    ExclusiveBorrow out_borrow(out->borrow);
    auto status = without_gil([&] {
      return tensor::matmul_bias_add_relu_into(lhs.tensor, rhs.tensor, bias, residual.tensor, out->tensor, request);
    });
    return filled_result(std::move(status), *out);
  }
  return wrap_tensor(without_gil([&] {
    return tensor::matmul_bias_add_relu_with_backend(lhs.tensor, rhs.tensor, bias, residual.tensor, request);
  }));
}

// matmul_bias_gelu($self, other, bias, *, backend=None, out=None)
nb::object matmul_bias_gelu(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  ReadTensor rhs(a[0], "other");
  const MatmulBackend request = matmul_label(a, 2);
  const std::vector<float> bias = extract_float_vector(a[1]);
  auto product =
      without_gil([&] { return tensor::matmul_bias_gelu_with_backend(lhs.tensor, rhs.tensor, bias, request); });
  return replaced_result(std::move(product), a, 3);
}

// matmul_bias_add_gelu($self, other, bias, residual, *, backend=None, out=None)
nb::object matmul_bias_add_gelu(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  ReadTensor rhs(a[0], "other");
  ReadTensor residual(a[2], "residual");
  const MatmulBackend request = matmul_label(a, 3);
  const std::vector<float> bias = extract_float_vector(a[1]);
  auto product = without_gil([&] {
    return tensor::matmul_bias_add_gelu_with_backend(lhs.tensor, rhs.tensor, bias, residual.tensor, request);
  });
  return replaced_result(std::move(product), a, 4);
}

std::string shape_text(const Tensor& t) {
  return "(" + std::to_string(t.rows()) + ", " + std::to_string(t.cols()) + ")";
}

// matmul_simd_prepacked($self, packed, *, out=None)
nb::object matmul_simd_prepacked(nb::handle self, Args& a) {
  ReadTensor lhs(self, "self");
  PyPackedRhs* packed = instance_of<PyPackedRhs>(a[0]);
  if (!packed) throw_argument_error("packed", "'" + py_type_name(a[0]) + "' object cannot be converted to 'CpuSimdPackedRhs'");
  // The packed values stay alive through this reference even if the Python
  // object goes away on another thread.
  const std::shared_ptr<const std::vector<float>> values = packed->data;
  const size_t inner = packed->inner, cols = packed->cols;

  if (!lhs.tensor.layout().is_row_major())
    throw_value_error("cpu-simd matmul expects a row-major left-hand side tensor");
  if (lhs.tensor.cols() != inner)
    throw_value_error("lhs inner dimension " + std::to_string(lhs.tensor.cols()) +
                      " does not match packed rhs inner " + std::to_string(inner));
  const size_t rows = lhs.tensor.rows();

  auto run = [&](Tensor& destination) {
    return without_gil([&] {
      std::span<float> dst = destination.data_mut();
      return tensor::cpu_simd_matmul_prepacked(dst, lhs.tensor.data(), *values, rows, inner, cols);
    });
  };

  if (PyTensor* out = destination_arg(a, 1)) {
    ExclusiveBorrow out_borrow(out->borrow);
    if (out->tensor.rows() != rows || out->tensor.cols() != cols)
      throw_value_error("destination shape " + shape_text(out->tensor) + " does not match (" + std::to_string(rows) +
                        ", " + std::to_string(cols) + ")");
    if (!out->tensor.layout().is_row_major())
      throw_value_error("cpu-simd matmul expects a row-major destination tensor");
    auto status = run(out->tensor);
    if (!status) throw_runtime_error(status.error());
    return wrap_tensor(out->tensor);
  }
  Tensor destination = unwrap(Tensor::zeros(rows, cols));
  auto status = run(destination);
  if (!status) throw_runtime_error(status.error());
  return wrap_tensor(std::move(destination));
}

}  // namespace

void register_matmul_methods(nb::handle cls) {
  method<matmul_simd_prepacked>(cls, "matmul_simd_prepacked", "($self, packed, *, out=None)");
  method<matmul>(cls, "matmul", "($self, other, *, backend=None, out=None)", "Matrix multiply: self @ other");
  method<matmul_bias_relu>(cls, "matmul_bias_relu", "($self, other, bias, *, backend=None, out=None)",
                           "Matrix multiply with bias and ReLU fusion.");
  method<matmul_bias_gelu>(cls, "matmul_bias_gelu", "($self, other, bias, *, backend=None, out=None)",
                           "Matrix multiply fused with bias addition and GELU activation.");
  method<matmul_bias_add_relu>(cls, "matmul_bias_add_relu",
                               "($self, other, bias, residual, *, backend=None, out=None)",
                               "Matrix multiply fused with bias, residual addition, and ReLU activation.");
  method<matmul_bias_add_gelu>(cls, "matmul_bias_add_gelu",
                               "($self, other, bias, residual, *, backend=None, out=None)",
                               "Matrix multiply fused with bias, residual addition, and GELU activation.");
}

}  // namespace qn::py::compute
