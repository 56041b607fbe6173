// The Z-space introspection classes and functions. Every object is a snapshot
// holding its own copy; the hub is read once per call. SoftlogicZFeedback
// objects belong to their creating thread. The interpreter lock is held
// throughout.
#include "python/frac/zspace_introspect.h"

#include <cstring>
#include <string>

#include "telemetry/telemetry_hub.h"
#include "telemetry/zspace/zspace_region.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/thread_bound.h"
#include "util/fmt_float.h"

namespace qn::py {
namespace {

using telemetry::SoftlogicEllipticSample;
using telemetry::SoftlogicZFeedback;
using telemetry::ZSpaceRadiusBand;
using telemetry::ZSpaceRegionDescriptor;
using telemetry::ZSpaceRegionKey;
using telemetry::ZSpaceSpinBand;

// All the specs share this path, so the classes report the submodule as their home even when they
// are reached through the root module.
constexpr const char* kModulePath = "quenlith.zspace";
// Used only for the thread check in feedback_self; the error for an uninitialised object uses the
// Python class name instead.
constexpr const char* kFeedbackTypeName = "quenlith::introspect::PySoftlogicZFeedback";

// The leading star makes all seven arguments keyword-only. Their order gives the indexes a[0] to
// a[6] in descriptor_init. The same constant goes to the class spec and to the init slot, so the
// two cannot drift apart.
constexpr const char* kDescriptorInit =
    "(*, spin_alignment, normalized_radius, curvature_radius, geodesic_radius, sheet_index, sheet_count, "
    "topological_sector)";

// A null third field means there is no constructor signature. Only the descriptor has one; the
// other classes are filled from C++ through the wrap functions.
const ClassSpec kSpinBandSpec{"ZSpaceSpinBand", kModulePath, nullptr};
const ClassSpec kRadiusBandSpec{"ZSpaceRadiusBand", kModulePath, nullptr};
const ClassSpec kRegionKeySpec{"ZSpaceRegionKey", kModulePath, nullptr};
const ClassSpec kDescriptorSpec{"ZSpaceRegionDescriptor", kModulePath, kDescriptorInit};
const ClassSpec kEllipticSpec{"SoftlogicEllipticSample", kModulePath, nullptr};
const ClassSpec kFeedbackSpec{"SoftlogicZFeedback", kModulePath, nullptr};

// Each Python class has its own C++ holder type, because class_once, make_instance and instance_of
// are all selected by that type. Wrapping the telemetry value directly would tie the binding to
// the telemetry type itself.
struct PySpinBand {
  ZSpaceSpinBand band;
};
struct PyRadiusBand {
  ZSpaceRadiusBand band;
};
struct PyRegionKey {
  ZSpaceRegionKey key;
};
struct PyRegionDescriptor {
  ZSpaceRegionDescriptor descriptor;
};
struct PyEllipticSample {
  SoftlogicEllipticSample sample;
};
struct PySoftlogicZFeedback {
  explicit PySoftlogicZFeedback(SoftlogicZFeedback f) : feedback(std::move(f)) {}
  SoftlogicZFeedback feedback;
  // Constructed along with the holder, so it belongs to the thread that ran wrap_feedback. It is
  // the only holder here with such a member; the other snapshots carry no thread check.
  ThreadBound owner;
};

// Common lookup behind the typed accessors below. A null from instance_of becomes a TypeError
// naming the class, so callers can use the reference without testing it. The reference lives as
// long as the Python object does.
template <class T>
T& self_of(nb::handle self, const char* class_name) {
  if (T* p = instance_of<T>(self)) return *p;
  throw_type_error(std::string(class_name) + " instance is not initialised");
}

// Bands are returned by value, whereas the key, descriptor, sample and feedback accessors return
// references into the Python object.
ZSpaceSpinBand spin_self(nb::handle s) { return self_of<PySpinBand>(s, "ZSpaceSpinBand").band; }
ZSpaceRadiusBand radius_self(nb::handle s) { return self_of<PyRadiusBand>(s, "ZSpaceRadiusBand").band; }
const ZSpaceRegionKey& key_self(nb::handle s) { return self_of<PyRegionKey>(s, "ZSpaceRegionKey").key; }
const ZSpaceRegionDescriptor& descriptor_self(nb::handle s) {
  return self_of<PyRegionDescriptor>(s, "ZSpaceRegionDescriptor").descriptor;
}
const SoftlogicEllipticSample& elliptic_self(nb::handle s) {
  return self_of<PyEllipticSample>(s, "SoftlogicEllipticSample").sample;
}
const SoftlogicZFeedback& feedback_self(nb::handle s) {
  PySoftlogicZFeedback& p = self_of<PySoftlogicZFeedback>(s, "SoftlogicZFeedback");
  // The check comes before the feedback is handed out, so a new feedback accessor must go through
  // this function and not call self_of directly, or it would skip the thread rule.
  p.owner.check(kFeedbackTypeName);
  return p.feedback;
}

nb::object text(std::string_view t) {
  // The length is passed explicitly because a string_view need not end in a zero byte. The bytes
  // must be valid UTF-8; otherwise the call returns null and the pending Python error is raised.
  PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) throw_pending();
  return nb::steal(s);
}

// Widening to double is exact, so Python shows the stored single-precision value: 0.1f appears as
// 0.10000000149011612.
nb::object f(float v) { return nb::float_(static_cast<double>(v)); }

// The length comes from the array type, so the same template serves three-element vectors and the
// quaternion. PyTuple_SET_ITEM steals each reference and is allowed because no other code has seen
// the new tuple yet.
template <size_t N>
nb::object float_tuple(const std::array<float, N>& v) {
  nb::object t = nb::steal(PyTuple_New(N));
  if (!t.is_valid()) throw_pending();
  for (size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), f(v[i]).release().ptr());
  return t;
}

