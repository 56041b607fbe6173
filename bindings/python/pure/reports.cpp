// The gradient report classes: GradientSummary, NonCollapseSnapshot and
// HypergradTelemetry (plain values, any thread), DesireGradientInterpretation
// and DesireGradientControl (bound to their creating thread). None has a
// constructor; every accessor is a method except the snapshot's properties.
#include <string>

#include "python/frame/errors.h"
#include "python/pure/arguments.h"
#include "python/pure/objects.h"
#include "python/frame/convert.h"
#include "tensor/observe.h"

namespace qn::py {
namespace {

using pure::DesireGradientControl;
using pure::DesireGradientInterpretation;
using pure::GradientSummary;
using pure::HypergradTelemetry;
using pure_detail::argument_of;
using pure_detail::py_float;
using pure_detail::self_of;
using telemetry::NonCollapseSnapshot;

// Presents gradient statistics, telemetry and control values to Python as five record classes. C++
// code passes a value to a wrap function, which makes sure the class exists and stores a copy in a
// new Python object; accessors then read that copy and convert it to Python numbers, strings,
// tuples or lists. Most accessors are generated from member pointers by small templates, so a
// table entry ties a Python name to a C++ member. The two desire classes also check the calling
// thread on each access, while the other three only check the receiver. Nothing here changes a
// stored value.
const ClassSpec kSummarySpec{"GradientSummary", kPureModule, nullptr};
const ClassSpec kSnapshotSpec{"NonCollapseSnapshot", kPureModule, nullptr};
const ClassSpec kTelemetrySpec{"HypergradTelemetry", kPureModule, nullptr};
const ClassSpec kInterpretationSpec{"DesireGradientInterpretation", kPureModule, nullptr};
const ClassSpec kControlSpec{"DesireGradientControl", kPureModule, nullptr};

// ---------------------------------------------------------------- summary

const GradientSummary& summary_of(nb::handle s) { return self_of<PyGradientSummary>(s, "GradientSummary").summary; }

// Reads a data member named by a compile-time pointer. Functions need summary_derived instead,
// because a member function pointer has to be called.
template <auto Member>
nb::object summary_member(nb::handle s, Args&) {
  const auto value = summary_of(s).*Member;
  // The Python type follows the C++ type: float becomes a Python float and anything else goes
  // through nb::int_. Widening to double is exact but visible, so a stored 0.1f reads as
  // 0.10000000149011612.
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(value)>, float>) return py_float(value);
  else return nb::int_(value);
}

// Calls a const member function without arguments, so the statistic is worked out again on every
// access rather than stored in the Python object.
template <auto Method>
nb::object summary_derived(nb::handle s, Args&) {
  const auto value = (summary_of(s).*Method)();
  // The variable is declared const, so its type is const float here and comparing with plain float
  // would never match.
  if constexpr (std::is_same_v<decltype(value), const float>) return py_float(value);
  else return nb::int_(value);
}

// The one way for Python code to build a summary directly: the sequence is converted to floats
// first, so a bad element raises before any statistic is computed.
nb::object summary_from_values(nb::handle, Args& a) {
  const std::vector<float> values = to_f32_list(a[0], "values");
  return wrap_gradient_summary(GradientSummary::from_values(values));
}

// Stored fields use summary_member and computed ones summary_derived; the wrong helper for an
// entry does not compile. The order of entries has no effect on the values.
void init_summary(nb::handle cls) {
  static_method<summary_from_values>(cls, "from_values", "(values)");
  method<summary_member<&GradientSummary::l1>>(cls, "l1", "($self)");
  method<summary_member<&GradientSummary::l2>>(cls, "l2", "($self)");
  method<summary_member<&GradientSummary::linf>>(cls, "linf", "($self)");
  method<summary_member<&GradientSummary::count>>(cls, "count", "($self)");
  method<summary_member<&GradientSummary::sum>>(cls, "sum", "($self)");
  method<summary_derived<&GradientSummary::mean_abs>>(cls, "mean_abs", "($self)");
  method<summary_derived<&GradientSummary::rms>>(cls, "rms", "($self)");
  method<summary_member<&GradientSummary::sum_squares>>(cls, "sum_squares", "($self)");
  method<summary_member<&GradientSummary::sum_cubes>>(cls, "sum_cubes", "($self)");
  method<summary_member<&GradientSummary::sum_quartic>>(cls, "sum_quartic", "($self)");
  method<summary_derived<&GradientSummary::mean>>(cls, "mean", "($self)");
  method<summary_member<&GradientSummary::min>>(cls, "min", "($self)");
  method<summary_member<&GradientSummary::max>>(cls, "max", "($self)");
  method<summary_derived<&GradientSummary::support_width>>(cls, "support_width", "($self)");
  method<summary_member<&GradientSummary::positive_count>>(cls, "positive_count", "($self)");
  method<summary_member<&GradientSummary::negative_count>>(cls, "negative_count", "($self)");
  method<summary_derived<&GradientSummary::zero_count>>(cls, "zero_count", "($self)");
  method<summary_member<&GradientSummary::near_zero_count>>(cls, "near_zero_count", "($self)");
  method<summary_derived<&GradientSummary::positive_fraction>>(cls, "positive_fraction", "($self)");
  method<summary_derived<&GradientSummary::negative_fraction>>(cls, "negative_fraction", "($self)");
  method<summary_derived<&GradientSummary::zero_fraction>>(cls, "zero_fraction", "($self)");
  method<summary_derived<&GradientSummary::near_zero_fraction>>(cls, "near_zero_fraction", "($self)");
  method<summary_derived<&GradientSummary::activation>>(cls, "activation", "($self)");
  method<summary_derived<&GradientSummary::sign_lean>>(cls, "sign_lean", "($self)");
  method<summary_derived<&GradientSummary::sign_entropy>>(cls, "sign_entropy", "($self)");
  method<summary_derived<&GradientSummary::variance>>(cls, "variance", "($self)");
  // The Python name is std while the C++ method is std_dev; the other entries of this table use
  // the same name on both sides.
  method<summary_derived<&GradientSummary::std_dev>>(cls, "std", "($self)");
  method<summary_derived<&GradientSummary::skewness>>(cls, "skewness", "($self)");
  method<summary_derived<&GradientSummary::kurtosis>>(cls, "kurtosis", "($self)");
}

// ---------------------------------------------------------------- snapshot

const NonCollapseSnapshot& snapshot_of(nb::handle s) {
  return self_of<PyNonCollapseSnapshot>(s, "NonCollapseSnapshot").snapshot;
}

// Absent becomes None and not 0.0, so Python code can tell a missing measurement from a measured
// zero.
nb::object optional_float(const std::optional<float>& v) { return v ? py_float(*v) : nb::none(); }
// The explicit nb::object gives both branches of the conditional one common type.
nb::object optional_count(const std::optional<std::uint64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }
nb::object band_tuple(const std::optional<std::array<float, 3>>& v) {
  // The three bands are present or absent together: the result is either None or a full tuple of
  // three floats, never a partly filled one.
  if (!v) return nb::none();
  return nb::make_tuple(py_float((*v)[0]), py_float((*v)[1]), py_float((*v)[2]));
}
nb::object phase_text(telemetry::NonCollapsePhase p) {
  const char* name = telemetry::noncollapse_phase_name(p);
  // A phase for which the name lookup gives null is shown as None.
  return name ? nb::object(nb::str(name)) : nb::none();
}

// The fifteen fields in their order: name and value (None when absent).
template <class Visit>
void for_each_field(const NonCollapseSnapshot& s, Visit&& visit) {
  // These strings become the keys of to_dict, and the visiting order becomes the order of the
  // dictionary. The properties in init_snapshot repeat the same names, so a new or renamed field
  // has to be changed in both places.
  visit("coherence_entropy", optional_float(s.coherence_entropy));
  visit("preserved_channels", optional_count(s.preserved_channels));
  visit("discarded_channels", optional_count(s.discarded_channels));
  visit("z_bias", optional_float(s.z_bias));
  visit("hypergrad_penalty", optional_float(s.hypergrad_penalty));
  visit("phase", phase_text(s.phase));
  visit("band_energy", band_tuple(s.band_energy));
  visit("dominant_channel", optional_count(s.dominant_channel));
  visit("energy_ratio", optional_float(s.energy_ratio));
  visit("mean_coherence", optional_float(s.mean_coherence));
  visit("hypergrad_l2", optional_float(s.hypergrad_l2));
  visit("hypergrad_linf", optional_float(s.hypergrad_linf));
  visit("hypergrad_non_finite_ratio", optional_float(s.hypergrad_non_finite_ratio));
  visit("pre_discard_preserved_ratio", optional_float(s.pre_discard_preserved_ratio));
  visit("pre_discard_survivor_energy_ratio", optional_float(s.pre_discard_survivor_energy_ratio));
}

// Works only for optional float fields; optional counts use snapshot_count, and the phase and the
// band energies have their own lambdas in init_snapshot.
template <auto Member>
nb::object snapshot_float(nb::handle s, Args&) {
  return optional_float(snapshot_of(s).*Member);
}
template <auto Member>
nb::object snapshot_count(nb::handle s, Args&) {
  return optional_count(snapshot_of(s).*Member);
}

// Runs as a raw type slot, so the text is built inside text_slot_call, which stands between the
// C++ body and the interpreter.
PyObject* snapshot_repr(PyObject* self) {
  return text_slot_call([&] {
    const NonCollapseSnapshot& s = snapshot_of(self);
    // Booleans are written in lower case and the phase as Some("...") or None. An empty snapshot
    // without a phase name prints NonCollapseSnapshot(empty=true, phase=None).
    std::string text = std::string("NonCollapseSnapshot(empty=") + (s.is_empty() ? "true" : "false") + ", phase=";
    if (const char* name = telemetry::noncollapse_phase_name(s.phase)) {
      text += std::string("Some(\"") + name + "\")";
    } else {
      text += "None";
    }
    return text + ")";
  });
}

void init_snapshot(nb::handle cls) {
  using S = NonCollapseSnapshot;
  // Properties are read without a call, as snapshot.z_bias, while is_empty and to_dict need
  // parentheses.
  property<snapshot_float<&S::coherence_entropy>>(cls, "coherence_entropy");
  property<snapshot_count<&S::preserved_channels>>(cls, "preserved_channels");
  property<snapshot_count<&S::discarded_channels>>(cls, "discarded_channels");
  property<snapshot_float<&S::z_bias>>(cls, "z_bias");
  property<snapshot_float<&S::hypergrad_penalty>>(cls, "hypergrad_penalty");
  property<[](nb::handle s, Args&) -> nb::object { return phase_text(snapshot_of(s).phase); }>(cls, "phase");
  property<[](nb::handle s, Args&) -> nb::object { return band_tuple(snapshot_of(s).band_energy); }>(cls,
                                                                                                  "band_energy");
  property<snapshot_count<&S::dominant_channel>>(cls, "dominant_channel");
  property<snapshot_float<&S::energy_ratio>>(cls, "energy_ratio");
  property<snapshot_float<&S::mean_coherence>>(cls, "mean_coherence");
  property<snapshot_float<&S::hypergrad_l2>>(cls, "hypergrad_l2");
  property<snapshot_float<&S::hypergrad_linf>>(cls, "hypergrad_linf");
  property<snapshot_float<&S::hypergrad_non_finite_ratio>>(cls, "hypergrad_non_finite_ratio");
  property<snapshot_float<&S::pre_discard_preserved_ratio>>(cls, "pre_discard_preserved_ratio");
  property<snapshot_float<&S::pre_discard_survivor_energy_ratio>>(cls, "pre_discard_survivor_energy_ratio");
  method<[](nb::handle s, Args&) -> nb::object { return nb::bool_(snapshot_of(s).is_empty()); }>(cls, "is_empty",
                                                                                                 "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    nb::dict out = new_dict();
    for_each_field(snapshot_of(s), [&](const char* name, nb::object value) {
      // Absent fields are left out instead of stored as None. With only z_bias set to 0.5 and no
      // phase name the result is {"z_bias": 0.5}; a field holding 0.0 is kept, since only None is
      // skipped.
      if (!value.is_none()) out[name] = value;
    });
    return out;
  }>(cls, "to_dict", "($self)");
}

// ---------------------------------------------------------------- telemetry

const HypergradTelemetry& telemetry_of(nb::handle s) {
  return self_of<PyHypergradTelemetry>(s, "HypergradTelemetry").telemetry;
}

// Same type rule as summary_member, applied to the telemetry record: float fields give a Python
// float, the others an int.
template <auto Member>
nb::object telemetry_member(nb::handle s, Args&) {
  const auto value = telemetry_of(s).*Member;
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(value)>, float>) return py_float(value);
  else return nb::int_(value);
}

