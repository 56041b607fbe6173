/*
 * Compares the two JSON forms of plugin events, single records and whole recorder snapshots.
 * to_json_text writes members in a fixed order of its own, "kind" before "data", and prints a
 * float with its own short digits. to_json_value builds a MetaValue whose members are sorted by
 * key and whose floats are widened to double, so the same event gives different text when that
 * value is dumped. The tests build events, take a PluginEventSnapshot of each and compare whole
 * strings, which makes member order, number format and indentation part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/event_json.h"

namespace qn::plugin {
namespace {

using util::JsonLayout;

// The keys are put in as b, a, c and expected back as a, b, c, which shows the object sorting
// them. The list mixes an unsigned, a negative and a text element to cover each form in an array.
MetaValue custom_object() {
  MetaValue list = MetaValue::array();
  list.push(MetaValue::uint(1));
  list.push(MetaValue::integer(-2));
  list.push(MetaValue::string("x"));
  MetaValue obj = MetaValue::object();
  obj.put_f64("b", 1.5);
  obj.put("a", std::move(list));
  obj.put_bool("c", false);
  return obj;
}

TEST(EventJson, EveryVariantInCompactTextAndKeyOrderedValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    PluginEvent event;
    std::string compact;
    std::string value;  // the key-ordered value's own compact dump
  };
  // Events without fields have no "data" member at all, while empty shapes and an empty telemetry
  // map are written as [] and {}. NaN and infinity become null in both forms, as JSON has no
  // number for them. The forms also differ in exponents: the text writes 1e-7 where the dump
  // writes 1e-07, even for the double in "tiny". A custom payload is already a MetaValue, so its
  // own members are in key order in both.
  const std::vector<Case> cases = {
      {PluginEvent::SystemInit{}, R"({"kind":"SystemInit"})", R"({"kind":"SystemInit"})"},
      {PluginEvent::SystemShutdown{}, R"({"kind":"SystemShutdown"})", R"({"kind":"SystemShutdown"})"},
      {PluginEvent::PluginLoaded{"p\"x"}, R"({"kind":"PluginLoaded","data":{"plugin_id":"p\"x"}})",
       R"({"data":{"plugin_id":"p\"x"},"kind":"PluginLoaded"})"},
      {PluginEvent::PluginUnloaded{"q"}, R"({"kind":"PluginUnloaded","data":{"plugin_id":"q"}})",
       R"({"data":{"plugin_id":"q"},"kind":"PluginUnloaded"})"},
      {PluginEvent::TensorOp{"matmul", {2, 3, 3, 4}, {2, 4}},
       R"({"kind":"TensorOp","data":{"op_name":"matmul","input_shape":[2,3,3,4],"output_shape":[2,4]}})",
       R"({"data":{"input_shape":[2,3,3,4],"op_name":"matmul","output_shape":[2,4]},"kind":"TensorOp"})"},
      {PluginEvent::TensorOp{"", {}, {}}, R"({"kind":"TensorOp","data":{"op_name":"","input_shape":[],"output_shape":[]}})",
       R"({"data":{"input_shape":[],"op_name":"","output_shape":[]},"kind":"TensorOp"})"},
      {PluginEvent::EpochStart{7}, R"({"kind":"EpochStart","data":{"epoch":7}})",
       R"({"data":{"epoch":7},"kind":"EpochStart"})"},
      {PluginEvent::EpochEnd{3, 0.5f}, R"({"kind":"EpochEnd","data":{"epoch":3,"loss":0.5}})",
       R"({"data":{"epoch":3,"loss":0.5},"kind":"EpochEnd"})"},
      // The value keeps the double equal to the float; the text keeps the float's digits.
      {PluginEvent::EpochEnd{2, 0.1f}, R"({"kind":"EpochEnd","data":{"epoch":2,"loss":0.1}})",
       R"({"data":{"epoch":2,"loss":0.10000000149011612},"kind":"EpochEnd"})"},
      {PluginEvent::EpochEnd{1, nan}, R"({"kind":"EpochEnd","data":{"epoch":1,"loss":null}})",
       R"({"data":{"epoch":1,"loss":null},"kind":"EpochEnd"})"},
      {PluginEvent::BackendChanged{"wgpu"}, R"({"kind":"BackendChanged","data":{"backend":"wgpu"}})",
       R"({"data":{"backend":"wgpu"},"kind":"BackendChanged"})"},
      {PluginEvent::Telemetry{}, R"({"kind":"Telemetry","data":{"data":{}}})",
       R"({"data":{"data":{}},"kind":"Telemetry"})"},
      {PluginEvent::Telemetry{{{"a", -std::numeric_limits<float>::infinity()}}},
       R"({"kind":"Telemetry","data":{"data":{"a":null}}})", R"({"data":{"data":{"a":null}},"kind":"Telemetry"})"},
      {PluginEvent::Telemetry{{{"z", 1e-7f}}}, R"({"kind":"Telemetry","data":{"data":{"z":1e-7}}})",
       R"({"data":{"data":{"z":1.0000000116860974e-07}},"kind":"Telemetry"})"},
      // A text payload leaves no value: "data" is null, as for a JSON null.
      {PluginEvent::custom_text("EpochEnd", "note"), R"({"kind":"Custom","data":{"event_type":"EpochEnd","data":null}})",
       R"({"data":{"data":null,"event_type":"EpochEnd"},"kind":"Custom"})"},
      {PluginEvent::custom_json("n", MetaValue::null()), R"({"kind":"Custom","data":{"event_type":"n","data":null}})",
       R"({"data":{"data":null,"event_type":"n"},"kind":"Custom"})"},
      {PluginEvent::custom_json("cfg", custom_object()),
       R"({"kind":"Custom","data":{"event_type":"cfg","data":{"a":[1,-2,"x"],"b":1.5,"c":false}}})",
       R"({"data":{"data":{"a":[1,-2,"x"],"b":1.5,"c":false},"event_type":"cfg"},"kind":"Custom"})"},
      {PluginEvent::custom_json("tiny", MetaValue::f64(1e-7)), R"({"kind":"Custom","data":{"event_type":"tiny","data":1e-7}})",
       R"({"data":{"data":1e-07,"event_type":"tiny"},"kind":"Custom"})"},
  };
  for (const Case& c : cases) {
    const PluginEventSnapshot snap = PluginEventSnapshot::from_event(c.event);
    EXPECT_EQ(to_json_text(snap, JsonLayout::Compact), c.compact);
    EXPECT_EQ(snap.to_json_value().dump(), c.value);
  }
}

TEST(EventJson, TelemetryValueHoldsEveryNameInKeyOrder) {
  // The names are given as b, a, c, so the sorted result cannot come from the order of insertion.
  const auto snap = PluginEventSnapshot::from_event(PluginEvent::Telemetry{{{"b", 2.0f}, {"a", 1.0f}, {"c", 0.25f}}});
  EXPECT_EQ(snap.to_json_value().dump(), R"({"data":{"data":{"a":1.0,"b":2.0,"c":0.25}},"kind":"Telemetry"})");
  // The text writes the map in its own order; every member is there.
  const std::string text = to_json_text(snap, JsonLayout::Compact);
  // Each member is looked for separately because their order is not fixed. Whole numbers keep
  // their fraction, so 1.0f is written as 1.0 and not as 1.
  for (const char* member : {R"("a":1.0)", R"("b":2.0)", R"("c":0.25)"}) {
    EXPECT_NE(text.find(member), std::string::npos) << member;
  }
}

TEST(EventJson, RecordAndSnapshotInEveryRendering) {
  RecorderSnapshot snap;
  snap.dropped_events = 2;
  // The fields are event, idx and elapsed_ms in that order, so 4 is the index and 5 the time. The
  // text writes the event last and the key-ordered value puts it between the other two. 0.25 is
  // exact in binary, so both forms print the same digits for it.
  snap.events.push_back({PluginEventSnapshot::from_event(PluginEvent::EpochEnd{3, 0.25f}), 4, 5});
  // A record whose event has no "data" is included to check that nothing is written in its place
  // inside a list.
  snap.events.push_back({PluginEventSnapshot::from_event(PluginEvent::SystemInit{}), 5, 6});

  EXPECT_EQ(to_json_text(snap.events[0], JsonLayout::Compact),
            R"({"idx":4,"elapsed_ms":5,"event":{"kind":"EpochEnd","data":{"epoch":3,"loss":0.25}}})");
  EXPECT_EQ(snap.events[1].to_json_value().dump(), R"({"elapsed_ms":6,"event":{"kind":"SystemInit"},"idx":5})");
  // Pretty layout indents by two spaces per level, puts one space after the colon and ends without
  // a line break.
  EXPECT_EQ(to_json_text(snap.events[1], JsonLayout::Pretty),
            "{\n  \"idx\": 5,\n  \"elapsed_ms\": 6,\n  \"event\": {\n    \"kind\": \"SystemInit\"\n  }\n}");
  // Adjacent literals are joined by the compiler, so the break after "epoch":3, is not part of the
  // expected text.
  EXPECT_EQ(to_json_text(snap, JsonLayout::Compact),
            R"({"dropped_events":2,"events":[{"idx":4,"elapsed_ms":5,"event":{"kind":"EpochEnd","data":{"epoch":3,)"
            R"("loss":0.25}}},{"idx":5,"elapsed_ms":6,"event":{"kind":"SystemInit"}}]})");
  // Sorting applies at every level: "data" comes before "kind" inside each event, and "elapsed_ms"
  // before "event" and "idx" in each record.
  EXPECT_EQ(snap.to_json_value().dump(),
            R"({"dropped_events":2,"events":[{"elapsed_ms":5,"event":{"data":{"epoch":3,"loss":0.25},)"
            R"("kind":"EpochEnd"},"idx":4},{"elapsed_ms":6,"event":{"kind":"SystemInit"},"idx":5}]})");
  // A record inside the list starts at four spaces, against none when rendered alone above, so the
  // indentation has to follow the nesting depth and cannot be fixed per type.
  EXPECT_EQ(to_json_text(snap, JsonLayout::Pretty),
            "{\n"
            "  \"dropped_events\": 2,\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"idx\": 4,\n"
            "      \"elapsed_ms\": 5,\n"
            "      \"event\": {\n"
            "        \"kind\": \"EpochEnd\",\n"
            "        \"data\": {\n"
            "          \"epoch\": 3,\n"
            "          \"loss\": 0.25\n"
            "        }\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"idx\": 5,\n"
            "      \"elapsed_ms\": 6,\n"
            "      \"event\": {\n"
            "        \"kind\": \"SystemInit\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(EventJson, PrettyCustomPayloadKeepsNestedLayout) {
  const auto snap = PluginEventSnapshot::from_event(PluginEvent::custom_json("cfg", custom_object()));
  // The payload continues the indentation of the event around it: its members start at six spaces
  // and the list elements at eight. Each list element gets its own line, and the payload's keys
  // stay sorted although "event_type" and "data" keep the writer's order.
  EXPECT_EQ(to_json_text(snap, JsonLayout::Pretty),
            "{\n"
            "  \"kind\": \"Custom\",\n"
            "  \"data\": {\n"
            "    \"event_type\": \"cfg\",\n"
            "    \"data\": {\n"
            "      \"a\": [\n"
            "        1,\n"
            "        -2,\n"
            "        \"x\"\n"
            "      ],\n"
            "      \"b\": 1.5,\n"
            "      \"c\": false\n"
            "    }\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace qn::plugin
