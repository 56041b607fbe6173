// Z-space introspection: read-only Python views of the telemetry hub's latest
// soft-logic feedback, its elliptic sample, region descriptors and bands, and
// the band-energy detail dictionary other binding areas share.
#pragma once

#include <array>
#include <optional>

#include "telemetry/band_energy.h"
#include "python/frame/frame.h"

namespace qn::py {

// A new dict of the derived band-energy measures: "above", "here", "beneath",
// "l1", "asymmetry", "drift" (None when absent), "normalized", "spectral".
nb::object band_energy_detail_dict(std::array<float, 3> energy, std::optional<float> drift,
                                   std::optional<telemetry::SpectralBandSample> spectral);

// A new SoftlogicZFeedback object holding a copy of the hub's latest
// soft-logic feedback, or None when none was published.
nb::object latest_softlogic_feedback_object();

// zspace_snapshot, softlogic_feedback, describe_zspace, softlogic_signal.
void register_introspection_functions(nb::handle m);
// Docstring, the six classes, the four functions, three aliases and __all__.
void register_introspection_module(nb::handle m);

}  // namespace qn::py
