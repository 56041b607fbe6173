// FractalCanvas, InfiniteZSpacePatch, CanvasSnapshot and ChronoSnapshot. These
// classes may be used from any thread; a method that changes an object borrows
// it exclusively.
#include <cmath>
#include <cstdio>
#include <limits>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/vision/objects.h"
#include "util/fmt_float.h"

namespace qn::py {
namespace {

using vision::ChronoSnapshot;

// Builds four Python classes over C++ canvas, patch and chrono records, and copies record contents
// out as fresh Python floats, lists and dicts. A chrono summary arrives either as one Python
// object or as separate keyword values, and both routes meet in summary_from, whose array order
// has to match the key table. A canvas object stores a dimension that its emit methods use when
// the call gives none, and each emit yields a new patch object. Canvas and canvas snapshot objects
// carry a borrow flag because they have setters; patch and chrono objects offer no setter and
// carry none. Each wrap function asks for its class first, so that the type exists before an
// instance is allocated.
constexpr const char* kCanvasInit = "(dimension=2.0, capacity=32, width=64, height=64)";
constexpr const char* kChronoInit = "(summary, *, dt=0.0)";
const ClassSpec kFractalSpec{"FractalCanvas", kVisionModule, kCanvasInit};
const ClassSpec kPatchSpec{"InfiniteZSpacePatch", kVisionModule, nullptr};
// The module given here is the package root, unlike the other three specs, so the class reports
// "quenlith" as its home.
const ClassSpec kCanvasSnapshotSpec{"CanvasSnapshot", "quenlith", nullptr};
const ClassSpec kChronoSpec{"ChronoSnapshot", kVisionModule, kChronoInit};

// Order matters: entry 0 is the integer frame count and entry i + 1 fills v[i] in read_summary.
// For example "mean_energy" is entry 6, lands in v[5], and summary_from reads v[5] as mean_energy.
// Moving a key means moving the matching line there and the argument in from_values.
constexpr const char* kSummaryKeys[] = {"frames",      "duration",       "latest_timestamp", "mean_drift",
                                        "mean_abs_drift", "drift_std",    "mean_energy",      "energy_std",
                                        "mean_decay",  "min_energy",     "max_energy"};

// The borrow flag guards dimension: set_dimension takes it exclusively, while the getter and the
// emit methods share it.
struct PyFractalCanvas {
  PyFractalCanvas(pure::CanvasProjector c, float d) : canvas(std::move(c)), dimension(d) {}
  pure::CanvasProjector canvas;
  float dimension;
  BorrowFlag borrow;
};

// Widening to double is exact, so Python shows the stored f32 value: 0.1f appears as
// 0.10000000149011612, not 0.1.
nb::object f(float v) { return nb::float_(static_cast<double>(v)); }

// Builds new lists on each call, so a caller who edits the result does not change the C++ rows.
// Rows may differ in length, and an empty input gives an empty list.
nb::object rows_list(const std::vector<std::vector<float>>& rows) {
  nb::list out = new_list();
  for (const auto& row : rows) {
    nb::list r = new_list();
    for (float v : row) r.append(f(v));
    out.append(r);
  }
  return out;
}

// Summary fields from the already converted values (frames first).
telemetry::ChronoSummary summary_from(std::uint64_t frames, const float (&v)[10]) {
  telemetry::ChronoSummary s;
  s.frames = frames;
  s.duration = v[0];
  s.latest_timestamp = v[1];
  s.mean_drift = v[2];
  s.mean_abs_drift = v[3];
  s.drift_std = v[4];
  s.mean_energy = v[5];
  s.energy_std = v[6];
  s.mean_decay = v[7];
  s.min_energy = v[8];
  s.max_energy = v[9];
  return s;
}

// The interpreter's own conversions (no argument name in their errors).
std::uint64_t plain_u64(nb::handle value) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}
// The value -1.0 is both a legal result and the error mark, hence the second test. The double is
// then narrowed to f32, so digits beyond single precision are lost.
float plain_f32(nb::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return static_cast<float>(v);
}

// Accepts a dict, or any other object that has the eleven names as attributes. Extra keys or
// attributes are ignored, and both branches fill the same array for summary_from.
telemetry::ChronoSummary read_summary(nb::handle summary) {
  std::uint64_t frames = 0;
  float v[10] = {};
  if (PyDict_Check(summary.ptr())) {
    // The dict lookup returns borrowed references. Owning all eleven before the first conversion
    // keeps them alive even if a conversion runs Python code that alters the dict. It also means a
    // missing key is reported before a bad value in another key.
    nb::object held[11];
    for (int i = 0; i < 11; ++i) {
      PyObject* item = PyDict_GetItemString(summary.ptr(), kSummaryKeys[i]);
      if (!item) throw_value_error(std::string("summary missing key '") + kSummaryKeys[i] + "'");
      held[i] = nb::borrow(item);
    }
    frames = plain_u64(held[0]);
    for (int i = 0; i < 10; ++i) v[i] = plain_f32(held[i + 1]);
  } else {
    // Here each attribute is read and converted before the next one is read, so the first failing
    // name decides the error, be it a missing attribute or a bad value.
    for (int i = 0; i < 11; ++i) {
      PyObject* attr = PyObject_GetAttrString(summary.ptr(), kSummaryKeys[i]);
      if (!attr) throw_pending();
      nb::object held = nb::steal(attr);
      if (i == 0) frames = plain_u64(held);
      else v[i - 1] = plain_f32(held);
    }
  }
  return summary_from(frames, v);
}

const ChronoSnapshot& chrono_of(nb::handle s) {
  return instance_or_throw<PyChronoSnapshot>(s, "ChronoSnapshot").snapshot;
}

nb::object summary_dict(const telemetry::ChronoSummary& s) {
  nb::dict d = new_dict();
  d["frames"] = uint_object(s.frames);
  d["duration"] = f(s.duration);
  d["latest_timestamp"] = f(s.latest_timestamp);
  d["mean_drift"] = f(s.mean_drift);
  d["mean_abs_drift"] = f(s.mean_abs_drift);
  d["drift_std"] = f(s.drift_std);
  d["mean_energy"] = f(s.mean_energy);
  d["energy_std"] = f(s.energy_std);
  d["mean_decay"] = f(s.mean_decay);
  d["min_energy"] = f(s.min_energy);
  d["max_energy"] = f(s.max_energy);
  return d;
}

// dt is converted before the summary is read, so when both are bad the caller sees the error for
// dt.
nb::object chrono_init(nb::handle self, Args& a) {
  const float dt = a.given(1) ? to_f32(a[1], "dt") : 0.0f;
  const telemetry::ChronoSummary summary = read_summary(a[0]);
  construct_in_place<PyChronoSnapshot>(self, PyChronoSnapshot{ChronoSnapshot::make(summary, dt)});
  return nb::none();
}

nb::object chrono_from_values(nb::handle, Args& a) {
  const std::uint64_t frames = to_u64(a[0], "frames");
  float v[10];
  // Arguments 1 to 10 follow the order of kSummaryKeys, so argument i + 1 goes to v[i]; dt comes
  // last, at index 11. Unlike read_summary, these conversions put the argument name in their
  // errors.
  for (int i = 0; i < 10; ++i) v[i] = to_f32(a[i + 1], a.name(i + 1));
  const float dt = a.given(11) ? to_f32(a[11], "dt") : 0.0f;
  return wrap_chrono_snapshot(ChronoSnapshot::make(summary_from(frames, v), dt));
}

PyObject* chrono_repr(PyObject* self) {
  return text_slot_call([&] {
    const ChronoSnapshot& s = chrono_of(self);
    return "ChronoSnapshot(timestamp=" + util::format_fixed_c(s.timestamp, 6) + ", dt=" +
           util::format_fixed_c(s.dt, 6) + ", frames=" + std::to_string(s.summary.frames) + ")";
  });
}

// The getters and methods build their results from the stored snapshot at each call; summary
// returns a new dict, so edits to it do not reach the snapshot.
void init_chrono(nb::handle cls) {
  static_method<chrono_from_values>(cls, "from_values",
                                    "(*, frames, duration, latest_timestamp, mean_drift, mean_abs_drift, drift_std, "
                                    "mean_energy, energy_std, mean_decay, min_energy, max_energy, dt=0.0)");
  property<[](nb::handle s, Args&) -> nb::object { return f(chrono_of(s).timestamp); }>(cls, "timestamp");
  property<[](nb::handle s, Args&) -> nb::object { return f(chrono_of(s).dt); }>(cls, "dt");
  method<[](nb::handle s, Args&) -> nb::object { return summary_dict(chrono_of(s).summary); }>(cls, "summary",
                                                                                               "($self)");
  method<[](nb::handle s, Args&) -> nb::object { return chrono_snapshot_dict(chrono_of(s)); }>(cls, "to_dict",
                                                                                               "($self)");
}

// InfiniteZSpacePatch.

const pure::InfiniteZSpacePatch& patch_of(nb::handle s) {
  return instance_or_throw<PyInfiniteZSpacePatch>(s, "InfiniteZSpacePatch").patch;
}

void init_patch(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return f(patch_of(s).dimension); }>(cls, "dimension");
  property<[](nb::handle s, Args&) -> nb::object { return f(patch_of(s).zoom); }>(cls, "zoom");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& support = patch_of(s).support;
    return nb::make_tuple(f(support.first), f(support.second));
  }>(cls, "support");
  property<[](nb::handle s, Args&) -> nb::object { return float_list(patch_of(s).mellin_weights); }>(
      cls, "mellin_weights");
  property<[](nb::handle s, Args&) -> nb::object { return float_list(patch_of(s).density); }>(cls, "density");
  // eta_bar is computed by the patch when called, not read from a stored field, which is why it is
  // a method and not a property.
  method<[](nb::handle s, Args&) -> nb::object { return f(patch_of(s).eta_bar()); }>(cls, "eta_bar", "($self)");
}

