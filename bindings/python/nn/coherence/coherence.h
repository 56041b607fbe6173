// The coherence sequencer classes of quenlith.nn (coherence.cpp).
#pragma once

#include "python/frame/frame.h"

namespace qn::py {

// CoherenceChannelReport, CoherenceSignature, CoherenceObservation,
// PreDiscardTelemetry, PreDiscardPolicy, PreDiscardSnapshot,
// CoherenceDiagnostics, ZSpaceCoherenceSequencer and ZSpaceTraceRecorder.
void register_coherence_classes(nb::handle nn);

}  // namespace qn::py
