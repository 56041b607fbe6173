// The psi submodule: the configuration classes of a psi synchronisation run
// (MetaMembConfig, CircleLockMapConfig, PsiTelemetryConfig, PsiSynchroConfig,
// PsiBranchState), the two run functions, the read-only result classes
// (ArnoldTonguePeak, HeatmapAnalytics, HeatmapResult, ZPulseSnapshot,
// PsiSynchroPulse, PsiSynchroResult) and the dictionary forms of psi readings
// and atlas fragments. Every object owns a copy of its record; getters and
// methods build new Python objects. No class is bound to a thread.
#include "python/telemetry/psi.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nn/psi/run.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"

namespace qn::py {
namespace {

namespace psi = nn::psi;
using telemetry::AtlasFragment;
using telemetry::PsiReading;
using telemetry::ZPulse;

constexpr const char* kModulePath = "quenlith.psi";
constexpr const char* kMetaMembInit = "(*, delta=None, omega=None, theta=None)";
// The defaults here are text for the Python signature, while circle_init takes its fallbacks from
// a default-constructed CircleLockMapConfig. A changed default has to be changed in both places,
// or the signature shown and the value used drift apart.
constexpr const char* kCircleInit =
    "(*, lam_min=0.0, lam_max=2.0, lam_bins=60, wd_min=0.3, wd_max=1.2, wd_bins=80, burn_in=200, samples=300, "
    "qmax=8)";
constexpr const char* kTelemetryInit = "(*, emit_atlas=True, atlas_timestamp=None, emit_psi=True, psi_step_base=0)";
constexpr const char* kSynchroInit =
    "(step=0.01, samples=1000, ticker_interval=None, min_ident_points=600, max_ident_points=2400, metamemb=None, "
    "circle_map=None, telemetry=None)";
// branch_id is the one required argument, and the star makes the rest keyword arguments. lambda_
// carries the underscore because lambda is a reserved word in Python.
constexpr const char* kBranchInit =
    "(branch_id, *, gamma=1.3, lambda_=1.0, wd=0.7, omega0=0.72, drift_coupled=1.05, phase0=0.0)";

const ClassSpec kMetaMembSpec{"MetaMembConfig", kModulePath, kMetaMembInit};
const ClassSpec kCircleSpec{"CircleLockMapConfig", kModulePath, kCircleInit};
const ClassSpec kTelemetrySpec{"PsiTelemetryConfig", kModulePath, kTelemetryInit};
const ClassSpec kSynchroSpec{"PsiSynchroConfig", kModulePath, kSynchroInit};
const ClassSpec kBranchSpec{"PsiBranchState", kModulePath, kBranchInit};
// From here on the signature is null, matching no_constructor_slots in the class functions below:
// Python code receives these objects from a run or from another object's methods and does not
// construct them.
const ClassSpec kTongueSpec{"ArnoldTonguePeak", kModulePath, nullptr};
const ClassSpec kAnalyticsSpec{"HeatmapAnalytics", kModulePath, nullptr};
const ClassSpec kHeatmapSpec{"HeatmapResult", kModulePath, nullptr};
const ClassSpec kPulseSpec{"ZPulseSnapshot", kModulePath, nullptr};
const ClassSpec kSynchroPulseSpec{"PsiSynchroPulse", kModulePath, nullptr};
const ClassSpec kResultSpec{"PsiSynchroResult", kModulePath, nullptr};

// Each record gets a wrapper struct of its own, because the wrapper type is what class_once,
// make_instance and instance_of are given to tell the Python classes apart.
struct PyMetaMemb {
  psi::MetaMembConfig config;
};
struct PyCircle {
  psi::CircleLockMapConfig config;
};
struct PyTelemetry {
  psi::PsiTelemetryConfig config;
};
struct PySynchro {
  psi::PsiSynchroConfig config;
};
struct PyBranch {
  psi::PsiBranchState branch;
};
struct PyTongue {
  psi::ArnoldTonguePeak tongue;
};
struct PyAnalytics {
  psi::HeatmapAnalytics analytics;
};
struct PyHeatmap {
  psi::HeatmapResult heatmap;
};
struct PyZPulse {
  ZPulse pulse;
};
struct PySynchroPulse {
  psi::PsiSynchroPulse pulse;
};
struct PyResult {
  psi::PsiSynchroResult result;
};

// Declared ahead because setup functions and class functions refer to each other: init_meta_memb
// names meta_memb_class for its default method, and meta_memb_class passes init_meta_memb to
// class_once.
nb::handle meta_memb_class();
nb::handle circle_class();
nb::handle telemetry_class();
nb::handle synchro_class();
nb::handle branch_class();
nb::handle tongue_class();
nb::handle analytics_class();
nb::handle heatmap_class();
nb::handle synchro_pulse_class();
nb::handle result_class();

nb::object text(std::string_view t) {
  PyObject* s = PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) throw_pending();
  return nb::steal(s);
}
nb::object opt_float(const std::optional<float>& v) { return v ? float_object(*v) : nb::none(); }
nb::object opt_text(const std::optional<std::string>& v) { return v ? text(*v) : nb::none(); }
nb::object int_object(std::int64_t v) { return nb::steal(PyLong_FromLongLong(v)); }
// True and False are shared interpreter objects, so a reference is added with borrow; steal would
// later drop a count that was not taken here.
nb::object bool_object(bool v) { return nb::borrow(v ? Py_True : Py_False); }

template <class T>
nb::object float_triple(const std::array<T, 3>& v) {
  return nb::make_tuple(float_object(v[0]), float_object(v[1]), float_object(v[2]));
}
nb::object float_list(const std::vector<double>& v) {
  nb::list out = new_list();
  for (double x : v) out.append(float_object(x));
  return out;
}

// The reference points into the Python object, so the callers copy the record out while that
// object is still alive. A value of another class ends in an error that names the argument;
// throw_argument_error does not return.
template <class T>
const T& argument(nb::handle value, const char* name, const char* class_name) {
  if (T* p = instance_of<T>(value)) return *p;
  throw_argument_error(name, conversion_text(value, class_name));
}

// Common path for handing a record to Python. Calling cls first creates the class if this is its
// first use, since make_instance is told just the wrapper type. Passing by value makes the copy
// here, so callers may pass a reference into another record.
template <class Py, class V>
nb::object wrap(nb::handle (*cls)(), V value) {
  cls();
  return make_instance<Py>(Py{std::move(value)});
}

// ---- dictionary forms ----

void put(nb::handle dict, const char* key, nb::handle value) {
  // PyDict_SetItemString takes references of its own, so callers may pass temporaries that die at
  // the end of the statement. A non-zero result means a Python error is pending.
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw_pending();
}

nb::object psi_reading_to_dict(const PsiReading& r) {
  nb::dict d = new_dict();
  put(d, "total", float_object(r.total));
  put(d, "step", uint_object(r.step));
  nb::dict breakdown = new_dict();
  for (const auto& [component, value] : r.breakdown) {
    // The key is text computed at run time, so it is built as a Python string instead of going
    // through put. Two components with the same display text would share one key, the later value
    // replacing the earlier.
    nb::object key = text(component.display());
    if (PyDict_SetItem(breakdown.ptr(), key.ptr(), float_object(value).ptr()) != 0) throw_pending();
  }
  put(d, "breakdown", breakdown);
  return d;
}

nb::object chrono_summary_to_dict(const telemetry::ChronoSummary& s) {
  nb::dict d = new_dict();
  put(d, "frames", uint_object(s.frames));
  put(d, "duration", float_object(s.duration));
  put(d, "latest_timestamp", float_object(s.latest_timestamp));
  put(d, "mean_drift", float_object(s.mean_drift));
  put(d, "mean_abs_drift", float_object(s.mean_abs_drift));
  put(d, "drift_std", float_object(s.drift_std));
  put(d, "mean_energy", float_object(s.mean_energy));
  put(d, "energy_std", float_object(s.energy_std));
  put(d, "mean_decay", float_object(s.mean_decay));
  put(d, "min_energy", float_object(s.min_energy));
  put(d, "max_energy", float_object(s.max_energy));
  return d;
}

nb::object harmonic_peak_to_dict(const telemetry::HarmonicPeak& p) {
  nb::dict d = new_dict();
  put(d, "frequency", float_object(p.frequency));
  put(d, "magnitude", float_object(p.magnitude));
  put(d, "phase", float_object(p.phase));
  return d;
}

nb::object opt_peak(const std::optional<telemetry::HarmonicPeak>& p) {
  return p ? harmonic_peak_to_dict(*p) : nb::none();
}

nb::object chrono_harmonics_to_dict(const telemetry::ChronoHarmonics& h) {
  nb::dict d = new_dict();
  put(d, "frames", uint_object(h.frames));
  put(d, "duration", float_object(h.duration));
  put(d, "sample_rate", float_object(h.sample_rate));
  put(d, "nyquist", float_object(h.nyquist));
  // Qualified lookup takes a float_list declared directly in qn::py ahead of the one in this
  // unnamed namespace, whereas the bare name would stop at the local function for vectors of
  // double.
  put(d, "drift_power", qn::py::float_list(h.drift_power));
  put(d, "energy_power", qn::py::float_list(h.energy_power));
  put(d, "dominant_drift", opt_peak(h.dominant_drift));
  put(d, "dominant_energy", opt_peak(h.dominant_energy));
  return d;
}

nb::object atlas_concept_to_dict(const telemetry::AtlasConcept& c) {
  nb::dict d = new_dict();
  put(d, "term", text(c.term));
  put(d, "sense", text(telemetry::concept_sense_key(c.sense)));
  put(d, "description", text(telemetry::concept_sense_description(c.sense)));
  put(d, "rationale", opt_text(c.rationale));
  return d;
}

// Each key is set on every path, with None for a value the fragment lacks, so Python code can
// index the dictionary without testing for keys. The fragment comes by value:
// heatmap_to_atlas_fragment moves its own in, while the atlas_fragments method of the result
// passes a copy.
nb::object atlas_fragment_to_dict(AtlasFragment f) {
  nb::dict d = new_dict();
  put(d, "timestamp", opt_float(f.timestamp));
  put(d, "loop_support", opt_float(f.loop_support));
  put(d, "collapse_total", opt_float(f.collapse_total));
  put(d, "z_signal", opt_float(f.z_signal));
  put(d, "script_hint", opt_text(f.script_hint));
  put(d, "chrono_summary", f.chrono_summary ? chrono_summary_to_dict(*f.chrono_summary) : nb::none());
  put(d, "chrono_harmonics", f.chrono_harmonics ? chrono_harmonics_to_dict(*f.chrono_harmonics) : nb::none());
  put(d, "maintainer_status",
      f.maintainer_status ? text(telemetry::maintainer_status_name(*f.maintainer_status)) : nb::none());
  put(d, "maintainer_diagnostic", opt_text(f.maintainer_diagnostic));
  put(d, "suggested_max_scale", opt_float(f.suggested_max_scale));
  put(d, "suggested_pressure", opt_float(f.suggested_pressure));
  nb::list metrics = new_list();
  for (const telemetry::AtlasMetric& m : f.metrics) {
    nb::dict md = new_dict();
    put(md, "name", text(m.name));
    put(md, "value", float_object(m.value));
    put(md, "district", opt_text(m.district));
    metrics.append(md);
  }
  put(d, "metrics", metrics);
  nb::list notes = new_list();
  for (const std::string& n : f.notes) notes.append(text(n));
  put(d, "notes", notes);
  nb::list concepts = new_list();
  for (const telemetry::AtlasConcept& c : f.concepts) concepts.append(atlas_concept_to_dict(c));
  put(d, "concepts", concepts);
  return d;
}

// ---- configuration classes ----

// A float triple argument: absent keeps `fallback`; a str is refused; the
// length is checked by the caller after every argument converted.
std::vector<double> take_triple(const Args& a, std::size_t i, const std::array<double, 3>& fallback) {
  // The fallback is copied into a vector so that both paths return one type. Having three values,
  // it passes check_triple without a special case.
  if (!a.present(i)) return {fallback.begin(), fallback.end()};
  return to_list_of(a[i], a.name(i), [](nb::handle v, const char* name) { return to_f64(v, name); });
}

// Writes out only after the length test, so a refused triple leaves the target untouched.
// delta=[1, 2] gives "delta expects exactly 3 values, received 2".
void check_triple(const std::vector<double>& v, const char* name, std::array<double, 3>& out) {
  if (v.size() != 3) {
    throw_value_error(std::string(name) + " expects exactly 3 values, received " + std::to_string(v.size()));
  }
  out = {v[0], v[1], v[2]};
}

// Works in two passes: the three arguments are converted first, then their lengths are checked.
// With a delta of two values and a theta holding a non-number, the conversion error for theta is
// therefore the one raised. The object is constructed last, when nothing before it has thrown.
nb::object meta_memb_init(nb::handle self, Args& a) {
  const psi::MetaMembConfig defaults;
  const std::vector<double> delta = take_triple(a, 0, defaults.delta);
  const std::vector<double> omega = take_triple(a, 1, defaults.omega);
  const std::vector<double> theta = take_triple(a, 2, defaults.theta);
  psi::MetaMembConfig c;
  check_triple(delta, "delta", c.delta);
  check_triple(omega, "omega", c.omega);
  check_triple(theta, "theta", c.theta);
  construct_in_place<PyMetaMemb>(self, PyMetaMemb{c});
  return nb::none();
}

// Accessors of this form check the class of self and give a reference into the object, valid as
// long as the object lives. The getters turn what they read into new Python values before
// returning, so no reference escapes to Python.
const psi::MetaMembConfig& meta_memb_of(nb::handle s) {
  return instance_or_throw<PyMetaMemb>(s, "MetaMembConfig").config;
}

void init_meta_memb(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(meta_memb_of(s).delta); }>(cls, "delta");
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(meta_memb_of(s).omega); }>(cls, "omega");
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(meta_memb_of(s).theta); }>(cls, "theta");
  static_method<[](nb::handle, Args&) -> nb::object { return wrap<PyMetaMemb>(meta_memb_class, psi::MetaMembConfig{}); }>(
      cls, "default", "()");
}

