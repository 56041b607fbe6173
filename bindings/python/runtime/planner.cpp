#include "python/areas.h"

namespace qn::py {

// This area is not built yet: the step registers nothing.
void register_planner(nb::handle /*m*/) {}

}  // namespace qn::py
