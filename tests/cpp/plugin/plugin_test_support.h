// Test helpers of the plugin core: a recording listener and a scripted plugin.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/bus.h"
#include "plugin/registry.h"

namespace qn::plugin::testing {

// Records the label of every event it receives.
class Recorder {
 public:
  EventListener listener() {
    return make_listener([this](const PluginEvent& e) {
      std::lock_guard lock(mutex_);
      labels_.push_back(PluginEventSnapshot::from_event(e).label());
    });
  }
  std::vector<std::string> labels() const {
    std::lock_guard lock(mutex_);
    return labels_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
};

// A plugin whose metadata and hooks are given by the test; every hook call is
// appended to a shared journal as "<hook>:<id>".
struct ScriptedPlugin : Plugin {
  struct Script {
    std::vector<std::string> deps;
    Status load_result;
    Status unload_result;
  };

  ScriptedPlugin(std::string id, Script script, std::shared_ptr<std::vector<std::string>> journal)
      : id_(std::move(id)), script_(std::move(script)), journal_(std::move(journal)) {}

  PluginMetadata metadata() const override {
    std::lock_guard lock(deps_mutex_);
    PluginMetadata m = PluginMetadata::create(id_, "1.0");
    for (const auto& d : script_.deps) m = std::move(m).with_dependency(d, "*");
    return m;
  }
  Status on_load(PluginContext&) override {
    note("load");
    return script_.load_result;
  }
  Status on_unload(PluginContext&) override {
    note("unload");
    return script_.unload_result;
  }
  // Changes the declared dependencies after registration.
  void set_deps(std::vector<std::string> deps) {
    std::lock_guard lock(deps_mutex_);
    script_.deps = std::move(deps);
  }

 private:
  void note(const char* hook) {
    if (!journal_) return;
    std::lock_guard lock(journal_mutex());
    journal_->push_back(std::string(hook) + ":" + id_);
  }
  static std::mutex& journal_mutex() {
    static std::mutex m;
    return m;
  }

  std::string id_;
  Script script_;
  mutable std::mutex deps_mutex_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

inline std::unique_ptr<Plugin> scripted(std::string id, std::vector<std::string> deps = {},
                                        std::shared_ptr<std::vector<std::string>> journal = nullptr,
                                        Status load = {}, Status unload = {}) {
  return std::make_unique<ScriptedPlugin>(
      std::move(id), ScriptedPlugin::Script{std::move(deps), std::move(load), std::move(unload)},
      std::move(journal));
}

inline Status failure(std::string text) { return tensor::fail(TensorError::generic(std::move(text))); }

}  // namespace qn::plugin::testing