// FractalCanvas.

PyFractalCanvas& canvas_of(nb::handle s) { return instance_or_throw<PyFractalCanvas>(s, "FractalCanvas"); }

nb::object canvas_init(nb::handle self, Args& a) {
  const float dimension = a.given(0) ? to_f32(a[0], "dimension") : 2.0f;
  const std::size_t capacity = a.given(1) ? to_usize(a[1], "capacity") : 32;
  const std::size_t width = a.given(2) ? to_usize(a[2], "width") : 64;
  const std::size_t height = a.given(3) ? to_usize(a[3], "height") : 64;
  // Small sizes are raised instead of refused: capacity 1 becomes 4, and a width or height of 0
  // becomes 1. Other failures of create still surface as a tensor error, before any object is
  // constructed.
  auto canvas = pure::CanvasProjector::create(std::max<std::size_t>(capacity, 4), std::max<std::size_t>(width, 1),
                                              std::max<std::size_t>(height, 1));
  if (!canvas) throw_tensor_error(canvas.error());
  construct_in_place<PyFractalCanvas>(self, std::move(*canvas), dimension);
  return nb::none();
}

// One emit: arguments converted first, absent ones (or None) defaulted.
nb::object emit(nb::handle s, const Args& a, std::size_t dim_i, std::size_t zoom_i, std::size_t steps_i) {
  PyFractalCanvas& c = canvas_of(s);
  const std::optional<float> dimension = a.present(dim_i) ? std::optional(to_f32(a[dim_i], "dimension")) : std::nullopt;
  const std::optional<float> zoom = a.present(zoom_i) ? std::optional(to_f32(a[zoom_i], "zoom")) : std::nullopt;
  const std::size_t steps = a.present(steps_i) ? to_usize(a[steps_i], "steps") : 96;
  // Taken after the conversions, since those may run Python code that calls back into this canvas,
  // for instance set_dimension, which needs the flag exclusively.
  SharedBorrow borrow(c.borrow);
  // A missing zoom means infinity, and a missing dimension means the canvas's current one. The
  // override applies to this patch alone and is not stored.
  auto patch = pure::emit_zspace_patch(steps, dimension.value_or(c.dimension),
                                       zoom.value_or(std::numeric_limits<float>::infinity()));
  if (!patch) throw_tensor_error(patch.error());
  return wrap_infinite_patch(std::move(*patch));
}

