/*
 * Keeps plugins in a map from id to a mutex-guarded handle and takes them through loading, lookup
 * and unloading. Registration checks the id and the dependencies, runs on_load without a lock,
 * then stores the handle and publishes the event. Unloading goes the other way: the handle leaves
 * the map first, then on_unload runs. Bulk unloading and dependency reports work on a graph copied
 * from plugin metadata under the map lock, so sorting and cycle search need no lock. Both
 * unregister_safe and shutdown order their plugins with unload_order and then call unregister on
 * one after another.
 */
#include "plugin/registry.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "plugin/bridge.h"
#include "util/panic.h"
#include "util/text_trim.h"

namespace qn::plugin {

namespace {

TensorError already_registered(std::string_view id) {
  return TensorError::generic(fmt::format("Plugin '{}' is already registered", id));
}

TensorError not_found(std::string_view id) {
  return TensorError::generic(fmt::format("Plugin '{}' not found", id));
}

// std::unique drops only adjacent repeats, so the sort has to come first.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> dependency_names(const PluginMetadata& meta) {
  std::vector<std::string> deps;
  deps.reserve(meta.dependencies.size());
  for (const auto& entry : meta.dependencies) deps.push_back(entry.first);
  return sorted_unique(std::move(deps));
}

}  // namespace

// Runs a topological sort with dependencies first, then reverses it. With members {a, b, c}, where
// b and c both depend on a, the queue yields a, b, c and the result is c, b, a. The queue starts
// in ascending order, which is why the later id comes first after the reversal.
std::vector<std::string> unload_order(const std::vector<std::string>& members,
                                      const DependencyGraph& graph) {
  // The keys are views into `members`, which must stay unchanged while the index is in use.
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i], i);
  std::vector<std::size_t> in_degree(members.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(members.size());
  for (std::size_t p = 0; p < members.size(); ++p) {
    auto it = graph.find(members[p]);
    if (it == graph.end()) continue;
    // A dependency listed twice must count once, or in_degree would not match the number of edges
    // that later lower it.
    for (const std::string& d : sorted_unique(it->second)) {
      auto di = index.find(d);
      // A dependency outside `members` is not being unloaded here, so it puts no constraint on the
      // order.
      if (di == index.end()) continue;
      dependents[di->second].push_back(p);
      ++in_degree[p];
    }
  }
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (in_degree[i] == 0) queue.push_back(i);
  std::vector<std::string> order;
  order.reserve(members.size());
  while (!queue.empty()) {
    const std::size_t id = queue.front();
    queue.pop_front();
    order.push_back(members[id]);
    for (std::size_t q : dependents[id]) {
      const std::size_t before = in_degree[q];
      if (in_degree[q] > 0) --in_degree[q];
      // A count of 1 before the decrement means this was the last dependency still waiting, so q
      // is ready now.
      if (before <= 1) queue.push_back(q);
    }
  }
  // Plugins on a cycle, or depending on one, never reach in-degree 0 and are absent from `order`.
  // A short list therefore means a cycle, and the fallback still returns every member.
  if (order.size() == members.size()) {
    std::reverse(order.begin(), order.end());
    return order;
  }
  std::vector<std::string> descending(members.rbegin(), members.rend());
  return descending;
}

// context_ is built from bus_, so bus_ has to stay declared before context_ in the class.
PluginRegistry::PluginRegistry() : context_(bus_) {}

PluginRegistry& PluginRegistry::global() {
  // Never destroyed: nothing runs at unload.
  static PluginRegistry* const registry = new PluginRegistry();
  static std::once_flag bridge_once;
  // Concurrent first callers wait here until the installation has finished, so none of them gets
  // the registry before the bridge is in place.
  std::call_once(bridge_once, [] { install_tensor_op_bridge(registry->bus_); });
  return *registry;
}

Status PluginRegistry::global_checked() {
  global();
  return {};
}