void init_telemetry(nb::handle cls) {
  using T = HypergradTelemetry;
  // Returns a separate GradientSummary object with its own copy, which stays usable after the
  // telemetry object is gone.
  method<[](nb::handle s, Args&) -> nb::object { return wrap_gradient_summary(telemetry_of(s).summary); }>(
      cls, "summary", "($self)");
  method<telemetry_member<&T::curvature>>(cls, "curvature", "($self)");
  method<telemetry_member<&T::learning_rate>>(cls, "learning_rate", "($self)");
  method<telemetry_member<&T::saturation>>(cls, "saturation", "($self)");
  method<telemetry_member<&T::porosity>>(cls, "porosity", "($self)");
  method<telemetry_member<&T::tolerance>>(cls, "tolerance", "($self)");
  method<telemetry_member<&T::max_depth>>(cls, "max_depth", "($self)");
  method<telemetry_member<&T::max_volume>>(cls, "max_volume", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    const T& t = telemetry_of(s);
    // Rows come first, then columns.
    return nb::make_tuple(t.rows, t.cols);
  }>(cls, "shape", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    const T& t = telemetry_of(s);
    // Computed from the same two numbers as shape, so a shape of (3, 4) gives 12. The saturating
    // product keeps a very large shape from wrapping round to a small volume.
    return nb::int_(tensor::saturating_product(t.rows, t.cols));
  }>(cls, "volume", "($self)");
  method<telemetry_member<&T::finite_count>>(cls, "finite_count", "($self)");
  method<telemetry_member<&T::non_finite_count>>(cls, "non_finite_count", "($self)");
  method<telemetry_member<&T::non_finite_ratio>>(cls, "non_finite_ratio", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // The snapshot is derived from the telemetry on each call, so two calls return two separate
    // objects.
    return wrap_noncollapse_snapshot(telemetry::noncollapse_snapshot(telemetry_of(s)));
  }>(cls, "noncollapse_snapshot", "($self)");
}