// The outer tuple follows the first index, so result[i][j] in Python is m[i][j] here.
nb::object matrix_tuple(const std::array<std::array<float, 3>, 3>& m) {
  return nb::make_tuple(float_tuple(m[0]), float_tuple(m[1]), float_tuple(m[2]));
}

// Class creation (once per process) and wrapping.

nb::handle spin_band_class();
// The wrap functions need the class functions, and some class functions use the wrap functions in
// their getters, such as the key's spin property. Declaring the class functions first breaks that
// circle.
nb::handle radius_band_class();
nb::handle region_key_class();
nb::handle descriptor_class();
nb::handle elliptic_class();
nb::handle feedback_class();

nb::object wrap_spin(ZSpaceSpinBand b) {
  // Asking for the class first makes sure it exists before an instance is made, so wrapping does
  // not depend on the module registration having run. The result is not needed, and after the
  // first call this only finds the existing class. The other wrap functions follow the same order.
  spin_band_class();
  return make_instance<PySpinBand>(PySpinBand{b});
}
nb::object wrap_radius(ZSpaceRadiusBand b) {
  radius_band_class();
  return make_instance<PyRadiusBand>(PyRadiusBand{b});
}
nb::object wrap_key(ZSpaceRegionKey k) {
  region_key_class();
  return make_instance<PyRegionKey>(PyRegionKey{k});
}
// The descriptor is copied into the holder, so the caller's value may be a temporary or part of a
// larger record.
nb::object wrap_descriptor(const ZSpaceRegionDescriptor& d) {
  descriptor_class();
  return make_instance<PyRegionDescriptor>(PyRegionDescriptor{d});
}
nb::object wrap_elliptic(const SoftlogicEllipticSample& s) {
  elliptic_class();
  return make_instance<PyEllipticSample>(PyEllipticSample{s});
}
// Taken by value and moved on, so the caller decides whether to give up its feedback or copy it.
// The thread that runs this becomes the owner of the new object.
nb::object wrap_feedback(SoftlogicZFeedback fb) {
  feedback_class();
  return make_instance<PySoftlogicZFeedback>(std::move(fb));
}

// Python sees None when no region could be derived, so callers need no separate test before asking
// for one.
nb::object optional_descriptor(const std::optional<ZSpaceRegionDescriptor>& d) {
  return d ? wrap_descriptor(*d) : nb::none();
}

// --- bands and key --------------------------------------------------------

