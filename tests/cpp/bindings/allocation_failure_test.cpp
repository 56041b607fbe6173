// Calls from Python while allocations fail one at a time: each failure raises
// MemoryError (never leaves a slot by a C++ throw), leaves the objects called
// on as they were, and the call works again once allocations succeed.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "failing_allocation.h"

namespace qn::py {
namespace {

namespace nb = nanobind;
using qn::test_support::fail_allocation;
using qn::test_support::stop_failing_allocations;

// The constructor runs on an existing instance (__init__ called again), so
// that only the library's own allocations are made to fail.
TEST(ConstructorAllocation, AFailedAllocationRaisesMemoryError) {
  nb::object tensor = nb::module_::import_("quenlith").attr("Tensor");
  nb::object existing = tensor(1, 1);
  nb::object init = existing.attr("__init__");
  nb::list data;
  for (int i = 0; i < 4; ++i) data.append(nb::float_(i));
  const nb::tuple positional = nb::make_tuple(2, 2, data);
  nb::dict keywords;
  keywords["rows"] = 2;
  keywords["cols"] = 2;
  keywords["data"] = data;
  const struct {
    const char* what;
    nb::tuple args;
    nb::dict kwargs;
  } cases[] = {{"positional", positional, nb::dict()}, {"keywords", nb::tuple(), keywords}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t memory_errors = 0;
    for (std::size_t n = 1; n < 200; ++n) {
      fail_allocation(n);
      PyObject* made = PyObject_Call(init.ptr(), c.args.ptr(), c.kwargs.ptr());
      const bool failed = stop_failing_allocations();
      nb::object result = nb::steal(made);
      const bool memory_error = !made && PyErr_ExceptionMatches(PyExc_MemoryError);
      if (!made) {
        EXPECT_TRUE(memory_error) << "allocation " << n;
        PyErr_Clear();
        EXPECT_EQ(std::string(nb::repr(existing.attr("tolist")()).c_str()), "[[0.0]]") << "allocation " << n;
      }
      memory_errors += memory_error ? 1 : 0;
      if (!failed) {
        EXPECT_TRUE(made) << "allocation " << n;
        break;
      }
    }
    EXPECT_GT(memory_errors, 0u);
    EXPECT_EQ(std::string(nb::repr(existing.attr("tolist")()).c_str()), "[[0.0, 1.0], [2.0, 3.0]]");
    init(1, 1);
  }
}

std::string state_names(nb::handle module) {
  std::string names;
  for (nb::handle entry : module.attr("state_dict")()) names += std::string(nb::str(entry[nb::int_(0)]).c_str()) + " ";
  return names;
}

// Sequential.add moves the layer out of its object: a failed allocation keeps
// the layer in its object and the container as it was. Containers of 0 to 8
// layers, so that adds that grow the container's storage are among them.
TEST(SequentialAllocation, AFailedAddKeepsTheLayer) {
  nb::object nn = nb::module_::import_("quenlith").attr("nn");
  std::size_t memory_errors = 0;
  for (int held = 0; held <= 8; ++held) {
    for (std::size_t n = 1; n < 200; ++n) {
      SCOPED_TRACE("container of " + std::to_string(held) + ", allocation " + std::to_string(n));
      nb::object seq = nn.attr("Sequential")();
      for (int i = 0; i < held; ++i) seq.attr("add")(nn.attr("Linear")(nb::str(("a" + std::to_string(i)).c_str()), 2, 2));
      nb::object layer = nn.attr("Linear")(nb::str("b"), 2, 2);
      nb::object add = seq.attr("add");
      const std::string names_before = state_names(seq);
      fail_allocation(n);
      PyObject* added = PyObject_CallOneArg(add.ptr(), layer.ptr());
      const bool failed = stop_failing_allocations();
      nb::object result = nb::steal(added);
      if (!added) {
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
        PyErr_Clear();
        ++memory_errors;
        EXPECT_EQ(state_names(layer), "b::bias b::weight ") << "the layer is kept";
        EXPECT_EQ(state_names(seq), names_before);
      }
      if (!failed) break;
    }
  }
  EXPECT_GT(memory_errors, 0u);
}

}  // namespace
}  // namespace qn::py
