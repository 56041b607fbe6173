// The atlas classes of quenlith.telemetry. Every object owns its record by
// value; getters and reports build new Python objects from copies. None of
// these classes is bound to a thread; the interpreter lock is held throughout.
#include "python/telemetry/atlas.h"

#include <chrono>
#include <cmath>

#include "telemetry/atlas_route.h"
#include "python/frac/zspace_introspect.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py {
namespace {

using telemetry::AtlasBeacon;
using telemetry::AtlasFocusMetric;
using telemetry::AtlasFragment;
using telemetry::AtlasFrame;
using telemetry::AtlasMetric;
using telemetry::AtlasPerspective;
using telemetry::AtlasRoute;
using telemetry::AtlasRouteSummary;

// Exposes telemetry metrics, fragments, frames and routes as Python classes, along with a few
// module functions. A fragment collects metrics and notes, to_frame turns it into a frame, and
// frames are pushed onto a route, whose summary feeds the report dicts, beacons and perspectives.
// A frame can also be built straight from a dict of metrics. Fragments and routes can be changed
// from Python, while metrics and frames offer only readers. Non-finite metric values are dropped
// on entry, but a non-finite timestamp raises an error.
constexpr const char* kModulePath = "quenlith.telemetry";
const ClassSpec kMetricSpec{"AtlasMetric", kModulePath, nullptr};
const ClassSpec kFragmentSpec{"AtlasFragment", kModulePath, "(timestamp=None)"};
const ClassSpec kFrameSpec{"AtlasFrame", kModulePath, nullptr};
const ClassSpec kRouteSpec{"AtlasRoute", kModulePath, "()"};

// Each record gets a wrapper struct of its own, and that C++ type is what class_once,
// make_instance and instance_of use to tell the Python classes apart.
struct PyAtlasMetric {
  AtlasMetric metric;
};
struct PyAtlasFragment {
  AtlasFragment fragment;
};
struct PyAtlasFrame {
  AtlasFrame frame;
};
struct PyAtlasRoute {
  AtlasRoute route;
};

nb::object text(std::string_view t) {
  // The length is passed explicitly, so the view needs no terminating null and may contain one.
  // The bytes must be valid UTF-8; otherwise Python sets an error, which throw_pending raises.
  PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) throw_pending();
  // The call above returned a new reference, and steal takes it over without adding another.
  return nb::steal(s);
}
nb::object f(float v) { return float_object(v); }
// A missing value becomes None, so the report dicts below can keep the key instead of dropping it.
nb::object opt_f(const std::optional<float>& v) { return v ? f(*v) : nb::none(); }
nb::object opt_text(const std::optional<std::string>& v) { return v ? text(*v) : nb::none(); }

nb::object text_list(const std::vector<std::string>& items) {
  nb::list out = new_list();
  for (const std::string& s : items) out.append(text(s));
  return out;
}

// The timestamp check: narrowed to 32 bits, it must stay finite.
float checked_timestamp(nb::handle value, const char* name) {
  const float t = to_f32(value, name);
  if (!std::isfinite(t)) throw_value_error("timestamp must be finite");
  return t;
}

nb::object wrap_metric(const AtlasMetric& m) {
  // The class has to be set up before the first instance is made, and a metric may be wrapped
  // before anything else has asked for it.
  atlas_metric_class();
  return make_instance<PyAtlasMetric>(PyAtlasMetric{m});
}

// Every call builds a new list, so appending to it in Python does not add a metric to the fragment
// or frame it came from.
nb::object metric_list(const std::vector<AtlasMetric>& metrics) {
  nb::list out = new_list();
  for (const AtlasMetric& m : metrics) out.append(wrap_metric(m));
  return out;
}

// These three return references into the Python object, good only while it lives, and raise for a
// self of the wrong type. Frames come back const because their Python class has no setters.
AtlasFragment& fragment_of(nb::handle s) { return instance_or_throw<PyAtlasFragment>(s, "AtlasFragment").fragment; }
const AtlasFrame& frame_of(nb::handle s) { return instance_or_throw<PyAtlasFrame>(s, "AtlasFrame").frame; }
AtlasRoute& route_of(nb::handle s) { return instance_or_throw<PyAtlasRoute>(s, "AtlasRoute").route; }

