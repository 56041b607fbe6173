// Helpers of the binding tests: what a Python call raised, as one text.
#pragma once

#include <functional>
#include <string>

#include <nanobind/nanobind.h>

namespace qn::py::test_support {

namespace nb = nanobind;

// "<exception type>: <text>" of what `call` raised; "" when it returned. An
// attribute is read by converting its accessor to an object.
inline std::string raised(const std::function<void()>& call) {
  try {
    call();
  } catch (nb::python_error& e) {
    return std::string(nb::borrow<nb::str>(nb::handle(e.type()).attr("__name__")).c_str()) + ": " +
           nb::str(e.value()).c_str();
  }
  return "";
}

// The moved ValueError as raised() shows it.
inline std::string moved(const char* class_name) {
  return std::string("ValueError: ") + class_name + " was moved into a container and can no longer be used";
}

}  // namespace qn::py::test_support
