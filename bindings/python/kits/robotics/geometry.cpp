// ZSpaceGeometry, GravityWell, GravityField and ZSpaceDynamics of
// quenlith.robotics, and the three relativity functions that derive geometry
// and dynamics from a 4 x 4 metric or a scaled ansatz. Objects hold copies of
// what they receive; getters return new objects.
#include <Python.h>

#include <string>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/robotics/shared.h"

namespace qn::py::robotics_area {

namespace {

using robotics::GravityField;
using robotics::GravityWell;
using robotics::ZSpaceDynamics;
using robotics::ZSpaceGeometry;

// A null signature here goes with no_constructor_slots() in the class functions below: such
// objects come from static factories or wrap functions. The two specs with text are for classes
// that have an init slot, and the same text is handed to init_slot.
const ClassSpec kGeometrySpec{"ZSpaceGeometry", "quenlith.robotics", nullptr};
const ClassSpec kWellSpec{"GravityWell", "quenlith.robotics", nullptr};
const ClassSpec kFieldSpec{"GravityField", "quenlith.robotics", "(constant=None)"};
const ClassSpec kDynamicsSpec{"ZSpaceDynamics", "quenlith.robotics", "(geometry=None, gravity=None)"};

struct PyZSpaceGeometry {
  explicit PyZSpaceGeometry(ZSpaceGeometry g) : geometry(std::move(g)) {}
  ZSpaceGeometry geometry;
};

struct PyGravityWell {
  explicit PyGravityWell(GravityWell w) : well(w) {}
  GravityWell well;
};

// This is the one wrapper of the four with a borrow flag, because add_well changes the field after
// construction. The other three are not modified by any method bound here, so they are read
// without a guard. A new mutating method on one of them would need a flag as well.
struct PyGravityField {
  explicit PyGravityField(GravityField f) : field(std::move(f)) {}
  GravityField field;
  BorrowFlag borrow;
};

struct PyZSpaceDynamics {
  explicit PyZSpaceDynamics(ZSpaceDynamics d) : dynamics(std::move(d)) {}
  ZSpaceDynamics dynamics;
};

// Gives the caller its own copy, so later work does not depend on the Python object; an object of
// another class ends in the TypeError that required raises with this argument name.
ZSpaceGeometry geometry_argument(nb::handle value, const char* name) {
  return required(geometry_of(value), value, name, "ZSpaceGeometry");
}

// None, or a copy of a GravityField's contents.
std::optional<GravityField> optional_gravity(const Args& a, size_t i, const char* name) {
  // An absent argument is a valid answer and gives nullopt, while a present object of the wrong
  // class raises. Callers can therefore read nullopt as "no gravity" and not as a failure.
  if (!a.present(i)) return std::nullopt;
  std::optional<GravityField> f = gravity_field_of(a[i]);
  if (!f) wrong_class(name, a[i], "GravityField");
  return f;
}

// ---------------------------------------------------------------- ZSpaceGeometry

nb::object geo_euclidean(nb::handle, Args&) { return wrap_geometry(ZSpaceGeometry{robotics::Euclidean{}}); }

nb::object geo_non_euclidean(nb::handle, Args& a) {
  return wrap_geometry(ZSpaceGeometry{robotics::NonEuclidean{to_f32(a[0], "curvature")}});
}

// Builds the metric row by row in the order given. It checks neither the number of rows nor their
// lengths; the 4 x 4 rule belongs to metric_from_components. time_dilation is converted first, so
// when both arguments are bad it is the one reported.
nb::object geo_general_relativity(nb::handle, Args& a) {
  const float time_dilation = to_f32(a[1], "time_dilation");
  PyObject* raw = sequence_or_throw(a[0], nullptr);
  // The owner takes over the reference in raw, which keeps the sequence alive for the loop and
  // releases it even when a row fails to convert and throws.
  nb::object rows = nb::steal(raw);
  robotics::GeneralRelativity gr;
  // The size is read again on each pass and the row is held by its own reference, because
  // converting numbers may run Python code, and that code could alter the very list being walked.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(raw); ++i) {
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(raw, i));
    gr.metric.push_back(unnamed_f32_list(row));
  }
  // The floor keeps the stored value positive: 0.0 and -2.0 are both stored as 1e-6, while 0.5
  // stays 0.5. std::fmax matters here, since it returns the other operand when one is a NaN.
  gr.time_dilation = std::fmax(time_dilation, 1e-6f);  // a NaN becomes 1e-6 too
  return wrap_geometry(ZSpaceGeometry{std::move(gr)});
}

// The reference points into the Python object, so it must not outlive self.
const ZSpaceGeometry& geometry_self(nb::handle self) {
  return instance_or_throw<PyZSpaceGeometry>(self, "quenlith::robotics::PyZSpaceGeometry").geometry;
}

nb::object geo_metric_norm(nb::handle self, Args& a) {
  const ZSpaceGeometry& g = geometry_self(self);
  const std::vector<float> values = to_f32_list(a[0], "values");
  return float_object(g.metric_norm(values));
}