// ---------------------------------------------------------------- desire

const DesireGradientControl& control_of(nb::handle s) {
  // The class check comes first and the thread check second, so a control object used on a foreign
  // thread raises the exception from pure_thread_exception before any field is read.
  return self_of<PyDesireControl>(s, "DesireGradientControl").control.get(pure_thread_exception());
}
const DesireGradientInterpretation& interpretation_of(nb::handle s) {
  return self_of<PyDesireInterpretation>(s, "DesireGradientInterpretation")
      .interpretation.get(pure_thread_exception());
}

template <auto Member>
nb::object control_member(nb::handle s, Args&) {
  // There is no integer branch here: each field listed through this helper is converted to a
  // Python float.
  return py_float(control_of(s).*Member);
}
template <auto Member>
nb::object interpretation_member(nb::handle s, Args&) {
  return py_float(interpretation_of(s).*Member);
}

void init_control(nb::handle cls) {
  using C = DesireGradientControl;
// One token supplies both the member pointer and the Python method name, so the two cannot drift
// apart. QN_CONTROL(damping) registers a method called damping that reads C::damping; renaming the
// C++ field therefore renames the Python method too.
#define QN_CONTROL(name) method<control_member<&C::name>>(cls, #name, "($self)")
  QN_CONTROL(penalty_gain);
  QN_CONTROL(bias_mix);
  QN_CONTROL(observation_gain);
  QN_CONTROL(damping);
  QN_CONTROL(hyper_rate_scale);
  QN_CONTROL(real_rate_scale);
  QN_CONTROL(operator_mix);
  QN_CONTROL(operator_gain);
  QN_CONTROL(tuning_gain);
  QN_CONTROL(target_entropy);
  QN_CONTROL(learning_rate_eta);
  QN_CONTROL(learning_rate_min);
  QN_CONTROL(learning_rate_max);
  QN_CONTROL(learning_rate_slew);
  QN_CONTROL(clip_norm);
  QN_CONTROL(clip_floor);
  QN_CONTROL(clip_ceiling);
  QN_CONTROL(clip_ema);
  QN_CONTROL(temperature_kappa);
  QN_CONTROL(temperature_slew);
  QN_CONTROL(quality_gain);
  QN_CONTROL(quality_bias);
#undef QN_CONTROL
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    // The stored events value is turned into names on each call, and each call returns a new list,
    // so a caller may edit it freely.
    for (std::string_view name : pure::desire_event_names(control_of(s).events)) {
      // The length is passed along because a string_view need not end in a null character.
      out.append(nb::str(name.data(), name.size()));
    }
    return out;
  }>(cls, "events", "($self)");
}

