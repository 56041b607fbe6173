/*
 * Forwards both calls to the event bus of the global plugin registry, wrapping the moved JSON data
 * in a custom event before publishing.
 */
#include "runtime/bus_events.h"

#include "plugin/event.h"
#include "plugin/registry.h"
#include "tensor/observe.h"

namespace qn::runtime {

bool bus_listens(std::string_view type) { return plugin::PluginRegistry::global().event_bus().has_listeners(type); }

void bus_publish(std::string_view type, tensor::MetaValue data) {
  plugin::PluginRegistry::global().event_bus().publish(plugin::PluginEvent::custom_json(type, std::move(data)));
}

}  // namespace qn::runtime
