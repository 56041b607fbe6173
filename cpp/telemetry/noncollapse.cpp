/*
 * Condenses a hyperbolic gradient tape's telemetry into a snapshot and reports it. The tape
 * overload fetches the telemetry and hands it to noncollapse_snapshot, which copies the finite
 * figures, then emits an op event and a metadata event that both use the present-field count.
 */
#include "telemetry/noncollapse.h"

#include <algorithm>
#include <cmath>

#include "telemetry/core_events.h"
#include "tensor/observe.h"

namespace qn::telemetry {

// The result is null for None, so check it before building a string from it.
const char* noncollapse_phase_name(NonCollapsePhase phase) {
  switch (phase) {
    case NonCollapsePhase::Observation: return "observation";
    case NonCollapsePhase::Injection: return "injection";
    case NonCollapsePhase::Integration: return "integration";
    case NonCollapsePhase::None: break;
  }
  return nullptr;
}

// The phase has no optional wrapper, so it counts as present when it differs from None. The list
// is written by hand: a field added to the struct must be added here too, or is_empty will
// overlook it.
std::size_t NonCollapseSnapshot::present_fields() const {
  std::size_t n = 0;
  for (bool present :
       {coherence_entropy.has_value(), preserved_channels.has_value(), discarded_channels.has_value(),
        z_bias.has_value(), hypergrad_penalty.has_value(), phase != NonCollapsePhase::None, band_energy.has_value(),
        dominant_channel.has_value(), energy_ratio.has_value(), mean_coherence.has_value(),
        hypergrad_l2.has_value(), hypergrad_linf.has_value(), hypergrad_non_finite_ratio.has_value(),
        pre_discard_preserved_ratio.has_value(), pre_discard_survivor_energy_ratio.has_value()}) {
    n += present ? 1 : 0;
  }
  return n;
}

NonCollapseSnapshot noncollapse_snapshot(const pure::HypergradTelemetry& t) {
  NonCollapseSnapshot s;
  std::size_t finite_values = 0;
  // A non-finite figure leaves its field empty. With l2 0.5, linf infinite and a ratio of 0, two
  // fields are set and finite_values is 2, since zero is a valid measurement.
  const auto keep = [&](std::optional<float>& field, float value) {
    if (!std::isfinite(value)) return;
    field = value;
    ++finite_values;
  };
  keep(s.hypergrad_l2, t.summary.l2);
  keep(s.hypergrad_linf, t.summary.linf);
  keep(s.hypergrad_non_finite_ratio, t.non_finite_ratio);
  // The output shape is kept at 1 or more even when no figure was finite.
  tensor::emit_op_event("noncollapse_hypergrad_snapshot", {finite_values},
                        {1, std::max<std::size_t>(s.present_fields(), 1)});
  const float band_total = s.band_energy ? (*s.band_energy)[0] + (*s.band_energy)[1] + (*s.band_energy)[2] : 0.0f;
  emit_noncollapse_hypergrad_snapshot_metadata("noncollapse_hypergrad_snapshot",
                                               "qn_core_noncollapse_hypergrad_snapshot", s.present_fields(), s,
                                               band_total);
  return s;
}

NonCollapseSnapshot noncollapse_hypergrad_snapshot(pure::Hypergrad& tape) { return noncollapse_snapshot(tape.telemetry()); }

}  // namespace qn::telemetry
