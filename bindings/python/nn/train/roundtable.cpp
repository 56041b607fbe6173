// The roundtable classes of quenlith.nn (RoundtableConfig, the requested band
// widths and here tolerance; RoundtableSchedule, the three planned bands and
// the band energies of a gradient under them) and the ModuleTrainer methods
// that plan schedules and report the trainer's metrics.
//
// Both classes are immutable values bound to their creating thread; nothing
// here releases the interpreter lock.
#include <Python.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "nn/train/roundtable.h"
#include "nn/train/module_trainer.h"
#include "nn/train/spectral_policy.h"
#include "python/frac/zspace_introspect.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/nn/language/desire.h"
#include "python/nn/module/layer.h"
#include "python/nn/train/module_trainer.h"
#include "python/nn/train/training.h"
#include "python/runtime/rank_plan.h"
#include "python/tensor/object.h"
#include "telemetry/band_energy.h"
#include "util/fmt_float.h"

namespace qn::py {

namespace {

// These paths identify the types in the owner-thread check; the wrong-class errors use the short
// public names instead.
constexpr const char* kConfigType = "quenlith::nn::PyRoundtableConfig";
constexpr const char* kScheduleType = "quenlith::nn::PyRoundtableSchedule";
constexpr const char* kConfigSignature = "(*, top_k=8, mid_k=8, bottom_k=8, here_tolerance=1e-5)";
const ClassSpec kConfigSpec{"RoundtableConfig", "quenlith.nn", kConfigSignature};
// The signature is null because Python code cannot construct a schedule; instances come from
// ModuleTrainer.roundtable.
const ClassSpec kScheduleSpec{"RoundtableSchedule", "quenlith.nn", nullptr};

// Holds the settings by value. No method changes them after construction, so every access in this
// source is a shared borrow.
struct PyRoundtableConfig {
  explicit PyRoundtableConfig(nn::RoundtableConfig c) : config(c) {}
  nn::RoundtableConfig config;
  ThreadBound owner;
  BorrowFlag borrow;
};

// Keeps the backend next to the bands because rank_plan_object needs it when above, here or
// beneath is asked for, by which time the trainer is no longer at hand.
struct PyRoundtableSchedule {
  PyRoundtableSchedule(nn::RoundtableSchedule s, runtime::BackendKind b) : schedule(std::move(s)), backend(b) {}
  nn::RoundtableSchedule schedule;
  runtime::BackendKind backend;  // the device the bands were planned for
  ThreadBound owner;
  BorrowFlag borrow;
};

// Checks the type first and the owner thread second, and leaves the borrow to the caller.
// schedule_of follows the same order.
PyRoundtableConfig& config_of(nb::handle self) {
  PyRoundtableConfig& obj = instance_or_throw<PyRoundtableConfig>(self, "RoundtableConfig");
  layer::check_owner(obj.owner, kConfigType);
  return obj;
}

PyRoundtableSchedule& schedule_of(nb::handle self) {
  PyRoundtableSchedule& obj = instance_or_throw<PyRoundtableSchedule>(self, "RoundtableSchedule");
  layer::check_owner(obj.owner, kScheduleType);
  return obj;
}

// ---- RoundtableConfig ---------------------------------------------------------

nb::object config_init(nb::handle self, Args& a) {
  const uint32_t top_k = a.given(0) ? to_u32(a[0], "top_k") : 8;
  const uint32_t mid_k = a.given(1) ? to_u32(a[1], "mid_k") : 8;
  const uint32_t bottom_k = a.given(2) ? to_u32(a[2], "bottom_k") : 8;
  // All four arguments are converted before any value is checked, so a wrongly typed argument is
  // reported ahead of a zero or non-finite one.
  const float tolerance = a.given(3) ? to_f32(a[3], "here_tolerance") : 1e-5f;
  // Must come before the clamp below: NaN > 0 is false, so NaN would otherwise turn into 0.0
  // unnoticed, and infinity would be stored as it is.
  if (!std::isfinite(tolerance)) throw_value_error("here_tolerance must be finite");
  // One message covers the three widths and does not tell which one was zero.
  if (top_k == 0 || mid_k == 0 || bottom_k == 0) throw_value_error("top_k/mid_k/bottom_k must be >= 1");
  // -0.0 and negative tolerances become +0.0.
  const float stored = tolerance > 0.0f ? tolerance : 0.0f;
  construct_in_place<PyRoundtableConfig>(self, nn::RoundtableConfig{top_k, mid_k, bottom_k, stored});
  return nb::none();
}

// One getter body for the three widths. The member pointer is a template argument, so each field
// gets its own plain function that can be given to property.
template <auto Field>
nb::object config_u32(nb::handle self, Args&) {
  PyRoundtableConfig& obj = config_of(self);
  SharedBorrow borrow(obj.borrow);
  return nb::int_(obj.config.*Field);
}

nb::object config_tolerance(nb::handle self, Args&) {
  PyRoundtableConfig& obj = config_of(self);
  SharedBorrow borrow(obj.borrow);
  return float_object(obj.config.here_tolerance);
}

PyObject* config_repr(PyObject* self) {
  return text_slot_call([&] {
    PyRoundtableConfig& obj = config_of(self);
    SharedBorrow borrow(obj.borrow);
    const nn::RoundtableConfig& c = obj.config;
    // The text is built while the borrow is held, since c refers into the Python object.
    return "RoundtableConfig(top_k=" + std::to_string(c.top_k) + ", mid_k=" + std::to_string(c.mid_k) +
           ", bottom_k=" + std::to_string(c.bottom_k) +
           ", here_tolerance=" + util::format_f32_shortest(c.here_tolerance) + ")";
  });
}

void init_config_class(nb::handle cls) {
  property<config_u32<&nn::RoundtableConfig::top_k>>(cls, "top_k");
  property<config_u32<&nn::RoundtableConfig::mid_k>>(cls, "mid_k");
  property<config_u32<&nn::RoundtableConfig::bottom_k>>(cls, "bottom_k");
  property<config_tolerance>(cls, "here_tolerance");
}

// Gives the class handle to the registration. The slot table is spelled out so that repr can sit
// beside the constructor, and it is static so that it outlives this call.
nb::handle config_class() {
  init_slot<config_init>(kConfigSignature);
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<config_init>)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&config_repr)},
                                      {0, nullptr}};
  return class_once<PyRoundtableConfig>(kConfigSpec, init_config_class, slots, /*is_final=*/true);
}