// Each fallback is the field's own value in the fresh config, so an absent argument leaves that
// field unchanged. Arguments are read by position, so the indices 0 to 8 must follow the order in
// kCircleInit.
nb::object circle_init(nb::handle self, Args& a) {
  psi::CircleLockMapConfig c;
  c.lam_min = arg_f64(a, 0, c.lam_min);
  c.lam_max = arg_f64(a, 1, c.lam_max);
  c.lam_bins = arg_u64(a, 2, c.lam_bins);
  c.wd_min = arg_f64(a, 3, c.wd_min);
  c.wd_max = arg_f64(a, 4, c.wd_max);
  c.wd_bins = arg_u64(a, 5, c.wd_bins);
  c.burn_in = arg_u64(a, 6, c.burn_in);
  c.samples = arg_u64(a, 7, c.samples);
  c.qmax = arg_u64(a, 8, c.qmax);
  construct_in_place<PyCircle>(self, PyCircle{c});
  return nb::none();
}

const psi::CircleLockMapConfig& circle_of(nb::handle s) {
  return instance_or_throw<PyCircle>(s, "CircleLockMapConfig").config;
}

// One getter body for fields of two kinds, with the member pointer as template argument. The type
// is compared at compile time, after decay_t strips the const reference from decltype(v): lam_min
// becomes a Python float, lam_bins an unsigned integer. A field of a signed type would also take
// the integer branch and be passed on as unsigned.
template <auto Field>
nb::object circle_field(nb::handle s, Args&) {
  const auto& v = circle_of(s).*Field;
  if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) return float_object(v);
  else return uint_object(v);
}

