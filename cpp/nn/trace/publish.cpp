/*
 * Offers a trace record to an event bus as a custom JSON event, asking for listeners before
 * converting so that an unheard record costs no JSON work.
 */
#include "nn/trace/publish.h"

#include "plugin/registry.h"
#include "tensor/meta_json.h"

namespace qn::nn {

void publish_trace_record(const ZSpaceTraceRecord& record, const plugin::EventBus& bus) {
  if (!bus.has_listeners(kZSpaceTraceEventType)) return;
  auto json = record.to_json();
  if (!json) return;
  bus.publish(plugin::PluginEvent::custom_json(kZSpaceTraceEventType, tensor::meta_value_from_json(*json)));
}

void publish_trace_record(const ZSpaceTraceRecord& record) {
  publish_trace_record(record, plugin::PluginRegistry::global().event_bus());
}

}  // namespace qn::nn
