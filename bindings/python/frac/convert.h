// Conversions shared by the frac, scale_stack and zspace binding areas: the
// argument kinds (real, complex, lists of them, count, flag, text) and the
// Python forms of their results. Failed conversions raise the frame's
// "argument '{}': {}" TypeError (OverflowError kept as it is).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frac/complex.h"
#include "python/frame/frame.h"

namespace qn::py::fracconv {

// A Python complex, anything with __complex__, or any real (imaginary part 0),
// each part narrowed from double to f32.
frac::Complex to_complex(nb::handle value, const char* name);
// The sequence protocol only (list, tuple, 1-D array): str, sets, generators
// and other plain iterables are refused.
std::vector<float> to_real_list(nb::handle value, const char* name);
std::vector<double> to_f64_list(nb::handle value, const char* name);
std::vector<frac::Complex> to_complex_list(nb::handle value, const char* name);
// bool, or a NumPy boolean scalar.
bool to_flag(nb::handle value, const char* name);
// The items of a sequence (str refused), as borrowed-then-owned handles.
std::vector<nb::object> sequence_items(nb::handle value, const char* name);

nb::object py_complex(frac::Complex z);
nb::object complex_list(const std::vector<frac::Complex>& values);
nb::object complex_pair(const std::pair<frac::Complex, frac::Complex>& pair);
nb::object complex_lists(const std::pair<std::vector<frac::Complex>, std::vector<frac::Complex>>& lists);

// ASCII A-Z lower-cased, nothing else touched.
std::string ascii_lower(std::string text);

}  // namespace qn::py::fracconv
