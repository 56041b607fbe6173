// relu on 1024 x 1024 f32 beside numpy's np.maximum(a, 0) in one process (the
// Python Tensor has no relu method, so this program embeds the interpreter).
// Prints times and `ratio elementwise_relu_vs_numpy <numpy time / ours>`. Not a test.
//
// usage: bench_relu_numpy   (PYTHONPATH must let it import numpy)
#include <algorithm>
#include <cstdio>
#include "embedded_numpy.h"
#include "tensor/elementwise.h"
#include "tensor/random.h"

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using qn::bench::best_seconds;
  PyObject* numpy = qn::bench::start_numpy();
  if (!numpy) return 1;
  const auto a = qn::tensor::randn(1024, 1024, 0.0f, 1.0f, 1).value();
  PyObject* random = PyObject_GetAttrString(numpy, "random");
  PyObject* normal = PyObject_GetAttrString(random, "standard_normal");
  PyObject* shape = Py_BuildValue("(ii)", 1024, 1024);
  PyObject* x64 = PyObject_CallOneArg(normal, shape);
  PyObject* x = PyObject_CallMethod(x64, "astype", "s", "float32");
  PyObject* maximum = PyObject_GetAttrString(numpy, "maximum");
  PyObject* zero = PyFloat_FromDouble(0.0);
  const double ours = best_seconds([&] {
    if (!qn::tensor::relu_with_backend(a, qn::tensor::TensorBackend::Auto)) std::abort();
  });
  const double peer = best_seconds([&] {
    PyObject* r = PyObject_CallFunctionObjArgs(maximum, x, zero, nullptr);
    Py_XDECREF(r);
  });
  std::printf("relu 1024x1024  quenlith %.1f us   numpy %.1f us\n", ours * 1e6, peer * 1e6);
  std::printf("ratio elementwise_relu_vs_numpy %.3f\n", peer / ours);
  for (PyObject* o : {zero, maximum, x, x64, shape, normal, random, numpy}) Py_XDECREF(o);
  Py_Finalize();
  return 0;
}