void init_circle(nb::handle cls) {
  using C = psi::CircleLockMapConfig;
  property<&circle_field<&C::lam_min>>(cls, "lam_min");
  property<&circle_field<&C::lam_max>>(cls, "lam_max");
  property<&circle_field<&C::lam_bins>>(cls, "lam_bins");
  property<&circle_field<&C::wd_min>>(cls, "wd_min");
  property<&circle_field<&C::wd_max>>(cls, "wd_max");
  property<&circle_field<&C::wd_bins>>(cls, "wd_bins");
  property<&circle_field<&C::burn_in>>(cls, "burn_in");
  property<&circle_field<&C::samples>>(cls, "samples");
  property<&circle_field<&C::qmax>>(cls, "qmax");
  static_method<[](nb::handle, Args&) -> nb::object { return wrap<PyCircle>(circle_class, C{}); }>(cls, "default",
                                                                                                  "()");
}

nb::object telemetry_init(nb::handle self, Args& a) {
  psi::PsiTelemetryConfig c;
  // The fallbacks in this function are literals, unlike those in circle_init, and have to agree
  // with kTelemetryInit.
  c.emit_atlas = arg_bool(a, 0, true);
  // Stored in 32 bits, so the getter may show a rounded number: 16777217 reads back as 16777216.
  // Without the argument the optional is left as constructed; the current time is not filled in
  // here.
  if (a.present(1)) c.atlas_timestamp = to_f32(a[1], a.name(1));
  c.emit_psi = arg_bool(a, 2, true);
  c.psi_step_base = arg_u64(a, 3, 0);
  construct_in_place<PyTelemetry>(self, PyTelemetry{c});
  return nb::none();
}

