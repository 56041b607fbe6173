#include "python/areas.h"

namespace qn::py {

// This area is not built yet: the step registers nothing.
void register_selfsup_module(nb::handle /*selfsup*/) {}

}  // namespace qn::py
