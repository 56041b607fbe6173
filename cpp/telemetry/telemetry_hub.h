// The telemetry hub: process-wide slots holding the latest reports of the
// training loop and the atlas frame every report merges into. Each slot is
// created on first use behind its own reader-writer lock; the psi reading, psi
// events and soft-logic slots are additionally guarded by the hub's re-entrant
// lock. Publishers store deep copies, readers receive deep copies, so a later
// publish never changes a value already handed out. Every function here may
// be called from any thread and none of them fails.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "telemetry/atlas.h"
#include "telemetry/attribution.h"
#include "telemetry/hub_records.h"
#include "telemetry/psi.h"

namespace qn::telemetry {

// The history keeps the newest frames up to this count, the loop history the
// newest reports up to its count.
inline constexpr std::size_t kAtlasHistoryLimit = 24;
inline constexpr std::size_t kLoopHistoryLimit = 64;

void publish_psi_reading(const PsiReading& reading);
// Replaces the stored events; an empty sequence merges nothing into the atlas.
void publish_psi_events(std::span<const PsiEvent> events);
void publish_softlogic_feedback(SoftlogicZFeedback feedback);
void publish_psychoid_reading(const PsychoidReading& reading);
void publish_collapse_report(CollapseReport report);
void publish_loop_report(LoopReport report);
void publish_desire_step(DesireStepTelemetry step);

// Merges the fragment into the latest frame (creating it from the first
// fragment that yields a positive timestamp) and records the result in the
// history. An empty fragment changes nothing.
void merge_atlas_fragment(AtlasFragment fragment);

// Region loss reports: each store sends its op and metadata events first.
void store_region_loss_report(AttributionReport report);
void store_region_loss_trend_report(AttributionReport report);
void store_region_loss_volatility_report(AttributionReport report);
void clear_region_loss_report();
void clear_region_loss_trend_report();
void clear_region_loss_volatility_report();

std::optional<PsiReading> latest_psi_reading();
std::vector<PsiEvent> latest_psi_events();
// The stored psychoid reading keeps raw, z, step and cti; never its events.
std::optional<SoftlogicZFeedback> latest_softlogic_feedback();
// Nothing stores a loop signal, so this is always nothing.
std::optional<LoopSignal> latest_collapse_loop_report();

// Copies of the atlas slots, for the telemetry views.
std::optional<AtlasFrame> latest_atlas_frame();
std::vector<AtlasFrame> atlas_history();

// Copies of the write-only slots, for inspection.
std::optional<PsychoidReading> latest_psychoid_reading();
std::optional<CollapseReport> latest_collapse_report();
std::optional<DesireStepTelemetry> latest_desire_step();
std::vector<LoopReport> loop_history();
std::optional<AttributionReport> latest_region_loss_report();
std::optional<AttributionReport> latest_region_loss_trend_report();
std::optional<AttributionReport> latest_region_loss_volatility_report();

}  // namespace qn::telemetry