nb::object geo_kind(nb::handle self, Args&) { return nb::str(geometry_self(self).label()); }

void init_geometry(nb::handle cls) {
  static_method<geo_euclidean>(cls, "euclidean", "()");
  static_method<geo_non_euclidean>(cls, "non_euclidean", "(curvature)");
  static_method<geo_general_relativity>(cls, "general_relativity", "(metric, time_dilation)");
  method<geo_metric_norm>(cls, "metric_norm", "($self, values)");
  property<geo_kind>(cls, "kind");
}

// ---------------------------------------------------------------- GravityWell

nb::object well_newtonian(nb::handle, Args& a) {
  // Called for its effect, with the handle dropped: the class has to be set up before
  // make_instance can build an object of it. The wrap and copy-out functions below begin the same
  // way.
  gravity_well_class();
  // An empty second member is what tells a Newtonian well from a relativistic one, which stores
  // its speed of light there.
  return make_instance<PyGravityWell>(GravityWell{to_f32(a[0], "mass"), std::nullopt});
}

nb::object well_relativistic(nb::handle, Args& a) {
  const float mass = to_f32(a[0], "mass");
  const float speed_of_light = to_f32(a[1], "speed_of_light");
  gravity_well_class();
  return make_instance<PyGravityWell>(GravityWell{mass, speed_of_light});
}

void init_well(nb::handle cls) {
  static_method<well_newtonian>(cls, "newtonian", "(mass)");
  static_method<well_relativistic>(cls, "relativistic", "(mass, speed_of_light)");
}

// ---------------------------------------------------------------- GravityField

nb::object field_init(nb::handle self, Args& a) {
  construct_in_place<PyGravityField>(self, GravityField(opt_f32(a, 0)));
  return nb::none();
}

PyGravityField& field_self(nb::handle self) {
  return instance_or_throw<PyGravityField>(self, "quenlith::robotics::PyGravityField");
}

// Both arguments are converted and checked before the exclusive borrow is taken, so a bad channel
// or well leaves the field untouched and the borrow covers the map update alone.
nb::object field_add_well(nb::handle self, Args& a) {
  PyGravityField& f = field_self(self);
  const std::string channel = to_string(a[0], "channel");
  gravity_well_class();
  const PyGravityWell* w = instance_of<PyGravityWell>(a[1]);
  if (!w) wrong_class("well", a[1], "GravityWell");
  ExclusiveBorrow borrow(f.borrow);
  // A channel holds one well, and adding to it again replaces the old one: mass 1 and then mass 3
  // under the same name leaves a single well of mass 3. The well is copied, so the field keeps no
  // link to the Python object.
  f.field.wells.insert_or_assign(channel, w->well);
  return nb::none();
}

nb::object field_potential(nb::handle self, Args& a) {
  PyGravityField& f = field_self(self);
  // Taken before the arguments are converted, unlike in add_well. Conversion may run Python code,
  // and the shared borrow covers that time too, so an add_well on this field from such code meets
  // a borrow already held.
  SharedBorrow borrow(f.borrow);
  const std::string channel = to_string(a[0], "channel");
  const ZSpaceGeometry geometry = geometry_argument(a[1], "geometry");
  const std::vector<float> values = to_f32_list(a[2], "values");
  // The geometry reduces the whole value list to one norm, and only that number reaches the field.
  // An empty result becomes None in Python, not an error.
  const std::optional<float> p = f.field.potential(channel, geometry.metric_norm(values));
  return p ? float_object(*p) : nb::none();
}

void init_field(nb::handle cls) {
  method<field_add_well>(cls, "add_well", "($self, channel, well)");
  method<field_potential>(cls, "potential", "($self, channel, geometry, values)");
}

// ---------------------------------------------------------------- ZSpaceDynamics

nb::object dynamics_init(nb::handle self, Args& a) {
  ZSpaceDynamics d;
  if (a.present(0)) d.geometry = geometry_argument(a[0], "geometry");
  d.gravity = optional_gravity(a, 1, "gravity");
  construct_in_place<PyZSpaceDynamics>(self, std::move(d));
  return nb::none();
}

nb::object dynamics_geometry(nb::handle self, Args&) {
  return wrap_geometry(instance_or_throw<PyZSpaceDynamics>(self, "quenlith::robotics::PyZSpaceDynamics").dynamics.geometry);
}

void init_dynamics(nb::handle cls) { property<dynamics_geometry>(cls, "geometry"); }

// ---------------------------------------------------------------- relativity functions

using Components = std::vector<std::vector<double>>;

// Reads nested sequences as doubles and accepts any shape; metric_from_components judges the shape
// afterwards. Three rows holding a non-number therefore fail on the number, not on the row count.
Components components_argument(nb::handle value) {
  return to_list_of(value, "components", [](nb::handle row, const char* n) {
    return to_list_of(row, n, [](nb::handle item, const char* m) { return to_f64(item, m); });
  });
}

