// ComplexTensor and LanguageWaveEncoder: plain values, usable from any thread.
#include <complex>
#include <string>
#include <vector>

#include "python/pure/arguments.h"
#include "python/pure/objects.h"
#include "python/tensor/object.h"

namespace qn::py {
namespace {

using pure::Complex;
using pure::ComplexTensor;
using pure::LanguageWaveEncoder;
using pure_detail::argument_of;
using pure_detail::py_float;
using pure_detail::self_of;

// Binds a complex matrix type and a text encoder to Python. Arguments are converted first, the
// core computes, and results are wrapped as new Python objects, so the methods here leave their
// inputs unchanged. The encoder turns text into a ComplexTensor or an ordinary tensor, and a
// ComplexTensor can be multiplied, listed or converted to a tensor. The wrap and argument helpers
// at the end let other bindings, such as the tapes, use both types.
constexpr const char* kComplexInit = "(rows, cols, data=None)";
constexpr const char* kEncoderInit = "(curvature, temperature)";
const ClassSpec kComplexSpec{"ComplexTensor", kPureModule, kComplexInit};
const ClassSpec kEncoderSpec{"LanguageWaveEncoder", kPureModule, kEncoderInit};

// Gives a const reference into the Python object, valid as long as s is; the methods below only
// read through it.
const ComplexTensor& complex_self(nb::handle s) { return self_of<PyComplexTensor>(s, "ComplexTensor").value; }
const LanguageWaveEncoder& encoder_self(nb::handle s) {
  return self_of<PyWaveEncoder>(s, "LanguageWaveEncoder").encoder;
}

// A Python complex, or any object the interpreter turns into one (__complex__).
Complex to_complex(nb::handle value, const char* name) {
  const Py_complex c = PyComplex_AsCComplex(value.ptr());
  // A real part of -1.0 is how the Python API signals failure, but it is also a legal value. For
  // -1+2j no error is pending, so the conversion goes on; only both signs together mean failure.
  if (c.real == -1.0 && PyErr_Occurred()) rethrow_conversion(name);
  // Python holds doubles and the core floats, so precision is lost here: 0.1 becomes the nearest
  // float.
  return {static_cast<float>(c.real), static_cast<float>(c.imag)};
}

// ---------------------------------------------------------------- ComplexTensor

nb::object complex_init(nb::handle self, Args& a) {
  const size_t rows = to_usize(a[0], "rows");
  const size_t cols = to_usize(a[1], "cols");
  // Without data the matrix is filled with zeros, the same result as the static zeros method.
  if (!a.present(2)) {
    construct_in_place<PyComplexTensor>(self, PyComplexTensor{unwrap(ComplexTensor::zeros(rows, cols))});
    return nb::none();
  }
  // Each item is converted to one complex number, so data has to be a flat sequence, not a list of
  // rows.
  std::vector<Complex> data = to_list_of(a[2], "data", to_complex);
  construct_in_place<PyComplexTensor>(self, PyComplexTensor{unwrap(ComplexTensor::create(rows, cols, std::move(data)))});
  return nb::none();
}

void init_complex(nb::handle cls) {
  static_method<[](nb::handle, Args& a) -> nb::object {
    const size_t rows = to_usize(a[0], "rows");
    const size_t cols = to_usize(a[1], "cols");
    return wrap_complex_tensor(unwrap(ComplexTensor::zeros(rows, cols)));
  }>(cls, "zeros", "(rows, cols)");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(complex_self(s).rows()); }>(cls, "rows");
  property<[](nb::handle s, Args&) -> nb::object { return nb::int_(complex_self(s).cols()); }>(cls, "cols");
  method<[](nb::handle s, Args&) -> nb::object {
    const ComplexTensor& c = complex_self(s);
    return nb::make_tuple(c.rows(), c.cols());
  }>(cls, "shape", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    const auto& values = complex_self(s).data();
    // The new list starts with empty slots. The owning handle frees it if a later step throws, and
    // slots not yet filled do no harm then.
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list.is_valid()) throw_pending();
    for (size_t i = 0; i < values.size(); ++i) {
      // Widening float to double is exact, so Python sees precisely the stored values.
      PyObject* z = PyComplex_FromDoubles(values[i].re, values[i].im);
      if (!z) throw_pending();
      // The macro takes over the reference to z, so z must not be released here. It does no bounds
      // check, which holds because the list was created with values.size() slots.
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), z);
    }
    return list;
  }>(cls, "data", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return wrap_tensor(complex_self(s).to_tensor()); }>(cls, "to_tensor",
                                                                                                     "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const ComplexTensor& c = complex_self(s);
    // The core checks whether the shapes fit and unwrap raises if not; the product becomes a new
    // object.
    return wrap_complex_tensor(unwrap(c.matmul(complex_tensor_arg(a[0], "other"))));
  }>(cls, "matmul", "($self, other)");
}

// ---------------------------------------------------------------- encoder

nb::object encoder_init(nb::handle self, Args& a) {
  const float curvature = to_f32(a[0], "curvature");
  const float temperature = to_f32(a[1], "temperature");
  // Curvature and temperature are fixed from here on, as no method below changes them.
  construct_in_place<PyWaveEncoder>(self, PyWaveEncoder{unwrap(LanguageWaveEncoder::create(curvature, temperature))});
  return nb::none();
}

void init_encoder(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object { return py_float(encoder_self(s).curvature()); }>(cls, "curvature",
                                                                                                   "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return py_float(encoder_self(s).temperature()); }>(
      cls, "temperature", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const LanguageWaveEncoder& e = encoder_self(s);
    // The text is converted to a std::string that lives until the statement ends, which covers the
    // encoding.
    return wrap_complex_tensor(unwrap(e.encode_wave(to_string(a[0], "text"))));
  }>(cls, "encode_wave", "($self, text)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const LanguageWaveEncoder& e = encoder_self(s);
    return wrap_tensor(e.encode_z_space(to_string(a[0], "text")));
  }>(cls, "encode_z_space", "($self, text)");
}

}  // namespace

nb::handle complex_tensor_class() {
  return class_once<PyComplexTensor>(kComplexSpec, init_complex, init_slot<complex_init>(kComplexInit), true);
}

nb::handle wave_encoder_class() {
  return class_once<PyWaveEncoder>(kEncoderSpec, init_encoder, init_slot<encoder_init>(kEncoderInit), true);
}

// Takes the value by value and moves it on, so passing a temporary avoids copying the data. The
// class is requested first because make_instance needs it to exist.
nb::object wrap_complex_tensor(ComplexTensor value) {
  complex_tensor_class();
  return make_instance<PyComplexTensor>(PyComplexTensor{std::move(value)});
}

// The result refers to storage inside the argument object and must not outlive it; the tape
// bindings use it only during the call.
const ComplexTensor& complex_tensor_arg(nb::handle value, const char* name) {
  return argument_of<PyComplexTensor>(value, name, "ComplexTensor").value;
}

const LanguageWaveEncoder& wave_encoder_arg(nb::handle value, const char* name) {
  return argument_of<PyWaveEncoder>(value, name, "LanguageWaveEncoder").encoder;
}

// The two classes have separate registration functions, so a caller can choose where each name is
// added.
void register_complex_tensor_class(nb::handle m) { add(m, "ComplexTensor", complex_tensor_class()); }
void register_wave_encoder_class(nb::handle m) { add(m, "LanguageWaveEncoder", wave_encoder_class()); }

}  // namespace qn::py