const psi::PsiTelemetryConfig& telemetry_of(nb::handle s) {
  return instance_or_throw<PyTelemetry>(s, "PsiTelemetryConfig").config;
}

void init_telemetry(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return opt_float(telemetry_of(s).atlas_timestamp); }>(
      cls, "atlas_timestamp");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(telemetry_of(s).psi_step_base); }>(
      cls, "psi_step_base");
  property<[](nb::handle s, Args&) -> nb::object { return bool_object(telemetry_of(s).emit_atlas); }>(cls,
                                                                                                       "emit_atlas");
  property<[](nb::handle s, Args&) -> nb::object { return bool_object(telemetry_of(s).emit_psi); }>(cls, "emit_psi");
}

// Seconds as a duration of whole seconds and nanoseconds (ties to even); a
// negative or NaN count is 0, one no duration holds is refused.
psi::PsiDuration interval_from_seconds(double x) {
  // isnan is needed beside the comparison because NaN < 0.0 is false. Both -2.5 and NaN become a
  // zero interval.
  if (std::isnan(x) || x < 0.0) x = 0.0;
  // The bound is 2 to the 64th, the first double past the range of a 64-bit count, and infinity
  // fails the test too. Converting such a value to uint64_t below would be undefined behaviour.
  if (!(x < 18446744073709551616.0)) throw_value_error("ticker_interval out of range");
  // Splitting off the whole seconds before scaling keeps the scaled part small: 2.25 gives whole 2
  // and nanos 250000000, both exact in a double.
  double whole = std::floor(x);
  double nanos = std::nearbyint((x - whole) * 1e9);  // the default rounding mode: ties to even
  // Rounding can reach a full second: for 0.9999999999 the product is about 999999999.9 and rounds
  // to 1000000000, which is carried so that the result is 1 second and 0 nanoseconds. Without the
  // carry the nanosecond part would leave its range of 0 to 999999999.
  if (nanos >= 1e9) {
    nanos -= 1e9;
    whole += 1.0;
    if (!(whole < 18446744073709551616.0)) throw_value_error("ticker_interval out of range");
  }
  return psi::PsiDuration{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
}

nb::object synchro_init(nb::handle self, Args& a) {
  psi::PsiSynchroConfig c;
  c.step = arg_f64(a, 0, c.step);
  c.samples = arg_u64(a, 1, c.samples);
  // The number is converted in argument order but turned into a duration only after the last
  // argument has been read. An out-of-range interval is thus reported after a wrong type in a
  // later argument, such as circle_map.
  std::optional<double> interval;
  if (a.present(2)) interval = to_f64(a[2], a.name(2));
  c.min_ident_points = arg_u64(a, 3, c.min_ident_points);
  c.max_ident_points = arg_u64(a, 4, c.max_ident_points);
  // The nested config is copied, so the new object does not depend on the one passed in. An absent
  // argument keeps the member's default.
  if (a.present(5)) c.metamemb = argument<PyMetaMemb>(a[5], a.name(5), "MetaMembConfig").config;
  if (a.present(6)) c.circle_map = argument<PyCircle>(a[6], a.name(6), "CircleLockMapConfig").config;
  if (a.present(7)) c.telemetry = argument<PyTelemetry>(a[7], a.name(7), "PsiTelemetryConfig").config;
  if (interval) c.ticker_interval = interval_from_seconds(*interval);
  construct_in_place<PySynchro>(self, PySynchro{c});
  return nb::none();
}

const psi::PsiSynchroConfig& synchro_of(nb::handle s) {
  return instance_or_throw<PySynchro>(s, "PsiSynchroConfig").config;
}

void init_synchro(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return float_object(synchro_of(s).step); }>(cls, "step");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(synchro_of(s).samples); }>(cls, "samples");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& t = synchro_of(s).ticker_interval;
    if (!t) return nb::none();
    // Joins the two parts again: 2 seconds and 250000000 nanoseconds give 2.25. An interval given
    // as negative or NaN reads back as 0.0, while None means that none is set.
    return float_object(static_cast<double>(t->secs) + static_cast<double>(t->nanos) / 1e9);
  }>(cls, "ticker_interval");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(synchro_of(s).min_ident_points); }>(
      cls, "min_ident_points");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(synchro_of(s).max_ident_points); }>(
      cls, "max_ident_points");
  // Each read wraps a fresh copy, so two reads give two distinct Python objects with equal
  // contents.
  property<[](nb::handle s, Args&) -> nb::object {
    return wrap<PyMetaMemb>(meta_memb_class, synchro_of(s).metamemb);
  }>(cls, "metamemb");
  property<[](nb::handle s, Args&) -> nb::object { return wrap<PyCircle>(circle_class, synchro_of(s).circle_map); }>(
      cls, "circle_map");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& t = synchro_of(s).telemetry;
    return t ? wrap<PyTelemetry>(telemetry_class, *t) : nb::none();
  }>(cls, "telemetry");
  static_method<[](nb::handle, Args&) -> nb::object { return wrap<PySynchro>(synchro_class, psi::PsiSynchroConfig{}); }>(
      cls, "default", "()");
}

