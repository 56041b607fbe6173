// The registration step of the pure classes: each class object is created once
// per process and added, in this order, to the module being initialised.
#include "python/areas.h"
#include "pure/c_api/c_api.h"
#include "python/pure/objects.h"

namespace qn::py {

void register_pure(nb::handle m) {
  // The qn_pure_* functions are exported from this module for ctypes hosts;
  // taking their addresses keeps them in the link.
  static const void* const* volatile c_functions = pure::c_api::exported_functions();
  (void)c_functions;
  register_complex_tensor_class(m);
  register_topos_classes(m);
  register_wave_encoder_class(m);
  register_report_classes(m);
  register_tape_classes(m);
  register_tensor_biome_class(m);
  register_barycenter_classes(m);
  register_barycenter_function(m);
}

}  // namespace qn::py
