// The ZSpaceTrace coherence bridge: bare events and whole trace records on a
// bus, from this and other threads, become the bridge's latest sample.
#include "nn/train/zspace_trace_bridge.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/trace/json.h"
#include "nn/trace/publish.h"
#include "nn/trace/record.h"
#include "nn/trace/trace_fixtures.h"
#include "tensor/meta_json.h"

namespace qn::nn {
namespace {

using plugin::EventBus;
using plugin::PluginEvent;
using E = ZSpaceTraceEvent;

// The shared fixture's diagnostics ("diffuse_drift", dominant channel 1 of
// 3 preserved) with pre-discard repairs as well.
CoherenceDiagnosticsSummary diagnostics(std::string label = "diffuse_drift") {
  CoherenceDiagnosticsSummary d = testing::sample_diagnostics();
  d.pre_discard_repaired_non_finite = 4;
  d.pre_discard_repaired_negative = 5;
  // The total matches 4 + 5, but the sample does not depend on it: DiagnosticsMapping sets it to 0
  // and expects no change.
  d.pre_discard_repairs_total = 9;
  d.label = std::move(label);
  return d;
}

// The other members are the same in every test, so two samples can differ only through the
// diagnostics.
E aggregated(CoherenceDiagnosticsSummary d) { return E::Aggregated{12, {2, 8}, {0.25f, 0.75f}, std::move(d)}; }

// The tagged form {"Aggregated": {...}}, as a Python publisher sends it.
PluginEvent bare(const E& event) {
  // Going through JSON matters: a NaN turns into null on this path, which the malformed cases rely
  // on.
  return PluginEvent::custom_json(kZSpaceTraceEventType, tensor::meta_value_from_json(*serialize(event)));
}
// The whole record, as the trace recorder publishes it.
PluginEvent record(const E& event) {
  // The event type is the same as for a bare event, so the bridge has to tell the two forms apart
  // by the payload alone.
  return PluginEvent::custom_json(kZSpaceTraceEventType,
                                  tensor::meta_value_from_json(*ZSpaceTraceRecord::from_event(event).to_json()));
}

// The sample that diagnostics() must produce; tests with edited diagnostics change a copy of it.
// The four repair counts 2, 1, 4 and 5 all differ, so swapped fields would show.
CoherenceSample expected_sample() {
  CoherenceSample s;
  s.dominant_channel = 1;
  s.channel_count = 3;
  s.repaired_non_finite_weights = 2;
  s.repaired_negative_weights = 1;
  s.pre_discard_repaired_non_finite = 4;
  s.pre_discard_repaired_negative = 5;
  s.mean_coherence = 0.5f;
  s.z_bias = -0.5f;
  s.energy_ratio = 0.75f;
  s.entropy = 0.5f;
  s.label = CoherenceLabel::DiffuseDrift;
  return s;
}

TEST(ZSpaceTraceBridge, BareEventsAndRecordsGiveTheSameSample) {
  const E event = aggregated(diagnostics());
  // Both forms are checked against one expected value, each on its own bus so that no sample
  // carries over.
  for (const auto& [name, message] : {std::pair{"bare", bare(event)}, std::pair{"record", record(event)}}) {
    EventBus bus;
    auto bridge = ZSpaceTraceCoherenceBridge::subscribe_on(bus);
    EXPECT_FALSE(bridge.take_latest().has_value()) << name;
    bus.publish(message);
    // The sample is read right after publish returns, which requires delivery to finish inside the
    // call.
    EXPECT_EQ(bridge.take_latest(), expected_sample()) << name;
    EXPECT_FALSE(bridge.take_latest().has_value()) << name << ": taking empties the slot";
  }
}

TEST(ZSpaceTraceBridge, DiagnosticsMapping) {
  struct Case {
    const char* name;
    // Each case applies one edit to the input and the matching edit to the expected sample. An
    // empty expect means that the input change must have no effect.
    void (*edit)(CoherenceDiagnosticsSummary&);
    void (*expect)(CoherenceSample&);
  };
  const Case cases[] = {
      {"no preserved channel counts as one", [](CoherenceDiagnosticsSummary& d) { d.preserved_channels = 0; },
       [](CoherenceSample& s) { s.channel_count = 1; }},
      {"no dominant channel", [](CoherenceDiagnosticsSummary& d) { d.dominant_channel.reset(); },
       [](CoherenceSample& s) { s.dominant_channel.reset(); }},
      {"blanks around the label", [](CoherenceDiagnosticsSummary& d) { d.label = " \tdiffuse_drift\n"; },
       [](CoherenceSample&) {}},
      {"capital letters", [](CoherenceDiagnosticsSummary& d) { d.label = "DIFFUSE_DRIFT"; },
       [](CoherenceSample& s) { s.label = CoherenceLabel::Background; }},
      {"empty label", [](CoherenceDiagnosticsSummary& d) { d.label = ""; },
       [](CoherenceSample& s) { s.label = CoherenceLabel::Background; }},
      {"symmetric pulse", [](CoherenceDiagnosticsSummary& d) { d.label = "symmetric_pulse"; },
       [](CoherenceSample& s) { s.label = CoherenceLabel::SymmetricPulse; }},
      {"cascade imbalance", [](CoherenceDiagnosticsSummary& d) { d.label = "cascade_imbalance"; },
       [](CoherenceSample& s) { s.label = CoherenceLabel::CascadeImbalance; }},
      {"unused fields do not matter",
       [](CoherenceDiagnosticsSummary& d) {
         // The totals of 0 contradict the separate counts, which stay at 2, 1, 4 and 5. The sample
         // must carry the counts and neither derive them from the totals nor reject the message.
         d.discarded_channels = 99;
         d.repaired_weights_total = 0;
         d.pre_discard_repairs_total = 0;
         d.fractional_order = -4.0f;
       },
       [](CoherenceSample&) {}},
  };
  for (const Case& c : cases) {
    CoherenceDiagnosticsSummary d = diagnostics();
    c.edit(d);
    CoherenceSample want = expected_sample();
    c.expect(want);
    // This calls the decoder directly, without a bus or slot, so a failure here lies in the
    // mapping and not in delivery.
    EXPECT_EQ(coherence_sample_from_trace_event(record(aggregated(d))), want) << c.name;
    EXPECT_EQ(coherence_sample_from_trace_event(bare(aggregated(d))), want) << c.name;
  }
}

TEST(ZSpaceTraceBridge, ForeignOrMalformedMessagesLeaveTheSlotAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CoherenceDiagnosticsSummary with_null = diagnostics();
  with_null.mean_coherence = nan;  // written as null, which does not decode
  // It starts as a valid bare event; the second member alone makes it malformed, since the tagged
  // form has exactly one key.
  tensor::MetaValue two_members = tensor::meta_value_from_json(*serialize(aggregated(diagnostics())));
  two_members.put("Projected", tensor::MetaValue::object());
  const std::vector<std::pair<const char*, PluginEvent>> cases = {
      {"CoherenceMeasured", record(E::CoherenceMeasured{1, {0.5f}})},
      {"Projected", bare(E::Projected{0, {2, 8}, {2, 8}})},
      {"null number in a record", record(aggregated(with_null))},
      {"null number in a bare event", bare(aggregated(with_null))},
      {"text payload", PluginEvent::custom_text(kZSpaceTraceEventType, "Aggregated")},
      {"object with two members", PluginEvent::custom_json(kZSpaceTraceEventType, two_members)},
      {"array", PluginEvent::custom_json(kZSpaceTraceEventType, tensor::MetaValue::array())},
      {"unknown kind in a record",
       PluginEvent::custom_json(kZSpaceTraceEventType, tensor::meta_value_from_json(nlohmann::json::parse(
                                                           R"({"kind": "Nope", "payload": {}, "step": 0})")))},
  };
  for (const auto& [name, message] : cases) {
    EventBus bus;
    auto bridge = ZSpaceTraceCoherenceBridge::subscribe_on(bus);
    // A good sample fills the slot first. A bad message that cleared the slot or stored a default
    // would then be noticed, which an empty slot could not show.
    bus.publish(bare(aggregated(diagnostics("symmetric_pulse"))));
    bus.publish(message);
    const auto kept = bridge.take_latest();
    ASSERT_TRUE(kept.has_value()) << name;
    EXPECT_EQ(kept->label, CoherenceLabel::SymmetricPulse) << name;
    // The decoder itself must refuse the message too, so the kept sample is not merely a result of
    // how the bridge stores it.
    EXPECT_FALSE(coherence_sample_from_trace_event(message).has_value()) << name;
  }
}

TEST(ZSpaceTraceBridge, NewestSampleWins) {
  EventBus bus;
  auto bridge = ZSpaceTraceCoherenceBridge::subscribe_on(bus);
  // Nothing is taken between the two publications, so the second must replace the first in the
  // single slot instead of queueing behind it.
  bus.publish(record(aggregated(diagnostics("symmetric_pulse"))));
  bus.publish(record(aggregated(diagnostics("cascade_imbalance"))));
  const auto sample = bridge.take_latest();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->label, CoherenceLabel::CascadeImbalance);
}

TEST(ZSpaceTraceBridge, RecorderPublicationsReachTheBridge) {
  EventBus bus;
  auto bridge = ZSpaceTraceCoherenceBridge::subscribe_on(bus);
  // This uses the library's own publishing function in place of the helper above, so a change of
  // event type or record layout on either side breaks the test.
  publish_trace_record(ZSpaceTraceRecord::from_event(aggregated(diagnostics())), bus);
  EXPECT_EQ(bridge.take_latest(), expected_sample());
}

TEST(ZSpaceTraceBridge, DeliveryFromOtherThreads) {
  EventBus bus;
  auto bridge = ZSpaceTraceCoherenceBridge::subscribe_on(bus);
  std::thread publisher([&bus] { bus.publish(record(aggregated(diagnostics()))); });
  // Joining before the take guarantees that the publication has finished, so this first part does
  // not depend on timing.
  publisher.join();
  EXPECT_EQ(bridge.take_latest(), expected_sample());

  // Publishers and a taker running at once: every sample taken is whole.
  constexpr int kPerThread = 200;
  // Atomic because the main thread sets it while the taker polls it.
  std::atomic<bool> done{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&bus, t] {
      CoherenceDiagnosticsSummary d = diagnostics();
      for (int i = 0; i < kPerThread; ++i) {
        // Two separate fields receive the same number, unique to each publication: thread 2 at i =
        // 5 writes 405 to both. A sample mixing two publications would hold unequal numbers.
        d.dominant_channel = static_cast<std::uint64_t>(t * kPerThread + i);
        d.repaired_negative_weights = static_cast<std::uint64_t>(t * kPerThread + i);
        bus.publish(bare(aggregated(d)));
      }
    });
  }
  // A plain int is enough: only the taker writes it, and the main thread reads it after joining
  // the taker.
  int taken = 0;
  std::thread taker([&] {
    while (!done.load()) {
      if (auto s = bridge.take_latest()) {
        EXPECT_EQ(s->dominant_channel, s->repaired_negative_weights);
        ++taken;
      }
    }
  });
  // The publishers are joined before done is set, so the taker keeps running alongside them to the
  // end.
  for (auto& p : publishers) p.join();
  done = true;
  taker.join();
  // The taker may see done and leave while a sample is still in the slot. Either it took at least
  // one or the last one is found here, whatever the scheduling.
  const auto last = bridge.take_latest();
  EXPECT_TRUE(taken > 0 || last.has_value());
}