// branch_id is read without a fallback because the signature requires it. The other six arguments
// keep the member defaults when absent, and kBranchInit repeats those defaults as text.
nb::object branch_init(nb::handle self, Args& a) {
  psi::PsiBranchState b;
  b.branch_id = to_string(a[0], a.name(0));
  b.gamma = arg_f64(a, 1, b.gamma);
  b.lambda_ = arg_f64(a, 2, b.lambda_);
  b.wd = arg_f64(a, 3, b.wd);
  b.omega0 = arg_f64(a, 4, b.omega0);
  b.drift_coupled = arg_f64(a, 5, b.drift_coupled);
  b.phase0 = arg_f64(a, 6, b.phase0);
  construct_in_place<PyBranch>(self, PyBranch{std::move(b)});
  return nb::none();
}

const psi::PsiBranchState& branch_of(nb::handle s) { return instance_or_throw<PyBranch>(s, "PsiBranchState").branch; }

template <double psi::PsiBranchState::*Field>
nb::object branch_float(nb::handle s, Args&) {
  return float_object(branch_of(s).*Field);
}

void init_branch(nb::handle cls) {
  using B = psi::PsiBranchState;
  property<[](nb::handle s, Args&) -> nb::object { return text(branch_of(s).branch_id); }>(cls, "branch_id");
  property<&branch_float<&B::gamma>>(cls, "gamma");
  property<&branch_float<&B::lambda_>>(cls, "lambda_");
  property<&branch_float<&B::wd>>(cls, "wd");
  property<&branch_float<&B::omega0>>(cls, "omega0");
  property<&branch_float<&B::drift_coupled>>(cls, "drift_coupled");
  property<&branch_float<&B::phase0>>(cls, "phase0");
  method<[](nb::handle s, Args&) -> nb::object { return float_object(branch_of(s).poincare_period()); }>(
      cls, "poincare_period", "($self)");
}

// ---- result classes ----

const psi::ArnoldTonguePeak& tongue_of(nb::handle s) {
  return instance_or_throw<PyTongue>(s, "ArnoldTonguePeak").tongue;
}

template <double psi::ArnoldTonguePeak::*Field>
nb::object tongue_float(nb::handle s, Args&) {
  return float_object(tongue_of(s).*Field);
}

void init_tongue(nb::handle cls) {
  using T = psi::ArnoldTonguePeak;
  property<[](nb::handle s, Args&) -> nb::object { return int_object(tongue_of(s).ratio_p); }>(cls, "ratio_p");
  property<[](nb::handle s, Args&) -> nb::object { return int_object(tongue_of(s).ratio_q); }>(cls, "ratio_q");
  property<[](nb::handle s, Args&) -> nb::object {
    const T& t = tongue_of(s);
    // The casts come before the division, because integer division would turn 2/3 into 0 where the
    // ratio is about 0.667. A zero denominator gives 0.0 instead of an infinity or NaN.
    return float_object(t.ratio_q == 0 ? 0.0 : static_cast<double>(t.ratio_p) / static_cast<double>(t.ratio_q));
  }>(cls, "ratio");
  property<&tongue_float<&T::rotation>>(cls, "rotation");
  property<&tongue_float<&T::lam>>(cls, "lam");
  property<&tongue_float<&T::wd>>(cls, "wd");
  property<&tongue_float<&T::strength>>(cls, "strength");
  property<&tongue_float<&T::peak_strength>>(cls, "peak_strength");
  property<&tongue_float<&T::error>>(cls, "error");
}

