// A constructor called from Python while allocations fail one at a time: each
// failure inside it raises MemoryError (never leaves the slot by a C++ throw)
// and the call works again once allocations succeed. The constructor runs on
// an existing instance (__init__ called again), so that only the library's
// own allocations are made to fail.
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

}  // namespace
}  // namespace qn::py
