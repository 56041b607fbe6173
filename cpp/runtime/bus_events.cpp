// The plugin bus is not in the build yet: nobody can listen, so nothing is
// built or published.
#include "runtime/bus_events.h"

#include <nlohmann/json.hpp>

namespace qn::runtime {

void publish_custom_if_listened(std::string_view, const std::function<nlohmann::json()>&) {}

}  // namespace qn::runtime