const psi::HeatmapAnalytics& analytics_of(nb::handle s) {
  return instance_or_throw<PyAnalytics>(s, "HeatmapAnalytics").analytics;
}

template <auto Field>
nb::object analytics_field(nb::handle s, Args&) {
  return float_object(analytics_of(s).*Field);
}

void init_analytics(nb::handle cls) {
  using A = psi::HeatmapAnalytics;
  property<&analytics_field<&A::total_energy>>(cls, "total_energy");
  property<&analytics_field<&A::leading_sum>>(cls, "leading_sum");
  property<&analytics_field<&A::central_sum>>(cls, "central_sum");
  property<&analytics_field<&A::trailing_sum>>(cls, "trailing_sum");
  property<&analytics_field<&A::dominant_lam>>(cls, "dominant_lam");
  property<&analytics_field<&A::dominant_wd>>(cls, "dominant_wd");
  property<&analytics_field<&A::peak_value>>(cls, "peak_value");
  property<&analytics_field<&A::leading_norm>>(cls, "leading_norm");
  property<&analytics_field<&A::central_norm>>(cls, "central_norm");
  property<&analytics_field<&A::trailing_norm>>(cls, "trailing_norm");
  property<&analytics_field<&A::peak_ratio>>(cls, "peak_ratio");
  property<&analytics_field<&A::radius>>(cls, "radius");
  property<&analytics_field<&A::log_radius>>(cls, "log_radius");
  property<&analytics_field<&A::bias>>(cls, "bias");
  property<&analytics_field<&A::drift>>(cls, "drift");
  property<&analytics_field<&A::quality>>(cls, "quality");
  // The member has a trailing underscore because stderr is a macro in the C standard library;
  // Python sees the plain name.
  property<&analytics_field<&A::stderr_>>(cls, "stderr");
  property<&analytics_field<&A::entropy>>(cls, "entropy");
  // Returns the three norms, not the sums with similar names, as one tuple in the order leading,
  // central, trailing.
  method<[](nb::handle s, Args&) -> nb::object {
    const A& a = analytics_of(s);
    return nb::make_tuple(float_object(a.leading_norm), float_object(a.central_norm), float_object(a.trailing_norm));
  }>(cls, "band_energy", "($self)");
}

const psi::HeatmapResult& heatmap_of(nb::handle s) { return instance_or_throw<PyHeatmap>(s, "HeatmapResult").heatmap; }

nb::object heatmap_to_psi_reading(nb::handle s, Args& a) {
  // Converted before the reading is asked for, so a bad step raises even for a heatmap that has no
  // reading to give and would answer None.
  const std::uint64_t step = to_u64(a[0], a.name(0));
  const auto r = heatmap_of(s).to_psi_reading(step);
  return r ? psi_reading_to_dict(*r) : nb::none();
}

nb::object heatmap_to_atlas_fragment(nb::handle s, Args& a) {
  // An absent timestamp is passed on as an empty optional, which leaves its treatment to
  // to_atlas_fragment; a present one is narrowed to 32 bits first. A heatmap that yields no
  // fragment gives None.
  std::optional<float> timestamp;
  if (a.present(0)) timestamp = to_f32(a[0], a.name(0));
  auto f = heatmap_of(s).to_atlas_fragment(timestamp);
  return f ? atlas_fragment_to_dict(std::move(*f)) : nb::none();
}

void init_heatmap(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(heatmap_of(s).branch_id); }>(cls, "branch_id");
  property<[](nb::handle s, Args&) -> nb::object { return float_list(heatmap_of(s).lam_grid); }>(cls, "lam_grid");
  property<[](nb::handle s, Args&) -> nb::object { return float_list(heatmap_of(s).wd_grid); }>(cls, "wd_grid");
  // Copies the whole matrix into nested lists on each read, so a Python loop over its cells should
  // fetch it once and keep it. Each row is converted with its own length; equal lengths are not
  // required here.
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list rows = new_list();
    for (const auto& row : heatmap_of(s).matrix) rows.append(float_list(row));
    return rows;
  }>(cls, "matrix");
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& t : heatmap_of(s).tongues) out.append(wrap<PyTongue>(tongue_class, t));
    return out;
  }>(cls, "tongues");
  property<[](nb::handle s, Args&) -> nb::object { return float_object(heatmap_of(s).gamma); }>(cls, "gamma");
  property<[](nb::handle s, Args&) -> nb::object { return float_object(heatmap_of(s).kappa_hat); }>(cls, "kappa_hat");
  method<[](nb::handle s, Args&) -> nb::object {
    const auto a = heatmap_of(s).analyse();
    return a ? wrap<PyAnalytics>(analytics_class, *a) : nb::none();
  }>(cls, "analyse", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    // A null pointer means there is no dominant tongue and becomes None. Otherwise wrap copies the
    // record, so the Python object does not depend on the pointer staying valid.
    const psi::ArnoldTonguePeak* t = heatmap_of(s).dominant_tongue();
    return t ? wrap<PyTongue>(tongue_class, *t) : nb::none();
  }>(cls, "dominant_tongue", "($self)");
  method<heatmap_to_psi_reading>(cls, "to_psi_reading", "($self, step)");
  method<heatmap_to_atlas_fragment>(cls, "to_atlas_fragment", "($self, timestamp=None)");
  method<[](nb::handle s, Args& a) -> nb::object {
    return wrap_zpulse(heatmap_of(s).to_zpulse(to_u64(a[0], a.name(0))));
  }>(cls, "to_zpulse", "($self, ts)");
}