void init_canvas(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object {
    PyFractalCanvas& c = canvas_of(s);
    SharedBorrow borrow(c.borrow);
    return f(c.dimension);
  }>(cls, "dimension");
  method<[](nb::handle s, Args& a) -> nb::object {
    PyFractalCanvas& c = canvas_of(s);
    // Converted before the exclusive borrow, so a bad argument leaves the old dimension in place
    // and no Python code runs while the flag is held.
    const float dimension = to_f32(a[0], "dimension");
    ExclusiveBorrow borrow(c.borrow);
    c.dimension = dimension;
    return nb::none();
  }>(cls, "set_dimension", "($self, dimension)");
  method<[](nb::handle s, Args& a) -> nb::object { return emit(s, a, 0, 1, 2); }>(
      cls, "emit_zspace_patch", "($self, dimension=None, zoom=None, steps=None)");
  method<[](nb::handle s, Args& a) -> nb::object {
    PyFractalCanvas& c = canvas_of(s);
    const std::optional<float> dimension = a.present(0) ? std::optional(to_f32(a[0], "dimension")) : std::nullopt;
    SharedBorrow borrow(c.borrow);
    auto patch = pure::emit_zspace_patch_default(dimension.value_or(c.dimension));
    if (!patch) throw_tensor_error(patch.error());
    return wrap_infinite_patch(std::move(*patch));
  }>(cls, "emit_zspace_infinite", "($self, dimension=None)");
  method<[](nb::handle s, Args& a) -> nb::object { return emit(s, a, 2, 0, 1); }>(
      cls, "emit_infinite_z", "($self, zoom=None, steps=None, dimension=None)");
}