// ---- RoundtableSchedule -------------------------------------------------------

template <runtime::RankPlan nn::RoundtableSchedule::*Band>
nb::object schedule_plan(nb::handle self, Args&) {
  PyRoundtableSchedule& obj = schedule_of(self);
  SharedBorrow borrow(obj.borrow);
  // The band is chosen at compile time through the member pointer, so above, here and beneath
  // share this body. The stored backend goes along because the rank plan itself does not supply it
  // in this call.
  return rank_plan_object(obj.schedule.*Band, obj.backend);
}

// The common part of band_energy and band_energy_detail. The schedule borrow and the read of the
// gradient both end on return; the result is a value, so the callers can build Python objects
// without holding either.
nn::BandEnergy split_energy(nb::handle self, const Args& a) {
  PyRoundtableSchedule& obj = schedule_of(self);
  SharedBorrow borrow(obj.borrow);
  ReadTensor gradient(a[0], "gradient");
  return unwrap(obj.schedule.band_energy(gradient.tensor));
}

nb::object band_energy(nb::handle self, Args& a) {
  const nn::BandEnergy e = split_energy(self, a);
  // The tuple order is above, here, beneath, the same order used for the band triples in the
  // detail dictionaries.
  return nb::make_tuple(float_object(e.above), float_object(e.here), float_object(e.beneath));
}

nb::object band_energy_detail(nb::handle self, Args& a) {
  const nn::BandEnergy e = split_energy(self, a);
  // The drift passed here is a constant 0.0, not the value in e, whereas spectral_metrics_dict
  // passes the drift of the recorded sample. The same gradient can therefore show different drift
  // entries in the two reports.
  return band_energy_detail_dict({e.above, e.here, e.beneath}, 0.0f,
                                 telemetry::SpectralBandSample{e.sheet_index, e.sheet_confidence, e.curvature,
                                                               e.spin, e.energy});
}