PluginContext PluginRegistry::context() const {
  std::lock_guard lock(context_mutex_);
  return context_;
}

Status PluginRegistry::register_plugin(std::unique_ptr<Plugin> plugin) {
  if (!plugin) panic("register_plugin: null plugin");
  // This copy outlives the move of `plugin` into its handle. The id read here is used for the
  // checks, the map key and the event alike.
  const PluginMetadata meta = plugin->metadata();
  const std::string id = meta.id;
  {
    std::shared_lock lock(plugins_mutex_);
    // Refuses a taken id before on_load has any effect. The lock is released afterwards, so this
    // answer is provisional and the try_emplace below decides.
    if (plugins_.contains(id)) return tensor::fail(already_registered(id));
  }
  // Dependencies must be registered before their dependents. A plugin that names its own id as a
  // dependency is refused too, since it is not in the map yet.
  for (const auto& entry : meta.dependencies) {
    std::shared_lock lock(plugins_mutex_);
    if (!plugins_.contains(entry.first))
      return tensor::fail(TensorError::generic(
          fmt::format("Plugin '{}' depends on '{}' which is not registered", id, entry.first)));
  }
  PluginContext ctx = context();
  // No lock is held, so on_load may call back into the registry. If it fails, the plugin is
  // destroyed without a call to on_unload.
  if (Status loaded = plugin->on_load(ctx); !loaded) return loaded;
  auto handle = std::make_shared<LockedPlugin>(std::move(plugin));
  bool inserted = false;
  {
    std::unique_lock lock(plugins_mutex_);
    inserted = plugins_.try_emplace(id, handle).second;
  }
  // The losing handle was never stored, so no other thread can reach it and its mutex need not be
  // taken. The result of on_unload is dropped because the caller gets the duplicate error.
  if (!inserted) {
    // Another registration of the id won the race since the check: this one
    // is unloaded again and the first plugin stays.
    (void)handle->plugin->on_unload(ctx);
    return tensor::fail(already_registered(id));
  }
  bus_.publish(PluginEvent::PluginLoaded{id});
  return {};
}

Status PluginRegistry::unregister(std::string_view id) {
  PluginHandle handle;
  {
    std::unique_lock lock(plugins_mutex_);
    auto it = plugins_.find(id);
    if (it == plugins_.end()) return tensor::fail(not_found(id));
    // Taking the handle out under the exclusive lock means that of two concurrent calls for one id
    // only one runs on_unload; the other gets "not found".
    handle = std::move(it->second);
    plugins_.erase(it);
  }
  PluginContext ctx = context();
  Status unloaded;
  {
    // Waits for a metadata_of call in progress on another thread, so the plugin is not unloaded in
    // the middle of it.
    std::lock_guard lock(handle->mutex);
    unloaded = handle->plugin->on_unload(ctx);
  }
  if (!unloaded) return unloaded;
  bus_.publish(PluginEvent::PluginUnloaded{std::string(id)});
  return {};
}

