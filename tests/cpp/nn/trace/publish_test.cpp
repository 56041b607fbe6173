/*
 * Exercises the path a trace record takes from a recorder, or from a direct publish_trace_record
 * call, over an event bus to its listeners. Recorders created with publishing on send to the
 * process-wide bus, so those tests subscribe there, while two others build a private EventBus.
 * Listeners capture payloads into locals, which are then compared with the recorder's own records
 * or snapshot. Because the global bus is shared state, a subscription must not outlive the test
 * that made it.
 */
#include "nn/trace/publish.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "nn/trace/decode.h"
#include "nn/trace/recorder.h"
#include "plugin/registry.h"
#include "tensor/meta_json.h"

namespace {

using namespace qn::nn;
using qn::plugin::EventBus;
using qn::plugin::PluginEvent;
using qn::plugin::SubscriptionId;
using qn::tensor::MetaValue;
using Stage = ZSpaceSequencerStage;
using E = ZSpaceTraceEvent;

EventBus& global_bus() { return qn::plugin::PluginRegistry::global().event_bus(); }

// Subscribes on the process-wide bus for the test's lifetime.
class Subscription {
 public:
  template <class F>
  Subscription(std::string type, F&& f)
      : type_(std::move(type)), id_(global_bus().subscribe(type_, qn::plugin::make_listener(std::forward<F>(f)))) {}
  // The listeners capture test locals by reference, so the subscription has to end before those
  // locals do. Declaring a Subscription after everything its lambda touches ensures this, as
  // locals are destroyed in reverse order.
  ~Subscription() { global_bus().unsubscribe(type_, id_); }

