// Compute methods of the Python Tensor.
#include "tensor_methods.h"

namespace qn::py {

// Filled in by the compute-method bindings.
void register_tensor_compute_methods(nb::handle /*tensor_class*/) {}

}  // namespace qn::py