const ZPulse& pulse_of(nb::handle s) { return instance_or_throw<PyZPulse>(s, "ZPulseSnapshot").pulse; }

template <float ZPulse::*Field>
nb::object pulse_float(nb::handle s, Args&) {
  return float_object(pulse_of(s).*Field);
}

void init_pulse(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(telemetry::zsource_name(pulse_of(s).source)); }>(
      cls, "source");
  property<[](nb::handle s, Args&) -> nb::object { return uint_object(pulse_of(s).ts); }>(cls, "ts");
  property<[](nb::handle s, Args&) -> nb::object {
    const auto& scale = pulse_of(s).scale;
    if (!scale) return nb::none();
    return nb::make_tuple(float_object(scale->first), float_object(scale->second));
  }>(cls, "scale");
  property<&pulse_float<&ZPulse::tempo>>(cls, "tempo");
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(pulse_of(s).band_energy); }>(cls,
                                                                                                    "band_energy");
  property<&pulse_float<&ZPulse::density_fluctuation>>(cls, "density_fluctuation");
  property<&pulse_float<&ZPulse::drift>>(cls, "drift");
  property<&pulse_float<&ZPulse::z_bias>>(cls, "z_bias");
  property<[](nb::handle s, Args&) -> nb::object { return float_triple(pulse_of(s).support); }>(cls, "support");
  property<&pulse_float<&ZPulse::quality>>(cls, "quality");
  property<&pulse_float<&ZPulse::stderr_>>(cls, "stderr");
  property<&pulse_float<&ZPulse::latency_ms>>(cls, "latency_ms");
}

const psi::PsiSynchroPulse& synchro_pulse_of(nb::handle s) {
  return instance_or_throw<PySynchroPulse>(s, "PsiSynchroPulse").pulse;
}

void init_synchro_pulse(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object { return text(synchro_pulse_of(s).branch_id); }>(cls, "branch_id");
  property<[](nb::handle s, Args&) -> nb::object { return wrap_zpulse(synchro_pulse_of(s).pulse); }>(cls, "pulse");
}

const psi::PsiSynchroResult& result_of(nb::handle s) { return instance_or_throw<PyResult>(s, "PsiSynchroResult").result; }

void init_result(nb::handle cls) {
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& h : result_of(s).heatmaps) out.append(wrap<PyHeatmap>(heatmap_class, h));
    return out;
  }>(cls, "heatmaps");
  property<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& p : result_of(s).pulses) out.append(wrap<PySynchroPulse>(synchro_pulse_class, p));
    return out;
  }>(cls, "pulses");
  // A list of pairs and not a dictionary, so the order of the record is kept and a branch id that
  // occurs twice keeps both entries. psi_readings and by_branch below have the same form.
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& [id, f] : result_of(s).atlas_fragments) out.append(nb::make_tuple(text(id), atlas_fragment_to_dict(f)));
    return out;
  }>(cls, "atlas_fragments", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& [id, r] : result_of(s).psi_readings) out.append(nb::make_tuple(text(id), psi_reading_to_dict(r)));
    return out;
  }>(cls, "psi_readings", "($self)");
  method<[](nb::handle s, Args&) -> nb::object {
    nb::list out = new_list();
    for (const auto& p : result_of(s).pulses) out.append(nb::make_tuple(text(p.branch_id), wrap_zpulse(p.pulse)));
    return out;
  }>(cls, "by_branch", "($self)");
}

// The same signature constant goes to init_slot and, through the spec, to class_once. The
// constructor and the class description have to be given the same one.
nb::handle meta_memb_class() {
  return class_once<PyMetaMemb>(kMetaMembSpec, init_meta_memb, init_slot<meta_memb_init>(kMetaMembInit));
}
nb::handle circle_class() { return class_once<PyCircle>(kCircleSpec, init_circle, init_slot<circle_init>(kCircleInit)); }
nb::handle telemetry_class() {
  return class_once<PyTelemetry>(kTelemetrySpec, init_telemetry, init_slot<telemetry_init>(kTelemetryInit));
}
nb::handle synchro_class() {
  return class_once<PySynchro>(kSynchroSpec, init_synchro, init_slot<synchro_init>(kSynchroInit));
}
nb::handle branch_class() { return class_once<PyBranch>(kBranchSpec, init_branch, init_slot<branch_init>(kBranchInit)); }
nb::handle tongue_class() { return class_once<PyTongue>(kTongueSpec, init_tongue, no_constructor_slots(), true); }
nb::handle analytics_class() {
  return class_once<PyAnalytics>(kAnalyticsSpec, init_analytics, no_constructor_slots(), true);
}
nb::handle heatmap_class() { return class_once<PyHeatmap>(kHeatmapSpec, init_heatmap, no_constructor_slots(), true); }
nb::handle synchro_pulse_class() {
  return class_once<PySynchroPulse>(kSynchroPulseSpec, init_synchro_pulse, no_constructor_slots(), true);
}
nb::handle result_class() { return class_once<PyResult>(kResultSpec, init_result, no_constructor_slots(), true); }

