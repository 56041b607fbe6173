// Custom plugin-bus events of the runtime heuristics: built and published only
// when the process-wide bus has a listener for their type or for "*".
#pragma once

#include <string_view>

namespace qn::tensor {
class MetaValue;
}

namespace qn::runtime {

// True when a listener of `type` or of "*" would receive the event.
bool bus_listens(std::string_view type);
// Publishes the custom event `type` with a JSON object as data.
void bus_publish(std::string_view type, tensor::MetaValue data);

}  // namespace qn::runtime
