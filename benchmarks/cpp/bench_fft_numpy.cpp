// The in-place FFT beside numpy.fft in one process: this program embeds the
// Python interpreter, so both run on the same machine state. First checks that
// our spectrum is numpy's, then prints times and `ratio fft_<n> <numpy time /
// ours>` for n = 2^10 .. 2^20. Our time includes the copy of the input into
// the buffer the transform overwrites, as numpy's out-of-place transform
// writes its output from the input. Not a test.
//
// usage: bench_fft_numpy   (PYTHONHOME/PYTHONPATH must let it import numpy)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "embedded_numpy.h"
#include "frac/fft.h"

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using qn::bench::best_seconds;
  PyObject* numpy = qn::bench::start_numpy();
  if (!numpy) return 1;
  PyObject* fft_module = PyImport_ImportModule("numpy.fft");
  PyObject* fft = PyObject_GetAttrString(fft_module, "fft");
  PyObject* random = PyObject_GetAttrString(numpy, "random");
  PyObject* standard_normal = PyObject_GetAttrString(random, "standard_normal");
  std::printf("FFT (complex f32, in place) beside numpy.fft.fft (complex64 input) in one process\n");
  for (int bits : qn::bench::sizes({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})) {
    const std::size_t n = std::size_t{1} << bits;
    // numpy input: complex64 array of n values.
    PyObject* re = PyObject_CallFunction(standard_normal, "n", static_cast<Py_ssize_t>(n));
    PyObject* im = PyObject_CallFunction(standard_normal, "n", static_cast<Py_ssize_t>(n));
    PyObject* j = PyComplex_FromDoubles(0.0, 1.0);
    PyObject* scaled = PyNumber_Multiply(im, j);
    PyObject* z = PyNumber_Add(re, scaled);
    PyObject* z64 = PyObject_CallMethod(z, "astype", "s", "complex64");
    PyObject* listed = PyObject_CallMethod(z64, "tolist", nullptr);
    std::vector<qn::frac::Complex> data(n);
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(listed, static_cast<Py_ssize_t>(i));
      data[i] = {static_cast<float>(PyComplex_RealAsDouble(item)), static_cast<float>(PyComplex_ImagAsDouble(item))};
    }
    std::vector<qn::frac::Complex> work = data;
    // Our spectrum against numpy's for the same values.
    if (!qn::frac::fft_in_place(work, false)) std::abort();
    PyObject* spectrum = PyObject_CallOneArg(fft, z64);
    PyObject* ref = spectrum ? PyObject_CallMethod(spectrum, "tolist", nullptr) : nullptr;
    if (!ref) {
      PyErr_Print();
      return 1;
    }
    double error = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(ref, static_cast<Py_ssize_t>(i));
      const double re = PyComplex_RealAsDouble(item), im = PyComplex_ImagAsDouble(item);
      error = qn::bench::larger_or_nan(error, std::hypot(work[i].re - re, work[i].im - im));
      scale = std::max(scale, std::hypot(re, im));
    }
    Py_DECREF(ref);
    Py_DECREF(spectrum);
    if (!(error <= 1e-4 * scale)) {
      std::fprintf(stderr, "fft n=2^%d: differs from numpy's by %g (largest value %g)\n", bits, error, scale);
      return 1;
    }
    const double ours = best_seconds([&] {
      work = data;  // the transform is in place: start each round from the same input
      if (!qn::frac::fft_in_place(work, false)) std::abort();
    });
    const double copy_only = best_seconds([&] { work = data; });
    const double peer = best_seconds([&] {
      PyObject* r = PyObject_CallOneArg(fft, z64);
      Py_XDECREF(r);
    });
    std::printf("  n=2^%-2d quenlith %9.3f ms (of which the input copy %.3f ms)   numpy %9.3f ms   largest difference %.2g\n",
                bits, ours * 1e3, copy_only * 1e3, peer * 1e3, error);
    std::printf("ratio fft_%zu %.3f\n", n, peer / ours);
    for (PyObject* o : {re, im, j, scaled, z, z64, listed}) Py_XDECREF(o);
  }
  Py_DECREF(standard_normal);
  Py_DECREF(random);
  Py_DECREF(fft);
  Py_DECREF(fft_module);
  Py_DECREF(numpy);
  Py_Finalize();
  return 0;
}