PyObject* spin_repr(PyObject* self) {
  // As the interpreter calls the slot directly, exceptions such as the TypeError from spin_self
  // have to be caught within text_slot_call. The same applies to the other repr functions.
  return text_slot_call([&] { return "ZSpaceSpinBand('" + std::string(telemetry::spin_band_name(spin_self(self))) + "')"; });
}
PyObject* radius_repr(PyObject* self) {
  return text_slot_call(
      [&] { return "ZSpaceRadiusBand('" + std::string(telemetry::radius_band_name(radius_self(self))) + "')"; });
}
PyObject* key_repr(PyObject* self) {
  return text_slot_call([&] { return "ZSpaceRegionKey(label='" + key_self(self).label() + "')"; });
}

nb::handle spin_band_class() {
  // The table is static, so it stays in place after this function returns; the zero entry ends it.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&spin_repr)},
                                      {0, nullptr}};
  return class_once<PySpinBand>(kSpinBandSpec, [](nb::handle cls) {
    property<[](nb::handle s, Args&) -> nb::object { return text(telemetry::spin_band_name(spin_self(s))); }>(cls, "name");
    property<[](nb::handle s, Args&) -> nb::object { return text(telemetry::spin_band_label(spin_self(s))); }>(cls,
                                                                                                          "label");
  }, slots);
}

nb::handle radius_band_class() {
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&radius_repr)},
                                      {0, nullptr}};
  return class_once<PyRadiusBand>(kRadiusBandSpec, [](nb::handle cls) {
    property<[](nb::handle s, Args&) -> nb::object { return text(telemetry::radius_band_name(radius_self(s))); }>(cls,
                                                                                                             "name");
    property<[](nb::handle s, Args&) -> nb::object { return text(telemetry::radius_band_label(radius_self(s))); }>(
        cls, "label");
  }, slots);
}

nb::handle region_key_class() {
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&key_repr)},
                                      {0, nullptr}};
  return class_once<PyRegionKey>(kRegionKeySpec, [](nb::handle cls) {
    // The band is wrapped anew on each read, so two reads give different Python objects for the
    // same band. Compare bands by name or label rather than by identity.
    property<[](nb::handle s, Args&) -> nb::object { return wrap_spin(key_self(s).spin); }>(cls, "spin");
    property<[](nb::handle s, Args&) -> nb::object { return wrap_radius(key_self(s).radius); }>(cls, "radius");
    property<[](nb::handle s, Args&) -> nb::object { return text(key_self(s).label()); }>(cls, "label");
  }, slots);
}

// --- region descriptor ----------------------------------------------------

nb::object descriptor_init(nb::handle self, Args& a) {
  // All arguments are converted into this local before the object is touched. If one of them
  // fails, self stays unconstructed, and later access reports it as not initialised instead of
  // showing half-filled fields.
  ZSpaceRegionDescriptor d;
  d.spin_alignment = to_f32(a[0], "spin_alignment");
  d.normalized_radius = to_f32(a[1], "normalized_radius");
  d.curvature_radius = to_f32(a[2], "curvature_radius");
  d.geodesic_radius = to_f32(a[3], "geodesic_radius");
  d.sheet_index = to_u32(a[4], "sheet_index");
  d.sheet_count = to_u32(a[5], "sheet_count");
  d.topological_sector = to_u32(a[6], "topological_sector");
  // Python has already allocated self when the init slot runs, so the holder is built inside that
  // object; make_instance, used by wrap_descriptor, creates the object as well.
  construct_in_place<PyRegionDescriptor>(self, PyRegionDescriptor{d});
  return nb::none();
}

// Shows two of the seven fields, with three decimals, so 0.5 prints as 0.500. The text is meant
// for reading and cannot rebuild the descriptor.
PyObject* descriptor_repr(PyObject* self) {
  return text_slot_call([&] {
    const auto& d = descriptor_self(self);
    return "ZSpaceRegionDescriptor(spin_alignment=" + util::format_fixed(d.spin_alignment, 3) +
           ", normalized_radius=" + util::format_fixed(d.normalized_radius, 3) + ")";
  });
}

