// Plugin events: the one message type of the plugin event bus, its payload
// handle and the owned snapshot that recorders keep.
//
// Thread safety: events are plain values; a CustomPayload is immutable and may
// be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/observe.h"

namespace qn::plugin {

using tensor::MetaValue;

// A shared, immutable, type-erased value. Copies share one value. The system
// stores a MetaValue (a JSON value) or a std::string in it; any other type is
// visible only to readers that ask for that type.
class CustomPayload {
 public:
  CustomPayload() = default;  // holds nothing

  template <class T>
  static CustomPayload make(T value) {
    CustomPayload p;
    p.value_ = std::make_shared<const T>(std::move(value));
    p.type_ = &typeid(T);
    return p;
  }

  // The value when it has type T, else nullptr.
  template <class T>
  const T* get() const noexcept {
    if (!value_ || *type_ != typeid(T)) return nullptr;
    return static_cast<const T*>(value_.get());
  }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// Field records shared by events and snapshots.
namespace events {
struct SystemInit {};
struct SystemShutdown {};
struct PluginLoaded {
  std::string plugin_id;
};
struct PluginUnloaded {
  std::string plugin_id;
};
struct TensorOp {
  std::string op_name;
  std::vector<std::size_t> input_shape;   // dimensions of all inputs, one after another
  std::vector<std::size_t> output_shape;  // dimensions of the output
};
struct EpochStart {
  std::uint64_t epoch = 0;
};
struct EpochEnd {
  std::uint64_t epoch = 0;
  float loss = 0.0f;
};
struct BackendChanged {
  std::string backend;
};
struct Telemetry {
  std::unordered_map<std::string, float> data;
};

// The variant names shared by events and snapshots.
struct Names {
  using SystemInit = events::SystemInit;
  using SystemShutdown = events::SystemShutdown;
  using PluginLoaded = events::PluginLoaded;
  using PluginUnloaded = events::PluginUnloaded;
  using TensorOp = events::TensorOp;
  using EpochStart = events::EpochStart;
  using EpochEnd = events::EpochEnd;
  using BackendChanged = events::BackendChanged;
  using Telemetry = events::Telemetry;
};

// The ten variants in table order, with the given custom record last.
template <class Custom>
using Variant = std::variant<SystemInit, SystemShutdown, PluginLoaded, PluginUnloaded, TensorOp,
                             EpochStart, EpochEnd, BackendChanged, Telemetry, Custom>;
}  // namespace events

// The bus message: ten variants in a fixed order (the variant index is the
// order of the table: SystemInit 0 ... Custom 9).
struct PluginEvent : events::Names {
  struct Custom {
    std::string event_type;
    CustomPayload data;
  };
  using Variant = events::Variant<Custom>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PluginEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  // A custom event whose payload is the JSON value.
  static PluginEvent custom_json(std::string_view event_type, MetaValue value);
  // A custom event whose payload is the text.
  static PluginEvent custom_text(std::string_view event_type, std::string text);

  // The JSON payload of a custom event; nullptr otherwise.
  const MetaValue* json_payload() const noexcept;
  // The text payload of a custom event; nullptr otherwise.
  const std::string* text_payload() const noexcept;

  // The name the bus delivers under: the variant's name, or the event type of
  // a custom event.
  std::string_view bus_name() const noexcept;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
};

// The variant names in variant order ("SystemInit" ... "Custom").
std::string_view plugin_event_kind_name(std::size_t index) noexcept;

// An owned copy of an event: the same variants, with the custom payload kept
// only when it is a JSON value (a deep copy).
struct PluginEventSnapshot : events::Names {
  struct Custom {
    std::string event_type;
    std::optional<MetaValue> data;
  };
  using Variant = events::Variant<Custom>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PluginEventSnapshot(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

  static PluginEventSnapshot from_event(const PluginEvent& event);

  // One-line text ("TensorOp: matmul [2, 3, 3, 4]→[2, 4]", "EpochEnd: 3 loss=0.250000", ...);
  // texts are inserted as they are.
  std::string label() const;
  // The variant's name ("SystemInit" ... "Custom").
  std::string_view kind_name() const noexcept { return plugin_event_kind_name(value.index()); }
  // {"data": payload, "kind": name} with every object ordered by key (see
  // plugin/event_json.h for the member lists).
  MetaValue to_json_value() const;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
};

}  // namespace qn::plugin