// Gives null for an unknown id. The plugin may be unregistered as soon as the lock is released, so
// a handle does not prove that it is still registered.
PluginHandle PluginRegistry::get(std::string_view id) const {
  std::shared_lock lock(plugins_mutex_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

PluginMetadata PluginRegistry::metadata_of(const PluginHandle& handle) {
  std::lock_guard lock(handle->mutex);
  return handle->plugin->metadata();
}

std::vector<std::string> PluginRegistry::list_plugins() const {
  std::shared_lock lock(plugins_mutex_);
  std::vector<std::string> ids;
  ids.reserve(plugins_.size());
  for (const auto& entry : plugins_) ids.push_back(entry.first);
  return ids;
}

std::vector<PluginHandle> PluginRegistry::find_by_capability(const Capability& capability) const {
  std::shared_lock lock(plugins_mutex_);
  std::vector<PluginHandle> out;
  for (const auto& entry : plugins_) {
    // Takes the plugin's mutex while the map lock is held. Code that already holds a handle's
    // mutex must therefore not ask for the map lock.
    const PluginMetadata meta = metadata_of(entry.second);
    if (std::find(meta.capabilities.begin(), meta.capabilities.end(), capability) !=
        meta.capabilities.end())
      out.push_back(entry.second);
  }
  return out;
}

Status PluginRegistry::initialize_all() {
  bus_.publish(PluginEvent::SystemInit{});
  return {};
}

DependencyGraph PluginRegistry::dependency_graph(bool internal_only) const {
  std::shared_lock lock(plugins_mutex_);
  std::vector<std::string> ids;
  ids.reserve(plugins_.size());
  for (const auto& entry : plugins_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  DependencyGraph graph;
  for (const std::string& id : ids) {
    // The find cannot miss, because the ids were read under the same lock that is still held.
    std::vector<std::string> deps = dependency_names(metadata_of(plugins_.find(id)->second));
    if (internal_only)
      std::erase_if(deps, [&](const std::string& d) { return !plugins_.contains(d); });
    graph.emplace(id, std::move(deps));
  }
  return graph;
}

DependencyValidation PluginRegistry::validate_dependencies(bool internal_only) const {
  // The full graph is needed even for internal_only, because that flag only suppresses the
  // `missing` report below. Everything after this line works on the copy.
  const DependencyGraph graph = dependency_graph(false);
  std::vector<std::string> ids;
  ids.reserve(graph.size());
  for (const auto& entry : graph) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < ids.size(); ++i) index.emplace(ids[i], i);

  DependencyValidation report;
  std::vector<std::vector<std::size_t>> edges(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::vector<std::string> unregistered;
    for (const std::string& d : sorted_unique(graph.at(ids[i]))) {
      auto it = index.find(d);
      if (it != index.end())
        edges[i].push_back(it->second);
      else
        unregistered.push_back(d);
    }
    std::sort(edges[i].begin(), edges[i].end());
    edges[i].erase(std::unique(edges[i].begin(), edges[i].end()), edges[i].end());
    if (!internal_only && !unregistered.empty()) report.missing.emplace(ids[i], std::move(unregistered));
  }

  // Depth-first search in ascending order; an edge to a node on the current
  // path closes the cycle path[position of target .. end].
  enum class Mark : std::uint8_t { Unvisited, OnPath, Finished };
  // Each plugin is entered once. Any cycle produces at least one edge to an OnPath node, so `ok`
  // cannot be true while a cycle exists.
  std::vector<Mark> mark(ids.size(), Mark::Unvisited);
  std::vector<std::size_t> position(ids.size(), 0);
  std::vector<std::size_t> path;
  std::set<std::vector<std::string>> seen;
  // An explicit stack replaces recursion, so a long dependency chain cannot exhaust the call
  // stack. next_edge tells where to resume after a child is finished.
  struct Frame {
    std::size_t node;
    std::size_t next_edge;
  };
  for (std::size_t root = 0; root < ids.size(); ++root) {
    if (mark[root] != Mark::Unvisited) continue;
    std::vector<Frame> stack;
    auto enter = [&](std::size_t n) {
      mark[n] = Mark::OnPath;
      position[n] = path.size();
      path.push_back(n);
      stack.push_back({n, 0});
    };
    enter(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_edge < edges[top.node].size()) {
        // The edge counter advances before enter(), because enter() pushes onto `stack` and may
        // invalidate `top`.
        const std::size_t target = edges[top.node][top.next_edge++];
        if (mark[target] == Mark::Unvisited) {
          enter(target);
        } else if (mark[target] == Mark::OnPath) {
          std::vector<std::string> cycle;
          // With path {a, c, b} and an edge from b back to c, position[c] is 1 and the cycle is
          // {c, b}. A self-dependency gives a cycle of one id.
          for (std::size_t k = position[target]; k < path.size(); ++k) cycle.push_back(ids[path[k]]);
          std::vector<std::string> best = cycle;
          // Tries every rotation and keeps the smallest, so {c, b} becomes {b, c}. Without this
          // the same cycle met from another start would get past `seen`.
          for (std::size_t r = 1; r < cycle.size(); ++r) {
            std::vector<std::string> rotated(cycle.begin() + r, cycle.end());
            rotated.insert(rotated.end(), cycle.begin(), cycle.begin() + r);
            if (rotated < best) best = std::move(rotated);
          }
          if (seen.insert(best).second) report.cycles.push_back(std::move(best));
        }
      } else {
        mark[top.node] = Mark::Finished;
        path.pop_back();
        stack.pop_back();
      }
    }
  }
  std::stable_sort(report.cycles.begin(), report.cycles.end(),
                   [](const auto& a, const auto& b) {
                     if (a.size() != b.size()) return a.size() < b.size();
                     return a < b;
                   });
  report.ok = report.missing.empty() && report.cycles.empty();
  return report;
}

Result<std::vector<std::string>> PluginRegistry::unregister_safe(std::string_view id, bool strict) {
  const std::string_view trimmed = util::trim_unicode_whitespace(id);
  if (trimmed.empty()) return tensor::fail(TensorError::generic("plugin_id must not be empty"));
  const std::string target(trimmed);
  // An unknown id is an error only in strict mode; otherwise the empty list says that nothing was
  // unloaded.
  if (!get(target)) {
    if (strict) return tensor::fail(not_found(target));
    return std::vector<std::string>{};
  }
  const DependencyGraph graph = dependency_graph(false);
  // The graph maps a plugin to what it needs, while unloading needs the opposite direction: from a
  // plugin to those that need it.
  std::unordered_map<std::string, std::vector<std::string>> reverse;
  for (const auto& [p, deps] : graph)
    for (const std::string& d : deps) reverse[d].push_back(p);
  for (auto& entry : reverse) entry.second = sorted_unique(std::move(entry.second));

  std::vector<std::string> members{target};
  std::unordered_set<std::string> collected{target};
  std::deque<std::string> queue{target};
  while (!queue.empty()) {
    const std::string current = std::move(queue.front());
    queue.pop_front();
    auto it = reverse.find(current);
    if (it == reverse.end()) continue;
    for (const std::string& dependent : it->second) {
      // The insert fails for an id already collected, which ends the walk on cycles and keeps
      // shared dependents from being listed twice.
      if (!collected.insert(dependent).second) continue;
      members.push_back(dependent);
      queue.push_back(dependent);
    }
  }
  // unload_order expects ascending members; its tie-breaking and its cycle fallback both rely on
  // that.
  std::sort(members.begin(), members.end());
  std::vector<std::string> unloaded;
  for (const std::string& member : unload_order(members, graph)) {
    // Stops at the first failure and returns only the error. Members handled before it stay
    // unloaded.
    if (Status s = unregister(member); !s) return tensor::fail(s.error());
    unloaded.push_back(member);
  }
  return unloaded;
}

Status PluginRegistry::shutdown() {
  // Published before anything is unloaded, so listeners run while the plugins are still
  // registered.
  bus_.publish(PluginEvent::SystemShutdown{});
  std::vector<std::string> ids;
  DependencyGraph graph;
  {
    // Ids and graph are read under one lock, so both describe the same set of plugins.
    std::shared_lock lock(plugins_mutex_);
    ids.reserve(plugins_.size());
    for (const auto& entry : plugins_) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids)
      graph.emplace(id, dependency_names(metadata_of(plugins_.find(id)->second)));
  }
  if (ids.empty()) return {};
  // The first failing unregister ends the shutdown, and plugins later in the order remain
  // registered.
  for (const std::string& id : unload_order(ids, graph))
    if (Status s = unregister(id); !s) return s;
  return {};
}

}  // namespace qn::plugin
