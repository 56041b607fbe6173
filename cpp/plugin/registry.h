// The process-wide plugin registry: the event bus, the shared plugin context
// and the registered plugins, with dependency checks, lifecycle events and
// dependency-ordered unloading.
//
// The first PluginRegistry::global() call creates the registry and installs
// the tensor-op bridge (bridge.h) into both op observer slots, dropping any
// observers installed before; the bridge is never reinstalled.
//
// Thread safety: every operation may be called from any thread. The plugin
// map has a read-write lock, the context a mutex and each plugin handle its
// own mutex (map before handle). on_load runs with no registry lock held and
// on_unload under the plugin's own mutex only; events are published after
// every lock is released. No user code other than Plugin::metadata runs
// under a registry lock, so a broken ("poisoned") lock state cannot arise and
// none is emulated. A plugin's metadata() must not register or unregister
// plugins, and on_unload must not ask the registry for its own metadata.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/bus.h"
#include "plugin/context.h"

namespace qn::plugin {

// One registered plugin behind its own mutex; further handles keep the plugin
// alive after it has left the registry.
struct LockedPlugin {
  explicit LockedPlugin(std::unique_ptr<Plugin> p) : plugin(std::move(p)) {}
  std::mutex mutex;
  std::unique_ptr<Plugin> plugin;
};
using PluginHandle = std::shared_ptr<LockedPlugin>;

using DependencyGraph = std::unordered_map<std::string, std::vector<std::string>>;

struct DependencyValidation {
  // Each cycle once, rotated to its smallest form; shorter cycles first, then
  // element by element in byte order.
  std::vector<std::vector<std::string>> cycles;
  // Plugin id -> its unregistered dependencies, sorted.
  std::unordered_map<std::string, std::vector<std::string>> missing;
  bool ok = true;
};

// Dependents before their dependencies over `members` (sorted ascending);
// among plugins that become ready together the later id goes first. A cycle
// among the members gives the members in descending order.
std::vector<std::string> unload_order(const std::vector<std::string>& members,
                                      const DependencyGraph& graph);

class PluginRegistry {
 public:
  // A registry of its own (tests; the process uses global()).
  PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  static PluginRegistry& global();
  static Status global_checked();

  EventBus& event_bus() noexcept { return bus_; }
  const EventBus& event_bus() const noexcept { return bus_; }
  // A copy of the process context (its copies share maps and bus).
  PluginContext context() const;

  // Loads and registers the plugin ("register" is a C++ keyword). Fails with
  // "Plugin '{}' is already registered", "Plugin '{}' depends on '{}' which is
  // not registered" or the error of on_load; on failure nothing is stored.
  Status register_plugin(std::unique_ptr<Plugin> plugin);
  // Removes the plugin, then calls its on_unload and publishes PluginUnloaded
  // (not after a failed on_unload; the plugin stays removed).
  Status unregister(std::string_view id);
  // Removes the plugin and every plugin depending on it, dependents first;
  // returns the unloaded ids in order.
  Result<std::vector<std::string>> unregister_safe(std::string_view id, bool strict);
  // Publishes SystemShutdown, then unloads every plugin in dependency order.
  Status shutdown();

  PluginHandle get(std::string_view id) const;
  static PluginMetadata metadata_of(const PluginHandle& handle);
  // Ids in no particular order.
  std::vector<std::string> list_plugins() const;
  std::vector<PluginHandle> find_by_capability(const Capability& capability) const;
  // Publishes SystemInit; calls nothing on the plugins.
  Status initialize_all();

  // Every registered id -> its dependency ids, each list sorted without
  // repeats; `internal_only` keeps registered ids only.
  DependencyGraph dependency_graph(bool internal_only) const;
  DependencyValidation validate_dependencies(bool internal_only) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  EventBus bus_;
  mutable std::mutex context_mutex_;
  PluginContext context_;
  mutable std::shared_mutex plugins_mutex_;
  std::unordered_map<std::string, PluginHandle, TextHash, std::equal_to<>> plugins_;
};

}  // namespace qn::plugin
