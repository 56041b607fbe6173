/*
 * Feeds stages to a recorder through on_stage and checks what it stores, covering conversion to
 * events, list cutting, ring eviction, clearing, record building and use from several threads. The
 * arguments to create are the ring capacity, the limit for cut lists and the publish flag, which
 * stays off here so that storage is tested without bus traffic. Steps count up from 0 in arrival
 * order, which lets expected ring contents be written as number ranges and ties the drop count to
 * the oldest step kept.
 */
#include "nn/trace/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace qn::nn;
using Stage = ZSpaceSequencerStage;
using E = ZSpaceTraceEvent;

// A failed allocation is reported by the EXPECT, and a default tensor is returned so the case
// table can still be built.
qn::tensor::Tensor zeros(std::size_t rows, std::size_t cols) {
  auto t = qn::tensor::Tensor::zeros(rows, cols);
  EXPECT_TRUE(t.has_value());
  return t ? *t : qn::tensor::Tensor();
}

Stage measured(std::vector<float> coherence) { return {Stage::CoherenceMeasured{std::move(coherence), {}}}; }

std::vector<std::uint64_t> steps(const std::vector<ZSpaceTraceEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.step());
  return out;
}

// Half-open: range(44, 300) ends at 299, and equal bounds give an empty list.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = from; s < to; ++s) out.push_back(s);
  return out;
}

// With a list limit of 2 and inputs of three or more entries, each case shows whether a list is
// cut. Coherence values, windows and concept hints are; survivor and discarded indices, narrative
// tags and channel reports are not.
TEST(ZSpaceTraceRecorder, EveryStageKindBecomesItsVariantWithListsCut) {
  qn::theory::MaxwellPulse pulse;
  pulse.blocks = 3;
  pulse.mean = 0.5;
  pulse.band_energy = {1.0f, 2.0f, 3.0f};
  pulse.z_bias = 0.25f;
  const NarrativeHint narrative{"c", {"a", "b", "c", "d"}, 1.0f, 0.5f, 0.0f, 1.0f, 0.0f, "a"};
  const std::vector<float> three = {0.5f, 0.25f, 0.125f};
  const std::vector<TraceWindowEntry> window = {{1, 0.5f}, {2, 0.25f}, {3, 0.125f}};
  const ConceptHint hint{ConceptHint::Distribution{three}};
  CoherenceDiagnostics diagnostics;
  diagnostics.coherence = three;
  diagnostics.energy_ratio = 0.5f;
  PreDiscardTelemetry telemetry{1, 2, 0, 0, 0.5f, 0.0f, 0.75f, 0.25f, 0.5f, false};
  // The three harmonic bias values are reduced to their count, the 3 in the expected profile
  // summary.
  LinguisticProfile profile{CanonicalConcept::custom_label("x"), 2.0f, std::vector<float>{1, 2, 3}, "d"};
  CoherenceChannelReport report{0, 0.5f, {}, std::nullopt, 1.0f, std::nullopt};
  const std::vector<CoherenceChannelReport> reports(3, report);
  // The first two entries of three, which is what a limit of 2 leaves; window2 relates to window
  // in the same way.
  const std::vector<float> two = {0.5f, 0.25f};
  const std::vector<TraceWindowEntry> window2 = {{1, 0.5f}, {2, 0.25f}};
  const ConceptHintSnapshot hint2{ConceptHintSnapshot::Distribution{two}};
  const auto psum = MaxwellZPulseSummary::from_pulse(pulse);
  const std::vector<LinguisticChannelReportSummary> report_sums(3, LinguisticChannelReportSummary::from_report(report));

  // Expected events are written with step 0, and the comparison loop puts in the real one. Field
  // order can differ between the two sides: SemanticDistributionDerived takes the window first as
  // a stage but the distribution first as an event.
  const std::pair<Stage, ZSpaceTraceEvent> cases[] = {
      {{Stage::Projected{zeros(2, 3), zeros(2, 4)}}, E::Projected{0, {2, 3}, {2, 4}}},
      {measured(three), E::CoherenceMeasured{0, two}},
      {{Stage::Aggregated{zeros(5, 6), three, diagnostics}},
       E::Aggregated{0, {5, 6}, two, CoherenceDiagnosticsSummary::from_diagnostics(diagnostics)}},
      {{Stage::PreDiscardApplied{three, three, telemetry, {0, 1, 2}, {3, 4, 5}}},
       E::PreDiscardApplied{0, two, two, PreDiscardTelemetrySummary::from_telemetry(telemetry), {0, 1, 2}, {3, 4, 5}}},
      {{Stage::LanguageBridged{narrative, three, hint, pulse}}, E::LanguageBridged{0, two, hint2, narrative, psum}},
      {{Stage::BackendConfigured{CoherenceBackend::custom_label("mine")}}, E::BackendConfigured{0, "mine"}},
      {{Stage::LinguisticProfileRegistered{profile}},
       E::LinguisticProfileRegistered{0, {"x", 2.0f, 3, "d"}}},
      {{Stage::LinguisticProfilesCleared{}}, E::LinguisticProfilesCleared{0}},
      {{Stage::SemanticWindowDerived{7, window}}, E::SemanticWindowDerived{0, window2, 7}},
      {{Stage::SemanticDistributionDerived{window, three}}, E::SemanticDistributionDerived{0, two, window2}},
      {{Stage::CanonicalConceptSelected{"chan", {CanonicalConcept::Kind::GrainBoundary, {}}}},
       E::CanonicalConceptSelected{0, "grain_boundary", "chan"}},
      {{Stage::MaxwellBridgeEmitted{std::nullopt, "chan", pulse, {ConceptHint::Window{window}}}},
       E::MaxwellBridgeEmitted{0, "chan", psum, {ConceptHintSnapshot::Window{window2}}, std::nullopt}},
      {{Stage::LinguisticContourEmitted{three, {1.0f, 2.0f, 3.0f, 4.0f}}},
       E::LinguisticContourEmitted{0, two, {1.0f, 2.0f, 3.0f, 4.0f}}},
      {{Stage::ChannelsDescribed{three, reports}}, E::ChannelsDescribed{0, two, report_sums}},
      {{Stage::SemanticWindowFused{hint}}, E::SemanticWindowFused{0, hint2}},
      {{Stage::PsiTelemetryPublished{qn::telemetry::PsiReading{}, pulse, 9}}, E::PsiTelemetryPublished{0, psum, 9, true}},
  };
  // Makes a newly added event variant fail here until it gets a case of its own.
  ASSERT_EQ(std::size(cases), E::kVariants);
  auto recorder = ZSpaceTraceRecorder::create(64, 2, false);
  for (const auto& [stage, expected] : cases) ASSERT_TRUE(recorder->on_stage(stage).has_value());
  const auto snap = recorder->snapshot();
  ASSERT_EQ(snap.events.size(), E::kVariants);
  for (std::size_t i = 0; i < snap.events.size(); ++i) {
    ZSpaceTraceEvent expected = cases[i].second;
    // Cases were sent in table order to a fresh recorder, so the step equals the index. Visiting
    // sets it without naming the variant.
    std::visit([i](auto& v) { v.step = i; }, expected.value);
    EXPECT_EQ(snap.events[i], expected) << expected.kind();
  }
  // A psi stage without a reading.
  recorder->on_stage({Stage::PsiTelemetryPublished{std::nullopt, pulse, 0}});
  EXPECT_FALSE(recorder->snapshot().events.back().get_if<E::PsiTelemetryPublished>()->reading_present);
}

