#include <gtest/gtest.h>

#include "plugin/recorder.h"

namespace qn::plugin {
namespace {

std::vector<std::uint64_t> indices(const RecorderSnapshot& s) {
  std::vector<std::uint64_t> out;
  for (const auto& r : s.events) out.push_back(r.idx);
  return out;
}

TEST(PluginEventRecorder, RingIndicesAndDrops) {
  struct Case {
    std::size_t capacity;
    int events;
    std::vector<std::uint64_t> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {{0, 3, {2}, 2}, {3, 5, {2, 3, 4}, 2}, {8, 2, {0, 1}, 0}};
  for (const Case& c : cases) {
    EventBus bus;
    PluginEventRecorder rec(bus, c.capacity);
    for (int i = 0; i < c.events; ++i) bus.publish(PluginEvent::EpochStart{static_cast<std::uint64_t>(i)});
    const auto snap = rec.snapshot();
    EXPECT_EQ(indices(snap), c.kept) << c.capacity;
    EXPECT_EQ(snap.dropped_events, c.dropped) << c.capacity;
  }
}

TEST(PluginEventRecorder, ClearRestartsIndicesButNotTime) {
  EventBus bus;
  PluginEventRecorder rec(bus, 1);
  bus.publish(PluginEvent::SystemInit{});
  bus.publish(PluginEvent::SystemInit{});
  const auto before = rec.snapshot().events.back().elapsed_ms;
  rec.clear();
  EXPECT_TRUE(rec.snapshot().events.empty());
  bus.publish(PluginEvent::custom_text("t", "x"));
  const auto snap = rec.snapshot();
  ASSERT_EQ(snap.events.size(), 1u);
  EXPECT_EQ(snap.events[0].idx, 0u);
  EXPECT_EQ(snap.dropped_events, 0u);
  EXPECT_GE(snap.events[0].elapsed_ms, before);
  EXPECT_FALSE(snap.events[0].event.get_if<PluginEventSnapshot::Custom>()->data.has_value());
  rec.close();
  bus.publish(PluginEvent::SystemInit{});
  EXPECT_EQ(rec.snapshot().events.size(), 1u);
  EXPECT_FALSE(bus.has_listeners("x"));
}

TEST(PluginEventRecorder, Mermaid) {
  struct Case {
    std::vector<PluginEvent> events;
    std::size_t max_nodes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 256, "flowchart TD"},
      {{PluginEvent::SystemInit{}, PluginEvent::SystemShutdown{}}, 0,
       "flowchart TD\n  n0[\"SystemInit\"]\n  n0 --> n_more\n  n_more[\"\u2026 truncated \u2026\"]"},
      {{PluginEvent::SystemInit{}, PluginEvent::EpochStart{1}, PluginEvent::PluginLoaded{"p"}}, 256,
       "flowchart TD\n  n0[\"SystemInit\"]\n  n1[\"EpochStart: 1\"]\n  n0 --> n1\n  n2[\"PluginLoaded: p\"]\n"
       "  n1 --> n2"},
      // A quote or a line feed cannot end the label and add statements.
      {{PluginEvent::custom_text("a\"] --> x\nclick n0 \"evil", "")}, 256,
       "flowchart TD\n  n0[\"Custom: a#quot;] --> x click n0 #quot;evil\"]"},
  };
  for (const Case& c : cases) {
    EventBus bus;
    PluginEventRecorder rec(bus, 16);
    for (const auto& e : c.events) bus.publish(e);
    EXPECT_EQ(rec.to_mermaid(c.max_nodes), c.text);
  }
}

TEST(PluginEventRecorder, NodeIdsStartAtZeroAfterEvictions) {
  EventBus bus;
  PluginEventRecorder rec(bus, 1);
  bus.publish(PluginEvent::EpochStart{1});
  bus.publish(PluginEvent::EpochStart{2});
  EXPECT_EQ(rec.to_mermaid(4), "flowchart TD\n  n0[\"EpochStart: 2\"]");
}

}  // namespace
}  // namespace qn::plugin