// Report dictionaries; keys in their fixed order.

nb::object focus_dict(const AtlasFocusMetric& m) {
  nb::dict d = new_dict();
  d["name"] = text(m.name);
  d["coverage"] = uint_object(m.coverage);
  d["mean"] = f(m.mean);
  d["latest"] = f(m.latest);
  d["delta"] = f(m.delta);
  d["momentum"] = f(m.momentum);
  d["std_dev"] = f(m.std_dev);
  return d;
}

// Shared by the district entries of a summary and by perspectives, so a key added to focus_dict
// appears in both reports.
nb::object focus_list(const std::vector<AtlasFocusMetric>& focus) {
  nb::list out = new_list();
  for (const AtlasFocusMetric& m : focus) out.append(focus_dict(m));
  return out;
}

nb::object summary_dict(const AtlasRouteSummary& s) {
  nb::dict d = new_dict();
  d["frames"] = uint_object(s.frames);
  d["latest_timestamp"] = f(s.latest_timestamp);
  d["mean_loop_support"] = f(s.mean_loop_support);
  d["loop_std"] = f(s.loop_std);
  d["loop_min"] = f(s.loop_min);
  d["loop_max"] = f(s.loop_max);
  d["loop_total"] = f(s.loop_total);
  // The trends and other optional entries are present as None when the summary has no value for
  // them, so readers can index them without testing first.
  d["loop_trend"] = opt_f(s.loop_trend);
  d["latest_collapse_total"] = opt_f(s.latest_collapse_total);
  d["collapse_trend"] = opt_f(s.collapse_trend);
  d["latest_z_signal"] = opt_f(s.latest_z_signal);
  d["z_signal_trend"] = opt_f(s.z_signal_trend);
  // The status is stored as an enum and reported by name; an unset one gives None.
  d["maintainer_status"] =
      s.maintainer_status ? text(telemetry::maintainer_status_name(*s.maintainer_status)) : nb::none();
  d["maintainer_diagnostic"] = opt_text(s.maintainer_diagnostic);
  d["suggested_max_scale"] = opt_f(s.suggested_max_scale);
  d["suggested_pressure"] = opt_f(s.suggested_pressure);
  d["script_hint"] = opt_text(s.script_hint);
  d["total_notes"] = uint_object(s.total_notes);
  d["latest_notes"] = text_list(s.latest_notes);
  nb::list districts = new_list();
  for (const telemetry::AtlasDistrictSummary& ds : s.districts) {
    nb::dict dd = new_dict();
    dd["name"] = text(ds.name);
    dd["coverage"] = uint_object(ds.coverage);
    dd["mean"] = f(ds.mean);
    dd["latest"] = f(ds.latest);
    dd["min"] = f(ds.min);
    dd["max"] = f(ds.max);
    dd["delta"] = f(ds.delta);
    dd["std_dev"] = f(ds.std_dev);
    dd["focus"] = focus_list(ds.focus);
    districts.append(dd);
  }
  d["districts"] = districts;
  nb::list pulses = new_list();
  for (const telemetry::AtlasConceptPulse& p : s.concept_pulses) {
    nb::dict pd = new_dict();
    pd["term"] = text(p.term);
    // Key and description are both looked up from the one sense value, so the two cannot disagree
    // within an entry.
    pd["sense"] = text(telemetry::concept_sense_key(p.sense));
    pd["description"] = text(telemetry::concept_sense_description(p.sense));
    pd["mentions"] = uint_object(p.mentions);
    pd["last_rationale"] = opt_text(p.last_rationale);
    pulses.append(pd);
  }
  d["concept_pulses"] = pulses;
  return d;
}

nb::object beacon_dict(const AtlasBeacon& b) {
  nb::dict d = new_dict();
  d["district"] = text(b.district);
  d["metric"] = text(b.metric);
  d["coverage"] = uint_object(b.coverage);
  d["mean"] = f(b.mean);
  d["latest"] = f(b.latest);
  d["delta"] = f(b.delta);
  d["momentum"] = f(b.momentum);
  d["volatility"] = f(b.volatility);
  d["intensity"] = f(b.intensity);
  // The trend enum is reported by its name, not as a number.
  d["trend"] = text(telemetry::atlas_trend_name(b.trend));
  d["narrative"] = text(b.narrative);
  return d;
}

