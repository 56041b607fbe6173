// Shared helpers of the Tensor compute methods: argument kinds that the frame
// does not cover on its own, and running a core operation without the
// interpreter lock.
//
// Every compute method follows one sequence: borrow self, convert and borrow
// the other arguments in a fixed order (a label is parsed right after its
// conversion), release the lock around the core operation only, then raise its
// error or wrap its result. Borrows are RAII values, so every path releases them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/tensor/object.h"

namespace qn::py::compute {

// Argument i as a tensor; absent or None gives null.
inline PyTensor* optional_tensor_arg(const Args& a, size_t i) {
  if (!a.present(i)) return nullptr;
  return &tensor_arg(a[i], a.name(i));
}

// A destination `out`: absent or None gives null; anything but a Tensor is a
// TypeError without the argument prefix.
inline PyTensor* destination_arg(const Args& a, size_t i) {
  if (!a.present(i)) return nullptr;
  if (PyTensor* t = as_tensor(a[i])) return t;
  throw_type_error("'" + py_type_name(a[i]) + "' object cannot be converted to 'Tensor'");
}

// A shared borrow that may be absent (optional tensor arguments).
class OptionalShared {
 public:
  explicit OptionalShared(PyTensor* t) {
    if (t) borrow_.emplace(t->borrow);
  }

 private:
  std::optional<SharedBorrow> borrow_;
};

// Registration of each theme, in the order of the class's method table.
void register_matmul_methods(nb::handle cls);
void register_rowwise_methods(nb::handle cls);
void register_elementwise_methods(nb::handle cls);

}  // namespace qn::py::compute
