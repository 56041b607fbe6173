#include "areas.h"

namespace qn::py {

// This area is not built yet: the step registers nothing.
void register_scale_stack_module(nb::handle /*m*/) {}

}  // namespace qn::py