nb::object perspective_dict(const AtlasPerspective& p) {
  nb::dict d = new_dict();
  d["district"] = text(p.district);
  d["coverage"] = uint_object(p.coverage);
  d["mean"] = f(p.mean);
  d["latest"] = f(p.latest);
  d["delta"] = f(p.delta);
  d["momentum"] = f(p.momentum);
  d["volatility"] = f(p.volatility);
  d["stability"] = f(p.stability);
  d["guidance"] = text(p.guidance);
  d["focus"] = focus_list(p.focus);
  return d;
}

// Classes.

void init_metric(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object {
    return text(instance_or_throw<PyAtlasMetric>(s, "AtlasMetric").metric.name);
  }>(cls, "name");
  property<[](nb::handle s, Args&) -> nb::object {
    return f(instance_or_throw<PyAtlasMetric>(s, "AtlasMetric").metric.value);
  }>(cls, "value");
  property<[](nb::handle s, Args&) -> nb::object {
    return opt_text(instance_or_throw<PyAtlasMetric>(s, "AtlasMetric").metric.district);
  }>(cls, "district");
}

// The record is completed in a local before it is placed in self, so a rejected timestamp raises
// before anything is constructed there. Without an argument the timestamp stays unset and reads as
// None.
nb::object fragment_init(nb::handle self, Args& a) {
  AtlasFragment fragment;
  if (a.present(0)) fragment.timestamp = checked_timestamp(a[0], "timestamp");
  construct_in_place<PyAtlasFragment>(self, PyAtlasFragment{std::move(fragment)});
  return nb::none();
}

void init_fragment(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return opt_f(fragment_of(s).timestamp); }>(cls, "timestamp");
  method<[](nb::handle s, Args& a) -> nb::object {
    AtlasFragment& fragment = fragment_of(s);
    // The check throws before the assignment, so a rejected value leaves the earlier timestamp
    // unchanged.
    fragment.timestamp = checked_timestamp(a[0], "timestamp");
    return nb::none();
  }>(cls, "set_timestamp", "($self, timestamp)");
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(fragment_of(s).is_empty()); }>(
      cls, "is_empty", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    AtlasFragment& fragment = fragment_of(s);
    const std::string name = to_string(a[0], "name");
    const float value = to_f32(a[1], "value");
    const std::optional<std::string> district = opt_string(a, 2);
    // A NaN or infinite value is skipped without an error, and Python still gets None back. All
    // three arguments are converted first, so a district of the wrong type raises even when the
    // value would have been skipped.
    if (std::isfinite(value)) fragment.metrics.push_back(AtlasMetric{name, district, value});
    return nb::none();
  }>(cls, "push_metric", "($self, name, value, district=None)");
  method<[](nb::handle s, Args& a) -> nb::object {
    AtlasFragment& fragment = fragment_of(s);
    fragment.push_note(to_string(a[0], "note"));
    return nb::none();
  }>(cls, "push_note", "($self, note)");
  method<[](nb::handle s, Args&) -> nb::object { return metric_list(fragment_of(s).metrics); }>(cls, "metrics",
                                                                                                "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return text_list(fragment_of(s).notes); }>(cls, "notes", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // The fragment is not moved from, so it keeps its metrics and notes and can be extended and
    // converted again. When no frame results, this returns None, whereas from_metrics raises
    // ValueError.
    std::optional<AtlasFrame> frame = AtlasFrame::from_fragment(fragment_of(s));
    return frame ? wrap_atlas_frame(std::move(*frame)) : nb::none();
  }>(cls, "to_frame", "($self)");
}

// The (name, value) entries of a dict of str to float.
std::vector<std::pair<std::string, double>> metric_entries(nb::handle value, const char* name) {
  // Only a dict or a subclass of it passes; another mapping type is refused because PyDict_Next
  // works on real dicts.
  if (!PyDict_Check(value.ptr())) throw_argument_error(name, conversion_text(value, "PyDict"));
  std::vector<std::pair<std::string, double>> out;
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next yields borrowed references in insertion order and keeps its place in pos, which
  // must start at 0 and not be touched in the loop.
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    nb::object k = nb::borrow(key), v = nb::borrow(item);  // held while they convert
    // Errors carry the name of the whole argument, such as "metrics", and not the key of the entry
    // that failed.
    out.emplace_back(to_string(k, name), to_f64(v, name));
  }
  return out;
}

