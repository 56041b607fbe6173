// quenlith.nn.DesirePipeline, DesireTrainerBridge, DesireRoundtableBridge,
// DesireTelemetryBundle, MaxwellDesireBridge, NarrativeHint and
// NarrativeSummary. The pipeline, bridges, bundle and Maxwell bridge belong to
// the thread that made them and are guarded by one borrow flag each; the two
// narrative records are immutable and may be used from any thread. Every call
// holds the interpreter lock throughout.
#include "python/nn/language/desire.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nn/language/bridges.h"
#include "nn/language/desire.h"
#include "nn/language/hints.h"
#include "nn/language/maxwell.h"
#include "nn/language/pipeline.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/pure/objects.h"
#include "python/vellixk/pulse.h"
#include "python/vellixk/shared.h"
#include "util/fmt_float.h"

namespace qn::py {

using tensor::TensorError;

// Times before the epoch give 0, because the casts to unsigned below would turn a negative count
// into a huge number. Whole seconds and the sub-second part are scaled apart and the rest of a
// millisecond is cut off, not rounded: 1,500,999,999 ns splits into 1 s and 500,999,999 ns, giving
// 1000 + 500 = 1500.
std::uint64_t system_time_to_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const std::uint64_t sub = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + sub / 1'000'000;
}

// Works on a copy, so the caller's record is left alone. Whatever phase the record carried is
// dropped: the result has the phase named by phase_code, or None when the code is absent or above
// 2.
nb::object desire_phase_record_to_py(const telemetry::NonCollapseSnapshot& record,
                                     std::optional<std::uint8_t> phase_code) {
  telemetry::NonCollapseSnapshot s = record;
  s.phase = telemetry::NonCollapsePhase::None;
  // The range test must come before the cast, which would otherwise produce an enum value outside
  // the phases accepted here.
  if (phase_code && *phase_code <= 2) s.phase = static_cast<telemetry::NonCollapsePhase>(*phase_code);
  return wrap_noncollapse_snapshot(s);
}

