// The fractal bridge: patches are read by attribute name ("density",
// "support", "dimension", "zoom", in this order, each once); a value that is
// missing or does not convert takes its default. Only exceptions derived from
// Exception are discarded that way: KeyboardInterrupt, SystemExit and other
// BaseException subclasses propagate.
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "kits/qr/fractal_bridge.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/qr/qr.h"

namespace qn::py {

namespace {

using qr::FractalQuantumSession;
using qr::PatchView;

// ingest and clear take the flag exclusively, the readers share it, so a session is not changed
// while one of its values is being read.
struct PyFractalQuantumSession {
  explicit PyFractalQuantumSession(FractalQuantumSession s) : session(std::move(s)) {}
  FractalQuantumSession session;
  BorrowFlag borrow;
};

const ClassSpec kSessionSpec{"FractalQuantumSession", kQrModulePath, "(studio, threshold=0.0, eta_scale=1.0)"};

// Reads attribute `name` of `patch` and converts it; nullopt when either step
// raises an Exception (which is cleared). Other exceptions propagate.
template <class Convert>
auto read_attribute(nb::handle patch, const char* name, Convert&& convert)
    -> std::optional<decltype(convert(nb::handle()))> {
  try {
    PyObject* value = PyObject_GetAttrString(patch.ptr(), name);
    if (!value) throw nb::python_error();
    // Takes over the new reference at once, so it is released whether the conversion returns or
    // throws.
    nb::object owned = nb::steal(value);
    return convert(nb::handle(owned));
  } catch (nb::python_error& e) {
    // A missing attribute and a failed conversion both end here and look the same to the caller.
    // An error that is not a nb::python_error is not caught and leaves the function.
    if (e.matches(PyExc_Exception)) return std::nullopt;
    throw;
  }
}

// Separate statements fix the order in which the patch's Python code runs; folding them into the
// arguments of from_values would leave that order unspecified.
PatchView read_patch(nb::handle patch) {
  auto density = read_attribute(patch, "density", [](nb::handle v) { return fracconv::to_f64_list(v, "density"); });
  auto support = read_attribute(patch, "support", [](nb::handle v) -> std::optional<std::pair<double, double>> {
    // A list such as [0.0, 1.0] is not accepted: it counts as no support and takes the default,
    // without an error.
    if (!PyTuple_Check(v.ptr()) || PyTuple_GET_SIZE(v.ptr()) != 2) return std::nullopt;
    nb::object first = nb::borrow(PyTuple_GET_ITEM(v.ptr(), 0));
    nb::object second = nb::borrow(PyTuple_GET_ITEM(v.ptr(), 1));
    return std::pair{to_f64(first, "support"), to_f64(second, "support")};
  });
  auto dimension = read_attribute(patch, "dimension", [](nb::handle v) { return to_f64(v, "dimension"); });
  auto zoom = read_attribute(patch, "zoom", [](nb::handle v) { return to_f64(v, "zoom"); });
  // The support value is an optional inside an optional: the outer one is empty if reading raised,
  // the inner one if the value was no pair. Both collapse to nullopt here.
  return PatchView::from_values(std::move(density), support ? *support : std::nullopt, dimension, zoom);
}

// Throws a TypeError for an object whose __init__ has not built a session, before its borrow flag
// is used.
PyFractalQuantumSession& session_of(nb::handle self) {
  if (auto* p = instance_of<PyFractalQuantumSession>(self)) return *p;
  throw_type_error("FractalQuantumSession is not initialised");
}

// Runs fn on a const session under a shared borrow that lasts until the Python result is built, so
// fn must copy what it returns out of the session.
template <class Fn>
nb::object read_session(nb::handle self, Fn&& fn) {
  PyFractalQuantumSession& obj = session_of(self);
  SharedBorrow borrow(obj.borrow);
  return fn(static_cast<const FractalQuantumSession&>(obj.session));
}

nb::object session_init(nb::handle self, Args& a) {
  // A copy of the studio's configuration: configuring the studio later does not affect this
  // session.
  const qr::QuantumOverlayConfig config = studio_config_arg(a[0], "studio");
  const double threshold = arg_f64(a, 1, 0.0);
  const double eta_scale = arg_f64(a, 2, 1.0);
  construct_in_place<PyFractalQuantumSession>(self, FractalQuantumSession(config, threshold, eta_scale));
  return nb::none();
}

void init_session_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return read_session(self, [](const FractalQuantumSession& s) -> nb::object { return nb::float_(s.threshold()); });
  }>(cls, "threshold");
  property<[](nb::handle self, Args&) -> nb::object {
    return read_session(self, [](const FractalQuantumSession& s) -> nb::object { return nb::float_(s.eta_scale()); });
  }>(cls, "eta_scale");
  property<[](nb::handle self, Args&) -> nb::object {
    return read_session(self, [](const FractalQuantumSession& s) -> nb::object { return nb::int_(s.ingested()); });
  }>(cls, "ingested");
  method<[](nb::handle self, Args& a) -> nb::object {
    // Converted before the borrow is taken, so a bad weight fails without locking the session or
    // reading the patch.
    const double weight = arg_f64(a, 1, 1.0);
    PyFractalQuantumSession& obj = session_of(self);
    // A patch attribute that calls back into this session meets the held flag and cannot change
    // the session halfway through an ingest.
    ExclusiveBorrow borrow(obj.borrow);  // held while the patch's attributes run
    const PatchView patch = read_patch(a[0]);
    return wrap_resonance(obj.session.ingest(patch, weight));
  }>(cls, "ingest", "($self, patch, weight=1.0)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_session(self, [](const FractalQuantumSession& s) { return wrap_resonance(s.resonance()); });
  }>(cls, "resonance", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    std::optional<double> threshold;
    // Without a threshold an empty optional is passed on, which leaves the choice to the session.
    if (a.present(0)) threshold = to_f64(a[0], "threshold");
    return read_session(self, [&](const FractalQuantumSession& s) { return wrap_measurement(s.measure(threshold)); });
  }>(cls, "measure", "($self, *, threshold=None)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyFractalQuantumSession& obj = session_of(self);
    ExclusiveBorrow borrow(obj.borrow);
    obj.session.clear();
    return nb::none();
  }>(cls, "clear", "($self)");
}