nb::handle descriptor_class() {
  // Supplies the signature for descriptor_init before the class exists, so it is in place by the
  // time Python can call the constructor. It stands outside class_once and therefore runs again on
  // later calls, always with the same text.
  init_slot<descriptor_init>(kDescriptorInit);
  // The template argument must be the same function that was given to init_slot above, since that
  // function is what links the slot to its signature.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<descriptor_init>)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&descriptor_repr)},
                                      {0, nullptr}};
  return class_once<PyRegionDescriptor>(kDescriptorSpec, [](nb::handle cls) {
    property<[](nb::handle s, Args&) -> nb::object { return f(descriptor_self(s).spin_alignment); }>(
        cls, "spin_alignment");
    property<[](nb::handle s, Args&) -> nb::object { return f(descriptor_self(s).normalized_radius); }>(
        cls, "normalized_radius");
    property<[](nb::handle s, Args&) -> nb::object { return f(descriptor_self(s).curvature_radius); }>(
        cls, "curvature_radius");
    property<[](nb::handle s, Args&) -> nb::object { return f(descriptor_self(s).geodesic_radius); }>(
        cls, "geodesic_radius");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(descriptor_self(s).sheet_index); }>(
        cls, "sheet_index");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(descriptor_self(s).sheet_count); }>(
        cls, "sheet_count");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(descriptor_self(s).topological_sector); }>(
        cls, "topological_sector");
    // The key, both bands and the label are not stored: they are worked out from the descriptor on
    // each read, so a descriptor built in Python answers them the same way as one taken from
    // telemetry.
    property<[](nb::handle s, Args&) -> nb::object { return wrap_key(descriptor_self(s).key()); }>(cls, "key");
    property<[](nb::handle s, Args&) -> nb::object { return wrap_spin(descriptor_self(s).spin_band()); }>(
        cls, "spin_band");
    property<[](nb::handle s, Args&) -> nb::object { return wrap_radius(descriptor_self(s).radius_band()); }>(
        cls, "radius_band");
    property<[](nb::handle s, Args&) -> nb::object { return text(descriptor_self(s).label()); }>(cls, "label");
  }, slots);
}

// --- elliptic sample ------------------------------------------------------

nb::handle elliptic_class() {
  // No repr slot is set for this class, unlike the bands, the key and the descriptor.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)}, {0, nullptr}};
  return class_once<PyEllipticSample>(kEllipticSpec, [](nb::handle cls) {
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).curvature_radius); }>(
        cls, "curvature_radius");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).geodesic_radius); }>(
        cls, "geodesic_radius");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).normalized_radius); }>(
        cls, "normalized_radius");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).spin_alignment); }>(
        cls, "spin_alignment");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(elliptic_self(s).sheet_index); }>(
        cls, "sheet_index");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).sheet_position); }>(
        cls, "sheet_position");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).normal_bias); }>(cls, "normal_bias");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(elliptic_self(s).sheet_count); }>(
        cls, "sheet_count");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(elliptic_self(s).topological_sector); }>(
        cls, "topological_sector");
    property<[](nb::handle s, Args&) -> nb::object { return nb::int_(elliptic_self(s).homology_index); }>(
        cls, "homology_index");
    // Vectors and matrices are copied into new tuples on each read, so Python cannot change the
    // sample through them.
    property<[](nb::handle s, Args&) -> nb::object { return float_tuple(elliptic_self(s).rotor_field); }>(
        cls, "rotor_field");
    property<[](nb::handle s, Args&) -> nb::object { return float_tuple(elliptic_self(s).flow_vector); }>(
        cls, "flow_vector");
    property<[](nb::handle s, Args&) -> nb::object { return matrix_tuple(elliptic_self(s).curvature_tensor); }>(
        cls, "curvature_tensor");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).resonance_heat); }>(
        cls, "resonance_heat");
    property<[](nb::handle s, Args&) -> nb::object { return f(elliptic_self(s).noise_density); }>(
        cls, "noise_density");
    property<[](nb::handle s, Args&) -> nb::object { return float_tuple(elliptic_self(s).quaternion); }>(
        cls, "quaternion");
    property<[](nb::handle s, Args&) -> nb::object { return matrix_tuple(elliptic_self(s).rotation); }>(
        cls, "rotation");
    method<[](nb::handle s, Args&) -> nb::object {
      // Always yields a descriptor, because everything needed is in the sample. The region
      // property of the feedback class can be None instead.
      return wrap_descriptor(telemetry::region_descriptor(elliptic_self(s)));
    }>(cls, "region_descriptor", "($self)");
  }, slots);
}

// --- feedback -------------------------------------------------------------

