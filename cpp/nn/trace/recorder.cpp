/*
 * Turns each stage report into a trace event and keeps the newest ones in a bounded ring. on_stage
 * numbers, converts and stores the event under the mutex, drops the oldest ones beyond the
 * capacity, and publishes the record after the lock is released. Readers get copies: snapshot
 * copies the ring under the lock, and records converts such a copy afterwards. Step numbers and
 * the dropped count belong to the same locked state as the ring.
 */
#include "nn/trace/recorder.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "nn/trace/publish.h"

namespace qn::nn {
namespace {

using Stage = ZSpaceSequencerStage;
using Event = ZSpaceTraceEvent;

// The list comes by value, so callers can move theirs in. With limit 2, {5, 6, 7} becomes {5, 6},
// and a shorter list is returned unchanged. The cast loses nothing, since the limit is below the
// list's size at that point.
template <class T>
std::vector<T> first(std::vector<T> list, std::uint64_t limit) {
  if (list.size() > limit) list.resize(static_cast<std::size_t>(limit));
  return list;
}

TraceShape shape_of(const tensor::Tensor& t) { return {t.rows(), t.cols()}; }

// One conversion per stage kind; L is the list limit, already at least 1.
struct ToEvent {
  std::uint64_t step;
  std::uint64_t L;

