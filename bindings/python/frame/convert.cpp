/*
 * Turns Python arguments into C++ values and C++ results into new Python objects. Integers pass
 * through to_u64 or to_i64, after which the narrower types check their range; floats pass through
 * to_f64 and are rounded by narrow_f32. The opt_ and arg_ forms pick an argument out of Args and
 * hand it on with its name. When CPython's own conversion fails, its exception is left pending and
 * rethrow_conversion either rewords it with that name or lets it pass.
 */
#include "python/frame/convert.h"

#include <climits>
#include <limits>
#include <string_view>

#include "python/frame/errors.h"

namespace qn::py {

std::string conversion_text(nb::handle value, std::string_view target) {
  return "'" + py_type_name(value) + "' object cannot be converted to '" + std::string(target) + "'";
}

void throw_argument_error(const char* name, const std::string& message) {
  throw_type_error(std::string("argument '") + name + "': " + message);
}

void rethrow_conversion(const char* name) {
  // Only a TypeError becomes the argument error; every other failure of a
  // conversion (OverflowError, or whatever a user's __float__ / __index__
  // raises) propagates unchanged.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyObject *type, *value, *tb;
  // The fetch leaves nothing pending, so the str() below can run Python code and clear its own
  // failure without touching the original.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Stands when nothing was pending or the exception's str() fails.
  std::string message = "conversion failed";
  if (value) message = str_text(value).value_or(message);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  throw_argument_error(name, message);
}

std::string py_type_name(nb::handle value) {
  return value.is_valid() ? Py_TYPE(value.ptr())->tp_name : "NoneType";
}

namespace {
[[noreturn]] void not_an_integer(nb::handle value, const char* name) {
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be interpreted as an integer");
}
}  // namespace

uint64_t to_u64(nb::handle value, const char* name) {
  // Floats stop here because they have no __index__: 3.0 is refused, while True passes as the int
  // 1.
  if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr())) not_an_integer(value, name);
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) rethrow_conversion(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The error marker is also the largest uint64_t, so only the pending exception tells 2^64-1 from
  // a failure. Both -1 and 2^64 leave an OverflowError, which passes unchanged.
  if (v == (unsigned long long)-1 && PyErr_Occurred()) rethrow_conversion(name);
  return v;
}

int64_t to_i64(nb::handle value, const char* name) {
  if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr())) not_an_integer(value, name);
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) rethrow_conversion(name);
  long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (v == -1 && PyErr_Occurred()) rethrow_conversion(name);
  return v;
}

uint32_t to_u32(nb::handle value, const char* name) {
  uint64_t v = to_u64(value, name);
  // 4294967295 still fits; 4294967296 fits to_u64 and is refused here rather than cut to 0. A
  // negative number has already failed in to_u64.
  if (v > UINT32_MAX) throw_overflow_error("out of range integral type conversion attempted");
  return static_cast<uint32_t>(v);
}

uint8_t to_u8(nb::handle value, const char* name) {
  uint64_t v = to_u64(value, name);
  if (v > UINT8_MAX) throw_overflow_error("out of range integral type conversion attempted");
  return static_cast<uint8_t>(v);
}

size_t to_usize(nb::handle value, const char* name) { return static_cast<size_t>(to_u64(value, name)); }

double to_f64(nb::handle value, const char* name) {
  // An exact float needs no error check. Ints and objects with __float__ take the slower call,
  // where an int too large for a double raises OverflowError.
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) rethrow_conversion(name);
  return v;
}

float narrow_f32(double value) {
  // Past the midpoint between the largest float and 2^128 the nearest float is
  // infinity; a plain cast of such a value is undefined.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The midpoint itself counts as overflow, since a tie rounds to even, here to infinity. So
  // 3.5e38 gives inf and 3.4028235e38 the largest float. A NaN fails both tests and is kept by the
  // cast.
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

float to_f32(nb::handle value, const char* name) { return narrow_f32(to_f64(value, name)); }

bool to_bool(nb::handle value, const char* name) {
  // True and False are singletons, so identity is enough. Truthiness is not asked of other Python
  // objects: 1, 0 and None reach the error at the end.
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  // numpy's boolean scalars convert like Python booleans.
  const std::string_view type = Py_TYPE(value.ptr())->tp_name;
  // Matching by name needs no NumPy import; the type goes by either name, depending on the
  // release.
  if (type == "numpy.bool_" || type == "numpy.bool") {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw_pending();
    return truth != 0;
  }
  throw_argument_error(name, conversion_text(value, "PyBool"));
}

std::string to_string(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr()))
    throw_argument_error(name, conversion_text(value, "PyString"));
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // A str with a lone surrogate has no UTF-8 form; its UnicodeEncodeError is not a TypeError and
  // passes unchanged.
  if (!text) rethrow_conversion(name);
  return std::string(text, static_cast<size_t>(size));
}

