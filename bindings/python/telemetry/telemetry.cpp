// Registration of quenlith.telemetry: the dashboard and atlas classes, the
// three functions, __all__, the attachment to the top-level module with the
// dashboard classes copied there, and the two zspace classes copied in.
#include "python/areas.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/telemetry/atlas.h"
#include "python/telemetry/dashboard.h"
#include "python/frame/convert.h"

namespace qn::py {

// Fills the telemetry module before attaching it to m, then shares classes in both directions:
// four dashboard classes go up to m, and two come down from the zspace attribute of m. The second
// copy depends on order, because zspace must already be on m when this runs for those two names to
// appear here.
void register_telemetry_module(nb::handle m) {
  nb::object t = new_module("telemetry");
  set(t, "__doc__", nb::str("Telemetry dashboards and runtime metrics"));
  const std::pair<const char*, nb::handle> classes[] = {
      {"DashboardMetric", dashboard_metric_class()}, {"DashboardEvent", dashboard_event_class()},
      {"DashboardFrame", dashboard_frame_class()},   {"DashboardRing", dashboard_ring_class()},
      {"DashboardRingIter", dashboard_ring_iter_class()}, {"AtlasMetric", atlas_metric_class()},
      {"AtlasFragment", atlas_fragment_class()},     {"AtlasFrame", atlas_frame_class()},
      {"AtlasRoute", atlas_route_class()}};
  for (const auto& [name, cls] : classes) set(t, name, cls);
  add_atlas_functions(t);
  nb::list all = new_list();
  // DashboardRingIter is set on the module above but is not listed here, so a star import skips it
  // while attribute access still finds it.
  for (const char* name : {"DashboardMetric", "DashboardEvent", "DashboardFrame", "DashboardRing", "AtlasMetric",
                           "AtlasFragment", "AtlasFrame", "AtlasRoute", "metric_root_token", "infer_district",
                           "current"})
    all.append(nb::str(name));
  set(t, "__all__", all);
  add_submodule(m, t);
  set_from(m, t, {"DashboardMetric", "DashboardEvent", "DashboardFrame", "DashboardRing"});

  PyObject* zspace = PyObject_GetAttrString(m.ptr(), "zspace");
  if (!zspace) {
    // A missing zspace is accepted, and its error is cleared because a Python error must not stay
    // pending across a normal return. Other lookup errors go on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    return;
  }
  nb::object z = nb::steal(zspace);
  set_from(t, z, {"SoftlogicZFeedback", "ZSpaceRegionDescriptor"});
}

}  // namespace qn::py
