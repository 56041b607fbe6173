// relu on 1024 x 1024 f32 beside numpy's np.maximum(a, 0) in one process (the
// Python Tensor has no relu method, so this program embeds the interpreter).
// numpy works on a copy of our input; both results are first checked equal.
// Prints times and `ratio elementwise_relu_vs_numpy <numpy time / ours>`. Not a test.
//
// usage: bench_relu_numpy   (PYTHONPATH must let it import numpy)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "embedded_numpy.h"
#include "tensor/elementwise.h"
#include "tensor/random.h"

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using qn::bench::best_seconds;
  PyObject* numpy = qn::bench::start_numpy();
  if (!numpy) return 1;
  const auto a = qn::tensor::randn(1024, 1024, 0.0f, 1.0f, 1).value();
  // numpy's own float32 copy of the same values.
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(a.data().data()),
                                              static_cast<Py_ssize_t>(a.data().size() * sizeof(float)));
  PyObject* frombuffer = PyObject_GetAttrString(numpy, "frombuffer");
  PyObject* flat = PyObject_CallFunction(frombuffer, "Os", bytes, "float32");
  PyObject* shaped = flat ? PyObject_CallMethod(flat, "reshape", "ii", 1024, 1024) : nullptr;
  PyObject* x = shaped ? PyObject_CallMethod(shaped, "copy", nullptr) : nullptr;
  PyObject* maximum = PyObject_GetAttrString(numpy, "maximum");
  PyObject* zero = PyFloat_FromDouble(0.0);
  PyObject* peer_out = x ? PyObject_CallFunctionObjArgs(maximum, x, zero, nullptr) : nullptr;
  PyObject* peer_bytes = peer_out ? PyObject_CallMethod(peer_out, "tobytes", nullptr) : nullptr;
  if (!peer_bytes) {
    PyErr_Print();
    return 1;
  }
  const auto ours_out = qn::tensor::relu_with_backend(a, qn::tensor::TensorBackend::Auto);
  if (!ours_out || static_cast<std::size_t>(PyBytes_Size(peer_bytes)) != ours_out->data().size() * sizeof(float) ||
      std::memcmp(PyBytes_AsString(peer_bytes), ours_out->data().data(), ours_out->data().size() * sizeof(float)) != 0) {
    std::fprintf(stderr, "relu differs from numpy's maximum(a, 0)\n");
    return 1;
  }
  const double ours = best_seconds([&] {
    if (!qn::tensor::relu_with_backend(a, qn::tensor::TensorBackend::Auto)) std::abort();
  });
  const double peer = best_seconds([&] {
    PyObject* r = PyObject_CallFunctionObjArgs(maximum, x, zero, nullptr);
    Py_XDECREF(r);
  });
  std::printf("relu 1024x1024  quenlith %.1f us   numpy %.1f us\n", ours * 1e6, peer * 1e6);
  std::printf("ratio elementwise_relu_vs_numpy %.3f\n", peer / ours);
  for (PyObject* o : {peer_bytes, peer_out, zero, maximum, x, shaped, flat, frombuffer, bytes, numpy}) Py_XDECREF(o);
  Py_Finalize();
  return 0;
}
