// The dashboard classes of the telemetry submodule.
#pragma once

#include "python/frame/frame.h"

namespace qn::py {

// Class objects, created once per process.
nb::handle dashboard_metric_class();
nb::handle dashboard_event_class();
nb::handle dashboard_frame_class();
nb::handle dashboard_ring_class();
nb::handle dashboard_ring_iter_class();

}  // namespace qn::py
