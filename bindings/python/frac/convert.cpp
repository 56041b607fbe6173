/*
 * Converts Python arguments to the complex, real and flag values of the frac bindings, and complex
 * results back to Python objects. The list converters share one element walk and hand each item to
 * a scalar converter together with the argument's name, so a bad element is reported under that
 * argument. Failures leave through the throwing helpers, and the code after each such call relies
 * on them not returning.
 */
#include "python/frac/convert.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py::fracconv {

frac::Complex to_complex(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  if (PyComplex_Check(o)) {
    Py_complex c = PyComplex_AsCComplex(o);
    // -1.0 is both the error value and a legal real part, so only a pending Python error tells
    // them apart: complex(-1, 2) passes.
    if (c.real == -1.0 && PyErr_Occurred()) rethrow_conversion(name);
    return {static_cast<float>(c.real), static_cast<float>(c.imag)};
  }
  // Plain numbers take the same route as the elements of to_real_list; 3 becomes {3, 0}.
  if (PyFloat_Check(o) || PyLong_Check(o)) return {to_f32(value, name), 0.0f};
  // __complex__ first, then the float value of any real.
  Py_complex c = PyComplex_AsCComplex(o);
  if (c.real == -1.0 && PyErr_Occurred()) rethrow_conversion(name);
  return {static_cast<float>(c.real), static_cast<float>(c.imag)};
}

namespace {

void check_sequence(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  // A str is itself a sequence, so without this test "abc" would be walked as three one-letter
  // items.
  if (PyUnicode_Check(o)) throw_argument_error(name, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(o))
    throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'Sequence'");
}

// Calls fn(item) for every element in order; lists and tuples are read in
// place, other sequences item by item.
template <class Fn>
void for_each_item(nb::handle value, const char* name, Fn&& fn) {
  check_sequence(value, name);
  PyObject* o = value.ptr();
  // Exact types only: a subclass may override its length or item access, so it goes through the
  // sequence protocol below.
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    nb::object keep = nb::borrow(o);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Element conversion may run Python code that shrinks a list.
      if (i >= PySequence_Fast_GET_SIZE(o)) break;
      // The item needs its own reference, since the conversion may run code that drops it from the
      // list.
      nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(o, i));
      fn(item);
    }
    return;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) rethrow_conversion(name);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // If the sequence shrinks during the walk this lookup fails and raises, whereas the list
    // branch simply stops early.
    PyObject* item = PySequence_GetItem(o, i);
    if (!item) rethrow_conversion(name);
    fn(nb::steal(item));
  }
}

}  // namespace

std::vector<nb::object> sequence_items(nb::handle value, const char* name) {
  std::vector<nb::object> items;
  for_each_item(value, name, [&](nb::handle item) { items.push_back(nb::borrow(item)); });
  return items;
}

std::vector<float> to_real_list(nb::handle value, const char* name) {
  std::vector<float> out;
  for_each_item(value, name, [&](nb::handle item) { out.push_back(to_f32(item, name)); });
  return out;
}

std::vector<double> to_f64_list(nb::handle value, const char* name) {
  std::vector<double> out;
  for_each_item(value, name, [&](nb::handle item) { out.push_back(to_f64(item, name)); });
  return out;
}

std::vector<frac::Complex> to_complex_list(nb::handle value, const char* name) {
  std::vector<frac::Complex> out;
  for_each_item(value, name, [&](nb::handle item) { out.push_back(to_complex(item, name)); });
  return out;
}

bool to_flag(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  const char* tp = Py_TYPE(o)->tp_name;
  // Matching by type name avoids importing numpy; the boolean scalar's name differs between numpy
  // releases, hence two spellings.
  if (std::strcmp(tp, "numpy.bool") == 0 || std::strcmp(tp, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) rethrow_conversion(name);
    return truth != 0;
  }
  return to_bool(value, name);
}

nb::object py_complex(frac::Complex z) {
  PyObject* c = PyComplex_FromDoubles(static_cast<double>(z.re), static_cast<double>(z.im));
  if (!c) throw_pending();
  return nb::steal(c);
}

nb::object complex_list(const std::vector<frac::Complex>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) throw_pending();
  // Ownership is taken before filling, so an exception from py_complex frees the partly filled
  // list. PyList_SET_ITEM steals its reference, which is why each item is released into it.
  nb::object owned = nb::steal(list);
  for (size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), py_complex(values[i]).release().ptr());
  return owned;
}

nb::object complex_pair(const std::pair<frac::Complex, frac::Complex>& pair) {
  return nb::make_tuple(py_complex(pair.first), py_complex(pair.second));
}

nb::object complex_lists(const std::pair<std::vector<frac::Complex>, std::vector<frac::Complex>>& lists) {
  nb::object values = complex_list(lists.first);
  nb::object derivatives = complex_list(lists.second);
  return nb::make_tuple(values, derivatives);
}

// Changes only A to Z, independent of locale, so the bytes of non-ASCII UTF-8 text stay as they
// are.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}


}  // namespace qn::py::fracconv