nb::object attribution_list(const SoftlogicZFeedback& fb) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(fb.attributions.size())));
  if (!list.is_valid()) throw_pending();
  for (size_t i = 0; i < fb.attributions.size(); ++i) {
    // Each entry is a (source name, value) pair in stored order, and a source that occurs twice is
    // listed twice. If creating a pair throws, the partly filled list is freed with its remaining
    // null slots.
    nb::object t = nb::make_tuple(text(telemetry::zsource_name(fb.attributions[i].source)), f(fb.attributions[i].value));
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t.release().ptr());
  }
  return list;
}

nb::object event_list(const SoftlogicZFeedback& fb) {
  // Sized to the exact count because the loop writes slots directly; with no events the result is
  // an empty list, not None.
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(fb.events.size())));
  if (!list.is_valid()) throw_pending();
  for (size_t i = 0; i < fb.events.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), text(fb.events[i]).release().ptr());
  return list;
}

// A missing scale is None rather than a pair of zeros, so it cannot be mistaken for a measured
// one.
nb::object scale_value(const SoftlogicZFeedback& fb) {
  if (!fb.scale) return nb::none();
  return nb::make_tuple(f(fb.scale->first), f(fb.scale->second));
}

nb::object feedback_detail(const SoftlogicZFeedback& fb) {
  // No spectral sample is passed, so the "spectral" entry of this dictionary is None, while
  // "drift" is handed over from the feedback.
  return band_energy_detail_dict(fb.band_energy, fb.drift, std::nullopt);
}

nb::handle feedback_class() {
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)}, {0, nullptr}};
  return class_once<PySoftlogicZFeedback>(kFeedbackSpec, [](nb::handle cls) {
    // Even a plain number is read through feedback_self, so using the object from another thread
    // runs into the owner check on each property and method.
    property<[](nb::handle s, Args&) -> nb::object { return f(feedback_self(s).psi_total); }>(cls, "psi_total");
    property<[](nb::handle s, Args&) -> nb::object { return f(feedback_self(s).weighted_loss); }>(cls,
                                                                                                  "weighted_loss");
    property<[](nb::handle s, Args&) -> nb::object { return f(feedback_self(s).drift); }>(cls, "drift");
    property<[](nb::handle s, Args&) -> nb::object { return f(feedback_self(s).z_signal); }>(cls, "z_signal");
    property<[](nb::handle s, Args&) -> nb::object { return float_tuple(feedback_self(s).band_energy); }>(
        cls, "band_energy");
    property<[](nb::handle s, Args&) -> nb::object { return scale_value(feedback_self(s)); }>(cls, "scale");
    property<[](nb::handle s, Args&) -> nb::object { return event_list(feedback_self(s)); }>(cls, "events");
    property<[](nb::handle s, Args&) -> nb::object { return attribution_list(feedback_self(s)); }>(cls,
                                                                                                   "attributions");
    property<[](nb::handle s, Args&) -> nb::object {
      const auto& fb = feedback_self(s);
      // The sample is copied into its own object, which has no owner thread and does not depend on
      // the feedback object staying alive.
      return fb.elliptic ? wrap_elliptic(*fb.elliptic) : nb::none();
    }>(cls, "elliptic");
    property<[](nb::handle s, Args&) -> nb::object {
      // The region is derived from the feedback on each read and is None when telemetry returns no
      // descriptor.
      return optional_descriptor(telemetry::zspace_region_descriptor(feedback_self(s)));
    }>(cls, "region");
    method<[](nb::handle s, Args& a) -> nb::object {
      // The instance and thread checks come before the tag is converted, so misuse of the object
      // is reported ahead of a bad argument.
      const auto& fb = feedback_self(s);
      const std::string tag = to_string(a[0], "tag");
      return nb::bool_(fb.has_event(tag));
    }>(cls, "has_event", "($self, tag)");
    method<[](nb::handle s, Args&) -> nb::object {
      // This and the next two are methods here but properties on the descriptor: Python writes
      // fb.label() but fb.region.label. All three derive the region again and return None when
      // there is none.
      auto d = telemetry::zspace_region_descriptor(feedback_self(s));
      return d ? wrap_spin(d->spin_band()) : nb::none();
    }>(cls, "spin_band", "($self)");
    method<[](nb::handle s, Args&) -> nb::object {
      auto d = telemetry::zspace_region_descriptor(feedback_self(s));
      return d ? wrap_radius(d->radius_band()) : nb::none();
    }>(cls, "radius_band", "($self)");
    method<[](nb::handle s, Args&) -> nb::object {
      auto d = telemetry::zspace_region_descriptor(feedback_self(s));
      return d ? text(d->label()) : nb::none();
    }>(cls, "label", "($self)");
    method<[](nb::handle s, Args&) -> nb::object { return feedback_detail(feedback_self(s)); }>(
        cls, "band_energy_detail", "($self)");
  }, slots);
}