// ------------------------------------------------------------------ functions

nb::object resonance_from_fractal_patch(nb::handle, Args& a) {
  // Converted first, so a bad eta_scale fails before the patch's attributes run.
  const double eta_scale = arg_f64(a, 1, 1.0);
  return wrap_resonance(qr::resonance_from_fractal_patch(read_patch(a[0]), eta_scale));
}

// A single patch needs no session: its resonance is overlaid on the studio's configuration and
// measured at the given threshold directly.
nb::object quantum_measurement_from_fractal(nb::handle, Args& a) {
  const qr::QuantumOverlayConfig config = studio_config_arg(a[0], "studio");
  const double threshold = arg_f64(a, 2, 0.0);
  const double eta_scale = arg_f64(a, 3, 1.0);
  const qr::ZResonance r = qr::resonance_from_fractal_patch(read_patch(a[1]), eta_scale);
  return wrap_measurement(qr::QuantumRealityStudio::overlay(config, r).measure(threshold));
}

// The next item of an iterator; nullopt when it is exhausted (an exception
// raised by the iterator propagates).
std::optional<nb::object> next_item(nb::handle iterator) {
  // Null means either the end or an error, and the error indicator is what separates them; without
  // that test a failing generator would look like a short one.
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item) return nb::steal(item);
  if (PyErr_Occurred()) throw nb::python_error();
  return std::nullopt;
}

nb::object iterator_of(nb::handle iterable) {
  PyObject* it = PyObject_GetIter(iterable.ptr());
  if (!it) throw nb::python_error();
  return nb::steal(it);
}

// Pulls patches and weights in step and ingests as it goes, so generators work and no list is
// built. An error midway discards the local session, and the caller sees no partial result.
nb::object quantum_measurement_from_fractal_sequence(nb::handle, Args& a) {
  const qr::QuantumOverlayConfig config = studio_config_arg(a[0], "studio");
  const double threshold = arg_f64(a, 3, 0.0);
  const double eta_scale = arg_f64(a, 4, 1.0);
  // No borrow flag is needed, because Python code run by the iterators or patches has no way to
  // reach this local session.
  FractalQuantumSession session(config, threshold, eta_scale);
  nb::object patches = iterator_of(a[1]);
  std::optional<nb::object> weights;
  if (a.present(2)) weights = iterator_of(a[2]);
  for (;;) {
    std::optional<nb::object> patch = next_item(patches);
    if (!weights) {
      if (!patch) break;
      session.ingest(read_patch(*patch), 1.0);
      continue;
    }
    std::optional<nb::object> weight = next_item(*weights);
    // Both iterators are advanced before comparing. With three patches and two weights, two
    // patches are ingested and the third turn finds a patch without a weight, which is a
    // ValueError.
    if (!patch && !weight) break;
    if (!patch || !weight) throw_value_error("patches and weights must have the same length");
    const double w = PyFloat_AsDouble(weight->ptr());
    // -1.0 is also a legal weight, so the value signals failure only together with a pending
    // exception.
    if (w == -1.0 && PyErr_Occurred()) throw nb::python_error();
    session.ingest(read_patch(*patch), w);
  }
  // The threshold already went into the session's constructor, so none is given again.
  return wrap_measurement(session.measure(std::nullopt));
}

}  // namespace

nb::handle fractal_quantum_session_class() {
  return class_once<PyFractalQuantumSession>(kSessionSpec, init_session_class,
                                             init_slot<session_init>(kSessionSpec.text_signature));
}

// The functions read arguments by position in these signatures. In the last one weights is 2,
// threshold 3 and eta_scale 4, since the bare star takes no index.
void add_fractal_functions(nb::handle module) {
  def<resonance_from_fractal_patch>(module, "resonance_from_fractal_patch", "(patch, eta_scale=1.0)");
  def<quantum_measurement_from_fractal>(module, "quantum_measurement_from_fractal",
                                        "(studio, patch, threshold=0.0, eta_scale=1.0)");
  def<quantum_measurement_from_fractal_sequence>(
      module, "quantum_measurement_from_fractal_sequence",
      "(studio, patches, *, weights=None, threshold=0.0, eta_scale=1.0)");
}

}  // namespace qn::py
