/*
 * Turns recorded plugin events into JSON in two parallel ways. The write_json overloads stream
 * text through a JsonTextWriter and nest into one another: a snapshot writes its records, a record
 * its event, and an event its payload. The to_json_value methods follow the same path but build a
 * MetaValue tree instead of text. Both describe the same members, so a change to one payload has
 * to be made in both. Saving finished JSON Lines text to a file is handled at the end.
 */
#include "plugin/event_json.h"

#include "util/file_save.h"
#include "util/overloaded.h"

namespace qn::plugin {

namespace {

using util::Overloaded;

// Dimensions become a flat array in their given order, so a shape of 2 by 3 gives [2,3] and an
// empty shape gives [].
void write_shape(util::JsonTextWriter& w, const std::vector<std::size_t>& shape) {
  w.begin_array();
  for (const std::size_t d : shape) w.u64(d);
  w.end_array();
}

// Tree counterpart of write_shape, used by to_json_value; the two must agree on order and on
// unsigned numbers.
MetaValue shape_value(const std::vector<std::size_t>& shape) {
  MetaValue out = MetaValue::array();
  for (const std::size_t d : shape) out.push(MetaValue::uint(d));
  return out;
}

// The payload object, or nothing for the two variants without one.
void write_payload(util::JsonTextWriter& w, const PluginEventSnapshot& event) {
  using S = PluginEventSnapshot;
  // std::visit needs a callable for every alternative, so a new event variant has to get a lambda
  // here and another in to_json_value. Each lambda writes the "data" key itself rather than
  // sharing one call before the visit, because the two variants without a payload must leave the
  // key out entirely.
  std::visit(Overloaded{
                 [](const S::SystemInit&) {},
                 [](const S::SystemShutdown&) {},
                 [&](const S::PluginLoaded& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("plugin_id");
                   w.string(e.plugin_id);
                   w.end_object();
                 },
                 [&](const S::PluginUnloaded& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("plugin_id");
                   w.string(e.plugin_id);
                   w.end_object();
                 },
                 [&](const S::TensorOp& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("op_name");
                   w.string(e.op_name);
                   w.key("input_shape");
                   write_shape(w, e.input_shape);
                   w.key("output_shape");
                   write_shape(w, e.output_shape);
                   w.end_object();
                 },
                 [&](const S::EpochStart& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("epoch");
                   w.u64(e.epoch);
                   w.end_object();
                 },
                 [&](const S::EpochEnd& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("epoch");
                   w.u64(e.epoch);
                   w.key("loss");
                   w.f32(e.loss);
                   w.end_object();
                 },
                 [&](const S::BackendChanged& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("backend");
                   w.string(e.backend);
                   w.end_object();
                 },
                 [&](const S::Telemetry& e) {
                   // Two objects are opened because the payload has a single member, itself named
                   // "data", that holds the name to number map. A map with lr at 0.5 gives
                   // "data":{"data":{"lr":0.5}}, and an empty map still gives "data":{"data":{}}.
                   w.key("data");
                   w.begin_object();
                   w.key("data");
                   w.begin_object();
                   for (const auto& [name, v] : e.data) {
                     w.key(name);
                     w.f32(v);
                   }
                   w.end_object();
                   w.end_object();
                 },
                 [&](const S::Custom& e) {
                   w.key("data");
                   w.begin_object();
                   w.key("event_type");
                   w.string(e.event_type);
                   w.key("data");
                   // The key is already written at this point, so a value must follow it; an event
                   // without custom data gets null instead of losing the member.
                   if (e.data) write_json(w, *e.data);
                   else w.null();
                   w.end_object();
                 }},
             event.value);
}

}  // namespace

// Walks the value depth first, with one nested call for each array item or object member. Each
// kind goes to its own writer call, so unsigned, signed and floating numbers are not converted
// into one another on the way. Every case returns by itself and there is no default, so a new Kind
// needs its own case or it would write nothing, leaving a key without a value.
void write_json(util::JsonTextWriter& w, const MetaValue& value) {
  switch (value.kind()) {
    case MetaValue::Kind::Null: w.null(); return;
    case MetaValue::Kind::Bool: w.boolean(value.as_bool()); return;
    case MetaValue::Kind::UInt: w.u64(value.as_uint()); return;
    case MetaValue::Kind::Int: w.i64(value.as_int()); return;
    case MetaValue::Kind::Float: w.f64(value.as_float()); return;
    case MetaValue::Kind::String: w.string(value.as_string()); return;
    case MetaValue::Kind::Array:
      w.begin_array();
      for (const MetaValue& item : value.items()) write_json(w, item);
      w.end_array();
      return;
    case MetaValue::Kind::Object: {
      w.begin_object();
      // Members are read by position, key and value with the same index, which keeps the order the
      // object stores them in.
      for (std::size_t i = 0; i < value.size(); ++i) {
        w.key(value.key_at(i));
        write_json(w, value.value_at(i));
      }
      w.end_object();
      return;
    }
  }
}

// Leaves the object open while write_payload adds its optional member. SystemInit therefore ends
// as {"kind":"SystemInit"} in the compact layout.
void write_json(util::JsonTextWriter& w, const PluginEventSnapshot& event) {
  w.begin_object();
  w.key("kind");
  w.string(event.kind_name());
  write_payload(w, event);
  w.end_object();
}

// The index and time come from the record, not the event, so the same event recorded by two
// listeners can differ in these two members only.
void write_json(util::JsonTextWriter& w, const PluginEventRecord& record) {
  w.begin_object();
  w.key("idx");
  w.u64(record.idx);
  w.key("elapsed_ms");
  w.u64(record.elapsed_ms);
  w.key("event");
  write_json(w, record.event);
  w.end_object();
}

// An empty snapshot still writes both members, with "events" as an empty array.
void write_json(util::JsonTextWriter& w, const RecorderSnapshot& snapshot) {
  w.begin_object();
  w.key("dropped_events");
  w.u64(snapshot.dropped_events);
  w.key("events");
  w.begin_array();
  for (const PluginEventRecord& r : snapshot.events) write_json(w, r);
  w.end_array();
  w.end_object();
}

// Builds the tree form with the same cases as write_payload. "data" is put only by the variants
// that have a payload, so a reader must test for the key rather than expect null.
MetaValue PluginEventSnapshot::to_json_value() const {
  MetaValue out = MetaValue::object();
  out.put_str("kind", kind_name());
  std::visit(Overloaded{
                 [](const SystemInit&) {},
                 [](const SystemShutdown&) {},
                 [&](const PluginLoaded& e) { out.put("data", MetaValue::object().put_str("plugin_id", e.plugin_id)); },
                 [&](const PluginUnloaded& e) {
                   out.put("data", MetaValue::object().put_str("plugin_id", e.plugin_id));
                 },
                 [&](const TensorOp& e) {
                   MetaValue d = MetaValue::object();
                   d.put_str("op_name", e.op_name);
                   d.put("input_shape", shape_value(e.input_shape));
                   d.put("output_shape", shape_value(e.output_shape));
                   out.put("data", std::move(d));
                 },
                 [&](const EpochStart& e) { out.put("data", MetaValue::object().put_uint("epoch", e.epoch)); },
                 [&](const EpochEnd& e) {
                   MetaValue d = MetaValue::object();
                   d.put_uint("epoch", e.epoch);
                   d.put_f32("loss", e.loss);
                   out.put("data", std::move(d));
                 },
                 [&](const BackendChanged& e) {
                   out.put("data", MetaValue::object().put_str("backend", e.backend));
                 },
                 [&](const Telemetry& e) {
                   // The inner map is completed first and then moved into the payload object,
                   // giving the same double "data" nesting as the text form.
                   MetaValue map = MetaValue::object();
                   for (const auto& [name, v] : e.data) map.put_f32(name, v);
                   MetaValue d = MetaValue::object();
                   d.put("data", std::move(map));
                   out.put("data", std::move(d));
                 },
                 [&](const Custom& e) {
                   MetaValue d = MetaValue::object();
                   d.put_str("event_type", e.event_type);
                   // The custom value is copied into the tree, so the snapshot keeps its own and
                   // can be converted again.
                   d.put("data", e.data ? *e.data : MetaValue::null());
                   out.put("data", std::move(d));
                 }},
             value);
  return out;
}

MetaValue PluginEventRecord::to_json_value() const {
  MetaValue out = MetaValue::object();
  out.put_uint("idx", idx);
  out.put_uint("elapsed_ms", elapsed_ms);
  out.put("event", event.to_json_value());
  return out;
}

// Records are converted from front to back, so the array keeps the order of the events member.
MetaValue RecorderSnapshot::to_json_value() const {
  MetaValue list = MetaValue::array();
  for (const PluginEventRecord& r : events) list.push(r.to_json_value());
  MetaValue out = MetaValue::object();
  out.put_uint("dropped_events", dropped_events);
  out.put("events", std::move(list));
  return out;
}

// The NUL test comes before the save because system calls take a path as NUL-terminated text: a
// name made of "a", a NUL and "b" would otherwise reach only as far as "a" and address another
// file.
tensor::Status save_jsonl_whole(const std::string& path, std::string_view text) {
  if (util::holds_nul(path)) return tensor::fail(tensor::TensorError::generic(util::kNulInFileName));
  auto saved = util::save_file_whole(path, text, "jsonl");
  if (!saved) return tensor::fail(tensor::TensorError::generic(util::os_error_text(saved.error().err)));
  return {};
}

}  // namespace qn::plugin
