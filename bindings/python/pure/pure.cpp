// The registration step of the pure classes: each class object is created once
// per process and added, in this order, to the module being initialised.
#include "python/areas.h"
#include "python/pure/objects.h"

namespace qn::py {

void register_pure(nb::handle m) {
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
