// The settings classes of quenlith.nn: SoftLogicConfig, CurvatureScheduler,
// CurvatureDecision and SpectralLearningRatePolicy.
//
// Every entry checks the owner thread (the panic exception; a decision is not
// thread-bound), borrows the object (shared for reads, exclusive for the
// setters), converts its arguments in signature order and runs the core
// record's operation. Numbers are never rejected: the core's rules clamp,
// replace or ignore them.
#include "python/nn/train/trainer_settings.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/nn/module/layer.h"
#include "python/pure/objects.h"
#include "util/fmt_float.h"

namespace qn::py {

namespace {

// Exposes settings records of the core library as Python classes, each object owning its own copy
// of one record. Constructors and methods convert the Python arguments first and only then build
// or change the record; properties and repr slots read it back. The scheduler also hands out
// decision objects, which are snapshots of one observation. The helper templates keep the order of
// steps the same for the thread-bound classes: class check, thread check, borrow, conversion,
// operation. Other binding code gets records by value through the functions at the end, and the
// register function ties signatures, slots and members to each class.
constexpr const char* kModule = "quenlith.nn";

// One settings object: its record, its owner thread and its borrow flag.
template <class Record>
struct PySetting {
  // The record comes in by reference and is stored by copy, so the object does not depend on the
  // caller's record staying alive.
  explicit PySetting(const Record& r) : value(r) {}
  Record value;
  // Has to pass layer::check_owner before an entry touches the record; self_of and arg_of both do
  // this.
  ThreadBound owner;
  // Held by each entry for as long as it uses the record, so a change cannot overlap a read or
  // another change of the same object.
  BorrowFlag borrow;
};

// The class name and the binding type path of each record's class.
struct Names {
  // The name is for errors about an object of the wrong class, the path for the owner-thread
  // check.
  const char* name;
  const char* path;
};
// The general case leaves both pointers null and still compiles, so a new record class needs its
// own specialization below before self_of or arg_of is used with it.
template <class Record>
constexpr Names kNames{};
template <>
constexpr Names kNames<nn::SoftLogicConfig>{"SoftLogicConfig", "quenlith::nn::PySoftLogicConfig"};
template <>
constexpr Names kNames<nn::CurvatureScheduler>{"CurvatureScheduler", "quenlith::nn::PyCurvatureScheduler"};
template <>
constexpr Names kNames<nn::SpectralLearningRatePolicy>{"SpectralLearningRatePolicy",
                                                       "quenlith::nn::PySpectralLearningRatePolicy"};

using PySoftLogicConfig = PySetting<nn::SoftLogicConfig>;
using PyCurvatureScheduler = PySetting<nn::CurvatureScheduler>;
using PySpectralLearningRatePolicy = PySetting<nn::SpectralLearningRatePolicy>;

// Not bound to a thread: a decision never changes.
struct PyCurvatureDecision {
  // Copies the decision, so later observations by the scheduler do not alter an object already
  // handed out.
  explicit PyCurvatureDecision(const nn::CurvatureDecision& d) : value(d) {}
  nn::CurvatureDecision value;
  // Only shared borrows of this flag are taken, since a decision has fields and a repr but no
  // setters.
  BorrowFlag borrow;
};

// ---- shared entry steps -----------------------------------------------------------

template <class T>
T& self_of(nb::handle self) {
  // T::value has the record's type, so the wrapper type alone selects the matching pair of names.
  constexpr Names names = kNames<decltype(T::value)>;
  T& obj = instance_or_throw<T>(self, names.name);
  // Comes second because the owner is stored inside the object: the handle must first be known to
  // hold a T.
  layer::check_owner(obj.owner, names.path);
  return obj;
}

// The counterpart of self_of for an argument: a wrong class is reported with the argument's name.
// It takes no borrow, so a caller must take one before it reads the record through the returned
// reference.
template <class T>
T& arg_of(nb::handle value, const char* name) {
  constexpr Names names = kNames<decltype(T::value)>;
  T* obj = instance_of<T>(value);
  if (!obj) layer::throw_not_class(value, name, names.name);
  layer::check_owner(obj->owner, names.path);
  return *obj;
}

// The plain auto return type drops the reference, so the caller receives its own record. The copy
// is complete before the local borrow is released.
template <class T>
auto copy_arg(nb::handle value, const char* name) {
  T& obj = arg_of<T>(value, name);
  SharedBorrow borrow(obj.borrow);
  return obj.value;
}

// getter picks one of these overloads by the return type of the record's method. A getter with
// another number type, such as double, would be ambiguous between them and needs an overload of
// its own.
nb::object to_py(float v) { return float_object(v); }
nb::object to_py(std::uint32_t v) { return uint_object(v); }
// An empty optional shows up in Python as None, not as zero.
nb::object to_py(std::optional<float> v) { return v ? float_object(*v) : nb::none(); }

// A read-only property from a getter of the record.
template <class T, auto Get>
nb::object getter(nb::handle self, Args&) {
  // Get is a template argument, so each property is a separate instantiation and needs no lookup
  // by name at run time.
  T& obj = self_of<T>(self);
  SharedBorrow borrow(obj.borrow);
  return to_py((obj.value.*Get)());
}

// A setter of one f32 argument.
template <class T, auto Set>
nb::object set_one(nb::handle self, Args& a) {
  T& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.borrow);
  // The conversion runs with the exclusive borrow already held. If it throws, Set is not called
  // and the record stays as it was.
  const float v = to_f32(a[0], a.name(0));
  (obj.value.*Set)(v);
  return nb::none();
}

// A setter of two f32 arguments.
template <class T, auto Set>
nb::object set_two(nb::handle self, Args& a) {
  T& obj = self_of<T>(self);
  ExclusiveBorrow borrow(obj.borrow);
  const float first = to_f32(a[0], a.name(0));
  // Both numbers are converted before Set runs, so a bad second argument cannot leave half of the
  // pair applied. If both are bad, the first one is reported.
  const float second = to_f32(a[1], a.name(1));
  (obj.value.*Set)(first, second);
  return nb::none();
}

template <class T>
nb::object apply_env(nb::handle self, Args&) {
  T& obj = self_of<T>(self);
  // Exclusive like a setter, because the overrides are written into the record itself.
  ExclusiveBorrow borrow(obj.borrow);
  obj.value.apply_env_overrides();
  return nb::none();
}

// Exactly four decimals.
std::string fixed4(float v) { return util::format_fixed(v, 4); }

// ---- SoftLogicConfig ----------------------------------------------------------------

constexpr const char* kSoftLogicSig =
    "(*, inertia=0.65, inertia_min=0.15, inertia_drift_k=0.6, inertia_z_k=0.2, drift_gain=0.25, psi_gain=0.5, "
    "loss_gain=0.35, floor=0.25, scale_gain=0.2, region_gain=0.15, region_factor_gain=0.35, "
    "energy_equalize_gain=0.0, mean_normalize_gain=0.0, energy_equalize_auto=0.0, mean_normalize_auto=0.0)";
const ClassSpec kSoftLogicSpec{"SoftLogicConfig", kModule, kSoftLogicSig};
// The core table decides the number of fields, but kSoftLogicSig is written by hand. Both must
// list the same fields in the same order, because keyword i is stored in table entry i: floor is
// a[7], so entry 7 has to be floor too. A field added to the table needs its keyword added there.
constexpr std::size_t kSoftLogicFieldCount = std::size(nn::kSoftLogicFields);

// The keywords are the fields in table order.
nb::object softlogic_init(nb::handle self, Args& a) {
  // Starts from the record's own defaults. A keyword that is left out keeps that default, and the
  // number shown in the signature text is not used, so the two must agree.
  nn::SoftLogicConfig c;
  for (std::size_t i = 0; i < kSoftLogicFieldCount; ++i)
    if (a.given(i)) c.*nn::kSoftLogicFields[i].member = to_f32(a[i], a.name(i));
  // Runs after the loop so that the rules see the final value of each field, whatever mix of
  // keywords was given.
  c.sanitize();
  // Reached only when all conversions have succeeded, so a bad keyword throws before a record is
  // placed in self.
  construct_in_place<PySoftLogicConfig>(self, c);
  return nb::none();
}

// Registered as a static method, so the handle is ignored. The result goes straight from the core
// into a new object, without the sanitize call of softlogic_init.
nb::object softlogic_from_env(nb::handle, Args&) { return wrap_softlogic_config(nn::SoftLogicConfig::from_env()); }

// The index is a template parameter because property takes its function as a template argument; a
// run-time index could not be passed along.
template <std::size_t I>
nb::object softlogic_field(nb::handle self, Args&) {
  PySoftLogicConfig& obj = self_of<PySoftLogicConfig>(self);
  SharedBorrow borrow(obj.borrow);
  return float_object(obj.value.*nn::kSoftLogicFields[I].member);
}

// The comma fold registers one property per index, in table order: index 0 gives
// softlogic_field<0> under the name in entry 0, and so on.
template <std::size_t... I>
void softlogic_fields(nb::handle cls, std::index_sequence<I...>) {
  (property<softlogic_field<I>>(cls, nn::kSoftLogicFields[I].name), ...);
}

// Python calls this slot directly with raw pointers, so the checks and the borrow are made inside
// the function given to text_slot_call, which produces the slot's result from the string.
PyObject* softlogic_repr(PyObject* self) {
  return text_slot_call([&] {
    PySoftLogicConfig& obj = self_of<PySoftLogicConfig>(self);
    SharedBorrow borrow(obj.borrow);
    std::string out = "SoftLogicConfig(";
    for (std::size_t i = 0; i < kSoftLogicFieldCount; ++i) {
      // The separator goes before each entry but the first, which gives text like
      // "SoftLogicConfig(inertia=0.65, inertia_min=0.15" with no trailing comma.
      if (i) out += ", ";
      out += nn::kSoftLogicFields[i].name;
      out += '=';
      // Does not go through fixed4 as the other reprs do, so small differences between two configs
      // are not rounded to four decimals.
      out += util::format_f32_shortest(obj.value.*nn::kSoftLogicFields[i].member);
    }
    return out + ")";
  });
}

void init_softlogic(nb::handle cls) {
  static_method<softlogic_from_env>(cls, "from_env", "()");
  // Expands to the indexes from 0 up to the count minus one, so a new table entry gets its
  // property without a change here.
  softlogic_fields(cls, std::make_index_sequence<kSoftLogicFieldCount>{});
}

// ---- CurvatureScheduler and CurvatureDecision ---------------------------------------

constexpr const char* kSchedulerSig =
    "(*, initial=None, min_curvature=None, max_curvature=None, min=None, max=None, target_pressure=0.05, "
    "step=None, tolerance=None, smoothing=None)";
const ClassSpec kSchedulerSpec{"CurvatureScheduler", kModule, kSchedulerSig};
// Has no signature because Python code cannot construct a decision; the class is registered with
// no_constructor_slots.
const ClassSpec kDecisionSpec{"CurvatureDecision", kModule, nullptr};

// All keywords are converted first, in signature order. A value that is later overruled, such as
// min_curvature next to min, must therefore still be a valid number.
nb::object scheduler_init(nb::handle self, Args& a) {
  const std::optional<float> initial = opt_f32(a, 0);
  const std::optional<float> min_curvature = opt_f32(a, 1);
  const std::optional<float> max_curvature = opt_f32(a, 2);
  const std::optional<float> min = opt_f32(a, 3);
  const std::optional<float> max = opt_f32(a, 4);
  // Asks whether the argument was given, not whether it is None: an explicit None goes to to_f32
  // instead of selecting the default. The 0.05 is repeated in kSchedulerSig and has to match it.
  const float target = a.given(5) ? to_f32(a[5], a.name(5)) : 0.05f;
  const std::optional<float> step = opt_f32(a, 6);
  const std::optional<float> tolerance = opt_f32(a, 7);
  const std::optional<float> smoothing = opt_f32(a, 8);
  // `min` / `max` win over the long names; the midpoint is taken before capping.
  const float lower = min ? *min : min_curvature.value_or(-1.5f);
  // Each bound falls back on its own, so one may be given without the other: max=-0.5 alone gives
  // the pair -1.5 and -0.5.
  const float upper = max ? *max : max_curvature.value_or(-0.2f);
  // Without an initial value the start is the midpoint of the chosen bounds. With no arguments
  // that is (-1.5 + -0.2) * 0.5 = -0.85; with min=-1.0 alone it is (-1.0 + -0.2) * 0.5 = -0.6.
  nn::CurvatureScheduler s(initial ? *initial : (lower + upper) * 0.5f, lower, upper, target);
  // Omitted tuning values are not set at all, which keeps the core's defaults. Given ones pass
  // through the same setters that Python can call later, so the same rules apply in both places.
  if (step) s.set_step(*step);
  if (tolerance) s.set_tolerance(*tolerance);
  if (smoothing) s.set_smoothing(*smoothing);
  construct_in_place<PyCurvatureScheduler>(self, s);
  return nb::none();
}

// Each observation gets a new Python object, so a caller can keep a series of decisions and
// compare them.
nb::object wrap_decision(const nn::CurvatureDecision& d) { return make_instance<PyCurvatureDecision>(d); }

// Written out because the period is a u32, while set_two converts both of its arguments to f32.
nb::object scheduler_set_dither(nb::handle self, Args& a) {
  PyCurvatureScheduler& obj = self_of<PyCurvatureScheduler>(self);
  ExclusiveBorrow borrow(obj.borrow);
  const float strength = to_f32(a[0], "strength");
  const std::uint32_t period = to_u32(a[1], "period");
  obj.value.set_dither(strength, period);
  return nb::none();
}

nb::object scheduler_observe(nb::handle self, Args& a) {
  PyCurvatureScheduler& obj = self_of<PyCurvatureScheduler>(self);
  // An observation counts as a change of the scheduler, hence the exclusive borrow although the
  // method also returns a value.
  ExclusiveBorrow borrow(obj.borrow);
  const pure::GradientSummary& summary = gradient_summary_arg(a[0], "summary");
  return wrap_decision(obj.value.observe(summary));
}

// Takes the pressure as a plain number where scheduler_observe takes a gradient summary; the
// decision is wrapped in the same way.
nb::object scheduler_observe_pressure(nb::handle self, Args& a) {
  PyCurvatureScheduler& obj = self_of<PyCurvatureScheduler>(self);
  ExclusiveBorrow borrow(obj.borrow);
  const float raw = to_f32(a[0], "raw_pressure");
  return wrap_decision(obj.value.observe_pressure(raw));
}

// Values are rounded to four decimals, so 0.05 prints as 0.0500 and two schedulers with the same
// text may still differ slightly.
PyObject* scheduler_repr(PyObject* self) {
  return text_slot_call([&] {
    PyCurvatureScheduler& obj = self_of<PyCurvatureScheduler>(self);
    SharedBorrow borrow(obj.borrow);
    const nn::CurvatureScheduler& s = obj.value;
    return "CurvatureScheduler(current=" + fixed4(s.current()) + ", min=" + fixed4(s.min_curvature()) +
           ", max=" + fixed4(s.max_curvature()) + ", target_pressure=" + fixed4(s.target_pressure()) + ")";
  });
}

void init_scheduler(nb::handle cls) {
  using S = PyCurvatureScheduler;
  using R = nn::CurvatureScheduler;
  // The properties are read-only. Values change through the methods below, so the core's rules for
  // each number cannot be bypassed by an assignment.
  property<getter<S, &R::current>>(cls, "current");
  property<getter<S, &R::min_curvature>>(cls, "min_curvature");
  property<getter<S, &R::max_curvature>>(cls, "max_curvature");
  property<getter<S, &R::target_pressure>>(cls, "target_pressure");
  property<getter<S, &R::step>>(cls, "step");
  property<getter<S, &R::proportional_gain>>(cls, "proportional_gain");
  property<getter<S, &R::tolerance>>(cls, "tolerance");
  property<getter<S, &R::smoothing>>(cls, "smoothing");
  property<getter<S, &R::stability_threshold>>(cls, "stability_threshold");
  property<getter<S, &R::stability_boost>>(cls, "stability_boost");
  property<getter<S, &R::dither_strength>>(cls, "dither_strength");
  property<getter<S, &R::dither_period>>(cls, "dither_period");
  property<getter<S, &R::last_pressure>>(cls, "last_pressure");
  property<getter<S, &R::last_pressure_variance>>(cls, "last_pressure_variance");
  property<getter<S, &R::last_pressure_rel_variance>>(cls, "last_pressure_rel_variance");
  // Both bounds go to the core in one call, so it never has to judge a new minimum against the old
  // maximum.
  method<set_two<S, &R::set_bounds>>(cls, "set_bounds", "($self, min_curvature, max_curvature)");
  method<set_one<S, &R::set_target_pressure>>(cls, "set_target_pressure", "($self, target)");
  method<set_one<S, &R::set_step>>(cls, "set_step", "($self, step)");
  method<set_one<S, &R::set_proportional_gain>>(cls, "set_proportional_gain", "($self, gain)");
  method<set_one<S, &R::set_tolerance>>(cls, "set_tolerance", "($self, tolerance)");
  method<set_one<S, &R::set_stability_threshold>>(cls, "set_stability_threshold", "($self, threshold)");
  method<set_one<S, &R::set_stability_boost>>(cls, "set_stability_boost", "($self, boost)");
  method<scheduler_set_dither>(cls, "set_dither", "($self, strength, period)");
  method<set_one<S, &R::set_smoothing>>(cls, "set_smoothing", "($self, smoothing)");
  method<apply_env<S>>(cls, "apply_env_overrides", "($self)");
  // Fits set_one although it is not named as a setter: it takes one f32 and returns None to
  // Python.
  method<set_one<S, &R::sync>>(cls, "sync", "($self, curvature)");
  method<scheduler_observe>(cls, "observe", "($self, summary)");
  method<scheduler_observe_pressure>(cls, "observe_pressure", "($self, raw_pressure)");
}

// Field points to a data member, not to a method as in getter, because the decision is a plain
// record with public fields.
template <auto Field>
nb::object decision_field(nb::handle self, Args&) {
  // Checks the class only. self_of cannot be used here, since it needs an owner member and a
  // decision has none.
  PyCurvatureDecision& obj = instance_or_throw<PyCurvatureDecision>(self, "CurvatureDecision");
  SharedBorrow borrow(obj.borrow);
  const auto v = obj.value.*Field;
  // v is declared const, so its type is const bool. Comparing with plain bool would be false, and
  // the changed flag would then reach Python as a float.
  if constexpr (std::is_same_v<decltype(v), const bool>) return nb::bool_(v);
  else return float_object(v);
}

PyObject* decision_repr(PyObject* self) {
  return text_slot_call([&] {
    PyCurvatureDecision& obj = instance_or_throw<PyCurvatureDecision>(self, "CurvatureDecision");
    SharedBorrow borrow(obj.borrow);
    const nn::CurvatureDecision& d = obj.value;
    // The flag is printed as lower-case true or false, unlike the True or False that Python shows
    // for the property itself.
    return "CurvatureDecision(raw_pressure=" + fixed4(d.raw_pressure) + ", smoothed_pressure=" +
           fixed4(d.smoothed_pressure) + ", curvature=" + fixed4(d.curvature) +
           ", changed=" + (d.changed ? "true" : "false") + ")";
  });
}

void init_decision(nb::handle cls) {
  using D = nn::CurvatureDecision;
  property<decision_field<&D::raw_pressure>>(cls, "raw_pressure");
  property<decision_field<&D::smoothed_pressure>>(cls, "smoothed_pressure");
  property<decision_field<&D::curvature>>(cls, "curvature");
  property<decision_field<&D::changed>>(cls, "changed");
}

// ---- SpectralLearningRatePolicy -----------------------------------------------------

constexpr const char* kPolicySig =
    "(*, smoothing=None, event_smoothing=None, turnover_smoothing=None, phase_gain=None, stuck_phase_gain=None, "
    "stuck_turnover_threshold=None, coherence_gain=None, sheet_gain=None, spin_gain=None, radius_gain=None, "
    "energy_gain=None, lr_bounds=None, band_bounds=None, max_lr_step=None, env_overrides=False)";
const ClassSpec kPolicySpec{"SpectralLearningRatePolicy", kModule, kPolicySig};

// None or a tuple of exactly two real numbers.
std::optional<std::pair<float, float>> opt_f32_pair(const Args& a, std::size_t i) {
  // A keyword that is left out and one passed as None both end here, and the core sees no value
  // for the pair.
  if (!a.present(i)) return std::nullopt;
  // Requires exactly two items. Their order is not checked here, so (0.1, 0.01) is passed on as it
  // stands.
  PyObject* const* items = tuple_items_or_throw(a[i], a.name(i), 2);
  // Both items are converted under the keyword's name, so an error says lr_bounds, for example,
  // and not which of the two was bad.
  const float first = to_f32(items[0], a.name(i));
  const float second = to_f32(items[1], a.name(i));
  return std::pair{first, second};
}

// The numbers are positions in kPolicySig, from smoothing at 0 to env_overrides at 14. A keyword
// inserted in the middle shifts each index after it, and most slips would still compile because
// the neighbouring types match.
nb::object policy_init(nb::handle self, Args& a) {
  nn::SpectralPolicyKeywords k;
  k.smoothing = opt_f32(a, 0);
  k.event_smoothing = opt_f32(a, 1);
  k.turnover_smoothing = opt_f32(a, 2);
  k.phase_gain = opt_f32(a, 3);
  k.stuck_phase_gain = opt_f32(a, 4);
  k.stuck_turnover_threshold = opt_f32(a, 5);
  k.coherence_gain = opt_f32(a, 6);
  k.sheet_gain = opt_f32(a, 7);
  k.spin_gain = opt_f32(a, 8);
  k.radius_gain = opt_f32(a, 9);
  k.energy_gain = opt_f32(a, 10);
  k.lr_bounds = opt_f32_pair(a, 11);
  k.band_bounds = opt_f32_pair(a, 12);
  k.max_lr_step = opt_f32(a, 13);
  // Left out means false without a conversion; a given value has to pass to_bool.
  k.env_overrides = a.given(14) && to_bool(a[14], a.name(14));
  // The core receives the keywords and the env_overrides flag together, so how the two combine is
  // decided in from_keywords and not here.
  construct_in_place<PySpectralLearningRatePolicy>(self, nn::SpectralLearningRatePolicy::from_keywords(k));
  return nb::none();
}

nb::object policy_label(nb::handle self, Args&) {
  PySpectralLearningRatePolicy& obj = self_of<PySpectralLearningRatePolicy>(self);
  SharedBorrow borrow(obj.borrow);
  const std::optional<nn::CoherenceLabel> label = obj.value.last_coherence_label();
  // The policy may have no label, and Python then gets None instead of an empty string.
  if (!label) return nb::none();
  const std::string_view name = nn::coherence_label_str(*label);
  // The length is passed along because a string_view need not end in a null character.
  return nb::str(name.data(), name.size());
}

PyObject* policy_repr(PyObject* self) {
  return text_slot_call([&] {
    PySpectralLearningRatePolicy& obj = self_of<PySpectralLearningRatePolicy>(self);
    SharedBorrow borrow(obj.borrow);
    const std::optional<nn::CoherenceLabel> label = obj.value.last_coherence_label();
    // A missing label prints as the word None without quotes. Both branches are made std::string
    // so that the conditional has one type and can be joined with +.
    return "SpectralLearningRatePolicy(turnover=" + fixed4(obj.value.dominant_turnover()) +
           ", label=" + (label ? std::string(nn::coherence_label_str(*label)) : std::string("None")) + ")";
  });
}

// From Python the settings can be written but not read back: only the dominant turnover and the
// last label are properties.
void init_policy(nb::handle cls) {
  using P = PySpectralLearningRatePolicy;
  using R = nn::SpectralLearningRatePolicy;
  method<set_one<P, &R::set_smoothing>>(cls, "set_smoothing", "($self, smoothing)");
  method<set_one<P, &R::set_event_smoothing>>(cls, "set_event_smoothing", "($self, smoothing)");
  method<set_one<P, &R::set_turnover_smoothing>>(cls, "set_turnover_smoothing", "($self, smoothing)");
  method<set_one<P, &R::set_phase_gain>>(cls, "set_phase_gain", "($self, gain)");
  method<set_one<P, &R::set_stuck_phase_gain>>(cls, "set_stuck_phase_gain", "($self, gain)");
  method<set_one<P, &R::set_stuck_turnover_threshold>>(cls, "set_stuck_turnover_threshold",
                                                        "($self, threshold)");
  method<set_one<P, &R::set_coherence_gain>>(cls, "set_coherence_gain", "($self, gain)");
  method<set_one<P, &R::set_sheet_gain>>(cls, "set_sheet_gain", "($self, gain)");
  method<set_one<P, &R::set_spin_gain>>(cls, "set_spin_gain", "($self, gain)");
  method<set_one<P, &R::set_radius_gain>>(cls, "set_radius_gain", "($self, gain)");
  method<set_one<P, &R::set_energy_gain>>(cls, "set_energy_gain", "($self, gain)");
  method<set_two<P, &R::set_lr_bounds>>(cls, "set_lr_bounds", "($self, min, max)");
  method<set_two<P, &R::set_band_bounds>>(cls, "set_band_bounds", "($self, min, max)");
  method<set_one<P, &R::set_max_lr_step>>(cls, "set_max_lr_step", "($self, max_step)");
  method<apply_env<P>>(cls, "apply_env_overrides", "($self)");
  property<getter<P, &R::dominant_turnover>>(cls, "dominant_turnover");
  property<policy_label>(cls, "last_coherence_label");
}

}  // namespace