TEST(ZSpaceTraceBridge, DroppingTheBridgeEndsTheSubscription) {
  EventBus bus;
  std::optional<ZSpaceTraceCoherenceBridge> bridge = ZSpaceTraceCoherenceBridge::subscribe_on(bus);
  EXPECT_GE(bridge->subscription(), 1u);
  EXPECT_TRUE(bus.has_listeners(kZSpaceTraceEventType));
  ZSpaceTraceCoherenceBridge moved = std::move(*bridge);
  // Destroying the moved-from bridge must not unsubscribe; ownership of the subscription went to
  // the new one.
  bridge.reset();
  EXPECT_TRUE(bus.has_listeners(kZSpaceTraceEventType)) << "the moved-to bridge holds the subscription";
  bus.publish(bare(aggregated(diagnostics())));
  EXPECT_TRUE(moved.take_latest().has_value());
  {
    // Moving into an inner scope ends the owner's life at the closing brace, while moved stays
    // usable for the check below.
    ZSpaceTraceCoherenceBridge gone = std::move(moved);
  }
  EXPECT_FALSE(bus.has_listeners(kZSpaceTraceEventType));
  bus.publish(bare(aggregated(diagnostics())));
  // The moved-from bridge may still be asked for a sample and has none: the listener is gone, so
  // the last publication reached no slot.
  EXPECT_FALSE(moved.take_latest().has_value());
}

TEST(ZSpaceTraceBridge, GlobalSubscriptionUsesTheRegistryBus) {
  // The result is optional here, unlike subscribe_on, so it is checked before use. The
  // subscription sits on the process-wide bus and ends with this local.
  auto bridge = ZSpaceTraceCoherenceBridge::subscribe();
  ASSERT_TRUE(bridge.has_value());
  // Without a bus argument the record goes to the registry's bus, which has to be the one
  // subscribe() listens on.
  publish_trace_record(ZSpaceTraceRecord::from_event(aggregated(diagnostics())));
  EXPECT_EQ(bridge->take_latest(), expected_sample());
}

}  // namespace
}  // namespace qn::nn
