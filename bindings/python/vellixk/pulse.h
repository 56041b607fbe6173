// The record behind a quenlith.vellixk.MaxwellPulse object, for the binding
// areas that read pulses (the quantum overlay).
#pragma once

#include <optional>

#include "python/frame/frame.h"
#include "theory/maxwell.h"

namespace qn::py {

// A copy of the pulse record when `obj` is a MaxwellPulse object, else nullopt.
std::optional<theory::MaxwellPulse> maxwell_pulse_record(nb::handle obj);

}  // namespace qn::py