PyObject* schedule_repr(PyObject* self) {
  return text_slot_call([&] {
    PyRoundtableSchedule& obj = schedule_of(self);
    SharedBorrow borrow(obj.borrow);
    const nn::RoundtableSchedule& s = obj.schedule;
    // Shows only the width of each band; the backend is left out.
    return "RoundtableSchedule(above_k=" + std::to_string(s.above.k) + ", here_k=" + std::to_string(s.here.k) +
           ", beneath_k=" + std::to_string(s.beneath.k) + ")";
  });
}

void init_schedule_class(nb::handle cls) {
  method<schedule_plan<&nn::RoundtableSchedule::above>>(cls, "above", "($self)");
  method<schedule_plan<&nn::RoundtableSchedule::here>>(cls, "here", "($self)");
  method<schedule_plan<&nn::RoundtableSchedule::beneath>>(cls, "beneath", "($self)");
  method<band_energy>(cls, "band_energy", "($self, gradient)");
  method<band_energy_detail>(cls, "band_energy_detail", "($self, gradient)");
}

nb::handle schedule_class() {
  // no_constructor_slots extends this table, which carries only repr. Together with the null
  // signature it leaves make_instance as the way schedules are created in this source.
  static const PyType_Slot extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&schedule_repr)}, {0, nullptr}};
  return class_once<PyRoundtableSchedule>(kScheduleSpec, init_schedule_class, no_constructor_slots(extra),
                                          /*is_final=*/true);
}

// ---- ModuleTrainer: roundtable and metrics -----------------------------------------

// An integer in 0..4294967295; any integer outside (a negative one included)
// raises OverflowError "out of range integral type conversion attempted".
uint32_t u32_in_range(nb::handle value, const char* name) {
  // Values that are neither int nor offer __index__, such as a float or a string, go to to_u32 for
  // its usual error. Everything else stays here so that a range failure becomes OverflowError.
  if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr())) return to_u32(value, name);
  // PyNumber_Index returns a new reference, which steal takes over. It may run a user-defined
  // __index__ and fail, so the result is tested before use.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) rethrow_conversion(name);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is ambiguous: it can be the number itself, the sign of a pending exception, or the value
  // returned on overflow. Only a pending exception is a conversion error; the other two go on to
  // the range test.
  if (v == -1 && PyErr_Occurred()) rethrow_conversion(name);
  // Two tests are needed because the integer can exceed even 64 bits. 4294967295 passes,
  // 4294967296 fails the upper bound, -1 fails v < 0, and 2**64 is caught by the overflow flag.
  if (overflow != 0 || v < 0 || v > static_cast<long long>(UINT32_MAX))
    throw_overflow_error("out of range integral type conversion attempted");
  return static_cast<uint32_t>(v);
}

// Plans a schedule for a rows x cols gradient from the trainer's device capabilities. The trainer
// is borrowed exclusively although the planning below reads it through a const reference, so this
// call cannot overlap another borrow of the trainer. Zero rows or cols are not refused here.
nb::object roundtable(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  ExclusiveBorrow borrow(obj.borrow);
  const uint32_t rows = u32_in_range(a[0], "rows");
  const uint32_t cols = u32_in_range(a[1], "cols");
  // Without a config argument, the default-constructed settings of the core type are used, not the
  // defaults written in kConfigSignature.
  nn::RoundtableConfig config;
  if (a.present(2)) {
    PyRoundtableConfig* c = instance_of<PyRoundtableConfig>(a[2]);
    if (!c) layer::throw_not_class(a[2], "config", "RoundtableConfig");
    layer::check_owner(c->owner, kConfigType);
    // The config is copied out under its own borrow, which ends with this block, so the Python
    // config object is free again before planning starts.
    SharedBorrow config_borrow(c->borrow);
    config = c->config;
  }
  const nn::ModuleTrainer& trainer = obj.trainer;
  nn::RoundtableSchedule schedule = nn::plan_roundtable(trainer.device_caps, rows, cols, config);
  // Called for its effect only: the Python class has to exist before make_instance can create an
  // object of it.
  schedule_class();
  // The stored backend is read from the same device_caps that the plan was made with, so the two
  // cannot disagree.
  return make_instance<PyRoundtableSchedule>(std::move(schedule), trainer.device_caps.backend);
}

