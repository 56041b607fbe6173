#include "areas.h"

namespace qn::py {

// This area is not built yet: the step registers nothing.
void populate_sot_module(nb::handle /*sot*/) {}

}  // namespace qn::py