// Stores the values unchanged, with no sanitize step. Each call makes a new object, so two reads
// of the same config are equal in content but not the same object.
nb::object wrap_softlogic_config(const nn::SoftLogicConfig& config) {
  return make_instance<PySoftLogicConfig>(config);
}

// The borrow ends inside copy_arg, so the caller can keep and change its copy freely while Python
// goes on using the object.
nn::SoftLogicConfig softlogic_config_arg(nb::handle value, const char* name) {
  return copy_arg<PySoftLogicConfig>(value, name);
}
nn::CurvatureScheduler curvature_scheduler_arg(nb::handle value, const char* name) {
  return copy_arg<PyCurvatureScheduler>(value, name);
}
nn::SpectralLearningRatePolicy spectral_policy_arg(nb::handle value, const char* name) {
  return copy_arg<PySpectralLearningRatePolicy>(value, name);
}

// Each class with a constructor follows the same steps: init_slot with its signature, a slot table
// whose tp_init names the same init function, then class_once with the function that adds the
// members. The init function has to be the same in both places, or the signature would belong to
// another constructor.
void register_trainer_settings_classes(nb::handle nn) {
  init_slot<softlogic_init>(kSoftLogicSig);
  // The table is static so that it outlives this call, and the entry with slot 0 marks its end for
  // Python.
  static const PyType_Slot softlogic_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<softlogic_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&softlogic_repr)},
      {0, nullptr}};
  add(nn, "SoftLogicConfig", class_once<PySoftLogicConfig>(kSoftLogicSpec, init_softlogic, softlogic_slots, true));

  init_slot<scheduler_init>(kSchedulerSig);
  static const PyType_Slot scheduler_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<scheduler_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&scheduler_repr)},
      {0, nullptr}};
  add(nn, "CurvatureScheduler",
      class_once<PyCurvatureScheduler>(kSchedulerSpec, init_scheduler, scheduler_slots, true));

  // Holds only the repr. no_constructor_slots completes the table, which leaves wrap_decision as
  // the way decisions come into being.
  static const PyType_Slot decision_extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&decision_repr)},
                                               {0, nullptr}};
  add(nn, "CurvatureDecision",
      class_once<PyCurvatureDecision>(kDecisionSpec, init_decision, no_constructor_slots(decision_extra), true));

  init_slot<policy_init>(kPolicySig);
  static const PyType_Slot policy_slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<policy_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&policy_repr)},
      {0, nullptr}};
  // The init function given here only fills in the members; the constructor comes from the slot
  // table.
  add(nn, "SpectralLearningRatePolicy",
      class_once<PySpectralLearningRatePolicy>(kPolicySpec, init_policy, policy_slots, true));
}

}  // namespace qn::py