TEST(ZSpaceTraceRecorder, RingKeepsTheNewestEventsAndCountsDrops) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t stages;
    std::uint64_t first_kept;
  };
  // With 300 stages and room for 256, the first 44 are evicted and the oldest step left is 44. A
  // capacity of 0 behaves as 1: of five stages, step 4 remains. An exactly full ring has dropped
  // nothing.
  const Case cases[] = {{256, 300, 44}, {256, 256, 0}, {0, 5, 4}, {1, 3, 2}, {10, 3, 0}};
  for (const auto& c : cases) {
    auto recorder = ZSpaceTraceRecorder::create(c.capacity, 256, false);
    for (std::uint64_t i = 0; i < c.stages; ++i) recorder->on_stage(measured({1.0f}));
    const auto snap = recorder->snapshot();
    EXPECT_EQ(steps(snap.events), range(c.first_kept, c.stages)) << c.capacity << " " << c.stages;
    // Since numbering starts at 0 and eviction goes oldest first, the first kept step is also the
    // number of dropped events.
    EXPECT_EQ(snap.dropped_events, c.first_kept);
  }
}

TEST(ZSpaceTraceRecorder, ClearRestartsNumberingAndEmptyRecorderHasNothing) {
  auto recorder = ZSpaceTraceRecorder::create(2, 256, false);
  EXPECT_TRUE(recorder->snapshot().events.empty());
  EXPECT_EQ(recorder->snapshot().dropped_events, 0u);
  EXPECT_TRUE(recorder->records().empty());
  EXPECT_EQ(recorder->name(), "zspace_trace");

  for (int i = 0; i < 5; ++i) recorder->on_stage(measured({}));
  // Five stages into a ring of two leave three dropped, giving clear a non-zero count to reset.
  EXPECT_EQ(recorder->snapshot().dropped_events, 3u);
  recorder->clear();
  EXPECT_TRUE(recorder->snapshot().events.empty());
  EXPECT_EQ(recorder->snapshot().dropped_events, 0u);
  recorder->on_stage(measured({}));
  const auto snap = recorder->snapshot();
  ASSERT_EQ(snap.events.size(), 1u);
  // Clearing resets the step counter too, so steps are unique only between two clears.
  EXPECT_EQ(snap.events[0].step(), 0u);
  // An empty input list is recorded as an event with an empty list, not skipped.
  EXPECT_TRUE(snap.events[0].get_if<E::CoherenceMeasured>()->coherence.empty());
}

