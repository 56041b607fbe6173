// Custom plugin-bus events of the runtime heuristics: built only when the bus
// has a listener for their type or for "*".
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::runtime {

// Publishes the custom event `type` with the object `build()` when someone
// listens; `build` runs only then.
void publish_custom_if_listened(std::string_view type, const std::function<nlohmann::json()>& build);

}  // namespace qn::runtime
