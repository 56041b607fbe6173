// The plugin interface, its self-description and the shared plugin context
// (the event bus, a configuration map and a map of named services).
//
// Thread safety: Plugin implementations must be thread-safe; the registry
// calls one plugin at a time through its handle's mutex. PluginContext copies
// share their maps and bus; each map has its own mutex, held for one map
// operation only (no user code runs under it, so a broken lock state cannot
// arise and none is emulated).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugin/bus.h"
#include "tensor/error.h"

namespace qn::plugin {

using tensor::Result;
using tensor::Status;
using tensor::TensorError;

// What a plugin offers. Backend and Custom carry a name; equality compares
// the variant and, for those two, the name byte for byte.
class Capability {
 public:
  enum class Kind : std::uint8_t {
    Backend,
    Operators,
    LossFunctions,
    Optimizers,
    DataLoaders,
    Visualization,
    Telemetry,
    Language,
    Vision,
    ReinforcementLearning,
    GraphNeuralNetworks,
    Recommender,
    Custom,
  };

  explicit Capability(Kind kind) : kind_(kind) {}
  static Capability backend(std::string name) { return Capability(Kind::Backend, std::move(name)); }
  static Capability custom(std::string name) { return Capability(Kind::Custom, std::move(name)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }
  // "Backend(cuda)", "Operators", ..., "Custom(name)".
  std::string text() const;
  // A capability from its name: "Backend(x)" / "backend(x)" / "Backend:x" /
  // "backend:x" and the same four "Custom" forms carry the trimmed inner text;
  // otherwise the name compared without ASCII case, blanks, tabs, line breaks,
  // '-' and '_' ("graph neural-networks" is GraphNeuralNetworks); any other
  // name is Custom with the trimmed text. Trimming is of Unicode white space.
  static Capability parse(std::string_view text);

  friend bool operator==(const Capability& a, const Capability& b) noexcept {
    return a.kind_ == b.kind_ && a.name_ == b.name_;
  }

 private:
  Capability(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;  // empty unless Backend or Custom
};

struct PluginMetadata {
  std::string id;
  std::string version;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  // Plugin id -> version constraint text (never evaluated).
  std::unordered_map<std::string, std::string> dependencies;
  std::vector<Capability> capabilities;
  std::unordered_map<std::string, std::string> metadata;

  // Every other field empty.
  static PluginMetadata create(std::string id, std::string version);
  PluginMetadata with_dependency(std::string id, std::string constraint) &&;
  PluginMetadata with_metadata(std::string key, std::string value) &&;
  // Appends at the end (duplicates kept).
  PluginMetadata with_capability(Capability capability) &&;
};

class PluginContext {
 public:
  explicit PluginContext(EventBus bus);

  EventBus& event_bus() noexcept { return bus_; }
  const EventBus& event_bus() const noexcept { return bus_; }

  std::optional<std::string> get_config(std::string_view key) const;
  void set_config(std::string key, std::string value);
  // Every pair, sorted by key (ties by value) in byte order.
  std::vector<std::pair<std::string, std::string>> list_config() const;
  bool unset_config(std::string_view key);
  // Removes every key, or every key starting with `prefix`; returns them sorted.
  std::vector<std::string> clear_config(std::optional<std::string_view> prefix = std::nullopt);

  // Stores `service` in a new shared handle under `name`, replacing any other.
  template <class T>
  void register_service(std::string name, T service) {
    store_service(std::move(name), std::make_shared<T>(std::move(service)), typeid(T));
  }
  // The service under `name` when its type is T, else null (the service stays).
  template <class T>
  std::shared_ptr<T> get_service(std::string_view name) const {
    auto [value, type] = find_service(name);
    if (!value || type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(value);
  }
  // Names in no particular order.
  std::vector<std::string> list_services() const;
  bool unregister_service(std::string_view name);

 private:
  struct Config;
  struct Services;
  void store_service(std::string name, std::shared_ptr<void> value, const std::type_info& type);
  std::pair<std::shared_ptr<void>, std::type_index> find_service(std::string_view name) const;

  EventBus bus_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<Services> services_;
};

// A loadable plugin. on_load runs before the plugin joins the registry,
// on_unload after it has left it; their errors pass through unchanged.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual PluginMetadata metadata() const = 0;
  virtual Status on_load(PluginContext& context) { return {}; }
  virtual Status on_unload(PluginContext& context) { return {}; }
  // Nothing in the system calls it; reports success unless overridden.
  virtual Status health_check() { return {}; }
};

}  // namespace qn::plugin
