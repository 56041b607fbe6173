#include "python/areas.h"
#include "python/theory/rg_flow.h"

namespace qn::py {

// Defined in zrelativity.cpp.
void register_zrelativity_functions(nb::handle m);
void register_zrelativity_model_class(nb::handle m);

// Functions first, then classes, in the order of the theory step; the first
// failure stops the step (and the module's initialisation).
void register_theory(nb::handle m) {
  register_zrelativity_functions(m);
  register_rg_functions(m);
  register_zrelativity_model_class(m);
  register_rg_model_classes(m);
  register_rg_lattice_classes(m);
}

}  // namespace qn::py
