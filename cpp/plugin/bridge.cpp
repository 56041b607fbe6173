/*
 * Forwards tensor observer callbacks to an event bus. Installation wraps each publishing function
 * in a lambda holding a bus copy, and hands over with it a plain function and a raw bus pointer
 * for asking whether anybody listens. Because bus copies share one listener map, subscriptions
 * made after installation count too.
 */
#include "plugin/bridge.h"

#include <memory>
#include <string>

namespace qn::plugin {

namespace {

// The pointer must be to an EventBus, since the cast is unchecked. has_listeners also counts "*",
// so a lone wildcard subscriber makes this true.
bool wants_tensor_ops(const void* bus) {
  return static_cast<const EventBus*>(bus)->has_listeners("TensorOp");
}

bool wants_tensor_op_meta(const void* bus) {
  return static_cast<const EventBus*>(bus)->has_listeners("TensorOpMeta");
}

}  // namespace

void publish_tensor_op_event(const EventBus& bus, const tensor::OpEvent& event) {
  const PluginEvent out = PluginEvent::TensorOp{std::string(event.op_name), event.input_shape,
                                                event.output_shape};
  bus.publish(out);
}

void publish_tensor_op_meta_event(const EventBus& bus, const tensor::OpMetadataEvent& event) {
  // The payload is moved into the event, so it is complete before publish and all listeners read
  // the same shared value.
  MetaValue payload = MetaValue::object();
  payload.put("data", event.data);
  payload.put_str("op_name", event.op_name);
  bus.publish(PluginEvent::custom_json("TensorOpMeta", std::move(payload)));
}

void install_tensor_op_bridge(const EventBus& bus) {
  // Each observer owns its bus copy; the demand test reads that same copy,
  // which lives as long as the observer.
  auto op_bus = std::make_shared<const EventBus>(bus);
  tensor::OpObserver op = tensor::make_op_observer(
      [op_bus](const tensor::OpEvent& e) { publish_tensor_op_event(*op_bus, e); });
  tensor::install_op_observer(std::move(op), {&wants_tensor_ops, op_bus.get()});

  auto meta_bus = std::make_shared<const EventBus>(bus);
  tensor::OpMetadataObserver meta = tensor::make_op_metadata_observer(
      [meta_bus](const tensor::OpMetadataEvent& e) { publish_tensor_op_meta_event(*meta_bus, e); });
  tensor::install_op_metadata_observer(std::move(meta), {&wants_tensor_op_meta, meta_bus.get()});
}

}  // namespace qn::plugin