// CanvasSnapshot.

PyCanvasSnapshot& snapshot_of(nb::handle s) { return instance_or_throw<PyCanvasSnapshot>(s, "CanvasSnapshot"); }

// One getter body for the three row matrices; the member pointer picks which one, and the shared
// borrow lasts until the copy into lists is finished.
template <auto Member>
nb::object rows_property(nb::handle s, Args&) {
  PyCanvasSnapshot& p = snapshot_of(s);
  SharedBorrow borrow(p.borrow);
  return rows_list(p.data.*Member);
}

void set_patch(nb::handle s, nb::handle value) {
  std::optional<std::vector<std::vector<float>>> patch;
  // None clears the patch. The whole value is converted into a local first, so a bad row raises
  // with the stored patch untouched.
  if (value.ptr() != Py_None)
    patch = to_list_of(value, "patch", [](nb::handle row, const char* name) { return to_f32_list(row, name); });
  PyCanvasSnapshot& p = snapshot_of(s);
  ExclusiveBorrow borrow(p.borrow);
  p.data.patch = std::move(patch);
}

nb::object get_patch(nb::handle s, Args&) {
  PyCanvasSnapshot& p = snapshot_of(s);
  SharedBorrow borrow(p.borrow);
  return p.data.patch ? rows_list(*p.data.patch) : nb::none();
}