// Wraps a dictionary builder as a Python method. The builders take a bare trainer and no borrow,
// so the shared borrow held here is what covers their reads.
template <nb::object (*Build)(const nn::ModuleTrainer&)>
nb::object trainer_metrics(nb::handle self, Args&) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  SharedBorrow borrow(obj.borrow);
  return Build(obj.trainer);
}

nb::object desire_summary(const nn::ModuleTrainer& trainer) {
  const std::optional<nn::DesireRoundtableSummary> summary = trainer.desire_roundtable_summary();
  // None means the trainer has no summary to give, which is not treated as an error.
  return summary ? desire_roundtable_summary_to_dict(*summary) : nb::none();
}

nb::object floats3(const std::array<float, 3>& v) {
  return nb::make_tuple(float_object(v[0]), float_object(v[1]), float_object(v[2]));
}

// The ten adjustment entries, into `d` in their fixed order.
void put_adjustment(nb::dict& d, const nn::SpectralStep& s) {
  d["absolute_lr_scale"] = float_object(s.absolute_lr_scale);
  // The index is optional while the count beside it is not, so a step without a sheet gives None
  // here and still reports sheet_count.
  d["sheet_index"] = s.sheet_index ? nb::object(nb::int_(*s.sheet_index)) : nb::none();
  d["sheet_count"] = nb::int_(s.sheet_count);
  d["spin_alignment"] = float_object(s.spin_alignment);
  d["spectral_radius"] = float_object(s.spectral_radius);
  d["spectral_entropy"] = float_object(s.spectral_entropy);
  d["spectral_pressure"] = float_object(s.spectral_pressure);
  d["energy_ratio"] = float_object(s.energy_ratio);
  d["band_scale"] = floats3(s.band_scale);
  d["local_lr"] = floats3(s.local_lr);
}

}  // namespace

// Has external linkage and takes the core trainer directly, so a caller must already hold a borrow
// on the owning Python object. It returns None, not an empty dictionary, when there are no
// metrics.
nb::object curvature_metrics_dict(const nn::ModuleTrainer& trainer) {
  const std::optional<nn::CurvatureMetrics> m = trainer.curvature_metrics();
  if (!m) return nb::none();
  nb::dict d = new_dict();
  d["raw_pressure"] = float_object(m->raw_pressure);
  d["smoothed_pressure"] = float_object(m->smoothed_pressure);
  d["curvature"] = float_object(m->curvature);
  return std::move(d);
}

