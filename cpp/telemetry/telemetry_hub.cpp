/*
 * Keeps the latest reports in process-wide slots and folds published data into one shared atlas
 * frame. A publisher stores its report and, once that slot's lock is released, merges the fragment
 * made from it; the merge updates the frame and appends a copy to a bounded history. Region loss
 * reports stay out of the atlas: they emit their events and are then stored. Locks nest in two
 * orders only, hub lock before slot lock and atlas before history, and new code must keep to both.
 */
#include "telemetry/telemetry_hub.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "telemetry/core_events.h"
#include "tensor/observe.h"

namespace qn::telemetry {
namespace {

// Serialises every access to the psi reading, psi events and soft-logic
// slots; re-entrant so a publisher may read the hub it writes.
std::recursive_mutex& hub_lock() {
  static std::recursive_mutex m;
  return m;
}

// `value` may be touched only with `lock` held. store and copy take the lock themselves, while
// code that must read and change in one step locks the slot directly. The mutex is not re-entrant,
// so calling store or copy with the lock already held on the same thread is not allowed.
template <typename T>
struct Slot {
  std::shared_mutex lock;
  T value{};

  void store(T v) {
    std::unique_lock write(lock);
    value = std::move(v);
  }
  // The returned copy is built before `read` is destroyed, so no writer can change the value
  // halfway through.
  T copy() {
    std::shared_lock read(lock);
    return value;
  }
};

// Each slot is created on first use (thread-safe static initialisation).
template <typename T, int Tag>
Slot<T>& slot() {
  static Slot<T> s;
  return s;
}

// The tag separates slots of equal type: the three region slots share one value type and differ by
// tag alone. Two accessors with the same type and tag would be one slot.
enum SlotTag { kPsiReading, kPsiEvents, kSoftlogic, kPsychoid, kCollapse, kDesire, kLoops, kAtlas, kHistory,
               kRegionLoss, kRegionTrend, kRegionVolatility };

auto& psi_reading_slot() { return slot<std::optional<PsiReading>, kPsiReading>(); }
auto& psi_events_slot() { return slot<std::vector<PsiEvent>, kPsiEvents>(); }
auto& softlogic_slot() { return slot<std::optional<SoftlogicZFeedback>, kSoftlogic>(); }
auto& psychoid_slot() { return slot<std::optional<PsychoidReading>, kPsychoid>(); }
auto& collapse_slot() { return slot<std::optional<CollapseReport>, kCollapse>(); }
auto& desire_slot() { return slot<std::optional<DesireStepTelemetry>, kDesire>(); }
auto& loop_slot() { return slot<std::deque<LoopReport>, kLoops>(); }
auto& atlas_slot() { return slot<std::optional<AtlasFrame>, kAtlas>(); }
auto& history_slot() { return slot<std::deque<AtlasFrame>, kHistory>(); }
auto& region_loss_slot() { return slot<std::optional<AttributionReport>, kRegionLoss>(); }
auto& region_trend_slot() { return slot<std::optional<AttributionReport>, kRegionTrend>(); }
auto& region_volatility_slot() { return slot<std::optional<AttributionReport>, kRegionVolatility>(); }

// Called with the atlas slot's write lock held (order: atlas, then history).
void record_atlas_history(const AtlasFrame& frame) {
  // Written as a negation so that NaN is rejected along with zero and negative times.
  if (!(frame.timestamp > 0.0f)) return;
  auto& history = history_slot();
  std::unique_lock write(history.lock);
  // The push comes before the trim, so a full history briefly holds 25 frames; the write lock
  // hides that from readers.
  history.value.push_back(frame);
  while (history.value.size() > kAtlasHistoryLimit) history.value.pop_front();
}

void store_region(Slot<std::optional<AttributionReport>>& target, AttributionReport report, std::string_view op,
                  std::string_view kind, std::string_view label) {
  // The statistics and both events read the report, so they must come before the move into the
  // slot. No slot lock is held while the events go out.
  const AttributionStats stats = attribution_stats(report.values);
  tensor::emit_op_event(op, {static_cast<std::size_t>(report.rows), static_cast<std::size_t>(report.cols)},
                        {report.values.size()});
  emit_region_loss_report_metadata(op, kind, label, report, stats);
  target.store(std::move(report));
}

// Clearing sends no event, unlike storing.
void clear_region(Slot<std::optional<AttributionReport>>& target) { target.store(std::nullopt); }

}  // namespace

void merge_atlas_fragment(AtlasFragment fragment) {
  if (fragment.is_empty()) return;
  auto& atlas = atlas_slot();
  // Held to the end of the function, so testing for a frame, creating it and recording it are one
  // step. Two first publishers cannot both create a frame, and the history follows the order of
  // the merges.
  std::unique_lock write(atlas.lock);
  if (!atlas.value) {
    // The first frame needs a fragment that carries a positive time of its
    // own; a merge alone would lift any timestamp to the smallest positive one.
    std::optional<float> candidate = fragment.timestamp;
    // The summary is consulted only when the fragment has no timestamp at all. A fragment with
    // timestamp 0 and a summary time of 5 is still turned away by the next check, and nothing of
    // it is kept for later.
    if (!candidate && fragment.chrono_summary) candidate = fragment.chrono_summary->latest_timestamp;
    if (!candidate || !std::isfinite(*candidate) || !(*candidate > 0.0f)) return;
    std::optional<AtlasFrame> frame = AtlasFrame::from_fragment(std::move(fragment));
    if (!frame) return;
    // Must precede the move on the next line, which gives up the frame's contents.
    record_atlas_history(*frame);
    atlas.value = std::move(frame);
    return;
  }
  // Once a frame exists, a fragment needs no time of its own; only the history checks the merged
  // frame's timestamp.
  atlas.value->merge(std::move(fragment));
  record_atlas_history(*atlas.value);
}

void publish_psi_reading(const PsiReading& reading) {
  {
    // The inner scope releases the hub lock before the merge, so the atlas lock is never taken
    // under it.
    std::lock_guard hub(hub_lock());
    psi_reading_slot().store(reading);
  }
  merge_atlas_fragment(psi_reading_fragment(reading));
}

void publish_psi_events(std::span<const PsiEvent> events) {
  std::vector<PsiEvent> copy(events.begin(), events.end());
  {
    std::lock_guard hub(hub_lock());
    // Stores a second copy because the first is still needed for the fragment below.
    psi_events_slot().store(copy);
  }
  if (!copy.empty()) merge_atlas_fragment(psi_events_fragment(copy));
}

void publish_softlogic_feedback(SoftlogicZFeedback feedback) {
  // Built before the feedback is moved into its slot. The collapse, loop and desire publishers
  // follow the same order for the same reason.
  AtlasFragment fragment = softlogic_fragment(feedback);
  {
    std::lock_guard hub(hub_lock());
    softlogic_slot().store(std::move(feedback));
  }
  merge_atlas_fragment(std::move(fragment));
}

void publish_psychoid_reading(const PsychoidReading& reading) {
  // Fields are copied one by one, so a field added to PsychoidReading stays at its default in the
  // slot until it is copied here. The atlas fragment is built from the full reading instead.
  PsychoidReading kept;
  kept.raw = reading.raw;
  kept.z = reading.z;
  kept.step = reading.step;
  kept.cti = reading.cti;
  psychoid_slot().store(std::move(kept));
  merge_atlas_fragment(psychoid_fragment(reading));
}

void publish_collapse_report(CollapseReport report) {
  AtlasFragment fragment = collapse_fragment(report);
  collapse_slot().store(std::move(report));
  merge_atlas_fragment(std::move(fragment));
}

void publish_loop_report(LoopReport report) {
  AtlasFragment fragment = loop_fragment(report);
  {
    auto& loops = loop_slot();
    // Appending and trimming share one write lock, so readers never see more than
    // kLoopHistoryLimit reports.
    std::unique_lock write(loops.lock);
    loops.value.push_back(std::move(report));
    while (loops.value.size() > kLoopHistoryLimit) loops.value.pop_front();
  }
  merge_atlas_fragment(std::move(fragment));
}

void publish_desire_step(DesireStepTelemetry step) {
  AtlasFragment fragment = desire_fragment(step);
  desire_slot().store(std::move(step));
  merge_atlas_fragment(std::move(fragment));
}

void store_region_loss_report(AttributionReport report) {
  store_region(region_loss_slot(), std::move(report), "region_loss_report_store",
               "qn_core_region_loss_report_store", "loss");
}
void store_region_loss_trend_report(AttributionReport report) {
  store_region(region_trend_slot(), std::move(report), "region_loss_trend_report_store",
               "qn_core_region_loss_trend_report_store", "trend");
}
void store_region_loss_volatility_report(AttributionReport report) {
  store_region(region_volatility_slot(), std::move(report), "region_loss_volatility_report_store",
               "qn_core_region_loss_volatility_report_store", "volatility");
}
void clear_region_loss_report() { clear_region(region_loss_slot()); }
void clear_region_loss_trend_report() { clear_region(region_trend_slot()); }
void clear_region_loss_volatility_report() { clear_region(region_volatility_slot()); }

std::optional<PsiReading> latest_psi_reading() {
  // Taken before the slot's lock, in the same order as the publishers take them.
  std::lock_guard hub(hub_lock());
  return psi_reading_slot().copy();
}

std::vector<PsiEvent> latest_psi_events() {
  std::lock_guard hub(hub_lock());
  return psi_events_slot().copy();
}

std::optional<SoftlogicZFeedback> latest_softlogic_feedback() {
  std::lock_guard hub(hub_lock());
  return softlogic_slot().copy();
}

std::optional<LoopSignal> latest_collapse_loop_report() { return std::nullopt; }

std::optional<AtlasFrame> latest_atlas_frame() { return atlas_slot().copy(); }

// Oldest frame first. This and latest_atlas_frame lock separately, so a merge between the two
// calls can make the last entry here newer than the frame read before it.
std::vector<AtlasFrame> atlas_history() {
  auto& history = history_slot();
  std::shared_lock read(history.lock);
  return {history.value.begin(), history.value.end()};
}

std::optional<PsychoidReading> latest_psychoid_reading() { return psychoid_slot().copy(); }
std::optional<CollapseReport> latest_collapse_report() { return collapse_slot().copy(); }
std::optional<DesireStepTelemetry> latest_desire_step() { return desire_slot().copy(); }

std::vector<LoopReport> loop_history() {
  auto& loops = loop_slot();
  std::shared_lock read(loops.lock);
  return {loops.value.begin(), loops.value.end()};
}

std::optional<AttributionReport> latest_region_loss_report() { return region_loss_slot().copy(); }
std::optional<AttributionReport> latest_region_loss_trend_report() { return region_trend_slot().copy(); }
std::optional<AttributionReport> latest_region_loss_volatility_report() { return region_volatility_slot().copy(); }

}  // namespace qn::telemetry
