// The atlas classes of the telemetry submodule (AtlasMetric, AtlasFragment,
// AtlasFrame, AtlasRoute with its reports), its three functions, and the
// conversion of a plain name-to-value map into an atlas frame that other
// binding areas share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/atlas.h"
#include "python/frame/frame.h"

namespace qn::py {

// Class objects, created once per process.
nb::handle atlas_metric_class();
nb::handle atlas_fragment_class();
nb::handle atlas_frame_class();
nb::handle atlas_route_class();

// metric_root_token, infer_district and current, added to `module` in this order.
void add_atlas_functions(nb::handle module);

// A frame from (name, value) entries: values narrowed to 32 bits, non-finite
// ones dropped; the timestamp checked ("timestamp must be finite", ValueError)
// or, when absent, the current UNIX time.
telemetry::AtlasFrame atlas_frame_from_metrics(const std::vector<std::pair<std::string, double>>& metrics,
                                               std::optional<double> timestamp);
// A new AtlasFrame object holding `frame`.
nb::object wrap_atlas_frame(telemetry::AtlasFrame frame);
// The record inside an AtlasFrame object, or null for any other value.
const telemetry::AtlasFrame* as_atlas_frame(nb::handle value);

}  // namespace qn::py
