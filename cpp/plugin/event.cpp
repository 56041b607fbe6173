/*
 * Builds and reads plugin events and turns them into owned snapshots with a one-line label. A name
 * comes from the variant index through one table, except that the bus name of a custom event is
 * its own event type. Snapshots copy the plain records unchanged and convert only the custom one,
 * whose shared payload can hold other types.
 */
#include "plugin/event.h"

#include <cmath>

#include <fmt/format.h>

#include "util/overloaded.h"

namespace qn::plugin {

namespace {

// Indexed by the variant index of both events and snapshots, so the order must match
// events::Variant.
constexpr std::string_view kKindNames[] = {
    "SystemInit", "SystemShutdown", "PluginLoaded", "PluginUnloaded", "TensorOp",
    "EpochStart", "EpochEnd",       "BackendChanged", "Telemetry",    "Custom"};

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

// NaN and the infinities are handled first to fix their spelling; the sign of a NaN is dropped.
// Finite values get six decimals, so 1.5 gives "1.500000".
std::string loss_text(float loss) {
  if (std::isnan(loss)) return "NaN";
  if (std::isinf(loss)) return loss > 0 ? "inf" : "-inf";
  return fmt::format("{:.6f}", loss);
}

using util::Overloaded;

}  // namespace

// An index past the table, such as 10, gives an empty view instead of reading out of bounds.
std::string_view plugin_event_kind_name(std::size_t index) noexcept {
  return index < std::size(kKindNames) ? kKindNames[index] : std::string_view{};
}

PluginEvent PluginEvent::custom_json(std::string_view event_type, MetaValue value) {
  return Custom{std::string(event_type), CustomPayload::make(std::move(value))};
}

PluginEvent PluginEvent::custom_text(std::string_view event_type, std::string text) {
  return Custom{std::string(event_type), CustomPayload::make(std::move(text))};
}

// Null covers two cases: the event is not custom, or its payload has another type. The pointer is
// valid only while some copy of the payload lives.
const MetaValue* PluginEvent::json_payload() const noexcept {
  const Custom* c = std::get_if<Custom>(&value);
  return c ? c->data.get<MetaValue>() : nullptr;
}

const std::string* PluginEvent::text_payload() const noexcept {
  const Custom* c = std::get_if<Custom>(&value);
  return c ? c->data.get<std::string>() : nullptr;
}

// For a custom event the view points into the event itself, so it must not outlive it; the other
// names are static.
std::string_view PluginEvent::bus_name() const noexcept {
  if (const Custom* c = std::get_if<Custom>(&value)) return c->event_type;
  return kKindNames[value.index()];
}

// The generic lambda can return a record as it is because both variants share those struct types.
// Custom differs between them and takes the exact overload, where a payload that is not JSON, such
// as text, becomes nullopt.
PluginEventSnapshot PluginEventSnapshot::from_event(const PluginEvent& event) {
  return std::visit(
      Overloaded{[](const PluginEvent::Custom& c) -> PluginEventSnapshot {
                   const MetaValue* json = c.data.get<MetaValue>();
                   return Custom{c.event_type, json ? std::optional<MetaValue>(*json) : std::nullopt};
                 },
                 [](const auto& v) -> PluginEventSnapshot { return v; }},
      event.value);
}

std::string PluginEventSnapshot::label() const {
  return std::visit(
      Overloaded{
          [](const SystemInit&) -> std::string { return "SystemInit"; },
          [](const SystemShutdown&) -> std::string { return "SystemShutdown"; },
          [](const PluginLoaded& e) { return "PluginLoaded: " + e.plugin_id; },
          [](const PluginUnloaded& e) { return "PluginUnloaded: " + e.plugin_id; },
          [](const TensorOp& e) {
            return "TensorOp: " + e.op_name + " " + shape_text(e.input_shape) + "\u2192" +
                   shape_text(e.output_shape);
          },
          [](const EpochStart& e) { return "EpochStart: " + std::to_string(e.epoch); },
          [](const EpochEnd& e) {
            return "EpochEnd: " + std::to_string(e.epoch) + " loss=" + loss_text(e.loss);
          },
          [](const BackendChanged& e) { return "BackendChanged: " + e.backend; },
          [](const Telemetry& e) { return "Telemetry: " + std::to_string(e.data.size()) + " keys"; },
          [](const Custom& e) { return "Custom: " + e.event_type; }},
      value);
}

}  // namespace qn::plugin