// --- module functions -----------------------------------------------------

nb::object softlogic_feedback_value() {
  // The hub hands back an optional that this call owns, so it can be moved into the Python object.
  // That object keeps the state of this moment and does not follow later updates; None means the
  // hub had no feedback.
  auto fb = telemetry::latest_softlogic_feedback();
  return fb ? wrap_feedback(std::move(*fb)) : nb::none();
}

nb::object zspace_snapshot_value() {
  auto fb = telemetry::latest_softlogic_feedback();
  // None has two causes that the caller cannot tell apart: no feedback at all, or feedback from
  // which no region can be derived. softlogic_feedback separates them.
  if (!fb) return nb::none();
  return optional_descriptor(telemetry::zspace_region_descriptor(*fb));
}

nb::object zspace_snapshot(nb::handle, Args&) { return zspace_snapshot_value(); }

nb::object softlogic_feedback(nb::handle, Args&) { return softlogic_feedback_value(); }

nb::object describe_zspace(nb::handle, Args& a) {
  // These defaults repeat the ones in the registered signature, and both places must agree. With
  // no arguments the result is the region snapshot.
  const bool latest = a.given(0) ? to_bool(a[0], "latest") : true;
  const bool feedback = a.given(1) ? to_bool(a[1], "feedback") : false;
  // Checked after both conversions and before any hub read, so latest=False raises RuntimeError
  // whatever feedback is set to.
  if (!latest) throw_runtime_error("only the latest Z-space snapshot is currently available");
  return feedback ? softlogic_feedback_value() : zspace_snapshot_value();
}

void set_item(nb::handle dict, const char* key, nb::handle value) {
  // The dictionary takes its own reference to the value, so callers can pass temporaries that are
  // released when the statement ends. The list and tuple setters used above steal theirs instead.
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw_pending();
}

nb::object softlogic_signal(nb::handle, Args&) {
  // The hub is read once and every entry is filled from that copy, so the values belong together
  // even if newer feedback arrives meanwhile.
  auto latest = telemetry::latest_softlogic_feedback();
  if (!latest) return nb::none();
  const SoftlogicZFeedback& fb = *latest;
  nb::object d = nb::steal(PyDict_New());
  if (!d.is_valid()) throw_pending();
  set_item(d, "psi_total", f(fb.psi_total));
  set_item(d, "weighted_loss", f(fb.weighted_loss));
  set_item(d, "band_energy", float_tuple(fb.band_energy));
  set_item(d, "band_energy_detail", feedback_detail(fb));
  set_item(d, "drift", f(fb.drift));
  set_item(d, "z_signal", f(fb.z_signal));
  set_item(d, "scale", scale_value(fb));
  set_item(d, "events", event_list(fb));
  set_item(d, "attributions", attribution_list(fb));
  // Unlike "scale", which is present and None when unset, "region" is left out entirely when there
  // is no descriptor. Python callers should use get("region") or test for the key.
  if (auto region = telemetry::zspace_region_descriptor(fb)) set_item(d, "region", wrap_descriptor(*region));
  return d;
}

}  // namespace

