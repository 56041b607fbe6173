// The tensor-op bridge: republishes every op event of the tensor observer
// slots as a TensorOp bus event and every metadata event as a custom
// "TensorOpMeta" event whose JSON payload is {"data": ..., "op_name": ...}.
//
// Installed once, by the first PluginRegistry::global() call. When nobody
// listens to "TensorOp" (or "TensorOpMeta") or "*", the emitters are told not
// to build the event at all, so the metadata builders of the operations do
// not run for an empty bus.
#pragma once

#include "plugin/bus.h"
#include "tensor/observe.h"

namespace qn::plugin {

// Installs both observers on copies of `bus`, dropping the observers that
// were installed before (they are not called, chained or restored).
void install_tensor_op_bridge(const EventBus& bus);

void publish_tensor_op_event(const EventBus& bus, const tensor::OpEvent& event);
void publish_tensor_op_meta_event(const EventBus& bus, const tensor::OpMetadataEvent& event);

}  // namespace qn::plugin