// The run's stop check, asked while the caller waits for the run's threads:
// with the interpreter lock taken back, the Python signal handlers run here (on
// the main thread only, where the interpreter runs them), and an exception one
// raises (KeyboardInterrupt for Ctrl-C) stops the run and is raised in its place.
bool stop_on_signal() {
  // Asked before the lock is taken, since a thread that tries to take it while the interpreter
  // shuts down may never get it. The answer false lets the run go on.
  if (interpreter_finalizing()) return false;
  // Held until the function returns, so that signal_handler_raised runs with the lock. Its
  // destructor then gives the lock up, and the wait continues without it.
  AnyThreadGil gil;
  return signal_handler_raised();
}

// Both run functions: the inputs are copied, then the run goes on without the
// interpreter lock (its threads never touch Python objects, and an op event
// listener that takes the lock on another thread can then run).
nb::object run_synchro(nb::handle, Args& a) {
  psi::PsiSynchroConfig config;
  // Read before the branches although it comes second in the signature, so with both arguments
  // wrong the error names config. Without the argument the default-constructed config is used.
  if (a.present(1)) config = argument<PySynchro>(a[1], a.name(1), "PsiSynchroConfig").config;
  // Each PsiBranchState is copied into the vector here, under the lock. After this the run needs
  // nothing from the Python list, which another thread may change while the lock is released.
  std::vector<psi::PsiBranchState> branches = to_list_of(a[0], a.name(0), [](nb::handle v, const char* name) {
    return argument<PyBranch>(v, name, "PsiBranchState").branch;
  });
  // A config and branches whose steps do not fit are refused here, before the run starts and with
  // the lock still held, so no computation is wasted on them.
  if (!psi::psi_steps_fit(config, branches)) throw_value_error(psi::kPsiStepBaseText);
  // No result only when the stop check said stop, having kept the exception
  // that raising_kept_interrupt then raises.
  std::optional<psi::PsiSynchroResult> result = raising_kept_interrupt([&] {
    // The lock is released just for this lambda. The guard's destructor takes it back on a return
    // and on an exception alike, before the result is wrapped or a kept interrupt is raised.
    GilRelease release;
    return psi::PsiSynchro::run(config, std::move(branches), stop_on_signal);
  });
  // The dereference relies on raising_kept_interrupt having thrown for an empty result. Moving the
  // result out avoids a copy of the heatmaps.
  return wrap<PyResult>(result_class, std::move(*result));
}

// One function object per published name, so that argument errors name it.
template <int>
nb::object run_named(nb::handle self, Args& a) {
  return run_synchro(self, a);
}

}  // namespace

nb::handle zpulse_snapshot_class() {
  return class_once<PyZPulse>(kPulseSpec, init_pulse, no_constructor_slots(), true);
}

nb::object wrap_zpulse(ZPulse pulse) {
  zpulse_snapshot_class();
  return make_instance<PyZPulse>(PyZPulse{std::move(pulse)});
}

void register_psi_module(nb::handle m) {
  nb::object psi = new_module("psi");
  // Building the table calls each class function, so the eleven classes exist before the first one
  // is added. The handles hold no references of their own and rely on class_once keeping the
  // classes alive. A new class needs an entry here to be published in both modules.
  const std::pair<const char*, nb::handle> classes[] = {
      {"MetaMembConfig", meta_memb_class()},   {"CircleLockMapConfig", circle_class()},
      {"PsiTelemetryConfig", telemetry_class()}, {"PsiSynchroConfig", synchro_class()},
      {"PsiBranchState", branch_class()},      {"ArnoldTonguePeak", tongue_class()},
      {"HeatmapAnalytics", analytics_class()}, {"HeatmapResult", heatmap_class()},
      {"ZPulseSnapshot", zpulse_snapshot_class()}, {"PsiSynchroPulse", synchro_pulse_class()},
      {"PsiSynchroResult", result_class()}};
  for (const auto& [name, cls] : classes) add(psi, name, cls);
  def<run_named<0>>(psi, "run_multibranch_demo", "(branches, config=None)");
  def<run_named<1>>(psi, "run_zspace_learning", "(branches, config=None)");
  add_submodule(m, psi);
  // Runs after the first loop because the names must already be set in psi. It gives the parent
  // module the same class names; the two run functions are not in the table, so this step leaves
  // them out.
  for (const auto& [name, cls] : classes) set_from(m, psi, {name});
}

}  // namespace qn::py