 private:
  // Must stay declared before id_, whose initialiser passes type_ to subscribe; members are
  // initialised in declaration order.
  std::string type_;
  SubscriptionId id_;
};

Stage measured(std::vector<float> coherence) { return {Stage::CoherenceMeasured{std::move(coherence), {}}}; }

// The last test expects the label "cascade_imbalance" for exactly these figures, so changing one
// of them may change the label.
Stage aggregated() {
  CoherenceDiagnostics d;
  d.coherence = {0.25f, 0.75f};
  d.normalized_weights = {0.25f, 0.75f};
  d.dominant_channel = 1;
  d.mean_coherence = 0.5f;
  d.energy_ratio = 0.8f;
  d.entropy = 0.56f;
  d.z_bias = -0.1f;
  d.repaired_negative_weights = 1;
  auto t = qn::tensor::Tensor::zeros(2, 4);
  return {Stage::Aggregated{*t, d.coherence, d}};
}

TEST(ZSpaceTracePublish, WildcardListenersReceiveEveryRecordOtherTypesNone) {
  std::vector<MetaValue> wildcard;
  int other = 0;
  Subscription all("*", [&](const PluginEvent& e) {
    // A "*" listener is offered events of other types too, so the name check keeps unrelated
    // traffic on the shared bus out of the count.
    if (e.bus_name() == kZSpaceTraceEventType) wildcard.push_back(*e.json_payload());
  });
  Subscription elsewhere("TrainerStep", [&](const PluginEvent&) { ++other; });

  auto recorder = ZSpaceTraceRecorder::create(16, 16, true);
  recorder->on_stage(measured({0.5f}));
  recorder->on_stage(aggregated());
  recorder->on_stage({Stage::LinguisticProfilesCleared{}});
  EXPECT_EQ(other, 0);
  const auto records = recorder->records();
  // The loop below indexes both lists with one counter, so a length mismatch has to stop the test
  // here.
  ASSERT_EQ(wildcard.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(qn::tensor::meta_value_to_json(wildcard[i]), *records[i].to_json()) << i;
  }
  // Index 1 is the aggregated stage, the second of the three sent.
  EXPECT_TRUE(wildcard[1].find("noncollapse") != nullptr);
  EXPECT_EQ(wildcard[1].find("kind")->as_string(), "Aggregated");

  // With publishing off nothing reaches the bus.
  auto quiet = ZSpaceTraceRecorder::create(16, 16, false);
  quiet->on_stage(measured({0.5f}));
  EXPECT_EQ(wildcard.size(), records.size());
}

TEST(ZSpaceTracePublish, OnlyListenersOfAnotherTypeMeansNoPublication) {
  int calls = 0;
  // The subscribed name merely extends "ZSpaceTrace" by one letter, so matching types by prefix
  // would be caught here.
  Subscription elsewhere("ZSpaceTraceX", [&](const PluginEvent&) { ++calls; });
  auto recorder = ZSpaceTraceRecorder::create(16, 16, true);
  recorder->on_stage(measured({0.5f}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(recorder->snapshot().events.size(), 1u);
}

TEST(ZSpaceTracePublish, ListenerMayReadAndClearThePublishingRecorder) {
  auto recorder = ZSpaceTraceRecorder::create(16, 16, true);
  std::vector<std::uint64_t> seen_steps;
  std::size_t seen_records = 0;
  Subscription reader("ZSpaceTrace", [&](const PluginEvent& e) {
    // Calls back into the recorder while on_stage is still running. A non-recursive lock held
    // across publishing and also taken by snapshot would deadlock here.
    const auto snap = recorder->snapshot();
    // The event must already be stored when it is published; otherwise the first callback would
    // see an empty ring.
    ASSERT_FALSE(snap.events.empty());
    seen_steps.push_back(snap.events.back().step());
    EXPECT_EQ(e.json_payload()->find("step")->as_uint(), snap.events.back().step());
    seen_records = recorder->records().size();
    if (snap.events.size() == 2) recorder->clear();
  });
  recorder->on_stage(measured({0.5f}));
  recorder->on_stage(measured({0.5f}));
  // Checked before the third stage, whose callback overwrites the count with 1.
  EXPECT_EQ(seen_records, 2u);
  recorder->on_stage(measured({0.5f}));
  // The second callback clears the recorder after noting step 1, so the third event is numbered 0
  // again.
  EXPECT_EQ(seen_steps, (std::vector<std::uint64_t>{0, 1, 0}));
}

TEST(ZSpaceTracePublish, ListenersShareOneValueInSubscriptionOrder) {
  std::vector<std::pair<int, const MetaValue*>> calls;
  Subscription first("ZSpaceTrace", [&](const PluginEvent& e) { calls.emplace_back(1, e.json_payload()); });
  Subscription second("ZSpaceTrace", [&](const PluginEvent& e) { calls.emplace_back(2, e.json_payload()); });
  Subscription wildcard("*", [&](const PluginEvent& e) { calls.emplace_back(3, e.json_payload()); });
  auto recorder = ZSpaceTraceRecorder::create(16, 16, true);
  recorder->on_stage(measured({0.5f}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, 1);
  EXPECT_EQ(calls[1].first, 2);
  EXPECT_EQ(calls[2].first, 3);
  // Three null pointers would also compare equal, so the shared address means something only once
  // it is known to be non-null.
  ASSERT_NE(calls[0].second, nullptr);
  EXPECT_EQ(calls[0].second, calls[1].second);
  EXPECT_EQ(calls[0].second, calls[2].second);
}

// One counter serves the whole bus rather than each type: "Other" takes 2, and the next
// "ZSpaceTrace" subscription gets 3.
TEST(ZSpaceTracePublish, SubscriptionIdsStartAtOne) {
  EventBus bus;
  const auto listener = qn::plugin::make_listener([](const PluginEvent&) {});
  EXPECT_EQ(bus.subscribe("ZSpaceTrace", listener), 1u);
  EXPECT_EQ(bus.subscribe("Other", listener), 2u);
  EXPECT_EQ(bus.subscribe("ZSpaceTrace", listener), 3u);
  EXPECT_TRUE(bus.has_listeners("ZSpaceTrace"));
  EXPECT_TRUE(bus.unsubscribe("ZSpaceTrace", 1));
}

TEST(ZSpaceTracePublish, PublishedAggregatedRecordDecodesToTheRecordedEvent) {
  EventBus bus;
  std::mutex slot_mutex;
  std::optional<ZSpaceTraceEvent> decoded;
  bus.subscribe("ZSpaceTrace", qn::plugin::make_listener([&](const PluginEvent& e) {
    auto event = zspace_trace_event_from_bus_value(*e.json_payload());
    ASSERT_TRUE(event.has_value()) << event.error().message;
    std::lock_guard lock(slot_mutex);
    decoded = std::move(*event);
  }));
  // Publishing is off, so the explicit publish_trace_record call is what delivers the event to the
  // private bus.
  auto recorder = ZSpaceTraceRecorder::create(16, 16, false);
  recorder->on_stage(aggregated());
  // Plain auto copies the event out, which matters because the snapshot is a temporary that ends
  // with this statement.
  const auto recorded = recorder->snapshot().events.back();
  publish_trace_record(ZSpaceTraceRecord::from_event(recorded), bus);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, recorded);
  ASSERT_NE(decoded->get_if<E::Aggregated>(), nullptr);
  EXPECT_EQ(decoded->get_if<E::Aggregated>()->diagnostics.label, "cascade_imbalance");
}

}  // namespace