// The column count is that of the first row, and 0 when there are no rows: two rows of three give
// (2, 3), an empty canvas gives (0, 0).
PyObject* canvas_snapshot_repr(PyObject* self) {
  return text_slot_call([&] {
    PyCanvasSnapshot& p = snapshot_of(self);
    const auto& canvas = p.data.canvas;
    return "CanvasSnapshot(canvas_shape=(" + std::to_string(canvas.size()) + ", " +
           std::to_string(canvas.empty() ? 0 : canvas[0].size()) + "))";
  });
}

void init_canvas_snapshot(nb::handle cls) {
  property<rows_property<&CanvasSnapshotData::canvas>>(cls, "canvas");
  property<rows_property<&CanvasSnapshotData::hypergrad>>(cls, "hypergrad");
  property<rows_property<&CanvasSnapshotData::realgrad>>(cls, "realgrad");
  property<[](nb::handle s, Args&) -> nb::object {
    PyCanvasSnapshot& p = snapshot_of(s);
    SharedBorrow borrow(p.borrow);
    nb::dict out = new_dict();
    for (const auto& [tape, norms] : p.data.summary) {
      // One inner dict per tape, all newly built, so changing the result leaves the stored norms
      // alone.
      nb::dict d = new_dict();
      for (const auto& [key, value] : norms) d[key.c_str()] = f(value);
      out[tape.c_str()] = d;
    }
    return out;
  }>(cls, "summary");
  property_rw<get_patch, set_patch>(cls, "patch");
}

}  // namespace

nb::handle chrono_snapshot_class() {
  // Called for its effect only. The class also needs a repr slot, so the slot table is written out
  // below, ended by the zero entry that Python requires.
  init_slot<chrono_init>(kChronoInit);
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<chrono_init>)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&chrono_repr)},
                                      {0, nullptr}};
  return class_once<PyChronoSnapshot>(kChronoSpec, init_chrono, slots, true);
}

nb::handle infinite_patch_class() {
  return class_once<PyInfiniteZSpacePatch>(kPatchSpec, init_patch, no_constructor_slots(), true);
}

nb::handle canvas_snapshot_class() {
  static const PyType_Slot extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&canvas_snapshot_repr)}, {0, nullptr}};
  return class_once<PyCanvasSnapshot>(kCanvasSnapshotSpec, init_canvas_snapshot, no_constructor_slots(extra), true);
}

nb::handle fractal_canvas_class() {
  return class_once<PyFractalCanvas>(kFractalSpec, init_canvas, init_slot<canvas_init>(kCanvasInit), true);
}

nb::object wrap_canvas_snapshot(CanvasSnapshotData data) {
  // Creates the class if needed; nb::type below depends on the type being registered already.
  canvas_snapshot_class();
  nb::object obj = nb::inst_alloc(nb::type<PyCanvasSnapshot>());
  // inst_alloc gives raw storage, so the record is built in place with a fresh borrow flag.
  // Marking it ready afterwards tells nanobind that the value exists and must be destroyed with
  // the object.
  new (nb::inst_ptr<PyCanvasSnapshot>(obj)) PyCanvasSnapshot{std::move(data), {}};
  nb::inst_mark_ready(obj);
  return obj;
}

nb::object wrap_infinite_patch(pure::InfiniteZSpacePatch patch) {
  infinite_patch_class();
  return make_instance<PyInfiniteZSpacePatch>(PyInfiniteZSpacePatch{std::move(patch)});
}

nb::object wrap_chrono_snapshot(const ChronoSnapshot& snapshot) {
  chrono_snapshot_class();
  return make_instance<PyChronoSnapshot>(PyChronoSnapshot{snapshot});
}

// Nests the summary under its own key, so the result has three keys: timestamp, dt and summary.
// The stream classes use this same form in their to_dict.
nb::object chrono_snapshot_dict(const ChronoSnapshot& s) {
  nb::dict d = new_dict();
  d["timestamp"] = f(s.timestamp);
  d["dt"] = f(s.dt);
  d["summary"] = summary_dict(s.summary);
  return d;
}

}  // namespace qn::py