nb::object frame_from_metrics(nb::handle, Args& a) {
  const auto entries = metric_entries(a[0], "metrics");
  std::optional<double> timestamp;
  // The timestamp stays a double at this point. Narrowing and the finite check happen in
  // atlas_frame_from_metrics, so its C++ callers get the same rule.
  if (a.present(1)) timestamp = to_f64(a[1], "timestamp");
  return wrap_atlas_frame(atlas_frame_from_metrics(entries, timestamp));
}

void init_frame(nb::handle cls) {
  static_method<frame_from_metrics>(cls, "from_metrics", "(metrics, *, timestamp=None)");
  property<[](nb::handle s, Args&) -> nb::object { return f(frame_of(s).timestamp); }>(cls, "timestamp");
  method<[](nb::handle s, Args& a) -> nb::object {
    const AtlasFrame& frame = frame_of(s);
    // An unknown name is not an error: the missing value comes back as None.
    return opt_f(frame.metric_value(to_string(a[0], "name")));
  }>(cls, "metric_value", "($self, name)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const AtlasFrame& frame = frame_of(s);
    return metric_list(frame.metrics_with_prefix(to_string(a[0], "prefix")));
  }>(cls, "metrics_with_prefix", "($self, prefix)");
  method<[](nb::handle s, Args&) -> nb::object { return metric_list(frame_of(s).metrics); }>(cls, "metrics",
                                                                                             "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return text_list(frame_of(s).notes); }>(cls, "notes", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    // The districts are asked of the frame on each call and copied into new dicts; their metrics
    // are wrapped as AtlasMetric objects, not as nested dicts.
    for (const telemetry::AtlasDistrict& district : frame_of(s).districts()) {
      nb::dict d = new_dict();
      d["name"] = text(district.name);
      d["mean"] = f(district.mean);
      d["span"] = f(district.span);
      d["metrics"] = metric_list(district.metrics);
      out.append(d);
    }
    return out;
  }>(cls, "districts", "($self)");
}

nb::object route_init(nb::handle self, Args&) {
  // A new route holds a default-constructed record; frames come in through push_bounded.
  construct_in_place<PyAtlasRoute>(self);
  return nb::none();
}

void init_route(nb::handle cls) {
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(route_of(s).is_empty()); }>(cls, "is_empty",
                                                                                              "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return uint_object(route_of(s).len()); }>(cls, "len", "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return opt_f(route_of(s).latest_timestamp()); }>(
      cls, "latest_timestamp", "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    AtlasRoute& route = route_of(s);
    PyAtlasFrame* frame = instance_of<PyAtlasFrame>(a[0]);
    // This is an argument and not self, so the error names the parameter "frame" and the expected
    // class.
    if (!frame) throw_argument_error("frame", conversion_text(a[0], "AtlasFrame"));
    // The bound is converted before the push, so a bad bound leaves the route as it was.
    const std::size_t bound = to_usize(a[1], "bound");
    route.push_bounded(frame->frame, bound);
    return nb::none();
  }>(cls, "push_bounded", "($self, frame, bound)");
  method<[](nb::handle s, Args&) -> nb::object { return summary_dict(route_of(s).summary()); }>(cls, "summary",
                                                                                                "($self)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const AtlasRoute& route = route_of(s);
    // The fallback of 8 repeats the default in the signature below, so both have to change
    // together.
    const std::size_t limit = a.given(0) ? to_usize(a[0], "limit") : 8;
    nb::list out = new_list();
    // The beacons come from a summary made for this call, so they reflect every push up to now.
    for (const AtlasBeacon& b : route.summary().beacons(limit)) out.append(beacon_dict(b));
    return out;
  }>(cls, "beacons", "($self, limit=8)");
  method<[](nb::handle s, Args& a) -> nb::object {
    const AtlasRoute& route = route_of(s);
    const std::string district = to_string(a[0], "district");
    std::vector<std::string> prefixes;
    // An omitted focus_prefixes reaches the summary as an empty vector, the same as an empty list
    // from Python.
    if (a.present(1))
      prefixes = to_list_of(a[1], "focus_prefixes", [](nb::handle v, const char* n) { return to_string(v, n); });
    const std::optional<AtlasPerspective> p = route.summary().perspective_for(district, prefixes);
    // The optional stays empty when there is no perspective to give, and Python then gets None,
    // not an error.
    return p ? perspective_dict(*p) : nb::none();
  }>(cls, "perspective_for", "($self, district, focus_prefixes=None)");
}

}  // namespace

