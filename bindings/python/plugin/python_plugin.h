// Python objects as plugins: the description read from the object, the
// adapter that the registry loads and unloads, and the readers both loaders
// share. Every function here needs the interpreter lock unless it says
// otherwise; readers raise (nb::python_error) on failure.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/context.h"
#include "python/frame/frame.h"
#include "python/plugin/event_dict.h"

namespace qn::py {

// The description of a plugin object: a `metadata()` method returning a dict,
// a `metadata` dict holding "id" and "version", or the plain attributes.
plugin::PluginMetadata plugin_metadata_from_object(nb::handle obj);
plugin::PluginMetadata plugin_metadata_from_dict(nb::handle dict);
plugin::PluginMetadata plugin_metadata_from_attributes(nb::handle obj);

// A str gives one name, any other iterable its items (str, not blank), in
// order; TypeError / ValueError texts start with `field`.
std::vector<std::string> string_or_string_list(nb::handle value, const char* field);

// The body of the adapter's listeners, on any thread: builds the event
// dictionary under the interpreter lock and calls the object's `on_event`
// (looked up afresh); a raise prints "python plugin '<id>' on_event error:
// <exception>" and the traceback. Nothing reaches the publisher.
void deliver_plugin_event(const std::string& plugin_id, const SharedPyObject& object,
                          const plugin::PluginEvent& event);

class PythonPlugin final : public plugin::Plugin {
 public:
  PythonPlugin(plugin::PluginMetadata metadata, nb::handle obj)
      : metadata_(std::move(metadata)), object_(std::make_shared<SharedPyObject>(obj)) {}

  plugin::PluginMetadata metadata() const override { return metadata_; }
  // Runs `on_load()`, then subscribes `on_event` under the object's event
  // types ("*" when it names none) unless `auto_subscribe` is False. Takes
  // the interpreter lock itself (any thread).
  tensor::Status on_load(plugin::PluginContext& context) override;
  // Runs `on_unload()`, then removes every subscription made by on_load,
  // whatever the hook returned; returns the hook's result.
  tensor::Status on_unload(plugin::PluginContext& context) override;

  // Reads the description and registers the object (replacing a plugin of
  // the same id first when `replace`); returns the id. Raises on failure.
  static std::string register_object(nb::handle obj, plugin::PluginMetadata metadata, bool replace);

 private:
  tensor::Status call_hook(const char* hook);

  plugin::PluginMetadata metadata_;
  std::shared_ptr<SharedPyObject> object_;
  std::mutex subscriptions_mutex_;
  std::vector<std::pair<std::string, plugin::SubscriptionId>> subscriptions_;
};

}  // namespace qn::py