namespace {

// About 1.19e-7. Magnitudes, window weights and energy sums at or below it are treated as zero in
// this file.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();  // 2^-23

// ---------------------------------------------------------------------------
// Objects

struct PyNarrativeHint {
  nn::NarrativeHint value;
};
// Like NarrativeHint, this record has no owner thread and no borrow flag. That holds only as long
// as no method changes it after construction, so keep its Python side to getters.
struct PyNarrativeSummary {
  nn::NarrativeSummary value;
};

// Common storage of the thread-bound classes. The borrow flag guards this Python object, not what
// a shared pointer in value leads to: two Python objects holding the same bridge have separate
// flags.
template <class T>
struct Bound {
  explicit Bound(T v) : value(std::move(v)) {}
  T value;
  ThreadBound owner;
  BorrowFlag borrow;
};

// Holds a shared pointer because a telemetry bundle and the handles it gives out refer to one and
// the same trainer bridge.
struct PyDesireTrainerBridge : Bound<std::shared_ptr<nn::DesireTrainerBridge>> {
  using Bound::Bound;
  // kType is the name bound_self puts into the messages about an uninitialised object or a wrong
  // thread; the Python-visible name comes from the ClassSpec instead.
  static constexpr const char* kType = "quenlith::nn::PyDesireTrainerBridge";
};
struct PyDesireRoundtableBridge : Bound<std::shared_ptr<nn::DesireRoundtableBridge>> {
  using Bound::Bound;
  static constexpr const char* kType = "quenlith::nn::PyDesireRoundtableBridge";
};
struct PyDesireTelemetryBundle : Bound<nn::DesireTelemetryBundle> {
  using Bound::Bound;
  static constexpr const char* kType = "quenlith::nn::PyDesireTelemetryBundle";
};
struct PyMaxwellDesireBridge : Bound<nn::MaxwellDesireBridge> {
  using Bound::Bound;
  static constexpr const char* kType = "quenlith::nn::PyMaxwellDesireBridge";
};
// Keeps the vocabulary size beside the pipeline so that pipeline_step can check logits and token
// ids, and the repr can show the size, without asking the pipeline.
struct PyDesirePipeline : Bound<std::unique_ptr<nn::DesirePipeline>> {
  PyDesirePipeline(std::unique_ptr<nn::DesirePipeline> p, std::size_t v) : Bound(std::move(p)), vocab_size(v) {}
  std::size_t vocab_size;
  static constexpr const char* kType = "quenlith::nn::PyDesirePipeline";
};

// No signature here or for NarrativeSummary: Python code cannot construct these two, it receives
// them from a Maxwell bridge or from a hint's summary().
const ClassSpec kHintSpec{"NarrativeHint", "quenlith.nn", nullptr};
const ClassSpec kSummarySpec{"NarrativeSummary", "quenlith.nn", nullptr};
// The signature strings fix the argument positions that the init functions read by index, and they
// show defaults that are written a second time in those functions. Change a default or the order
// in both places.
constexpr const char* kTrainerSig = "()";
constexpr const char* kRoundtableSig = "(*, blend=0.35, drift_gain=0.35)";
constexpr const char* kBundleSig = "(*, trainer=True, roundtable=True, blend=0.35, drift_gain=0.35)";
constexpr const char* kMaxwellSig = "(*, smoothing=1e-4, magnitude_floor=0.0)";
// Positions run from 0 for vocab_size to 15 for bundle, and pipeline_init uses these numbers
// directly. A parameter inserted in the middle shifts the later indices there.
constexpr const char* kPipelineSig =
    "(vocab_size, *, concepts=3, alpha_end=0.2, beta_end=0.1, gamma=0.04, lambda_=0.02, observation_horizon=1, "
    "integration_horizon=2, target_entropy=0.8, eta=0.4, temp_min=0.4, temp_max=1.6, score_thresh=0.0, "
    "min_samples=2, cooldown_sec=0, bundle=None)";
const ClassSpec kTrainerSpec{"DesireTrainerBridge", "quenlith.nn", kTrainerSig};
const ClassSpec kRoundtableSpec{"DesireRoundtableBridge", "quenlith.nn", kRoundtableSig};
const ClassSpec kBundleSpec{"DesireTelemetryBundle", "quenlith.nn", kBundleSig};
const ClassSpec kMaxwellSpec{"MaxwellDesireBridge", "quenlith.nn", kMaxwellSig};
const ClassSpec kPipelineSpec{"DesirePipeline", "quenlith.nn", kPipelineSig};

// The receiver of a thread-bound class after the thread check (the panic
// exception from another thread, as for every thread-bound nn class).
template <class T>
T& bound_self(nb::handle self) {
  // The null test has to come first, since the thread check reads a member of the object. Callers
  // take their borrow after this returns, so a call from the wrong thread fails before it touches
  // the borrow flag.
  T* obj = instance_of<T>(self);
  if (!obj) throw_type_error(std::string(T::kType) + " is not initialised");
  obj->owner.check(T::kType, panic_exception_type());
  return *obj;
}

// f(value) under a shared borrow of a thread-bound object; value is the
// pointee when the object holds a pointer.
template <class T>
decltype(auto) held(T& v) {
  // A smart pointer supports *v, so the trainer, roundtable and pipeline classes hand their
  // callbacks the pointee; the telemetry bundle and the Maxwell bridge are stored by value and are
  // passed as they are. A reference comes back in both cases, nothing is copied.
  if constexpr (requires { *v; }) return (*v);
  else return (v);
}
// The borrow lasts until f has built its Python result, so f should return a finished object and
// not a view into the value. Shared does not mean const here: the drain methods of the bridges
// also run through this function.
template <class T, class F>
nb::object read_bound(nb::handle self, F&& f) {
  T& o = bound_self<T>(self);
  SharedBorrow borrow(o.borrow);
  return f(held(o.value));
}
// f(value) under the exclusive borrow; returns None.
template <class T, class F>
nb::object write_bound(nb::handle self, F&& f) {
  // The exclusive borrow covers the whole of f, including argument conversions done inside it. If
  // f throws, the borrow is released on unwinding and the error goes on to the caller.
  T& o = bound_self<T>(self);
  ExclusiveBorrow borrow(o.borrow);
  f(held(o.value));
  return nb::none();
}

// Counterpart of bound_self for the immutable records: it checks the type but neither thread nor
// borrow.
template <class T>
T& record_self(nb::handle self, const char* class_name) {
  return instance_or_throw<T>(self, class_name);
}

nb::object text(const std::string& s) { return py_str(s); }
// A missing string becomes None, which keeps it apart from a string that is present but empty.
nb::object optional_text(const std::optional<std::string>& s) { return s ? text(*s) : nb::none(); }
nb::object text_list(const std::vector<std::string>& items) {
  nb::list out = new_list();
  for (const std::string& s : items) out.append(text(s));
  return out;
}
// Goes through system_time_to_millis, so a wall time before the epoch is reported as 0.
nb::object millis(nn::DesireWallTime t) { return uint_object(system_time_to_millis(t)); }

// max(x, 0) with NaN giving 0 (+inf kept).
float non_negative(float x) { return x > 0.0f ? x : 0.0f; }
// Clamped into [lo, hi]; a NaN stays NaN.
float clamp_keep_nan(float x, float lo, float hi) { return std::isnan(x) ? x : std::fmin(std::fmax(x, lo), hi); }

// ---------------------------------------------------------------------------
// NarrativeHint and NarrativeSummary

const nn::NarrativeHint& hint_of(nb::handle s) { return record_self<PyNarrativeHint>(s, "NarrativeHint").value; }
// The reference points into the Python object and is good only while that object lives. The
// getters use it within a single call and copy what they return.
const nn::NarrativeSummary& summary_of(nb::handle s) {
  return record_self<PyNarrativeSummary>(s, "NarrativeSummary").value;
}

nb::object wrap_hint(nn::NarrativeHint h) { return make_instance<PyNarrativeHint>(PyNarrativeHint{std::move(h)}); }

// The member pointer is a template argument, so naming a field in init_hint is enough to make a
// separate getter for it. summary_float does the same for the summary record.
template <auto Member>
nb::object hint_float(nb::handle s, Args&) {
  return py_f32(hint_of(s).*Member);
}
template <auto Member>
nb::object summary_float(nb::handle s, Args&) {
  return py_f32(summary_of(s).*Member);
}

// Shows the text of describe() inside the class name, so a change to describe() changes the repr
// too.
PyObject* hint_repr(PyObject* self) {
  return text_slot_call([&] { return "NarrativeHint(" + hint_of(self).describe() + ")"; });
}
PyObject* summary_repr(PyObject* self) {
  return text_slot_call([&] { return "NarrativeSummary(" + summary_of(self).describe() + ")"; });
}

// Stored fields are exposed as properties, with two exceptions to keep in mind: collapsed_tag is a
// stored field but a method in Python, and dominant_tag is computed by the hint on each call.
void init_hint(nb::handle cls) {
  using H = nn::NarrativeHint;
  property<[](nb::handle s, Args&) { return text(hint_of(s).channel); }>(cls, "channel");
  property<[](nb::handle s, Args&) { return text_list(hint_of(s).tags); }>(cls, "tags");
  property<hint_float<&H::intensity>>(cls, "intensity");
  property<hint_float<&H::amplitude>>(cls, "amplitude");
  property<hint_float<&H::phase>>(cls, "phase");
  property<hint_float<&H::coherence>>(cls, "coherence");
  property<hint_float<&H::decoherence>>(cls, "decoherence");
  // Builds a new summary record on each call. It is a value of its own and does not refer back to
  // the hint.
  method<[](nb::handle s, Args&) -> nb::object {
    return make_instance<PyNarrativeSummary>(PyNarrativeSummary{hint_of(s).summary()});
  }>(cls, "summary", "($self)");
  method<[](nb::handle s, Args&) { return text(hint_of(s).describe()); }>(cls, "describe", "($self)");
  method<[](nb::handle s, Args&) { return py_f32(hint_of(s).quantum_emphasis()); }>(cls, "quantum_emphasis",
                                                                                     "($self)");
  method<[](nb::handle s, Args&) { return optional_text(hint_of(s).collapsed_tag); }>(cls, "collapsed_tag",
                                                                                      "($self)");
  method<[](nb::handle s, Args&) { return optional_text(hint_of(s).dominant_tag()); }>(cls, "dominant_tag",
                                                                                       "($self)");
}

void init_summary(nb::handle cls) {
  using S = nn::NarrativeSummary;
  property<[](nb::handle s, Args&) { return text(summary_of(s).channel); }>(cls, "channel");
  // Here dominant_tag is a stored field and a property, while on NarrativeHint the same name is a
  // method that has to be called.
  property<[](nb::handle s, Args&) { return optional_text(summary_of(s).dominant_tag); }>(cls, "dominant_tag");
  property<[](nb::handle s, Args&) { return text_list(summary_of(s).tags); }>(cls, "tags");
  property<summary_float<&S::intensity>>(cls, "intensity");
  property<summary_float<&S::amplitude>>(cls, "amplitude");
  property<summary_float<&S::phase>>(cls, "phase");
  property<summary_float<&S::coherence>>(cls, "coherence");
  property<summary_float<&S::decoherence>>(cls, "decoherence");
  property<summary_float<&S::emphasis>>(cls, "emphasis");
  method<[](nb::handle s, Args&) { return text(summary_of(s).describe()); }>(cls, "describe", "($self)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Bridge summaries and impulses

nb::object desire_trainer_summary_to_dict(const nn::DesireTrainerSummary& s) {
  // Counts become Python ints and the means become Python floats. The key strings are what Python
  // callers look up, so renaming a struct field must not change them.
  nb::dict d = new_dict();
  d["total"] = uint_object(s.total);
  d["observation"] = uint_object(s.observation);
  d["injection"] = uint_object(s.injection);
  d["integration"] = uint_object(s.integration);
  d["triggers"] = uint_object(s.triggers);
  d["mean_entropy"] = py_f32(s.mean_entropy);
  d["mean_temperature"] = py_f32(s.mean_temperature);
  d["mean_penalty"] = py_f32(s.mean_penalty);
  d["mean_alpha"] = py_f32(s.mean_alpha);
  d["mean_beta"] = py_f32(s.mean_beta);
  d["mean_gamma"] = py_f32(s.mean_gamma);
  d["mean_lambda"] = py_f32(s.mean_lambda);
  d["trigger_mean_penalty"] = py_f32(s.trigger_mean_penalty);
  d["trigger_mean_entropy"] = py_f32(s.trigger_mean_entropy);
  d["trigger_mean_temperature"] = py_f32(s.trigger_mean_temperature);
  d["trigger_mean_samples"] = py_f32(s.trigger_mean_samples);
  return d;
}

nb::object desire_roundtable_summary_to_dict(const nn::DesireRoundtableSummary& s) {
  nb::dict d = new_dict();
  d["steps"] = uint_object(s.steps);
  d["triggers"] = uint_object(s.triggers);
  d["mean_entropy"] = py_f32(s.mean_entropy);
  d["mean_temperature"] = py_f32(s.mean_temperature);
  d["mean_alpha"] = py_f32(s.mean_alpha);
  d["mean_beta"] = py_f32(s.mean_beta);
  d["mean_gamma"] = py_f32(s.mean_gamma);
  d["mean_lambda"] = py_f32(s.mean_lambda);
  d["mean_above"] = py_f32(s.mean_above);
  d["mean_here"] = py_f32(s.mean_here);
  d["mean_beneath"] = py_f32(s.mean_beneath);
  d["mean_drift"] = py_f32(s.mean_drift);
  // The one entry that is converted: the wall time of the last step turns into milliseconds since
  // the epoch.
  d["last_timestamp_ms"] = millis(s.last_wall_time);
  return d;
}

namespace {

// Separates two outcomes: a failed drain is raised by unwrap, while a successful one without a
// summary gives None. The order matters, since the optional can be looked at only once the error
// case is out of the way.
template <class Summary, class F>
nb::object optional_dict(tensor::Result<std::optional<Summary>>&& r, F&& to_dict) {
  std::optional<Summary> s = unwrap(std::move(r));
  return s ? to_dict(*s) : nb::none();
}

// ---------------------------------------------------------------------------
// DesireTrainerBridge

nb::object trainer_init(nb::handle self, Args&) {
  // The bridge is created before the Python object is filled in, so if the allocation throws, self
  // stays uninitialised.
  construct_in_place<PyDesireTrainerBridge>(self, std::make_shared<nn::DesireTrainerBridge>());
  return nb::none();
}

template <class F>
nb::object trainer_read(nb::handle self, F&& f) {
  return read_bound<PyDesireTrainerBridge>(self, std::forward<F>(f));
}

// Takes the thread check and borrow by hand because read_bound returns a Python object, while
// text_slot_call is given a std::string. The other thread-bound repr functions follow the same
// pattern.
PyObject* trainer_repr(PyObject* self) {
  return text_slot_call([&] {
    PyDesireTrainerBridge& b = bound_self<PyDesireTrainerBridge>(self);
    SharedBorrow borrow(b.borrow);
    return "DesireTrainerBridge(len=" + std::to_string(b.value->len()) + ")";
  });
}

void init_trainer(nb::handle cls) {
  method<[](nb::handle s, Args&) {
    return trainer_read(s, [](nn::DesireTrainerBridge& b) { return uint_object(b.len()); });
  }>(cls, "len", "($self)");
  method<[](nb::handle s, Args&) {
    return trainer_read(s, [](nn::DesireTrainerBridge& b) -> nb::object { return nb::bool_(b.is_empty()); });
  }>(cls, "is_empty", "($self)");
  method<[](nb::handle s, Args&) {
    // Drains through a shared borrow of the Python object. A bundle holding the same bridge works
    // on the same records, so what is drained here is no longer there for the bundle's own drain
    // call.
    return trainer_read(
        s, [](nn::DesireTrainerBridge& b) { return optional_dict(b.drain_summary(), desire_trainer_summary_to_dict); });
  }>(cls, "drain_summary", "($self)");
}

// ---------------------------------------------------------------------------
// DesireRoundtableBridge

nb::object roundtable_init(nb::handle self, Args& a) {
  // Both numbers are converted before the bridge is made, so a bad argument fails early and leaves
  // self uninitialised. They then go through the same setters as the Python properties, which
  // keeps any adjustment the setters make identical on both paths.
  const float blend = a.given(0) ? to_f32(a[0], "blend") : 0.35f;
  const float drift_gain = a.given(1) ? to_f32(a[1], "drift_gain") : 0.35f;
  auto handle = std::make_shared<nn::DesireRoundtableBridge>();
  handle->set_blend(blend);
  handle->set_drift_gain(drift_gain);
  construct_in_place<PyDesireRoundtableBridge>(self, std::move(handle));
  return nb::none();
}

template <class F>
nb::object roundtable_read(nb::handle self, F&& f) {
  return read_bound<PyDesireRoundtableBridge>(self, std::forward<F>(f));
}

nb::object impulse_to_dict(const nn::DesireRoundtableImpulse& i) {
  nb::dict d = new_dict();
  // The tuple order is above, here, beneath; callers unpack it by position.
  d["multipliers"] = nb::make_tuple(py_f32(i.above), py_f32(i.here), py_f32(i.beneath));
  d["drift"] = py_f32(i.drift);
  d["timestamp_ms"] = millis(i.wall_time);
  return d;
}

// One body for both property setters, with the bridge's setter as template argument. The value is
// converted before the setter runs, so a failed conversion leaves the old setting in place.
template <void (nn::DesireRoundtableBridge::*Set)(float)>
void roundtable_set(nb::handle self, nb::handle value, const char* name) {
  PyDesireRoundtableBridge& b = bound_self<PyDesireRoundtableBridge>(self);
  ExclusiveBorrow borrow(b.borrow);
  const float v = to_f32(value, name);
  ((*b.value).*Set)(v);
}

PyObject* roundtable_repr(PyObject* self) {
  return text_slot_call([&] {
    PyDesireRoundtableBridge& b = bound_self<PyDesireRoundtableBridge>(self);
    SharedBorrow borrow(b.borrow);
    return "DesireRoundtableBridge(blend=" + util::format_f32_shortest(b.value->blend()) +
           ", drift_gain=" + util::format_f32_shortest(b.value->drift_gain()) +
           ", len=" + std::to_string(b.value->len()) + ")";
  });
}

void init_roundtable(nb::handle cls) {
  method<[](nb::handle s, Args&) {
    return roundtable_read(s, [](nn::DesireRoundtableBridge& b) { return uint_object(b.len()); });
  }>(cls, "len", "($self)");
  method<[](nb::handle s, Args&) {
    return roundtable_read(s, [](nn::DesireRoundtableBridge& b) -> nb::object { return nb::bool_(b.is_empty()); });
  }>(cls, "is_empty", "($self)");
  method<[](nb::handle s, Args&) {
    return roundtable_read(s, [](nn::DesireRoundtableBridge& b) -> nb::object {
      // unwrap raises a failure of the bridge; an empty optional means there is no impulse to
      // report and gives None.
      std::optional<nn::DesireRoundtableImpulse> i = unwrap(b.impulse());
      return i ? impulse_to_dict(*i) : nb::none();
    });
  }>(cls, "impulse", "($self)");
  method<[](nb::handle s, Args&) {
    return roundtable_read(s, [](nn::DesireRoundtableBridge& b) {
      return optional_dict(b.drain_summary(), desire_roundtable_summary_to_dict);
    });
  }>(cls, "drain_summary", "($self)");
  // The setter half of the property changes the handle it is called on. A handle obtained from a
  // bundle is a copy with its own blend and drift gain, so setting them there does not alter the
  // bundle's handle.
  property_rw<[](nb::handle s, Args&) {
    return roundtable_read(s, [](nn::DesireRoundtableBridge& b) { return py_f32(b.blend()); });
  }, [](nb::handle s, nb::handle v) { roundtable_set<&nn::DesireRoundtableBridge::set_blend>(s, v, "blend"); }>(
      cls, "blend");
  property_rw<[](nb::handle s, Args&) {
    return roundtable_read(s, [](nn::DesireRoundtableBridge& b) { return py_f32(b.drift_gain()); });
  }, [](nb::handle s, nb::handle v) {
    roundtable_set<&nn::DesireRoundtableBridge::set_drift_gain>(s, v, "drift_gain");
  }>(cls, "drift_gain");
}

// ---------------------------------------------------------------------------
// DesireTelemetryBundle

nb::object bundle_init(nb::handle self, Args& a) {
  // Positions follow kBundleSig. blend and drift_gain are converted even when roundtable is False,
  // so a value of the wrong type is rejected in that case as well.
  const bool trainer = a.given(0) ? to_bool(a[0], "trainer") : true;
  const bool roundtable = a.given(1) ? to_bool(a[1], "roundtable") : true;
  const float blend = a.given(2) ? to_f32(a[2], "blend") : 0.35f;
  const float drift_gain = a.given(3) ? to_f32(a[3], "drift_gain") : 0.35f;
  construct_in_place<PyDesireTelemetryBundle>(self,
                                              nn::DesireTelemetryBundle::create(trainer, roundtable, blend, drift_gain));
  return nb::none();
}

template <class F>
nb::object bundle_read(nb::handle self, F&& f) {
  return read_bound<PyDesireTelemetryBundle>(self, std::forward<F>(f));
}

PyObject* bundle_repr(PyObject* self) {
  return text_slot_call([&] {
    PyDesireTelemetryBundle& b = bound_self<PyDesireTelemetryBundle>(self);
    SharedBorrow borrow(b.borrow);
    // The two parts are pointers, and a null pointer stands for a part that was switched off; the
    // repr prints true or false accordingly.
    return std::string("DesireTelemetryBundle(trainer=") + (b.value.trainer ? "true" : "false") +
           ", roundtable=" + (b.value.roundtable ? "true" : "false") + ")";
  });
}

void init_bundle(nb::handle cls) {
  using B = nn::DesireTelemetryBundle;
  method<[](nb::handle s, Args&) {
    return bundle_read(s, [](const B& b) -> nb::object { return nb::bool_(b.trainer != nullptr); });
  }>(cls, "has_trainer", "($self)");
  method<[](nb::handle s, Args&) {
    return bundle_read(s, [](const B& b) -> nb::object { return nb::bool_(b.roundtable != nullptr); });
  }>(cls, "has_roundtable", "($self)");
  method<[](nb::handle s, Args&) {
    return bundle_read(s, [](const B& b) -> nb::object {
      if (!b.trainer) return nb::none();
      // Passes on the bundle's own shared pointer, so both objects work on one trainer bridge and
      // that bridge outlives the bundle if needed. The new Python object gets its own owner thread
      // and borrow flag.
      return make_instance<PyDesireTrainerBridge>(b.trainer);
    });
  }>(cls, "trainer_bridge", "($self)");
  method<[](nb::handle s, Args&) {
    return bundle_read(s, [](const B& b) -> nb::object {
      if (!b.roundtable) return nb::none();
      // A new handle: shared records, this handle's current blend and drift gain.
      return make_instance<PyDesireRoundtableBridge>(std::make_shared<nn::DesireRoundtableBridge>(*b.roundtable));
    });
  }>(cls, "roundtable_bridge", "($self)");
  method<[](nb::handle s, Args&) {
    return bundle_read(s, [](const B& b) { return optional_dict(b.drain_trainer_summary(), desire_trainer_summary_to_dict); });
  }>(cls, "drain_trainer_summary", "($self)");
  method<[](nb::handle s, Args&) {
    return bundle_read(
        s, [](const B& b) { return optional_dict(b.drain_roundtable_summary(), desire_roundtable_summary_to_dict); });
  }>(cls, "drain_roundtable_summary", "($self)");
}

// ---------------------------------------------------------------------------
// MaxwellDesireBridge

using nn::TokenWeight;

// Expects a sequence of (index, weight) pairs. Indices are not checked against a vocabulary, since
// a Maxwell bridge has none, and negative weights are accepted here because concept_hint raises
// them to 0 when it uses them.
std::vector<TokenWeight> window_arg(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) {
    PyObject* const* pair = pair_items(item, n);
    const std::uint64_t index = to_u64(pair[0], n);
    const float weight = to_f32(pair[1], n);
    return TokenWeight{index, weight};
  });
}

std::vector<std::string> tags_arg(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) { return to_string(item, n); });
}