nb::handle atlas_metric_class() {
  // Without constructor slots Python cannot create a metric directly; metrics are added through
  // push_metric and read back from fragments or frames.
  return class_once<PyAtlasMetric>(kMetricSpec, init_metric, no_constructor_slots(), true);
}

nb::handle atlas_fragment_class() {
  // The signature text also appears in kFragmentSpec, and the two copies should stay equal.
  return class_once<PyAtlasFragment>(kFragmentSpec, init_fragment, init_slot<fragment_init>("(timestamp=None)"),
                                     true);
}

nb::handle atlas_frame_class() {
  return class_once<PyAtlasFrame>(kFrameSpec, init_frame, no_constructor_slots(), true);
}

nb::handle atlas_route_class() {
  return class_once<PyAtlasRoute>(kRouteSpec, init_route, init_slot<route_init>("()"), true);
}

// Takes the frame by value and moves it on, so a caller that is done with its frame can move it in
// without a copy.
nb::object wrap_atlas_frame(AtlasFrame frame) {
  atlas_frame_class();
  return make_instance<PyAtlasFrame>(PyAtlasFrame{std::move(frame)});
}

// Lets C++ code test for an AtlasFrame without raising. The pointer refers to the record inside
// the Python object, so the caller must keep that object alive while using it; any other type
// gives null.
const AtlasFrame* as_atlas_frame(nb::handle value) {
  const PyAtlasFrame* p = instance_of<PyAtlasFrame>(value);
  return p ? &p->frame : nullptr;
}

AtlasFrame atlas_frame_from_metrics(const std::vector<std::pair<std::string, double>>& metrics,
                                    std::optional<double> timestamp) {
  AtlasFragment fragment;
  if (timestamp) {
    const auto t = static_cast<float>(*timestamp);
    // The check is on the narrowed value: 1e300 is finite as a double but lies beyond the range of
    // a float, so it is refused here.
    if (!std::isfinite(t)) throw_value_error("timestamp must be finite");
    fragment.timestamp = t;
  } else {
    const std::chrono::duration<double> since = std::chrono::system_clock::now().time_since_epoch();
    // Seconds since the epoch lose precision in a float. Near 1,700,000,000, which lies between
    // 2^30 and 2^31, neighbouring floats are 128 seconds apart, so frames made shortly after one
    // another can carry equal timestamps.
    fragment.timestamp = static_cast<float>(since.count());
  }
  for (const auto& [name, value] : metrics) {
    const auto v = static_cast<float>(value);
    // Values that are not finite as floats are dropped silently, and the rest get no explicit
    // district. A dict holding nothing but NaN therefore ends up with no metrics, just like an
    // empty one.
    if (std::isfinite(v)) fragment.metrics.push_back(AtlasMetric{name, std::nullopt, v});
  }
  // The local fragment is not needed again, so it is moved, unlike in to_frame, where Python still
  // owns it.
  std::optional<AtlasFrame> frame = AtlasFrame::from_fragment(std::move(fragment));
  if (!frame) throw_value_error("empty atlas frame");
  // Valid only after the check above; moving out of the optional avoids copying the frame's
  // vectors.
  return std::move(*frame);
}

void add_atlas_functions(nb::handle module) {
  def<[](nb::handle, Args& a) -> nb::object {
    return text(telemetry::metric_root_token(to_string(a[0], "name")));
  }>(module, "metric_root_token", "(name)");
  def<[](nb::handle, Args& a) -> nb::object {
    return text(telemetry::infer_district(to_string(a[0], "name")));
  }>(module, "infer_district", "(name)");
  // The object comes from latest_softlogic_feedback_object and not from a frame or route held by
  // the caller, which is why current takes no arguments.
  def<[](nb::handle, Args&) -> nb::object { return latest_softlogic_feedback_object(); }>(module, "current", "()");
}

}  // namespace qn::py