void init_interpretation(nb::handle cls) {
  using I = DesireGradientInterpretation;
#define QN_INTERPRETATION(name) method<interpretation_member<&I::name>>(cls, #name, "($self)")
  QN_INTERPRETATION(hyper_pressure);
  QN_INTERPRETATION(real_pressure);
  QN_INTERPRETATION(balance);
  QN_INTERPRETATION(stability);
  QN_INTERPRETATION(saturation);
  QN_INTERPRETATION(hyper_std);
  QN_INTERPRETATION(real_std);
  QN_INTERPRETATION(sharpness);
  // penalty_gain is a member function here, unlike the stored field of the same name in the
  // control record, so the macro for data members cannot take it.
  method<[](nb::handle s, Args&) -> nb::object { return py_float(interpretation_of(s).penalty_gain()); }>(
      cls, "penalty_gain", "($self)");
  QN_INTERPRETATION(activation);
  QN_INTERPRETATION(sign_alignment);
  QN_INTERPRETATION(sign_entropy);
#undef QN_INTERPRETATION
}

nb::handle summary_class() {
  return class_once<PyGradientSummary>(kSummarySpec, init_summary, no_constructor_slots(), true);
}
nb::handle snapshot_class() {
  // The only report class with a slot of its own. The table ends with a zero entry and is static,
  // so it outlives this call.
  static const PyType_Slot extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&snapshot_repr)}, {0, nullptr}};
  return class_once<PyNonCollapseSnapshot>(kSnapshotSpec, init_snapshot, no_constructor_slots(extra), true);
}
nb::handle telemetry_class() {
  return class_once<PyHypergradTelemetry>(kTelemetrySpec, init_telemetry, no_constructor_slots(), true);
}
nb::handle interpretation_class() {
  return class_once<PyDesireInterpretation>(kInterpretationSpec, init_interpretation, no_constructor_slots(), true);
}
nb::handle control_class() {
  return class_once<PyDesireControl>(kControlSpec, init_control, no_constructor_slots(), true);
}

}  // namespace

