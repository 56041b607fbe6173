#include "python/areas.h"

namespace qn::py {

// Defined in theory_zrelativity.cpp.
void register_zrelativity_functions(nb::handle m);
void register_zrelativity_model_class(nb::handle m);

// Functions first, then classes, in the order of the theory step.
void register_theory(nb::handle m) {
  register_zrelativity_functions(m);
  register_zrelativity_model_class(m);
}

}  // namespace qn::py
