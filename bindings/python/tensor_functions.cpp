// Module-level tensor functions and packed operands.
#include "tensor_methods.h"

namespace qn::py {

// Filled in by the module-level tensor function bindings.
void register_tensor_module_functions(nb::handle /*m*/) {}

}  // namespace qn::py