// Defined outside the unnamed namespace so that other binding sources can build the same
// dictionary. Drift and spectral are optional because callers may lack them; feedback_detail, for
// one, passes no spectral sample.
nb::object band_energy_detail_dict(std::array<float, 3> energy, std::optional<float> drift,
                                   std::optional<telemetry::SpectralBandSample> spectral) {
  const telemetry::BandEnergyDetail detail = telemetry::band_energy_detail(energy, drift, spectral);
  nb::object d = nb::steal(PyDict_New());
  if (!d.is_valid()) throw_pending();
  // The array order is fixed: index 0 is above, 1 is here and 2 is beneath. The normalized values
  // below use the same order, so a change must be made in both groups.
  set_item(d, "above", f(detail.energy[0]));
  set_item(d, "here", f(detail.energy[1]));
  set_item(d, "beneath", f(detail.energy[2]));
  set_item(d, "l1", f(detail.l1));
  set_item(d, "asymmetry", f(detail.asymmetry));
  // The key is always present, with None standing for a drift that was not given.
  set_item(d, "drift", detail.drift ? f(*detail.drift) : nb::none());
  nb::object normalized = nb::steal(PyDict_New());
  if (!normalized.is_valid()) throw_pending();
  set_item(normalized, "above", f(detail.normalized[0]));
  set_item(normalized, "here", f(detail.normalized[1]));
  set_item(normalized, "beneath", f(detail.normalized[2]));
  set_item(d, "normalized", normalized);
  // The "spectral" key is set in both branches, so Python can index it without a test and compare
  // the result with None.
  if (detail.spectral) {
    const auto& s = *detail.spectral;
    nb::object sd = nb::steal(PyDict_New());
    if (!sd.is_valid()) throw_pending();
    // The fields of the inner sample and the three values derived beside it are placed in one flat
    // dictionary, so the nesting of the C++ struct does not show in Python.
    set_item(sd, "sheet_index", nb::int_(s.sample.sheet_index));
    set_item(sd, "sheet_confidence", f(s.sample.sheet_confidence));
    set_item(sd, "curvature", f(s.sample.curvature));
    set_item(sd, "spin", f(s.sample.spin));
    set_item(sd, "energy", f(s.sample.energy));
    set_item(sd, "focus", f(s.focus));
    set_item(sd, "curvature_gate", f(s.curvature_gate));
    set_item(sd, "stability", f(s.stability));
    set_item(d, "spectral", sd);
  } else {
    set_item(d, "spectral", nb::none());
  }
  return d;
}

// Gives other binding sources access to the helper in the unnamed namespace, with the same None
// result when there is no feedback.
nb::object latest_softlogic_feedback_object() { return softlogic_feedback_value(); }

// Called for the root module and again, through register_introspection_module, for the submodule.
// The short aliases are not added here, so they exist only on the submodule.
void register_introspection_functions(nb::handle m) {
  def<zspace_snapshot>(m, "zspace_snapshot", "()");
  def<softlogic_feedback>(m, "softlogic_feedback", "()");
  def<describe_zspace>(m, "describe_zspace", "(*, latest=True, feedback=False)");
  def<softlogic_signal>(m, "softlogic_signal", "()");
}

void register_introspection_module(nb::handle m) {
  set(m, "__doc__", nb::str("Z-space introspection helpers"));
  // The class functions create a class on first use and return the same one afterwards, so the
  // order of these lines does not matter, even though some getters refer to other classes.
  add(m, "ZSpaceSpinBand", spin_band_class());
  add(m, "ZSpaceRadiusBand", radius_band_class());
  add(m, "ZSpaceRegionKey", region_key_class());
  add(m, "ZSpaceRegionDescriptor", descriptor_class());
  add(m, "SoftlogicEllipticSample", elliptic_class());
  add(m, "SoftlogicZFeedback", feedback_class());
  // Has to run before the alias loop, which fetches these functions from the module by name.
  register_introspection_functions(m);
  for (auto [alias, name] : {std::pair{"snapshot", "zspace_snapshot"}, std::pair{"feedback", "softlogic_feedback"},
                             std::pair{"describe", "describe_zspace"}}) {
    // The alias is the same function object under a shorter name. A missing function here stops
    // the registration with the pending error, since it was added just above and its absence would
    // mean the names disagree.
    PyObject* fn = PyObject_GetAttrString(m.ptr(), name);
    if (!fn) throw_pending();
    add(m, alias, nb::steal(fn));
  }
  nb::object all = nb::steal(PyList_New(0));
  if (!all.is_valid()) throw_pending();
  // The list is kept by hand, so a new class, function or alias must be added here too before a
  // star import picks it up.
  for (const char* name : {"ZSpaceSpinBand", "ZSpaceRadiusBand", "ZSpaceRegionKey", "ZSpaceRegionDescriptor",
                           "SoftlogicEllipticSample", "SoftlogicZFeedback", "zspace_snapshot", "softlogic_feedback",
                           "describe_zspace", "snapshot", "feedback", "describe", "softlogic_signal"})
    if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw_pending();
  set(m, "__all__", all);
}

}  // namespace qn::py
