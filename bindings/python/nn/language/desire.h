// The desire classes of the nn submodule: DesirePipeline, the telemetry
// bridges and bundle, NarrativeHint, NarrativeSummary and MaxwellDesireBridge;
// and the two conversions the desire and coherence classes share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>

#include "nn/language/bridges.h"
#include "telemetry/noncollapse.h"

namespace qn::py {

namespace nb = nanobind;

// Whole milliseconds since the Unix epoch (seconds x 1000 + nanoseconds /
// 1,000,000); 0 for a time before the epoch.
std::uint64_t system_time_to_millis(std::chrono::system_clock::time_point time);

// A NonCollapseSnapshot object holding the record's fields as present or
// absent, its phase taken from `phase_code` (0, 1, 2 name a phase; 3 or none
// leave it absent). Never fails.
nb::object desire_phase_record_to_py(const telemetry::NonCollapseSnapshot& record,
                                     std::optional<std::uint8_t> phase_code);

// The summary dicts of the two bridges, keys in their fixed order (also for
// the trainer's summaries).
nb::object desire_trainer_summary_to_dict(const nn::DesireTrainerSummary& summary);
nb::object desire_roundtable_summary_to_dict(const nn::DesireRoundtableSummary& summary);

// The bundle inside a DesireTelemetryBundle argument (the argument TypeError
// under `name` for another object, the thread check for a foreign one); valid
// while the object lives.
const nn::DesireTelemetryBundle& desire_telemetry_bundle_arg(nb::handle value, const char* name);

// Adds the seven classes to the nn submodule.
void register_desire_classes(nb::handle nn);

}  // namespace qn::py