PyObject* sequence_or_throw(nb::handle value, const char* name) {
  auto refuse = [name](const std::string& message) {
    if (name) throw_argument_error(name, message);
    throw_type_error(message);
  };
  // A str is iterable, so without this 'abc' would be read as the items 'a', 'b' and 'c'.
  if (PyUnicode_Check(value.ptr())) refuse("Can't extract `str` to `Vec`");
  // A list or tuple comes back as itself with one more reference; another iterable is read to its
  // end into a new list.
  PyObject* seq = PySequence_Fast(value.ptr(), "");
  if (!seq) {
    // Only "not iterable" is the argument error: an exception raised while the
    // items are read (a generator's own error, KeyboardInterrupt) propagates.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    refuse(conversion_text(value, "Sequence"));
  }
  return seq;
}

PyObject* const* tuple_items_or_throw(nb::handle value, const char* name, Py_ssize_t n) {
  if (!PyTuple_Check(value.ptr())) throw_argument_error(name, conversion_text(value, "PyTuple"));
  const Py_ssize_t got = PyTuple_GET_SIZE(value.ptr());
  if (got != n) {
    throw_argument_error(name, "expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                                   std::to_string(got));
  }
  return &PyTuple_GET_ITEM(value.ptr(), 0);
}

PyObject* const* pair_items(nb::handle item, const char* name) {
  // (1, 2, 3) raises ValueError here; [1, 2] is no tuple and falls through to the argument
  // TypeError below.
  if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) != 2) {
    throw_value_error("expected tuple of length 2, but got tuple of length " +
                      std::to_string(PyTuple_GET_SIZE(item.ptr())));
  }
  return tuple_items_or_throw(item, name, 2);
}

std::vector<float> to_f32_list(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_f32(item, n); });
}

std::optional<uint64_t> opt_u64(const Args& args, size_t i) {
  if (!args.present(i)) return std::nullopt;
  return to_u64(args[i], args.name(i));
}
std::optional<float> opt_f32(const Args& args, size_t i) {
  if (!args.present(i)) return std::nullopt;
  return to_f32(args[i], args.name(i));
}
std::optional<std::string> opt_string(const Args& args, size_t i) {
  if (!args.present(i)) return std::nullopt;
  return to_string(args[i], args.name(i));
}
uint64_t arg_u64(const Args& args, size_t i, uint64_t fallback) {
  return args.given(i) ? to_u64(args[i], args.name(i)) : fallback;
}
size_t arg_usize(const Args& args, size_t i, size_t fallback) {
  return args.given(i) ? to_usize(args[i], args.name(i)) : fallback;
}
float arg_f32(const Args& args, size_t i, float fallback) {
  return args.given(i) ? to_f32(args[i], args.name(i)) : fallback;
}
double arg_f64(const Args& args, size_t i, double fallback) {
  return args.given(i) ? to_f64(args[i], args.name(i)) : fallback;
}
bool arg_bool(const Args& args, size_t i, bool fallback) {
  return args.given(i) ? to_bool(args[i], args.name(i)) : fallback;
}

nb::object float_list(const float* values, size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) throw_pending();
  for (size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) {
      // The slots not yet filled are null, which the list's destruction accepts.
      Py_DECREF(list);
      throw_pending();
    }
    // PyList_SET_ITEM takes over the reference to f and releases no earlier entry, so it suits
    // only a fresh list.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return nb::steal(list);
}

nb::object float_list(const std::vector<float>& values) { return float_list(values.data(), values.size()); }

nb::object int_list(const std::vector<uint64_t>& values) {
  // Owned from the start, so a throw in the loop releases the list and the items stored so far.
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list.is_valid()) throw_pending();
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(values[i]);
    if (!v) throw_pending();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

nb::object float_object(double value) {
  PyObject* f = PyFloat_FromDouble(value);
  if (!f) throw_pending();
  return nb::steal(f);
}

nb::object uint_object(uint64_t value) {
  PyObject* i = PyLong_FromUnsignedLongLong(value);
  if (!i) throw_pending();
  return nb::steal(i);
}

nb::dict new_dict() {
  PyObject* d = PyDict_New();
  if (!d) throw_pending();
  return nb::steal<nb::dict>(d);
}

nb::list new_list() {
  PyObject* l = PyList_New(0);
  if (!l) throw_pending();
  return nb::steal<nb::list>(l);
}

std::string safe_repr(nb::handle value) {
  PyObject* r = PyObject_Repr(value.ptr());
  if (!r) {
    drop_pending_exception();
    return "<object>";
  }
  // Also falls back when the repr holds a lone surrogate and so has no UTF-8 form.
  std::string out = str_text(r).value_or("<object>");
  Py_DECREF(r);
  return out;
}

}  // namespace qn::py
