/*
 * Checks the names, payloads, snapshots and labels of plugin events. The events are built by hand
 * and no bus is involved, so a failure here points at the event types themselves. A test builds an
 * event, reads it directly or turns it into a snapshot with from_event, and compares the result
 * with a literal. Names come from the event, labels from the snapshot, so the two tables exercise
 * different paths.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "plugin/event.h"

namespace qn::plugin {
namespace {

TEST(PluginEvent, BusNamesOfEveryVariant) {
  struct Case {
    PluginEvent event;
    std::string_view name;
  };
  // Row 10 is read again by position after the loop, so a row inserted above it must be matched by
  // a new index there.
  const Case cases[] = {
      {PluginEvent::SystemInit{}, "SystemInit"},
      {PluginEvent::SystemShutdown{}, "SystemShutdown"},
      {PluginEvent::PluginLoaded{"a"}, "PluginLoaded"},
      {PluginEvent::PluginUnloaded{"a"}, "PluginUnloaded"},
      {PluginEvent::TensorOp{"add", {2, 2}, {2, 2}}, "TensorOp"},
      {PluginEvent::EpochStart{1}, "EpochStart"},
      {PluginEvent::EpochEnd{1, 0.5f}, "EpochEnd"},
      {PluginEvent::BackendChanged{"cpu"}, "BackendChanged"},
      {PluginEvent::Telemetry{}, "Telemetry"},
      {PluginEvent::custom_json("TensorOpMeta", MetaValue::object()), "TensorOpMeta"},
      {PluginEvent::custom_text("EpochEnd", "x"), "EpochEnd"},
      {PluginEvent::custom_text("*", "x"), "*"},
  };
  // For a custom event the bus name is its own type string, even "*" or the name of a built-in
  // variant.
  for (const Case& c : cases) EXPECT_EQ(c.event.bus_name(), c.name);
  // A custom event named like a built-in variant is still a custom event.
  EXPECT_NE(cases[10].event.get_if<PluginEvent::Custom>(), nullptr);
  EXPECT_EQ(cases[10].event.get_if<PluginEvent::EpochEnd>(), nullptr);
}

TEST(PluginEvent, PayloadKindsAndSnapshots) {
  const PluginEvent text = PluginEvent::custom_text("note", "hello");
  ASSERT_NE(text.text_payload(), nullptr);
  EXPECT_EQ(*text.text_payload(), "hello");
  EXPECT_EQ(text.json_payload(), nullptr);
  const auto text_snap = PluginEventSnapshot::from_event(text);
  ASSERT_NE(text_snap.get_if<PluginEventSnapshot::Custom>(), nullptr);
  // Text is dropped by the snapshot: the custom event survives, but its data is an empty optional.
  EXPECT_FALSE(text_snap.get_if<PluginEventSnapshot::Custom>()->data.has_value());

  const PluginEvent null_json = PluginEvent::custom_json("n", MetaValue::null());
  ASSERT_NE(null_json.json_payload(), nullptr);
  EXPECT_TRUE(null_json.json_payload()->is_null());
  EXPECT_EQ(null_json.text_payload(), nullptr);
  const auto null_snap = PluginEventSnapshot::from_event(null_json);
  // This reference points into null_snap, which has to outlive it. A JSON null payload gives an
  // optional that holds a null, which stays distinct from the empty optional that text produces.
  const auto& data = null_snap.get_if<PluginEventSnapshot::Custom>()->data;
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->is_null());

  // A payload of another type is visible only to readers of that type.
  const PluginEvent other = PluginEvent::Custom{"n", CustomPayload::make(42)};
  EXPECT_EQ(other.json_payload(), nullptr);
  EXPECT_EQ(other.text_payload(), nullptr);
  ASSERT_NE(other.get_if<PluginEvent::Custom>()->data.get<int>(), nullptr);
  EXPECT_EQ(*other.get_if<PluginEvent::Custom>()->data.get<int>(), 42);

  // Events other than custom ones have no payload, so both accessors return null for them.
  for (const PluginEvent& plain : {PluginEvent(PluginEvent::SystemInit{}),
                                   PluginEvent(PluginEvent::TensorOp{"x", {}, {}})}) {
    EXPECT_EQ(plain.json_payload(), nullptr);
    EXPECT_EQ(plain.text_payload(), nullptr);
  }
}

TEST(PluginEvent, SnapshotIsADeepCopy) {
  MetaValue v = MetaValue::object();
  v.put_uint("n", 3);
  const PluginEvent event = PluginEvent::custom_json("t", v);
  auto snap = PluginEventSnapshot::from_event(event);
  // Replacing the whole variant in the snapshot must leave the source event's JSON as it was.
  snap.value = PluginEventSnapshot::SystemInit{};
  EXPECT_EQ(event.json_payload()->dump(), "{\"n\":3}");
  const auto tensor_op = PluginEventSnapshot::from_event(PluginEvent::TensorOp{"mm", {1, 2}, {3}});
  // The source event was a temporary and is gone by now, so the shape can only be read because the
  // snapshot owns its vector.
  EXPECT_EQ(tensor_op.get_if<PluginEventSnapshot::TensorOp>()->input_shape,
            (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(tensor_op.kind_name(), "TensorOp");
}

TEST(PluginEvent, Labels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    PluginEvent event;
    std::string label;
  };
  // The loss is printed with six decimals, so 0.25 becomes 0.250000, while NaN and the infinities
  // have spellings of their own. The epoch 18446744073709551615 is the largest 64-bit unsigned
  // value and would come out wrong through a signed conversion. Names are inserted without
  // escaping, as the quoted plugin name shows.
  const Case cases[] = {
      {PluginEvent::SystemInit{}, "SystemInit"},
      {PluginEvent::SystemShutdown{}, "SystemShutdown"},
      {PluginEvent::PluginLoaded{"p \"q\""}, "PluginLoaded: p \"q\""},
      {PluginEvent::PluginUnloaded{"p"}, "PluginUnloaded: p"},
      {PluginEvent::TensorOp{"matmul", {2, 3, 3, 4}, {2, 4}}, "TensorOp: matmul [2, 3, 3, 4]\u2192[2, 4]"},
      {PluginEvent::TensorOp{"x", {}, {}}, "TensorOp: x []\u2192[]"},
      {PluginEvent::EpochStart{7}, "EpochStart: 7"},
      {PluginEvent::EpochEnd{3, 0.25f}, "EpochEnd: 3 loss=0.250000"},
      {PluginEvent::EpochEnd{0, -1.5f}, "EpochEnd: 0 loss=-1.500000"},
      {PluginEvent::EpochEnd{1, nan}, "EpochEnd: 1 loss=NaN"},
      {PluginEvent::EpochEnd{1, inf}, "EpochEnd: 1 loss=inf"},
      {PluginEvent::EpochEnd{1, -inf}, "EpochEnd: 1 loss=-inf"},
      {PluginEvent::EpochEnd{18446744073709551615ull, 0.0f}, "EpochEnd: 18446744073709551615 loss=0.000000"},
      {PluginEvent::BackendChanged{"wgpu"}, "BackendChanged: wgpu"},
      {PluginEvent::Telemetry{}, "Telemetry: 0 keys"},
      {PluginEvent::Telemetry{{{"a", 1.0f}, {"b", 2.0f}}}, "Telemetry: 2 keys"},
      {PluginEvent::custom_text("Step", "x"), "Custom: Step"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PluginEventSnapshot::from_event(c.event).label(), c.label) << c.label;
}

}  // namespace
}  // namespace qn::plugin