nb::object wrap_gradient_summary(const GradientSummary& summary) {
  // Creates the class if this is its first use, so a summary can be wrapped even before
  // register_report_classes has run.
  summary_class();
  return make_instance<PyGradientSummary>(PyGradientSummary{summary});
}
nb::object wrap_noncollapse_snapshot(const NonCollapseSnapshot& snapshot) {
  snapshot_class();
  return make_instance<PyNonCollapseSnapshot>(PyNonCollapseSnapshot{snapshot});
}
nb::object wrap_hypergrad_telemetry(const HypergradTelemetry& telemetry) {
  telemetry_class();
  return make_instance<PyHypergradTelemetry>(PyHypergradTelemetry{telemetry});
}
nb::object wrap_desire_control(const DesireGradientControl& control) {
  control_class();
  // PyDesireControl puts the copy into a thread-owned slot, so the thread that wraps the value is
  // the one that may read it later. The same holds for the interpretation below.
  return make_instance<PyDesireControl>(control);
}
nb::object wrap_desire_interpretation(const DesireGradientInterpretation& interpretation) {
  interpretation_class();
  return make_instance<PyDesireInterpretation>(interpretation);
}

const GradientSummary& gradient_summary_arg(nb::handle value, const char* name) {
  // Returns a reference into the Python object without copying; the caller has to keep that object
  // alive while using it.
  return argument_of<PyGradientSummary>(value, name, "GradientSummary").summary;
}

// Adds the class objects to the module under the names their specs use. A class already created by
// an earlier wrap call is reused, not built again.
void register_report_classes(nb::handle m) {
  add(m, "GradientSummary", summary_class());
  add(m, "NonCollapseSnapshot", snapshot_class());
  add(m, "HypergradTelemetry", telemetry_class());
  add(m, "DesireGradientInterpretation", interpretation_class());
  add(m, "DesireGradientControl", control_class());
}

}  // namespace qn::py