// The position in this table is the field number used by pulse_field, and the loops in pulse_arg
// run over all six. A new field needs an entry here, a case in the switch and a higher loop bound.
constexpr const char* kPulseFields[] = {"blocks", "mean", "standard_error", "z_score", "band_energy", "z_bias"};

// Converts field `i` of a pulse into `p`.
void pulse_field(theory::MaxwellPulse& p, int i, nb::handle v) {
  const char* n = kPulseFields[i];
  // Integer, double and float fields each need their own conversion, hence a switch and not a loop
  // over one type. The name n is passed along so that a conversion error can mention the field.
  // The default branch is field 5, z_bias.
  switch (i) {
    case 0: p.blocks = to_u64(v, n); break;
    case 1: p.mean = to_f64(v, n); break;
    case 2: p.standard_error = to_f64(v, n); break;
    case 3: p.z_score = to_f64(v, n); break;
    case 4: p.band_energy = to_f32_triple(v, n); break;
    default: p.z_bias = to_f32(v, n); break;
  }
}

// Tries three forms in turn: a native pulse record, a dict, then any object with the six
// attributes. The dict test comes before the attribute path because a dict keeps its fields as
// items, not attributes. Dict errors name the missing field, while the attribute path reports one
// general TypeError.
theory::MaxwellPulse pulse_arg(nb::handle value) {
  if (auto p = maxwell_pulse_record(value)) return *p;
  theory::MaxwellPulse p;
  if (PyDict_Check(value.ptr())) {
    for (int i = 0; i < 6; ++i) {
      PyObject* v = PyDict_GetItemString(value.ptr(), kPulseFields[i]);  // borrowed
      if (!v) {
        if (PyErr_Occurred()) throw_pending();
        throw_value_error(std::string("pulse missing field '") + kPulseFields[i] + "'");
      }
      // The dict lends its reference only. Taking a strong one keeps the value alive even if
      // Python code run by the conversion changes the dict.
      nb::object held = nb::borrow(v);
      pulse_field(p, i, held);
    }
    return p;
  }
  // The try block covers both the attribute lookup and the conversion, so an attribute of the
  // wrong type ends in the same TypeError as a missing one, provided the conversion reports it as
  // a Python error.
  try {
    for (int i = 0; i < 6; ++i) {
      PyObject* v = PyObject_GetAttrString(value.ptr(), kPulseFields[i]);
      if (!v) throw_pending();
      // PyObject_GetAttrString returns a new reference; steal takes it over and drops it once the
      // field is converted.
      pulse_field(p, i, nb::steal(v));
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // an interrupt passes
    throw_type_error(
        "pulse must be quenlith.vellixk.MaxwellPulse, a mapping with keys "
        "'blocks','mean','standard_error','z_score','band_energy','z_bias', or an object exposing those "
        "attributes");
  }
  return p;
}

// |z| as f32, at least the floor; the floor for a NaN z.
float pulse_magnitude(const theory::MaxwellPulse& p, float floor) {
  // The sign is lost here, so strongly negative and strongly positive scores count alike: with a
  // floor of 1, z = -2.5 gives 2.5 and z = 0.3 gives 1.
  const float z = std::fabs(static_cast<float>(p.z_score));
  return std::isnan(z) ? floor : std::fmax(z, floor);
}

std::optional<std::vector<TokenWeight>> concept_hint(const nn::MaxwellDesireBridge& b, std::string_view channel,
                                                     const theory::MaxwellPulse& pulse) {
  const nn::MaxwellChannel* c = b.find(channel);
  if (!c) return std::nullopt;
  const float m = pulse_magnitude(pulse, b.magnitude_floor());
  // A shortcut for the case where both factors are negligible. With a zero magnitude and a normal
  // smoothing the loop still runs, but every product is 0 and the empty check below returns the
  // same nullopt.
  if (m <= kEpsilon && b.smoothing() <= kEpsilon) return std::nullopt;
  std::vector<TokenWeight> out;
  for (const auto& [index, weight] : c->window) {
    const float u = (non_negative(weight) + b.smoothing()) * m;
    // Written as a greater-than test so that a NaN product, such as 0 times an infinite magnitude,
    // is dropped along with the tiny ones.
    if (u > kEpsilon) out.emplace_back(index, u);
  }
  // Callers rely on this: a hint that exists has at least one entry.
  if (out.empty()) return std::nullopt;
  return out;
}

// Derives the narrative record from the same pulse as concept_hint but under its own conditions:
// the channel must exist and have tags, and the magnitude must exceed kEpsilon both before and
// after the gain. Either function may therefore give a result where the other gives none.
std::optional<nn::NarrativeHint> narrative_hint(const nn::MaxwellDesireBridge& b, const std::string& channel,
                                                const theory::MaxwellPulse& pulse) {
  const nn::MaxwellChannel* c = b.find(channel);
  if (!c || c->tags.empty()) return std::nullopt;
  const float m0 = pulse_magnitude(pulse, b.magnitude_floor());
  // The negated comparison also rejects NaN, which a plain less-or-equal test would let through.
  // The same form is used after the gain, where a gain of 0 ends the call.
  if (!(m0 > kEpsilon)) return std::nullopt;
  const float m = m0 * c->gain;
  if (!(m > kEpsilon)) return std::nullopt;
  nn::NarrativeHint h;
  // A neutral starting state: phase 0, full coherence and no decoherence. with_state is then
  // handed the values worked out from the pulse below.
  h.channel = channel;
  h.tags = c->tags;
  h.intensity = m;
  h.amplitude = m;
  h.phase = 0.0f;
  h.coherence = 1.0f;
  h.decoherence = 0.0f;
  const float z = static_cast<float>(pulse.z_score);
  // Uses the signed score, unlike the magnitude, so the direction of the pulse survives in the
  // phase. The arctangent keeps it within a quarter turn per tag: z = 1 with two tags gives 0.785
  // * 2, about 1.571.
  const float phase = std::atan(z) * static_cast<float>(c->tags.size());
  const auto& [above, here, beneath] = pulse.band_energy;
  // Share of the outer two bands in the total. Bands (1, 2, 1) give 2 / 4, just about 0.5; the
  // small constant makes three zero bands give 0 and not 0 / 0.
  const float ratio = (above + beneath) / ((above + here) + beneath + 0.000001f);
  // A NaN band energy is passed on as NaN. Plain fmax and fmin would hide it, since they return
  // the other operand when one is NaN.
  const float coherence = clamp_keep_nan(ratio, 0.0f, 1.0f);
  const float s = std::fabs(static_cast<float>(pulse.standard_error));
  // Maps an error from 0 upwards onto 0 to 1: an error of 1 gives 0.5 and an error of 3 gives
  // 0.75. An infinite error makes inf / inf, which is NaN, and is caught in the next line together
  // with a NaN error as full decoherence.
  const float q = s / (s + 1.0f);
  const float decoherence = std::isnan(q) ? 1.0f : std::fmin(q, 1.0f);
  h.with_state(m, phase, coherence, decoherence);
  return h;
}

// The output has the pair form that window_arg and pair_list read, so a hint can be passed on as
// the window argument of DesirePipeline.step.
nb::object window_list(const std::vector<TokenWeight>& w) {
  nb::list out = new_list();
  for (const auto& [index, weight] : w) out.append(nb::make_tuple(uint_object(index), py_f32(weight)));
  return out;
}

PyMaxwellDesireBridge& maxwell_self(nb::handle s) { return bound_self<PyMaxwellDesireBridge>(s); }


nb::object maxwell_init(nb::handle self, Args& a) {
  const float smoothing = a.given(0) ? to_f32(a[0], "smoothing") : 1e-4f;
  const float floor = a.given(1) ? to_f32(a[1], "magnitude_floor") : 0.0f;
  nn::MaxwellDesireBridge b;
  // A negative or NaN setting becomes 0 here and in the two setter methods. concept_hint and
  // pulse_magnitude count on both values being non-negative, so a new way of setting them needs
  // the same step.
  b.set_smoothing(non_negative(smoothing));
  b.set_magnitude_floor(non_negative(floor));
  construct_in_place<PyMaxwellDesireBridge>(self, std::move(b));
  return nb::none();
}

template <class F>
nb::object maxwell_read(nb::handle self, F&& f) {
  return read_bound<PyMaxwellDesireBridge>(self, std::forward<F>(f));
}
template <class F>
nb::object maxwell_write(nb::handle self, F&& f) {
  return write_bound<PyMaxwellDesireBridge>(self, std::forward<F>(f));
}

PyObject* maxwell_repr(PyObject* self) {
  return text_slot_call([&] {
    PyMaxwellDesireBridge& b = maxwell_self(self);
    SharedBorrow borrow(b.borrow);
    // Two decimals only: the default smoothing of 1e-4 appears as 0.00. The smoothing and
    // magnitude_floor properties give the actual values.
    return "MaxwellDesireBridge(len=" + std::to_string(b.value.len()) +
           ", smoothing=" + util::format_fixed(b.value.smoothing(), 2) +
           ", magnitude_floor=" + util::format_fixed(b.value.magnitude_floor(), 2) + ")";
  });
}

using MB = nn::MaxwellDesireBridge;

void init_maxwell(nb::handle cls) {
  method<[](nb::handle s, Args&) { return maxwell_read(s, [](const MB& b) { return uint_object(b.len()); }); }>(
      cls, "len", "($self)");
  method<[](nb::handle s, Args&) {
    return maxwell_read(s, [](const MB& b) -> nb::object { return nb::bool_(b.is_empty()); });
  }>(cls, "is_empty", "($self)");
  method<[](nb::handle s, Args& a) {
    return maxwell_read(s, [&](const MB& b) -> nb::object {
      // The name is converted while the shared borrow is held, as in the other methods of this
      // class that take arguments.
      return nb::bool_(b.contains(to_string(a[0], "channel")));
    });
  }>(cls, "contains", "($self, channel)");
  method<[](nb::handle s, Args&) { return maxwell_read(s, [](const MB& b) { return text_list(b.channel_names()); }); }>(
      cls, "channel_names", "($self)");
  method<[](nb::handle s, Args& a) {
    return maxwell_write(s, [&](MB& b) {
      // All arguments are converted before the bridge is called, so a bad window entry leaves the
      // registered channels as they were.
      std::string name = to_string(a[0], "channel");
      std::vector<TokenWeight> window = window_arg(a[1], "window");
      // No tags and a gain of 1, so narrative_for returns None for a channel registered this way
      // until tags are set for it.
      unwrap(b.register_channel(std::move(name), std::move(window), {}, 1.0f));
    });
  }>(cls, "register_channel", "($self, channel, window)");
  method<[](nb::handle s, Args& a) {
    return maxwell_write(s, [&](MB& b) {
      std::string name = to_string(a[0], "channel");
      std::vector<TokenWeight> window = window_arg(a[1], "window");
      const std::vector<std::string> tags = tags_arg(a[2], "tags");
      unwrap(b.register_channel(std::move(name), std::move(window), tags, 1.0f));
    });
  }>(cls, "register_channel_with_narrative", "($self, channel, window, tags)");
  method<[](nb::handle s, Args& a) {
    return maxwell_write(s, [&](MB& b) {
      const std::string name = to_string(a[0], "channel");
      const std::vector<std::string> tags = tags_arg(a[1], "tags");
      unwrap(b.set_channel_tags(name, tags));
    });
  }>(cls, "set_narrative_tags", "($self, channel, tags)");
  method<[](nb::handle s, Args& a) {
    return maxwell_read(s, [&](const MB& b) -> nb::object {
      // The pointer leads into the bridge's own storage and is used up before the shared borrow
      // ends. Do not keep it across a call that registers channels.
      const nn::MaxwellChannel* c = b.find(to_string(a[0], "channel"));
      // None means the channel is unknown; a known channel without tags gives an empty list.
      return c ? text_list(c->tags) : nb::none();
    });
  }>(cls, "narrative_tags", "($self, channel)");
  method<[](nb::handle s, Args& a) {
    return maxwell_write(s, [&](MB& b) {
      const std::string name = to_string(a[0], "channel");
      const float gain = to_f32(a[1], "gain");
      unwrap(b.set_narrative_gain(name, gain));
    });
  }>(cls, "set_narrative_gain", "($self, channel, gain)");
  method<[](nb::handle s, Args& a) {
    return maxwell_read(s, [&](const MB& b) -> nb::object {
      const nn::MaxwellChannel* c = b.find(to_string(a[0], "channel"));
      return c ? py_f32(c->gain) : nb::none();
    });
  }>(cls, "narrative_gain", "($self, channel)");
  method<[](nb::handle s, Args& a) {
    return maxwell_write(s, [&](MB& b) { b.set_smoothing(non_negative(to_f32(a[0], "smoothing"))); });
  }>(cls, "set_smoothing", "($self, smoothing)");
  method<[](nb::handle s, Args& a) {
    return maxwell_write(s, [&](MB& b) { b.set_magnitude_floor(non_negative(to_f32(a[0], "floor"))); });
  }>(cls, "set_magnitude_floor", "($self, floor)");
  method<[](nb::handle s, Args& a) {
    return maxwell_read(s, [&](const MB& b) -> nb::object {
      const std::string channel = to_string(a[0], "channel");
      // Reading the attributes of a pulse object may run Python code while the shared borrow is
      // held. Such code can meet the borrow flag if it tries to change this same bridge.
      const theory::MaxwellPulse pulse = pulse_arg(a[1]);
      auto hint = concept_hint(b, channel, pulse);
      return hint ? window_list(*hint) : nb::none();
    });
  }>(cls, "hint_for", "($self, channel, pulse)");
  method<[](nb::handle s, Args& a) {
    return maxwell_read(s, [&](const MB& b) -> nb::object {
      const std::string channel = to_string(a[0], "channel");
      const theory::MaxwellPulse pulse = pulse_arg(a[1]);
      auto hint = narrative_hint(b, channel, pulse);
      return hint ? wrap_hint(std::move(*hint)) : nb::none();
    });
  }>(cls, "narrative_for", "($self, channel, pulse)");
  method<[](nb::handle s, Args& a) {
    return maxwell_read(s, [&](const MB& b) -> nb::object {
      const std::string channel = to_string(a[0], "channel");
      const theory::MaxwellPulse pulse = pulse_arg(a[1]);
      // The window decides whether there is a result at all: without one, emit returns None even
      // if the tags would allow a narrative. The pulse is converted once and used for both parts,
      // so they describe the same values.
      auto window = concept_hint(b, channel, pulse);
      if (!window) return nb::none();
      auto narrative = narrative_hint(b, channel, pulse);
      nb::dict d = new_dict();
      d["window"] = window_list(*window);
      // The key is present in the dict either way, with None when the channel has no tags or its
      // gain leaves nothing.
      d["narrative"] = narrative ? wrap_hint(std::move(*narrative)) : nb::none();
      return d;
    });
  }>(cls, "emit", "($self, channel, pulse)");
  property<[](nb::handle s, Args&) { return maxwell_read(s, [](const MB& b) { return py_f32(b.smoothing()); }); }>(
      cls, "smoothing");
  property<[](nb::handle s, Args&) {
    return maxwell_read(s, [](const MB& b) { return py_f32(b.magnitude_floor()); });
  }>(cls, "magnitude_floor");
}

// ---------------------------------------------------------------------------
// DesirePipeline

nn::SparseKernel identity_kernel(std::size_t n) {
  // Each row holds one entry, a 1 on the diagonal: for n = 3 the rows are {0: 1}, {1: 1} and {2:
  // 1}. Storage grows with n, not with n squared.
  std::vector<std::vector<nn::SparseKernel::Entry>> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = {{i, 1.0f}};
  return unwrap(nn::SparseKernel::from_rows(rows, 1e-6f));
}

// The defaults repeat those shown in kPipelineSig, and pipeline_init overwrites the ones that were
// passed. vocab_size has no usable default: 0 is rejected by build_pipeline.
struct PipelineSettings {
  std::size_t vocab_size = 0, concepts = 3;
  float alpha_end = 0.2f, beta_end = 0.1f, gamma = 0.04f, lambda = 0.02f;
  std::uint64_t observation_horizon = 1, integration_horizon = 2;
  float target_entropy = 0.8f, eta = 0.4f, temp_min = 0.4f, temp_max = 1.6f, score_thresh = 0.0f;
  std::size_t min_samples = 2;
  std::uint64_t cooldown_sec = 0;
};

std::unique_ptr<nn::DesirePipeline> build_pipeline(const PipelineSettings& s,
                                                   const nn::DesireTelemetryBundle* bundle) {
  const std::size_t v = s.vocab_size, c = s.concepts;
  // Both checks must stay ahead of the rest: with zero concepts the i % c below would divide by
  // zero.
  if (v == 0) throw_tensor_error(TensorError::invalid_value("vocab_size must be >= 1"));
  if (c == 0) throw_tensor_error(TensorError::invalid_value("concepts must be >= 1"));

  nn::SymbolGeometry geometry = unwrap(nn::SymbolGeometry::create(identity_kernel(v), identity_kernel(v)));
  std::vector<float> repression(v);
  // A pattern that repeats every seven tokens: token 0 gets 0.05, token 6 gets 0.11 and token 7
  // starts again at 0.05.
  for (std::size_t i = 0; i < v; ++i) repression[i] = static_cast<float>(i % 7) * 0.01f + 0.05f;
  nn::RepressionField field = unwrap(nn::RepressionField::create(std::move(repression)));

  // Token i couples to concept i mod C (weight w) and, with several concepts,
  // to the next one (weight 0.28).
  const float w = c == 1 ? 1.0f : 0.72f;
  // concept_marginal collects the weights per concept while the couplings are filled, so the two
  // agree. With v = 4 and c = 3, concept 0 gets 0.72 + 0.28 + 0.72 = 1.72, concept 1 gets 1.28 and
  // concept 2 gets 1.0, in total the 4 tokens.
  std::vector<std::vector<nn::SemanticBridge::Coupling>> couplings(v);
  std::vector<float> concept_marginal(c, 0.0f);
  for (std::size_t i = 0; i < v; ++i) {
    // Couplings are stored as logarithms, while the marginals add up the plain weights. The lower
    // bound keeps the argument of the logarithm positive; for the weights 1 and 0.72 it changes
    // nothing.
    couplings[i].emplace_back(i % c, std::log(std::fmax(w, kEpsilon)));
    concept_marginal[i % c] += w;
    // With a single concept the next one would be the same one again, so the token keeps its whole
    // weight of 1 in one entry.
    if (c > 1) {
      couplings[i].emplace_back((i + 1) % c, std::log(0.28f));
      concept_marginal[(i + 1) % c] += 0.28f;
    }
  }
  for (float& m : concept_marginal) {
    // With few tokens some concepts are never reached: v = 1 and c = 4 leaves concepts 2 and 3 at
    // 0. They get 1 so that no marginal is zero.
    if (!(m > 0.0f)) m = 1.0f;
  }
  // The token marginals are all 1 because each token's weights sum to 1, either 1 alone or 0.72 +
  // 0.28. Changing the weights means changing this vector with them.
  nn::SemanticBridge bridge = unwrap(nn::SemanticBridge::create(std::move(couplings), std::vector<float>(v, 1.0f),
                                                                std::move(concept_marginal), identity_kernel(c), 1e-6f));

  nn::TemperatureController controller =
      nn::TemperatureController::create(s.target_entropy, s.eta, s.temp_min, s.temp_max);
  // These fields are fixed here and cannot be set from Python. They have to be assigned before the
  // controller is passed to bind_fields below.
  controller.kappa = 0.35f;
  controller.ema_alpha = 0.2f;
  controller.drift_ema = 0.0f;
  controller.scale_gain = 0.25f;
  controller.scale_ema = 0.0f;

  // geometry, field and bridge are moved from here and must not be used afterwards.
  nn::DesireLagrangian fields =
      unwrap(nn::DesireLagrangian::bind_fields(std::move(geometry), std::move(field), std::move(bridge), controller));
  // A min_samples of 0 is raised to 1 without an error, unlike vocab_size and concepts, where 0 is
  // refused.
  nn::DesireLagrangian lagrangian = nn::DesireLagrangian::create(
      std::move(fields), std::max<std::uint64_t>(s.min_samples, 1), s.cooldown_sec, s.score_thresh);
  // The horizons and the four schedules are set after create and must all be in place before the
  // lagrangian is moved into the pipeline.
  lagrangian.observation_horizon = s.observation_horizon;
  lagrangian.integration_horizon = s.integration_horizon;
  // alpha and beta ramp from 0 to their end values over a single step: 0 at
  // step 0, the end value from step 1 on, whatever the horizons.
  lagrangian.alpha = nn::WeightSchedule::linear(0.0f, s.alpha_end, 1);
  lagrangian.beta = nn::WeightSchedule::linear(0.0f, s.beta_end, 1);
  lagrangian.gamma = nn::WeightSchedule::constant(s.gamma);
  lagrangian.lambda = nn::WeightSchedule::constant(s.lambda);

  auto pipeline = std::make_unique<nn::DesirePipeline>(std::move(lagrangian));
  // Attaches only the parts the bundle has; a bundle with both switched off hands over an empty
  // set. The bundle pointer is not stored by this function, so the caller needs to keep it valid
  // only for the call.
  if (bundle) {
    nn::DesireBridgeAttachments set;
    if (bundle->trainer) bundle->attach_trainer_bridge(set);
    if (bundle->roundtable) bundle->attach_roundtable_bridge(set);
    pipeline->attach_bridges(set);
  }
  return pipeline;
}

nb::object pipeline_init(nb::handle self, Args& a) {
  PipelineSettings s;
  // Arguments are converted in signature order, so the first bad one is the one reported.
  // Arguments that were not given keep the default in PipelineSettings.
  s.vocab_size = to_usize(a[0], "vocab_size");
  if (a.given(1)) s.concepts = to_usize(a[1], "concepts");
  if (a.given(2)) s.alpha_end = to_f32(a[2], "alpha_end");
  if (a.given(3)) s.beta_end = to_f32(a[3], "beta_end");
  if (a.given(4)) s.gamma = to_f32(a[4], "gamma");
  if (a.given(5)) s.lambda = to_f32(a[5], "lambda_");
  if (a.given(6)) s.observation_horizon = to_u64(a[6], "observation_horizon");
  if (a.given(7)) s.integration_horizon = to_u64(a[7], "integration_horizon");
  if (a.given(8)) s.target_entropy = to_f32(a[8], "target_entropy");
  if (a.given(9)) s.eta = to_f32(a[9], "eta");
  if (a.given(10)) s.temp_min = to_f32(a[10], "temp_min");
  if (a.given(11)) s.temp_max = to_f32(a[11], "temp_max");
  if (a.given(12)) s.score_thresh = to_f32(a[12], "score_thresh");
  if (a.given(13)) s.min_samples = to_usize(a[13], "min_samples");
  if (a.given(14)) s.cooldown_sec = to_u64(a[14], "cooldown_sec");
  std::unique_ptr<nn::DesirePipeline> pipeline;
  // present() is used for the argument whose default is None, given() for those with a real
  // default.
  if (a.present(15)) {
    PyDesireTelemetryBundle& b = arg_as<PyDesireTelemetryBundle>(a[15], "bundle", "DesireTelemetryBundle");
    // The bundle is an argument and not the receiver, so it does not pass through bound_self and
    // needs its own thread check and borrow. The borrow lasts until the pipeline is built.
    b.owner.check(PyDesireTelemetryBundle::kType, panic_exception_type());
    SharedBorrow borrow(b.borrow);
    pipeline = build_pipeline(s, &b.value);
  } else {
    pipeline = build_pipeline(s, nullptr);
  }
  // Comes last, so a failure in the conversion or in build_pipeline leaves self uninitialised.
  construct_in_place<PyDesirePipeline>(self, std::move(pipeline), s.vocab_size);
  return nb::none();
}

// Lowers the ASCII capitals only.
std::string ascii_lower(std::string s) {
  // Bytes outside A to Z are left as they are, independent of the locale: "Z-Space" becomes
  // "z-space", and multi-byte characters pass unchanged.
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// Gives None when the pipeline has no metrics. The Python keys differ from the C++ fields:
// accuracy is the weight, fairness is the coherence, and window is the capacity, not the number of
// samples held so far.
nb::object metrics_dict(const nn::DesirePipeline& p) {
  const auto m = p.geometry_bias_metrics();
  if (!m) return nb::none();
  nb::dict d = new_dict();
  d["accuracy_mean"] = py_f32(m->mean_weight);
  d["fairness_mean"] = py_f32(m->mean_coherence);
  d["window"] = uint_object(m->capacity);
  const auto& state = p.geometry_bias();
  // Metrics can exist without a last sample, so this is tested separately; the latest key is then
  // present with the value None.
  if (state && state->last_sample) {
    nb::dict latest = new_dict();
    latest["accuracy"] = py_f32(state->last_sample->weight);
    latest["fairness"] = py_f32(state->last_sample->coherence);
    latest["timestamp_ms"] = millis(state->last_sample->wall_time);
    d["latest"] = latest;
  } else {
    d["latest"] = nb::none();
  }
  return d;
}

nb::object coherence_dict(const nn::DesirePipeline& p) {
  const auto& state = p.geometry_bias();
  // Both levels are optional, the bias state itself and the energies inside it, and the first must
  // be tested before the second is read.
  if (!state || !state->last_energies) return nb::none();
  const nn::GeometryBiasEnergies& e = *state->last_energies;
  const float sum = e.z_energy + e.roundtable_energy;
  // Difference relative to the sum: energies 3 and 1 give 2 / 4 = 0.5, equal energies give 0, and
  // one energy alone gives 1. A sum at or below kEpsilon gives 0, which avoids dividing by zero.
  const float balance = sum <= kEpsilon ? 0.0f : std::fabs(e.z_energy - e.roundtable_energy) / sum;
  nb::dict d = new_dict();
  d["z_energy"] = py_f32(e.z_energy);
  d["roundtable_energy"] = py_f32(e.roundtable_energy);
  d["composite_energy"] = py_f32(e.composite_energy);
  d["balance"] = py_f32(balance);
  d["coherence"] = py_f32(e.composite_energy);
  d["timestamp_ms"] = millis(e.wall_time);
  return d;
}

// Turns one step into a dict. It also reads the pipeline's bias state, so it has to be called
// after the step and under the same borrow for the two to match.
nb::object step_dict(const nn::DesirePipeline& p, const nn::DesireStepOutcome& o) {
  const nn::DesireStep& s = o.step;
  nb::dict d = new_dict();
  d["phase"] = py_str(std::string(nn::desire_phase_name(s.phase)));
  d["temperature"] = py_f32(s.temperature);
  d["entropy"] = py_f32(s.entropy);
  d["hypergrad_penalty"] = py_f32(s.hypergrad_penalty);
  telemetry::NonCollapseSnapshot record;
  // A NaN or infinite penalty is left out of the snapshot, but the hypergrad_penalty entry above
  // still shows the raw value.
  if (std::isfinite(s.hypergrad_penalty)) record.hypergrad_penalty = s.hypergrad_penalty;
  d["noncollapse_snapshot"] =
      desire_phase_record_to_py(record, static_cast<std::uint8_t>(s.phase)).attr("to_dict")();
  nb::dict weights = new_dict();
  weights["alpha"] = py_f32(s.weights.alpha);
  weights["beta"] = py_f32(s.weights.beta);
  weights["gamma"] = py_f32(s.weights.gamma);
  weights["lambda"] = py_f32(s.weights.lambda);
  d["weights"] = weights;
  d["indices"] = int_list(s.indices);
  d["probabilities"] = float_list(s.probabilities);
  d["logit_offsets"] = float_list(s.logit_offsets);
  // Always present, whereas the trigger key below exists only when a trigger fired. Python callers
  // should test triggered before reading trigger.
  d["triggered"] = nb::bool_(o.trigger.has_value());
  if (o.trigger) {
    nb::dict t = new_dict();
    t["mean_penalty"] = py_f32(o.trigger->mean_penalty);
    t["mean_entropy"] = py_f32(o.trigger->mean_entropy);
    t["temperature"] = py_f32(o.trigger->temperature);
    t["samples"] = uint_object(o.trigger->samples);
    d["trigger"] = t;
  }
  // The two geometry entries are left out when there is nothing to report, in contrast to the
  // methods of the same names, which return None.
  nb::object metrics = metrics_dict(p);
  if (!metrics.is_none()) d["geometry_bias_metrics"] = metrics;
  nb::object coherence = coherence_dict(p);
  if (!coherence.is_none()) d["geometry_bias_coherence"] = coherence;
  return d;
}

// Checks the shape and types only. Whether a token lies in the vocabulary and a weight is usable
// is decided in pipeline_step, which knows the pipeline.
std::vector<std::pair<std::uint64_t, float>> pair_list(nb::handle value, const char* name) {
  return to_list_of(value, name, [](nb::handle item, const char* n) {
    PyObject* const* pair = pair_items(item, n);
    const std::uint64_t token = to_usize(pair[0], n);
    const float weight = to_f32(pair[1], n);
    return std::pair<std::uint64_t, float>{token, weight};
  });
}

nb::object pipeline_step(nb::handle self, Args& a) {
  // All conversions are done before the receiver is looked up and borrowed, so Python code they
  // may run does not find the pipeline borrowed. It also means that a badly typed argument is
  // reported ahead of a wrong thread.
  const std::vector<float> logits = to_f32_list(a[0], "logits");
  const std::size_t previous = to_usize(a[1], "previous_token");
  std::optional<std::vector<float>> concepts;
  if (a.present(2)) concepts = to_f32_list(a[2], "concept");
  std::optional<std::vector<std::pair<std::uint64_t, float>>> window;
  if (a.present(3)) window = pair_list(a[3], "window");

  PyDesirePipeline& p = bound_self<PyDesirePipeline>(self);
  ExclusiveBorrow borrow(p.borrow);
  const std::size_t v = p.vocab_size;
  // From here to the call of step_at_now everything is checked first, so a rejected argument
  // leaves the pipeline's state untouched.
  if (logits.size() != v) {
    throw_value_error("logits length mismatch (expected " + std::to_string(v) + ", got " +
                      std::to_string(logits.size()) + ")");
  }
  // The length check above has made logits.size() equal to the vocabulary size, so the comparison
  // and the number in the message agree.
  if (previous >= logits.size()) {
    throw_value_error("previous_token out of range (expected < " + std::to_string(v) + ", got " +
                      std::to_string(previous) + ")");
  }
  if (concepts && window) throw_value_error("concept and window are mutually exclusive; supply only one");
  // An empty distribution stands for no hint and stays in place when neither concept nor window is
  // passed.
  nn::ConceptHint hint{nn::ConceptHint::Distribution{}};
  if (window) {
    // An empty window passes this loop and is handed on as an empty Window, which is a different
    // hint kind from the default set above.
    for (const auto& [token, weight] : *window) {
      if (token >= logits.size()) {
        throw_value_error("window token out of range (expected < " + std::to_string(v) + ", got " +
                          std::to_string(token) + ")");
      }
      // The finite test is needed next to the sign test because NaN < 0 is false. A weight of 0 is
      // allowed.
      if (!std::isfinite(weight) || weight < 0.0f) {
        throw_value_error("window weights must be finite and non-negative");
      }
    }
    hint.value = nn::ConceptHint::Window{std::move(*window)};
  } else if (concepts) {
    hint.value = nn::ConceptHint::Distribution{std::move(*concepts)};
  }
  // The step may change the pipeline, hence the exclusive borrow taken above; it is still held
  // while step_dict reads the state the step left behind.
  nn::DesireStepOutcome outcome = unwrap(p.value->step_at_now(logits, previous, hint));
  return step_dict(*p.value, outcome);
}

template <class F>
nb::object pipeline_read(nb::handle self, F&& f) {
  return read_bound<PyDesirePipeline>(self, std::forward<F>(f));
}
template <class F>
nb::object pipeline_write(nb::handle self, F&& f) {
  return write_bound<PyDesirePipeline>(self, std::forward<F>(f));
}

PyObject* pipeline_repr(PyObject* self) {
  return text_slot_call([&] {
    PyDesirePipeline& p = bound_self<PyDesirePipeline>(self);
    SharedBorrow borrow(p.borrow);
    return "DesirePipeline(vocab_size=" + std::to_string(p.vocab_size) +
           ", sinks=" + std::to_string(p.value->sink_count()) + ")";
  });
}

using DP = nn::DesirePipeline;

void init_pipeline(nb::handle cls) {
  method<pipeline_step>(cls, "step", "($self, logits, previous_token, concept=None, window=None)");
  // flush takes the exclusive borrow and raises the error of the pipeline if it fails; on success
  // Python gets None.
  method<[](nb::handle s, Args&) { return pipeline_write(s, [](DP& p) { unwrap(p.flush()); }); }>(cls, "flush",
                                                                                                  "($self)");
  method<[](nb::handle s, Args&) { return pipeline_read(s, [](const DP& p) { return uint_object(p.sink_count()); }); }>(
      cls, "sink_count", "($self)");
  property<[](nb::handle s, Args&) {
    return pipeline_read(s, [](const DP& p) -> nb::object {
      // There are two names for Python: Training is "training" and any other context reads as
      // "inference".
      return nb::str(p.bias_context() == nn::GeometryBiasContext::Training ? "training" : "inference");
    });
  }>(cls, "bias_context");
  method<[](nb::handle s, Args& a) {
    // Converted and lowered before the borrow is taken, so "Training" works too. An unknown name
    // is quoted in the error in its lowered form.
    const std::string context = ascii_lower(to_string(a[0], "context"));
    return pipeline_write(s, [&](DP& p) {
      if (context == "training") {
        p.set_bias_context(nn::GeometryBiasContext::Training);
      } else if (context == "inference") {
        p.set_bias_context(nn::GeometryBiasContext::Inference);
      } else {
        // Thrown before either setter is called, so the old context stays in force.
        throw_value_error("unsupported geometry bias context '" + context +
                          "', expected 'inference' or 'training'");
      }
    });
  }>(cls, "set_bias_context", "($self, context)");
  method<[](nb::handle s, Args& a) {
    const std::vector<float> signal = to_f32_list(a[0], "signal");
    const std::string source = a.given(1) ? ascii_lower(to_string(a[1], "source")) : std::string("zspace");
    return pipeline_write(s, [&](DP& p) {
      nn::GeometryBiasSource slot;
      // Three spellings are accepted for the same source, in any letter case; the error message
      // names just the plain one.
      if (source == "zspace" || source == "z_space" || source == "z-space") {
        slot = nn::GeometryBiasSource::Zspace;
      } else if (source == "roundtable") {
        slot = nn::GeometryBiasSource::Roundtable;
      } else {
        throw_value_error("unsupported geometry bias source '" + source +
                          "', expected 'zspace' or 'roundtable'");
      }
      // slot is set on both accepted paths, and the remaining path has thrown, so it is never read
      // unset.
      unwrap(p.ingest_geometry_bias(signal, slot));
    });
  }>(cls, "ingest_geometry_bias", "($self, signal, *, source=\"zspace\")");
  method<[](nb::handle s, Args&) { return pipeline_write(s, [](DP& p) { p.clear_geometry_bias(); }); }>(
      cls, "clear_geometry_bias", "($self)");
  method<[](nb::handle s, Args&) { return pipeline_read(s, [](const DP& p) { return metrics_dict(p); }); }>(
      cls, "geometry_bias_metrics", "($self)");
  method<[](nb::handle s, Args&) { return pipeline_read(s, [](const DP& p) { return coherence_dict(p); }); }>(
      cls, "geometry_bias_coherence", "($self)");
}

}  // namespace

// Gives other bindings access to the bundle inside a Python argument. The thread is checked but no
// borrow is taken, and the reference points into the Python object, so the caller must keep that
// object alive while using it.
const nn::DesireTelemetryBundle& desire_telemetry_bundle_arg(nb::handle value, const char* name) {
  PyDesireTelemetryBundle& b = arg_as<PyDesireTelemetryBundle>(value, name, "DesireTelemetryBundle");
  b.owner.check(PyDesireTelemetryBundle::kType, panic_exception_type());
  return b.value;
}

// Adds the seven classes to the given module. For those with a constructor the steps come in a
// fixed order: the slot table, then init_slot with the signature for the init function, then the
// class itself with the same signature in its spec.
void register_desire_classes(nb::handle nn) {
  static const PyType_Slot trainer_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<trainer_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&trainer_repr)},
      {0, nullptr}};
  // The template argument must be the same function as in the tp_init slot above, since the
  // signature is registered per init function.
  init_slot<trainer_init>(kTrainerSig);
  add(nn, "DesireTrainerBridge", class_once<PyDesireTrainerBridge>(kTrainerSpec, init_trainer, trainer_slots, true));

  static const PyType_Slot roundtable_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<roundtable_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&roundtable_repr)},
      {0, nullptr}};
  init_slot<roundtable_init>(kRoundtableSig);
  add(nn, "DesireRoundtableBridge",
      class_once<PyDesireRoundtableBridge>(kRoundtableSpec, init_roundtable, roundtable_slots, true));

  static const PyType_Slot bundle_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<bundle_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&bundle_repr)},
      {0, nullptr}};
  init_slot<bundle_init>(kBundleSig);
  add(nn, "DesireTelemetryBundle", class_once<PyDesireTelemetryBundle>(kBundleSpec, init_bundle, bundle_slots, true));

  static const PyType_Slot maxwell_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<maxwell_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&maxwell_repr)},
      {0, nullptr}};
  init_slot<maxwell_init>(kMaxwellSig);
  add(nn, "MaxwellDesireBridge", class_once<PyMaxwellDesireBridge>(kMaxwellSpec, init_maxwell, maxwell_slots, true));

  // Only a repr is listed, because no_constructor_slots supplies the rest for a class that Python
  // code cannot create. C++ code makes the instances through make_instance.
  static const PyType_Slot hint_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&hint_repr)}, {0, nullptr}};
  add(nn, "NarrativeHint", class_once<PyNarrativeHint>(kHintSpec, init_hint, no_constructor_slots(hint_extra), true));
  static const PyType_Slot summary_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&summary_repr)}, {0, nullptr}};
  add(nn, "NarrativeSummary",
      class_once<PyNarrativeSummary>(kSummarySpec, init_summary, no_constructor_slots(summary_extra), true));

  static const PyType_Slot pipeline_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<pipeline_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&pipeline_repr)},
      {0, nullptr}};
  init_slot<pipeline_init>(kPipelineSig);
  add(nn, "DesirePipeline", class_once<PyDesirePipeline>(kPipelineSpec, init_pipeline, pipeline_slots, true));
}

}  // namespace qn::py
