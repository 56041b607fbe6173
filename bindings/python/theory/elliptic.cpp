// EllipticWarp (mapping settings and the two mapping methods) and the
// read-only EllipticTelemetry, both top-level classes of quenlith. Ordinary
// classes: usable from any thread, every call holds the interpreter lock.
// The step also writes the top-level __doc__, after every earlier writer.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "theory/elliptic.h"

namespace qn::py {
namespace {

using theory::EllipticTelemetry;
using theory::EllipticWarp;

// Gives Python an adjustable elliptic mapping and a read-only record of its results. An
// EllipticWarp holds the settings; its mapping methods convert a list of floats, run the native
// mapping and copy the outcome into a new EllipticTelemetry, or return None when there is no
// result. Telemetry has no Python constructor, so instances come from those methods. Its getters
// and as_dict convert the stored fields anew on each access through the small list and float
// helpers.
constexpr const char* kWarpInit = "(curvature_radius, sheet_count=None, spin_harmonics=None)";
// The same signature text is given to the init slot at registration, so the advertised and the
// bound arguments cannot drift apart.
const ClassSpec kWarpSpec{"EllipticWarp", "quenlith", kWarpInit};
const ClassSpec kTelemetrySpec{"EllipticTelemetry", "quenlith", nullptr};

// The settings are held by value, so each Python object has its own and configure can replace them
// in place.
struct PyEllipticWarp {
  EllipticWarp warp;
};
// Holds a copy of the mapping's result, so a later configure on the warp does not change telemetry
// already handed out.
struct PyEllipticTelemetry {
  EllipticTelemetry telemetry;
};

// Returns a mutable reference because configure assigns through it; the telemetry counterpart is
// const.
EllipticWarp& warp_of(nb::handle self) { return instance_or_throw<PyEllipticWarp>(self, "EllipticWarp").warp; }
const EllipticTelemetry& telemetry_of(nb::handle self) {
  return instance_or_throw<PyEllipticTelemetry>(self, "EllipticTelemetry").telemetry;
}

// Widening to double is exact, so Python shows the float's real value: 0.1f appears as
// 0.10000000149011612.
nb::object py_float(float v) { return float_object(static_cast<double>(v)); }

// The list length comes from the array type, so it cannot disagree with the data.
template <std::size_t N>
nb::object floats(const std::array<float, N>& values) {
  return float_list(values.data(), N);
}

// Keeps the matrix nested: a list of R lists with C floats each, unlike flat_rotation.
template <std::size_t R, std::size_t C>
nb::object rows(const std::array<std::array<float, C>, R>& m) {
  nb::list out = new_list();
  for (const auto& row : m) out.append(floats(row));
  return out;
}

// Flattens the 3 by 3 rotation row by row into nine floats; the entry at row 1, column 2 lands at
// 3 * 1 + 2 = 5.
nb::object flat_rotation(const EllipticTelemetry& t) {
  std::array<float, 9> flat{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) flat[3 * i + j] = t.lie_rotation[i][j];
  return floats(flat);
}

nb::object tags(const EllipticTelemetry& t) {
  nb::list out = new_list();
  // The size is passed along so the text does not depend on a terminating null.
  for (const std::string& tag : t.event_tags()) out.append(nb::str(tag.data(), tag.size()));
  return out;
}

// Argument i as a count: None (or not given) leaves it out.
std::optional<std::uint64_t> count_arg(const Args& a, std::size_t i) { return opt_u64(a, i); }

// ---------------------------------------------------------------- EllipticWarp

nb::object warp_init(nb::handle self, Args& a) {
  // All arguments are converted before anything is constructed, so a bad one leaves self
  // uninitialised and warp_of will refuse it.
  const float radius = to_f32(a[0], "curvature_radius");
  const std::optional<std::uint64_t> sheets = count_arg(a, 1);
  const std::optional<std::uint64_t> harmonics = count_arg(a, 2);
  EllipticWarp w;
  // Zero and negative radii are raised to the same floor, so -3 also becomes 1e-6.
  w.curvature_radius = std::fmax(radius, 1e-6f);  // a NaN becomes 1e-6
  // At construction None means the defaults, 2 sheets and 1 harmonic. In configure it means no
  // change.
  w = w.with_sheet_count(sheets.value_or(2)).with_spin_harmonics(harmonics.value_or(1));
  construct_in_place<PyEllipticWarp>(self, PyEllipticWarp{w});
  return nb::none();
}

nb::object wrap_telemetry(const EllipticTelemetry& t) { return make_instance<PyEllipticTelemetry>(PyEllipticTelemetry{t}); }

nb::object map_orientation(nb::handle self, Args& a) {
  const EllipticWarp& w = warp_of(self);
  const std::vector<float> o = to_f32_list(a[0], "orientation");
  // An empty optional is an ordinary outcome rather than an error, so callers in Python must be
  // ready for None.
  const std::optional<EllipticTelemetry> t = w.map_orientation(o);
  return t ? wrap_telemetry(*t) : nb::none();
}

nb::object map_orientation_differential(nb::handle self, Args& a) {
  const EllipticWarp& w = warp_of(self);
  const std::vector<float> o = to_f32_list(a[0], "orientation");
  const auto result = w.map_orientation_differential(o);
  // The failure value is a single None, not a tuple of them, so Python code must test the result
  // before unpacking it.
  if (!result) return nb::none();
  const auto& [t, d] = *result;
  // The tuple holds the telemetry, the features as a flat list and the jacobian as a list of rows.
  return nb::make_tuple(wrap_telemetry(t), floats(d.features), rows(d.jacobian));
}

// Both counts are converted before either is applied, so a bad spin_harmonics leaves sheet_count
// as it was. The with_ calls return a changed copy, which is assigned back; an omitted count keeps
// its value and the radius is not touched.
nb::object configure(nb::handle self, Args& a) {
  EllipticWarp& w = warp_of(self);
  const std::optional<std::uint64_t> sheets = count_arg(a, 0);
  const std::optional<std::uint64_t> harmonics = count_arg(a, 1);
  if (sheets) w = w.with_sheet_count(*sheets);
  if (harmonics) w = w.with_spin_harmonics(*harmonics);
  return nb::none();
}

void init_warp(nb::handle cls) {
  property<[](nb::handle s, Args&) { return py_float(warp_of(s).curvature_radius); }>(cls, "curvature_radius");
  property<[](nb::handle s, Args&) { return uint_object(warp_of(s).sheet_count); }>(cls, "sheet_count");
  property<[](nb::handle s, Args&) { return uint_object(warp_of(s).spin_harmonics); }>(cls, "spin_harmonics");
  // Argument indexes do not count $self, so a[0] in configure is sheet_count.
  method<configure>(cls, "configure", "($self, sheet_count=None, spin_harmonics=None)");
  method<map_orientation>(cls, "map_orientation", "($self, orientation)");
  method<map_orientation_differential>(cls, "map_orientation_differential", "($self, orientation)");
}

// ---------------------------------------------------------------- EllipticTelemetry

nb::object as_dict(nb::handle self, Args&) {
  const EllipticTelemetry& t = telemetry_of(self);
  nb::dict d = new_dict();
  d["curvature_radius"] = py_float(t.curvature_radius);
  d["geodesic_radius"] = py_float(t.geodesic_radius);
  // Computed from the telemetry on demand, here and in the getter, rather than read from a field.
  d["normalized_radius"] = py_float(theory::normalized_radius(t));
  d["spin_alignment"] = py_float(t.spin_alignment);
  d["sheet_index"] = uint_object(t.sheet_index);
  d["sheet_position"] = py_float(t.sheet_position);
  d["normal_bias"] = py_float(t.normal_bias);
  d["sheet_count"] = uint_object(t.sheet_count);
  d["topological_sector"] = uint_object(t.topological_sector);
  d["homology_index"] = uint_object(t.homology_index);
  d["rotor_field"] = floats(t.rotor_field);
  d["flow_vector"] = floats(t.flow_vector);
  d["curvature_tensor"] = rows(t.curvature_tensor);
  d["resonance_heat"] = py_float(t.resonance_heat);
  d["noise_density"] = py_float(t.noise_density);
  d["lie_log"] = floats(t.lie_log);
  d["rotor_transport"] = floats(t.rotor_transport);
  d["lie_quaternion"] = floats(t.lie_quaternion);
  // Nine flat values, whereas curvature_tensor above is a list of rows.
  d["lie_rotation"] = flat_rotation(t);
  d["event_tags"] = tags(t);
  return d;
}

void init_telemetry(nb::handle cls) {
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).curvature_radius); }>(cls, "curvature_radius");
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).geodesic_radius); }>(cls, "geodesic_radius");
  property<[](nb::handle s, Args&) { return py_float(theory::normalized_radius(telemetry_of(s))); }>(
      cls, "normalized_radius");
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).spin_alignment); }>(cls, "spin_alignment");
  property<[](nb::handle s, Args&) { return uint_object(telemetry_of(s).sheet_index); }>(cls, "sheet_index");
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).sheet_position); }>(cls, "sheet_position");
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).normal_bias); }>(cls, "normal_bias");
  property<[](nb::handle s, Args&) { return uint_object(telemetry_of(s).sheet_count); }>(cls, "sheet_count");
  property<[](nb::handle s, Args&) { return uint_object(telemetry_of(s).topological_sector); }>(cls,
                                                                                                 "topological_sector");
  property<[](nb::handle s, Args&) { return uint_object(telemetry_of(s).homology_index); }>(cls, "homology_index");
  property<[](nb::handle s, Args&) { return floats(telemetry_of(s).rotor_field); }>(cls, "rotor_field");
  property<[](nb::handle s, Args&) { return floats(telemetry_of(s).flow_vector); }>(cls, "flow_vector");
  property<[](nb::handle s, Args&) { return rows(telemetry_of(s).curvature_tensor); }>(cls, "curvature_tensor");
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).resonance_heat); }>(cls, "resonance_heat");
  property<[](nb::handle s, Args&) { return py_float(telemetry_of(s).noise_density); }>(cls, "noise_density");
  property<[](nb::handle s, Args&) { return floats(telemetry_of(s).lie_log); }>(cls, "lie_log");
  property<[](nb::handle s, Args&) { return floats(telemetry_of(s).rotor_transport); }>(cls, "rotor_transport");
  // From here on the names are methods and need parentheses in Python: t.lie_log is a list, but
  // t.lie_quaternion must be called to get one.
  method<[](nb::handle s, Args&) { return floats(telemetry_of(s).lie_quaternion); }>(cls, "lie_quaternion",
                                                                                     "($self)");
  method<[](nb::handle s, Args&) { return flat_rotation(telemetry_of(s)); }>(cls, "lie_rotation", "($self)");
  method<[](nb::handle s, Args&) { return tags(telemetry_of(s)); }>(cls, "event_tags", "($self)");
  method<as_dict>(cls, "as_dict", "($self)");
}

}  // namespace

void register_elliptic(nb::handle m) {
  add(m, "EllipticWarp", class_once<PyEllipticWarp>(kWarpSpec, init_warp, init_slot<warp_init>(kWarpInit), true));
  add(m, "EllipticTelemetry",
      class_once<PyEllipticTelemetry>(kTelemetrySpec, init_telemetry, no_constructor_slots(), true));
  add(m, "__doc__", nb::str("Elliptic microlocal warp helpers"));
}

}  // namespace qn::py
