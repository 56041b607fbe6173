#include "areas.h"

namespace qn::py {

// This area is not built yet: the step registers nothing.
void register_export_module(nb::handle /*export_module*/) {}

}  // namespace qn::py