robotics::Metric4 metric_from_components(const Components& rows) {
  if (rows.size() != 4) throw_value_error("metric tensor must have four rows");
  for (const auto& row : rows)
    if (row.size() != 4) throw_value_error("metric tensor rows must have four entries");
  robotics::Metric4 g;
  // The checks above make all sixteen reads valid, so they must stay ahead of this loop. Each
  // entry is narrowed from double to float, so 0.1 is kept only to float precision.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) g[i][j] = static_cast<float>(rows[i][j]);
  return g;
}

nb::object geometry_from_metric_fn(nb::handle, Args& a) {
  const Components rows = components_argument(a[0]);
  return wrap_geometry(robotics_unwrap(robotics::geometry_from_metric(metric_from_components(rows))));
}

nb::object dynamics_from_metric_fn(nb::handle, Args& a) {
  const Components rows = components_argument(a[0]);
  std::optional<GravityField> gravity = optional_gravity(a, 1, "gravity");
  // The shape check comes after the gravity check: given both a 3-row metric and a wrong gravity
  // object, the caller sees the TypeError for gravity.
  const robotics::Metric4 g = metric_from_components(rows);
  return wrap_dynamics(robotics_unwrap(robotics::dynamics_from_metric(g, std::move(gravity))));
}

// All three arguments are converted before the ansatz text is parsed, so a scale or gravity of the
// wrong type is reported ahead of a refused ansatz. An error result from the derivation becomes a
// ValueError through robotics_unwrap.
nb::object dynamics_from_ansatz_fn(nb::handle, Args& a) {
  const std::string ansatz = to_string(a[0], "ansatz");
  const double scale = arg_f64(a, 1, 1.0);
  std::optional<GravityField> gravity = optional_gravity(a, 2, "gravity");
  return wrap_dynamics(robotics_unwrap(
      robotics::dynamics_from_ansatz(robotics::MetricAnsatz::parse(ansatz), scale, std::move(gravity))));
}

}  // namespace

nb::handle zspace_geometry_class() {
  return class_once<PyZSpaceGeometry>(kGeometrySpec, init_geometry, no_constructor_slots());
}
nb::handle gravity_well_class() { return class_once<PyGravityWell>(kWellSpec, init_well, no_constructor_slots()); }
nb::handle gravity_field_class() {
  return class_once<PyGravityField>(kFieldSpec, init_field, init_slot<field_init>(kFieldSpec.text_signature));
}
nb::handle zspace_dynamics_class() {
  return class_once<PyZSpaceDynamics>(kDynamicsSpec, init_dynamics,
                                      init_slot<dynamics_init>(kDynamicsSpec.text_signature));
}

nb::object wrap_geometry(ZSpaceGeometry geometry) {
  zspace_geometry_class();
  return make_instance<PyZSpaceGeometry>(std::move(geometry));
}

nb::object wrap_dynamics(ZSpaceDynamics dynamics) {
  zspace_dynamics_class();
  return make_instance<PyZSpaceDynamics>(std::move(dynamics));
}

std::optional<ZSpaceGeometry> geometry_of(nb::handle value) {
  zspace_geometry_class();
  const PyZSpaceGeometry* g = instance_of<PyZSpaceGeometry>(value);
  if (!g) return std::nullopt;
  return g->geometry;
}

// The shared borrow lasts until the returned copy has been made, since the guard is destroyed only
// after the return value is built. The copy carries all wells, and later add_well calls do not
// reach it.
std::optional<GravityField> gravity_field_of(nb::handle value) {
  gravity_field_class();
  PyGravityField* f = instance_of<PyGravityField>(value);
  if (!f) return std::nullopt;
  SharedBorrow borrow(f->borrow);
  return f->field;
}

std::optional<ZSpaceDynamics> dynamics_of(nb::handle value) {
  zspace_dynamics_class();
  const PyZSpaceDynamics* d = instance_of<PyZSpaceDynamics>(value);
  if (!d) return std::nullopt;
  return d->dynamics;
}

// The order here does not matter, because register_robotics_module looks entries up by name. The
// spelling does: a name that does not match one in kRoboticsNames exactly is left out without an
// error. The class functions return plain handles, so nb::borrow takes the reference that Entries
// owns.
void geometry_entries(Entries& out) {
  out.emplace_back("GravityField", nb::borrow(gravity_field_class()));
  out.emplace_back("GravityWell", nb::borrow(gravity_well_class()));
  out.emplace_back("ZSpaceDynamics", nb::borrow(zspace_dynamics_class()));
  out.emplace_back("ZSpaceGeometry", nb::borrow(zspace_geometry_class()));
  out.emplace_back("relativity_geometry_from_metric",
                   function<geometry_from_metric_fn>("relativity_geometry_from_metric", "(components)"));
  out.emplace_back("relativity_dynamics_from_metric",
                   function<dynamics_from_metric_fn>("relativity_dynamics_from_metric", "(components, gravity=None)"));
  out.emplace_back("relativity_dynamics_from_ansatz",
                   function<dynamics_from_ansatz_fn>("relativity_dynamics_from_ansatz",
                                                     "(ansatz, scale=1.0, gravity=None)"));
}

}  // namespace qn::py::robotics_area
