// DLPack exchange of the Python Tensor.
#include "tensor_methods.h"

namespace qn::py {

// Filled in by the DLPack bindings.
void register_dlpack_methods(nb::handle /*tensor_class*/) {}

}  // namespace qn::py