// Reports the last recorded spectral step and band sample. As with curvature_metrics_dict, the
// caller holds the borrow; the references below point into the trainer and must not outlive it.
nb::object spectral_metrics_dict(const nn::ModuleTrainer& trainer) {
  const std::optional<nn::SpectralStep>& adjustment = trainer.last_spectral_step;
  const std::optional<nn::BandEnergy>& sample = trainer.last_band_sheet;
  const char* source = nullptr;
  // The source depends on what has been recorded. A step with a sample gives "combined" and a step
  // alone "coherence_adjustment". A sample alone gives "band_energy", but only when a spectral
  // policy is set; without one the result is None even though a sample exists.
  if (adjustment) source = sample ? "combined" : "coherence_adjustment";
  else if (trainer.spectral_policy && sample) source = "band_energy";
  else return nb::none();

  nb::dict d = new_dict();
  d["source"] = nb::str(source);
  d["turnover"] = trainer.phase_last_turnover ? float_object(*trainer.phase_last_turnover) : nb::none();
  const std::optional<nn::CoherenceLabel>& label = trainer.last_coherence_label;
  if (label) {
    // The name is a string view, so its length is passed along instead of relying on a terminating
    // null.
    const std::string_view name = nn::coherence_label_str(*label);
    d["label"] = nb::str(name.data(), name.size());
    d["label_code"] = nb::int_(static_cast<int>(*label));
  } else {
    d["label"] = nb::none();
    d["label_code"] = nb::none();
  }
  // The adjustment appears twice: nested under "adjustment" and flat in the outer dictionary. When
  // there is no step the nested entry is None and the flat keys are absent, so readers must test
  // for them.
  if (adjustment) {
    nb::dict inner = new_dict();
    put_adjustment(inner, *adjustment);
    d["adjustment"] = inner;
    put_adjustment(d, *adjustment);
  } else {
    d["adjustment"] = nb::none();
  }
  // Reached only when a step exists, since the source selection has already returned None for
  // neither. The "band" key is present as None, but none of the flat band_* keys are added.
  if (!sample) {
    d["band"] = nb::none();
    return std::move(d);
  }
  const nn::BandEnergy& s = *sample;
  const telemetry::SpectralBandSample profile{s.sheet_index, s.sheet_confidence, s.curvature, s.spin, s.energy};
  d["band"] = band_energy_detail_dict({s.above, s.here, s.beneath}, s.drift, profile);
  // The same inputs as the nested dictionary, this time as a struct, to obtain the derived values
  // l1, focus, curvature_gate and stability for the flat keys. Both calls must be given the same
  // drift and profile, or the nested and flat entries would differ.
  const telemetry::BandEnergyDetail detail = telemetry::band_energy_detail({s.above, s.here, s.beneath}, s.drift,
                                                                           profile);
  d["band_above"] = float_object(s.above);
  d["band_here"] = float_object(s.here);
  d["band_beneath"] = float_object(s.beneath);
  d["band_drift"] = float_object(s.drift);
  d["band_l1"] = float_object(detail.l1);
  d["band_sheet_index"] = nb::int_(s.sheet_index);
  d["band_sheet_confidence"] = float_object(s.sheet_confidence);
  d["band_curvature"] = float_object(s.curvature);
  d["band_spin"] = float_object(s.spin);
  d["band_mean_energy"] = float_object(s.energy);
  // detail.spectral is dereferenced without a test; this relies on the profile having been passed
  // to band_energy_detail above.
  d["band_focus"] = float_object(detail.spectral->focus);
  d["band_curvature_gate"] = float_object(detail.spectral->curvature_gate);
  d["band_stability"] = float_object(detail.spectral->stability);
  return std::move(d);
}

// The type and owner checks run while schedule_ is initialised, and borrow_ then uses inst_ptr
// with no check of its own. Members are initialised in the order of their declaration, not of this
// list, so schedule_ has to be declared before borrow_. The stored pointer leads into the Python
// object, which must stay alive as long as this argument does.
ScheduleArg::ScheduleArg(nb::handle value, const char* name)
    : schedule_([&] {
        PyRoundtableSchedule* s = instance_of<PyRoundtableSchedule>(value);
        if (!s) layer::throw_not_class(value, name, "RoundtableSchedule");
        layer::check_owner(s->owner, kScheduleType);
        return &s->schedule;
      }()),
      borrow_(nb::inst_ptr<PyRoundtableSchedule>(value)->borrow) {}

// Called from the class set-up of ModuleTrainer. The three metric methods are instances of one
// template and differ only in the builder they name.
void add_trainer_roundtable_methods(nb::handle cls) {
  method<roundtable>(cls, "roundtable", "($self, rows, cols, config=None)");
  method<trainer_metrics<curvature_metrics_dict>>(cls, "curvature_metrics", "($self)");
  method<trainer_metrics<spectral_metrics_dict>>(cls, "spectral_metrics", "($self)");
  method<trainer_metrics<desire_summary>>(cls, "desire_roundtable_summary", "($self)");
}

// Adds both classes to the nn module; the schedule is exposed as a type even though it cannot be
// constructed from Python.
void register_roundtable_classes(nb::handle nn) {
  add(nn, "RoundtableConfig", config_class());
  add(nn, "RoundtableSchedule", schedule_class());
}

}  // namespace qn::py