TEST(ZSpaceTraceRecorder, LimitsCutOnlyPerChannelLists) {
  std::vector<std::uint64_t> survivors(1000);
  for (std::size_t i = 0; i < survivors.size(); ++i) survivors[i] = i;
  const std::vector<float> values(50, 0.5f);
  CoherenceChannelReport report{0, 0.5f, {}, std::nullopt, 1.0f, std::nullopt};

  auto recorder = ZSpaceTraceRecorder::create(8, 4, false);
  recorder->on_stage({Stage::PreDiscardApplied{values, values, {}, survivors, {}}});
  recorder->on_stage({Stage::ChannelsDescribed{values, std::vector<CoherenceChannelReport>(300, report)}});
  auto snap = recorder->snapshot();
  // Points into snap, so it must not be used once snap is reassigned further down; the same holds
  // for the described pointer.
  const auto* pre = snap.events[0].get_if<E::PreDiscardApplied>();
  // All 1000 indices survive a limit of 4, while the value lists in the same event are cut to 4.
  EXPECT_EQ(pre->survivors, survivors);
  EXPECT_EQ(pre->original.size(), 4u);
  EXPECT_EQ(pre->filtered.size(), 4u);
  const auto* described = snap.events[1].get_if<E::ChannelsDescribed>();
  EXPECT_EQ(described->reports.size(), 300u);
  EXPECT_EQ(described->coherence.size(), 4u);

  // A list limit of 0 keeps one entry of each cut list.
  auto one = ZSpaceTraceRecorder::create(8, 0, false);
  one->on_stage(measured({0.25f, 0.5f}));
  one->on_stage({Stage::SemanticWindowFused{{ConceptHint::Window{{{1, 0.5f}, {2, 0.5f}}}}}});
  snap = one->snapshot();
  EXPECT_EQ(snap.events[0].get_if<E::CoherenceMeasured>()->coherence, std::vector<float>{0.25f});
  // The limit reaches lists nested inside a concept hint as well, not just the event's direct
  // members.
  EXPECT_EQ(std::get<ConceptHintSnapshot::Window>(snap.events[1].get_if<E::SemanticWindowFused>()->concept_hint.value)
                .entries.size(),
            1u);
}

TEST(ZSpaceTraceRecorder, RecordsFollowTheRingOldestFirst) {
  auto recorder = ZSpaceTraceRecorder::create(3, 256, false);
  for (int i = 0; i < 4; ++i) recorder->on_stage(measured({0.5f}));
  recorder->on_stage({Stage::LinguisticProfilesCleared{}});
  const auto records = recorder->records();
  ASSERT_EQ(records.size(), 3u);
  // Five stages carry steps 0 to 4; a ring of three keeps 2, 3 and 4.
  EXPECT_EQ(records[0].step, 2u);
  EXPECT_EQ(records[2].step, 4u);
  EXPECT_EQ(records[2].kind, "LinguisticProfilesCleared");
  const auto snap = recorder->snapshot();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Building records inside the recorder must give the same payload as converting the snapshot
    // events one by one.
    EXPECT_EQ(records[i].payload, ZSpaceTraceRecord::from_event(snap.events[i]).payload);
  }
}

TEST(ZSpaceTraceRecorder, ConcurrentWritersLoseNoStepWhileReadersCopy) {
  constexpr std::uint64_t kPerWriter = 2000;
  constexpr std::uint64_t kCapacity = 64;
  auto recorder = ZSpaceTraceRecorder::create(kCapacity, 8, false);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  std::thread reader([&] {
    // The body runs at least once even if both writers finish before this thread starts, which the
    // final check on the read count depends on.
    do {
      const auto snap = recorder->snapshot();
      // Kept events are always consecutive steps, oldest first.
      for (std::size_t i = 1; i < snap.events.size(); ++i) {
        ASSERT_EQ(snap.events[i].step(), snap.events[i - 1].step() + 1);
      }
      if (!snap.events.empty()) {
        // Holds only if events and drop count are copied together; taking them at different
        // moments would let a writer slip in between.
        ASSERT_EQ(snap.dropped_events, snap.events.front().step());
      }
      // The result is discarded, as the call is there to overlap record building with the writers.
      recorder->records();
      reads.fetch_add(1);
    } while (!done.load());
  });
  const auto write = [&] {
    for (std::uint64_t i = 0; i < kPerWriter; ++i) recorder->on_stage(measured({0.5f, 0.25f}));
  };
  std::thread a(write), b(write);
  a.join();
  b.join();
  // Set after both writers have joined, so the reader keeps copying for as long as writes are
  // going on.
  done.store(true);
  reader.join();

  const auto snap = recorder->snapshot();
  // Two writers send 4000 events in total and 64 fit, so steps 3936 to 3999 must remain. A lost or
  // repeated step would shift this range.
  EXPECT_EQ(steps(snap.events), range(2 * kPerWriter - kCapacity, 2 * kPerWriter));
  EXPECT_EQ(snap.dropped_events, 2 * kPerWriter - kCapacity);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
