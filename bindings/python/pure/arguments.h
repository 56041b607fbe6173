// Helpers shared by the pure binding sources (not exported to other areas).
#pragma once

#include <string>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"

namespace qn::py::pure_detail {

// The initialised instance of T inside `value`, or TypeError
// "argument '<name>': '<type>' object cannot be converted to '<class_name>'".
template <class T>
T& argument_of(nb::handle value, const char* name, const char* class_name) {
  if (T* p = instance_of<T>(value)) return *p;
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to '" + class_name + "'");
}

// The receiver of a method.
template <class T>
T& self_of(nb::handle self, const char* class_name) {
  if (T* p = instance_of<T>(self)) return *p;
  throw_type_error(std::string(class_name) + " instance is not initialised");
}

inline nb::object py_float(float v) { return nb::float_(static_cast<double>(v)); }

}  // namespace qn::py::pure_detail
