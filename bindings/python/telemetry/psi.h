// The pulse class of quenlith.psi, ZPulseSnapshot: the one Python form of a
// Z pulse record, which other binding areas return as well.
#pragma once

#include "telemetry/hub_records.h"
#include "python/frame/frame.h"

namespace qn::py {

// The class object, created once per process.
nb::handle zpulse_snapshot_class();
// A new ZPulseSnapshot holding `pulse`. Fails only when the interpreter cannot
// allocate the object.
nb::object wrap_zpulse(telemetry::ZPulse pulse);

}  // namespace qn::py