  // The operators take a mutable reference because the stage belongs to the conversion, which lets
  // them move lists and texts out. Of the tensors only the row and column counts are kept.
  Event operator()(Stage::Projected& s) const { return Event::Projected{step, shape_of(s.input), shape_of(s.projected)}; }
  Event operator()(Stage::CoherenceMeasured& s) const {
    return Event::CoherenceMeasured{step, first(std::move(s.coherence), L)};
  }
  Event operator()(Stage::Aggregated& s) const {
    return Event::Aggregated{step, shape_of(s.aggregated), first(std::move(s.coherence), L),
                             CoherenceDiagnosticsSummary::from_diagnostics(s.diagnostics)};
  }
  // The index lists are not cut, so they can name channels beyond the kept values: with L = 4, a
  // survivor 6 has no entry in either cut list.
  Event operator()(Stage::PreDiscardApplied& s) const {
    return Event::PreDiscardApplied{step,
                                    first(std::move(s.before), L),
                                    first(std::move(s.after), L),
                                    PreDiscardTelemetrySummary::from_telemetry(s.telemetry),
                                    std::move(s.survivors),
                                    std::move(s.discarded)};
  }
  Event operator()(Stage::LanguageBridged& s) const {
    return Event::LanguageBridged{step, first(std::move(s.coherence), L),
                                  ConceptHintSnapshot::from_hint(s.concept_hint, L), std::move(s.narrative),
                                  MaxwellZPulseSummary::from_pulse(s.pulse)};
  }
  Event operator()(Stage::BackendConfigured& s) const { return Event::BackendConfigured{step, s.backend.label()}; }
  Event operator()(Stage::LinguisticProfileRegistered& s) const {
    return Event::LinguisticProfileRegistered{step, LinguisticProfileSummary::from_profile(s.profile)};
  }
  Event operator()(Stage::LinguisticProfilesCleared&) const { return Event::LinguisticProfilesCleared{step}; }
  Event operator()(Stage::SemanticWindowDerived& s) const {
    return Event::SemanticWindowDerived{step, first(std::move(s.window), L), s.tokens};
  }
  Event operator()(Stage::SemanticDistributionDerived& s) const {
    return Event::SemanticDistributionDerived{step, first(std::move(s.distribution), L), first(std::move(s.window), L)};
  }
  Event operator()(Stage::CanonicalConceptSelected& s) const {
    return Event::CanonicalConceptSelected{step, s.canonical_concept.label(), std::move(s.channel)};
  }
  Event operator()(Stage::MaxwellBridgeEmitted& s) const {
    return Event::MaxwellBridgeEmitted{step, std::move(s.channel), MaxwellZPulseSummary::from_pulse(s.pulse),
                                       ConceptHintSnapshot::from_hint(s.concept_hint, L), std::move(s.narrative)};
  }
  Event operator()(Stage::LinguisticContourEmitted& s) const {
    return Event::LinguisticContourEmitted{step, first(std::move(s.coherence), L),
                                           LinguisticContourSummary::from_contour(s.contour)};
  }
  // Reports are kept for all channels while coherence is cut, so with L = 8 and 20 reports the
  // event holds 20 reports and at most 8 coherence values.
  Event operator()(Stage::ChannelsDescribed& s) const {
    std::vector<LinguisticChannelReportSummary> reports;
    reports.reserve(s.reports.size());
    for (const auto& r : s.reports) reports.push_back(LinguisticChannelReportSummary::from_report(r));
    return Event::ChannelsDescribed{step, first(std::move(s.coherence), L), std::move(reports)};
  }
  Event operator()(Stage::SemanticWindowFused& s) const {
    return Event::SemanticWindowFused{step, ConceptHintSnapshot::from_hint(s.concept_hint, L)};
  }
  Event operator()(Stage::PsiTelemetryPublished& s) const {
    return Event::PsiTelemetryPublished{step, MaxwellZPulseSummary::from_pulse(s.pulse), s.events,
                                        s.reading.has_value()};
  }
};

}  // namespace

// The stage is this function's own copy and is visited as an lvalue, so ToEvent may empty it. A
// limit of 0 is raised to 1, so a list with entries never ends up empty.
ZSpaceTraceEvent trace_event_from_stage(ZSpaceSequencerStage stage, std::uint64_t step, std::uint64_t limit) {
  return std::visit(ToEvent{step, std::max<std::uint64_t>(limit, 1)}, stage.value);
}

std::shared_ptr<ZSpaceTraceRecorder> ZSpaceTraceRecorder::create(std::uint64_t capacity, std::uint64_t max_vector_len,
                                                                 bool publish_plugin_events) {
  // The constructor is private, so std::make_shared could not call it; the new expression inside a
  // member can.
  return std::shared_ptr<ZSpaceTraceRecorder>(
      new ZSpaceTraceRecorder(capacity, max_vector_len, publish_plugin_events));
}

std::string ZSpaceTraceRecorder::name() const { return kZSpaceTracePluginName; }

tensor::Status ZSpaceTraceRecorder::on_stage(ZSpaceSequencerStage stage) {
  // Declared outside the locked block so that the record outlives the lock and can be published
  // after it.
  std::optional<ZSpaceTraceRecord> record;
  {
    std::lock_guard lock(mutex_);
    // The number is taken under the same lock as the push, so the ring's order matches the order
    // of numbering even with several reporting threads.
    const std::uint64_t step = next_step_++;  // wraps at the largest count
    ZSpaceTraceEvent event = trace_event_from_stage(std::move(stage), step, max_vector_len_);
    // This must come before the event is moved into the ring. Without publishing no JSON is built
    // here.
    if (publish_) record = ZSpaceTraceRecord::from_event(event);
    ring_.push_back(std::move(event));
    const std::uint64_t keep = std::max<std::uint64_t>(capacity_, 1);
    // With capacity 3 and three events held, a push makes four, one is popped from the front, and
    // the dropped count rises by one.
    while (ring_.size() > keep) {
      ring_.pop_front();
      if (dropped_events_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_events_;
    }
  }
  // The mutex is free here, so two threads reporting at once may publish out of step order.
  if (record) publish_trace_record(*record);
  return {};
}

// All three are reset under one lock, so no snapshot sees an empty ring with the old count. Step
// numbers repeat after a clear and do not identify an event across it.
void ZSpaceTraceRecorder::clear() {
  std::lock_guard lock(mutex_);
  ring_.clear();
  next_step_ = 0;
  dropped_events_ = 0;
}

// Events and dropped count are copied under one lock, so they describe the same moment.
ZSpaceTraceRecorder::Snapshot ZSpaceTraceRecorder::snapshot() const {
  std::lock_guard lock(mutex_);
  return {std::vector<ZSpaceTraceEvent>(ring_.begin(), ring_.end()), dropped_events_};
}

// Converting the copy leaves the mutex free, so on_stage does not wait for the JSON work. Events
// recorded meanwhile are not in the result.
std::vector<ZSpaceTraceRecord> ZSpaceTraceRecorder::records() const {
  const Snapshot s = snapshot();
  std::vector<ZSpaceTraceRecord> out;
  out.reserve(s.events.size());
  for (const auto& e : s.events) out.push_back(ZSpaceTraceRecord::from_event(e));
  return out;
}

}  // namespace qn::nn
