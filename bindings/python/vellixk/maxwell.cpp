// vellixk: Maxwell Z pulses (SequentialZ, MaxwellPulse, MaxwellProjector), the
// emitter fingerprint and the z-curve planning functions.
#include <Python.h>

#include <cmath>

#include "theory/maxwell.h"
#include "theory/maxwell_bridge.h"
#include "python/frame/borrow.h"
#include "python/vellixk/pulse.h"
#include "python/vellixk/shared.h"

namespace qn::py {

namespace {

// The tracker is changed by push, extend and reset, which take the flag exclusively. The other
// methods, and a projector reading the tracker, share it.
struct PySequentialZ {
  PySequentialZ() = default;
  theory::SequentialZ z;
  BorrowFlag borrow;
};
// A plain record without a borrow flag: after construction, the registered members only read it.
struct PyMaxwellPulse {
  theory::MaxwellPulse pulse;
};
// Keeps rank and weight beside the model because the Python methods of those names read them from
// here. The other settings are read from the model. The setters replace the model and leave these
// two alone, so they keep their constructor values.
struct PyMaxwellProjector {
  PyMaxwellProjector(theory::MaxwellProjector m, uint64_t r, double w) : model(std::move(m)), rank(r), weight(w) {}
  theory::MaxwellProjector model;
  uint64_t rank;
  double weight;
  BorrowFlag borrow;
};
struct PyMaxwellFingerprint {
  theory::MaxwellFingerprint fp;
};

const ClassSpec kSequentialZSpec{"SequentialZ", "quenlith.vellixk", "()"};
const ClassSpec kPulseSpec{"MaxwellPulse", "quenlith.vellixk",
                           "(blocks, mean, standard_error, z_score, band_energy, z_bias)"};
// The defaults shown here are repeated as literals in init_projector and must be changed together
// with them.
const ClassSpec kProjectorSpec{"MaxwellProjector", "quenlith.vellixk",
                               "(rank, weight, bias_gain=1.0, min_blocks=2, min_z=0.0)"};
const ClassSpec kFingerprintSpec{"MaxwellFingerprint", "quenlith.vellixk",
                                 "(gamma, modulation_depth, tissue_response, shielding_db, transmit_gain, "
                                 "polarization_angle, distance_m)"};

// The explicit nb::object gives both arms of the conditional the same type. An absent value
// becomes None.
nb::object opt_float(std::optional<double> v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// Works with any error type that has a message() and raises it as a ValueError. The curve and
// envelope functions in this namespace both use it.
template <class E>
[[noreturn]] void throw_model_error(const E& e) {
  throw_value_error(e.message());
}

// ---------------------------------------------------------------- SequentialZ

PySequentialZ& tracker_of(nb::handle self) { return self_as<PySequentialZ>(self, "SequentialZ"); }

nb::object init_tracker(nb::handle self, Args&) {
  construct_in_place<PySequentialZ>(self);
  return nb::none();
}

// Reads the tracker under a shared borrow.
template <class F>
nb::object read_tracker(nb::handle self, F&& f) {
  PySequentialZ& t = tracker_of(self);
  // The borrow lasts while f runs, so the Python result is built before the tracker can be
  // changed.
  SharedBorrow borrow(t.borrow);
  return f(t.z);
}

void init_tracker_class(nb::handle cls) {
  method<[](nb::handle self, Args& a) -> nb::object {
    PySequentialZ& t = tracker_of(self);
    ExclusiveBorrow borrow(t.borrow);
    // A sample that fails to convert raises before the push, so it is not counted.
    const double sample = to_f64(a[0], "sample");
    return opt_float(t.z.push(sample));
  }>(cls, "push", "($self, sample)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PySequentialZ& t = tracker_of(self);
    ExclusiveBorrow borrow(t.borrow);
    // The whole sequence is converted before the first push, so a bad element at the end adds none
    // of the samples before it.
    const std::vector<double> samples = to_f64_sequence(a[0], "samples");
    // Only the result of the final push is returned. For an empty sequence last stays unset and
    // Python gets None.
    std::optional<double> last;
    for (double s : samples) last = t.z.push(s);
    return opt_float(last);
  }>(cls, "extend", "($self, samples)");
  // Registered as an ordinary method named len, so Python code calls tracker.len().
  method<[](nb::handle self, Args&) -> nb::object {
    return read_tracker(self, [](const theory::SequentialZ& z) { return nb::steal(PyLong_FromUnsignedLongLong(z.count())); });
  }>(cls, "len", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_tracker(self, [](const theory::SequentialZ& z) -> nb::object { return nb::bool_(z.count() == 0); });
  }>(cls, "is_empty", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_tracker(self, [](const theory::SequentialZ& z) -> nb::object { return nb::float_(z.mean()); });
  }>(cls, "mean", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_tracker(self, [](const theory::SequentialZ& z) -> nb::object {
      // The division by count - 1 needs at least two samples. One sample would divide by zero, so
      // fewer than two give None. With three samples and an m2 of 2.0 the result is 2.0 / 2 = 1.0.
      if (z.count() < 2) return nb::none();
      return nb::float_(z.m2() / static_cast<double>(z.count() - 1));
    });
  }>(cls, "variance", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_tracker(self, [](const theory::SequentialZ& z) { return opt_float(z.standard_error()); });
  }>(cls, "standard_error", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    // None here means that the tracker has no statistic to give, which stays distinct from a
    // statistic of 0.0.
    return read_tracker(self, [](const theory::SequentialZ& z) { return opt_float(z.z_stat()); });
  }>(cls, "z_stat", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PySequentialZ& t = tracker_of(self);
    ExclusiveBorrow borrow(t.borrow);
    t.z.reset();
    return nb::none();
  }>(cls, "reset", "($self)");
}

// --------------------------------------------------------------- MaxwellPulse

const theory::MaxwellPulse& pulse_of(nb::handle self) { return self_as<PyMaxwellPulse>(self, "MaxwellPulse").pulse; }

nb::object new_pulse(const theory::MaxwellPulse& p) { return make_instance<PyMaxwellPulse>(PyMaxwellPulse{p}); }

// The six values are stored as given, without checking them against each other: z_score is not
// recomputed from mean and standard_error.
nb::object init_pulse(nb::handle self, Args& a) {
  theory::MaxwellPulse p;
  p.blocks = to_u64(a[0], "blocks");
  p.mean = to_f64(a[1], "mean");
  p.standard_error = to_f64(a[2], "standard_error");
  p.z_score = to_f64(a[3], "z_score");
  // Exactly three single-precision values are kept, and the band_energy property returns them as a
  // tuple of three in the same order.
  p.band_energy = to_f32_triple(a[4], "band_energy");
  p.z_bias = to_f32(a[5], "z_bias");
  construct_in_place<PyMaxwellPulse>(self, PyMaxwellPulse{p});
  return nb::none();
}

void init_pulse_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return nb::steal(PyLong_FromUnsignedLongLong(pulse_of(self).blocks));
  }>(cls, "blocks");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(pulse_of(self).mean); }>(cls, "mean");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(pulse_of(self).standard_error); }>(
      cls, "standard_error");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(pulse_of(self).z_score); }>(cls, "z_score");
  property<[](nb::handle self, Args&) -> nb::object {
    const auto& e = pulse_of(self).band_energy;
    return nb::make_tuple(py_f32(e[0]), py_f32(e[1]), py_f32(e[2]));
  }>(cls, "band_energy");
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(pulse_of(self).z_bias); }>(cls, "z_bias");
  // The magnitude drops only the sign of the stored score, so -2.5 gives 2.5.
  method<[](nb::handle self, Args&) -> nb::object { return nb::float_(std::fabs(pulse_of(self).z_score)); }>(
      cls, "magnitude", "($self)");
}

// ----------------------------------------------------------- MaxwellProjector

PyMaxwellProjector& projector_of(nb::handle self) { return self_as<PyMaxwellProjector>(self, "MaxwellProjector"); }

// Reads the two required arguments, replaces missing optional ones with their defaults, and then
// chains the model's with_ calls. All conversions finish before the model is created.
nb::object init_projector(nb::handle self, Args& a) {
  const uint64_t rank = to_u64(a[0], "rank");
  const double weight = to_f64(a[1], "weight");
  const float bias_gain = a.given(2) ? to_f32(a[2], "bias_gain") : 1.0f;
  const uint64_t min_blocks = a.given(3) ? to_u64(a[3], "min_blocks") : 2;
  const double min_z = a.given(4) ? to_f64(a[4], "min_z") : 0.0;
  theory::MaxwellProjector model =
      theory::MaxwellProjector::create(rank, weight).with_bias_gain(bias_gain).with_min_blocks(min_blocks).with_min_z(min_z);
  // rank and weight are handed over a second time, next to the model built from them, to fill the
  // wrapper's own copies.
  construct_in_place<PyMaxwellProjector>(self, std::move(model), rank, weight);
  return nb::none();
}

// Reads the projector under a shared borrow.
template <class F>
nb::object read_projector(nb::handle self, F&& f) {
  PyMaxwellProjector& p = projector_of(self);
  SharedBorrow borrow(p.borrow);
  return f(p);
}

void init_projector_class(nb::handle cls) {
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMaxwellProjector& p = projector_of(self);
    SharedBorrow borrow(p.borrow);
    // The tracker has a flag separate from the projector's. Both are borrowed as shared for the
    // whole projection, so the samples stay fixed while the model reads them.
    PySequentialZ& t = arg_as<PySequentialZ>(a[0], "tracker", "SequentialZ");
    SharedBorrow tracker_borrow(t.borrow);
    auto pulse = p.model.project(t.z);
    // None tells Python that the model gave no pulse for this tracker. Otherwise the pulse is
    // copied into a new object.
    return pulse ? new_pulse(*pulse) : nb::none();
  }>(cls, "project", "($self, tracker)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_projector(self, [](PyMaxwellProjector& p) -> nb::object {
      // Also an optional result: None is returned when the model holds no pulse.
      auto pulse = p.model.last_pulse();
      return pulse ? new_pulse(*pulse) : nb::none();
    });
  }>(cls, "last_pulse", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_projector(self, [](PyMaxwellProjector& p) { return py_f32(p.model.bias_gain()); });
  }>(cls, "bias_gain", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMaxwellProjector& p = projector_of(self);
    ExclusiveBorrow borrow(p.borrow);
    const float gain = to_f32(a[0], "bias_gain");
    // Assigns the result of the same with_ call that the constructor uses, so a later setting goes
    // through the same path as an initial one. The argument is converted first, and a failure
    // there leaves the model unchanged.
    p.model = p.model.with_bias_gain(gain);
    return nb::none();
  }>(cls, "set_bias_gain", "($self, bias_gain)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_projector(self,
                          [](PyMaxwellProjector& p) { return nb::steal(PyLong_FromUnsignedLongLong(p.model.min_blocks())); });
  }>(cls, "min_blocks", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMaxwellProjector& p = projector_of(self);
    ExclusiveBorrow borrow(p.borrow);
    const uint64_t n = to_u64(a[0], "min_blocks");
    p.model = p.model.with_min_blocks(n);
    return nb::none();
  }>(cls, "set_min_blocks", "($self, min_blocks)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_projector(self, [](PyMaxwellProjector& p) -> nb::object { return nb::float_(p.model.min_z()); });
  }>(cls, "min_z", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMaxwellProjector& p = projector_of(self);
    ExclusiveBorrow borrow(p.borrow);
    const double z = to_f64(a[0], "min_z");
    p.model = p.model.with_min_z(z);
    return nb::none();
  }>(cls, "set_min_z", "($self, min_z)");
  method<[](nb::handle self, Args&) -> nb::object {
    // Read from the wrapper and not from the model; the same goes for weight below.
    return read_projector(self, [](PyMaxwellProjector& p) { return nb::steal(PyLong_FromUnsignedLongLong(p.rank)); });
  }>(cls, "rank", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_projector(self, [](PyMaxwellProjector& p) -> nb::object { return nb::float_(p.weight); });
  }>(cls, "weight", "($self)");
}

// --------------------------------------------------------- MaxwellFingerprint

const theory::MaxwellFingerprint& fingerprint_of(nb::handle self) {
  return self_as<PyMaxwellFingerprint>(self, "MaxwellFingerprint").fp;
}

// max(v, floor) with NaN giving the floor.
double at_least(double v, double floor) { return v > floor ? v : floor; }

// Clamps the factors that must not be negative, and NaN in them also becomes the floor. A gamma of
// -1.0 is stored as 0.0 and reads back as 0.0. Attenuation and angle are kept as given because
// both signs have a meaning for them: a negative shielding_db amplifies.
nb::object init_fingerprint(nb::handle self, Args& a) {
  theory::MaxwellFingerprint f;
  f.gamma = at_least(to_f64(a[0], "gamma"), 0.0);
  f.modulation_depth = at_least(to_f64(a[1], "modulation_depth"), 0.0);
  f.tissue_response = at_least(to_f64(a[2], "tissue_response"), 0.0);
  f.shielding_db = to_f64(a[3], "shielding_db");
  f.transmit_gain = at_least(to_f64(a[4], "transmit_gain"), 0.0);
  f.polarization_angle = to_f64(a[5], "polarization_angle");
  // The floor is a tiny positive number instead of zero because lambda_of divides by the distance.
  // A distance of 0.0 thus gives a very large result, not a division by zero.
  f.distance_m = at_least(to_f64(a[6], "distance_m"), 2.220446049250313e-16);
  construct_in_place<PyMaxwellFingerprint>(self, PyMaxwellFingerprint{f});
  return nb::none();
}

// Converts decibels to an amplitude ratio, hence the 20 instead of 10: 0 dB gives 1.0, 20 dB gives
// 0.1 and -20 dB gives 10.0.
double shielding_factor(const theory::MaxwellFingerprint& f) { return std::pow(10.0, -f.shielding_db / 20.0); }
// Takes the angle in radians and yields a value from 0 to 1. Opposite directions count alike, so 0
// and pi both give 1, while pi/2 gives almost 0.
double alignment(const theory::MaxwellFingerprint& f) { return std::fabs(std::cos(f.polarization_angle)); }
// Multiplies all factors and divides once by the distance, not by its square. With gamma 2, depth
// 0.5, tissue response 1, 20 dB, gain 4, angle 0 and distance 2 this is 0.1 * 1 * 4 * 1 / 2 = 0.2.
// The parentheses fix the order of rounding, so regrouping the product can change the last digits.
double lambda_of(const theory::MaxwellFingerprint& f) {
  return (((shielding_factor(f) * ((f.gamma * f.modulation_depth) * f.tissue_response)) * f.transmit_gain) *
          alignment(f)) /
         f.distance_m;
}

// Shared ending of the curve functions: an error becomes a ValueError, a result becomes a Python
// list of floats.
nb::object curve_result(std::expected<std::vector<double>, theory::ZCurveError>&& r) {
  if (!r) throw_model_error(r.error());
  return py_f64_list(*r);
}

// Returns the stored value, which for the clamped fields can differ from the constructor argument.
template <auto Field>
nb::object fingerprint_field(nb::handle self, Args&) {
  return nb::float_(fingerprint_of(self).*Field);
}

void init_fingerprint_class(nb::handle cls) {
  using F = theory::MaxwellFingerprint;
  property<fingerprint_field<&F::gamma>>(cls, "gamma");
  property<fingerprint_field<&F::modulation_depth>>(cls, "modulation_depth");
  property<fingerprint_field<&F::tissue_response>>(cls, "tissue_response");
  property<fingerprint_field<&F::shielding_db>>(cls, "shielding_db");
  property<fingerprint_field<&F::transmit_gain>>(cls, "transmit_gain");
  property<fingerprint_field<&F::polarization_angle>>(cls, "polarization_angle");
  property<fingerprint_field<&F::distance_m>>(cls, "distance_m");
  method<[](nb::handle self, Args&) -> nb::object { return nb::float_(shielding_factor(fingerprint_of(self))); }>(
      cls, "shielding_factor", "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return nb::float_(alignment(fingerprint_of(self))); }>(
      cls, "polarization_alignment", "($self)");
  // The trailing underscore is needed because lambda is a reserved word in Python. The keyword
  // arguments of the module functions use the same spelling.
  method<[](nb::handle self, Args&) -> nb::object { return nb::float_(lambda_of(fingerprint_of(self))); }>(
      cls, "lambda_", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const double kappa = to_f64(a[0], "kappa");
    // The expected mean scales linearly with kappa: a lambda of 0.2 and a kappa of 3 give about
    // 0.6.
    return nb::float_(lambda_of(fingerprint_of(self)) * kappa);
  }>(cls, "expected_block_mean", "($self, kappa)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const uint64_t blocks = to_u64(a[0], "blocks");
    const double sigma = to_f64(a[1], "sigma");
    const double kappa = to_f64(a[2], "kappa");
    // Same calculation as the module function expected_z_curve, with lambda derived from this
    // fingerprint instead of passed in.
    return curve_result(theory::maxwell_expected_z_curve(blocks, sigma, kappa, lambda_of(fingerprint_of(self))));
  }>(cls, "expected_z_curve", "($self, blocks, sigma, kappa)");
  method<[](nb::handle self, Args& a) -> nb::object {
    // samples is required here, while the module function of the same name defaults it to 16.
    const uint64_t samples = to_u64(a[0], "samples");
    return nb::float_(fingerprint_of(self).polarisation_slope(samples));
  }>(cls, "polarisation_slope", "($self, samples)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const double semantic = to_f64(a[0], "semantic_gain");
    const std::vector<double> rho = to_f64_sequence(a[1], "rho_values");
    const std::vector<double> code = to_f64_sequence(a[2], "code_values");
    // Builds a gate for this one call, with the fingerprint's lambda as physical gain. The
    // semantic gain is clamped at zero, just as the MeaningGate constructor does it, so both
    // routes treat negative and NaN gains alike.
    const theory::MeaningGate gate{lambda_of(fingerprint_of(self)), at_least(semantic, 0.0)};
    auto r = gate.envelope_series(rho, code);
    if (!r) throw_model_error(r.error());
    return py_f64_list(*r);
  }>(cls, "envelope_series", "($self, semantic_gain, rho_values, code_values)");
}

// ------------------------------------------------------------------ functions

nb::object fn_required_blocks(nb::handle, Args& a) {
  const double target_z = to_f64(a[0], "target_z");
  const double sigma = to_f64(a[1], "sigma");
  const double kappa = to_f64(a[2], "kappa");
  const double lambda = to_f64(a[3], "lambda_");
  // Solves target_z = sqrt(n) * c / sigma for n, which gives n = (target_z * sigma / c) squared.
  // For target_z 3, sigma 2, kappa 0.5 and lambda 4, c is 2, r is 3 and the result is 9.0.
  const double c = kappa * lambda;
  // With almost no signal per block, no finite count is useful, so the answer is None instead of a
  // division by a near-zero c. A NaN passes this test and comes out as NaN.
  if (std::fabs(c) <= 2.220446049250313e-16) return nb::none();
  const double r = (target_z * sigma) / c;
  // The result is a float and is not rounded up to whole blocks. Squaring removes the sign, so a
  // negative target or kappa gives the same count as a positive one.
  return nb::float_(r * r);
}

nb::object fn_expected_z_curve(nb::handle, Args& a) {
  const uint64_t blocks = to_u64(a[0], "blocks");
  const double sigma = to_f64(a[1], "sigma");
  const double kappa = to_f64(a[2], "kappa");
  const double lambda = to_f64(a[3], "lambda_");
  return curve_result(theory::maxwell_expected_z_curve(blocks, sigma, kappa, lambda));
}

nb::object fn_simulate_z_curve(nb::handle, Args& a) {
  const uint64_t blocks = to_u64(a[0], "blocks");
  const double sigma = to_f64(a[1], "sigma");
  const double kappa = to_f64(a[2], "kappa");
  const double lambda = to_f64(a[3], "lambda_");
  const uint64_t seed = to_u64(a[4], "seed");
  // The seed is the last Python argument but the second C++ one. Both it and blocks are 64-bit
  // integers, so swapping them would compile without complaint.
  return curve_result(theory::maxwell_simulate_z_curve(blocks, seed, sigma, kappa, lambda));
}

nb::object fn_polarisation_slope(nb::handle, Args& a) {
  // Needs an actual MaxwellFingerprint object and reads its stored, already clamped fields.
  const PyMaxwellFingerprint& f = arg_as<PyMaxwellFingerprint>(a[0], "fingerprint", "MaxwellFingerprint");
  const uint64_t samples = a.given(1) ? to_u64(a[1], "samples") : 16;
  return nb::float_(f.fp.polarisation_slope(samples));
}

}  // namespace

nb::handle sequential_z_class() {
  return class_once<PySequentialZ>(kSequentialZSpec, init_tracker_class,
                                   init_slot<init_tracker>(kSequentialZSpec.text_signature), true);
}

// Returns a copy of the pulse, or nullopt for an object of another type without raising, so a
// caller can go on to try other forms of input.
std::optional<theory::MaxwellPulse> maxwell_pulse_record(nb::handle obj) {
  if (const PyMaxwellPulse* p = instance_of<PyMaxwellPulse>(obj)) return p->pulse;
  return std::nullopt;
}

nb::handle maxwell_pulse_class() {
  return class_once<PyMaxwellPulse>(kPulseSpec, init_pulse_class, init_slot<init_pulse>(kPulseSpec.text_signature),
                                    true);
}

// The signature text is given to the class spec and to the init slot from one constant, so the two
// cannot drift apart.
nb::handle maxwell_projector_class() {
  return class_once<PyMaxwellProjector>(kProjectorSpec, init_projector_class,
                                        init_slot<init_projector>(kProjectorSpec.text_signature), true);
}

nb::handle maxwell_fingerprint_class() {
  return class_once<PyMaxwellFingerprint>(kFingerprintSpec, init_fingerprint_class,
                                          init_slot<init_fingerprint>(kFingerprintSpec.text_signature), true);
}

// The signature strings supply the argument names and must list them in the index order that each
// function reads.
void add_maxwell_functions(nb::handle module) {
  def<fn_required_blocks>(module, "required_blocks", "(target_z, sigma, kappa, lambda_)");
  def<fn_expected_z_curve>(module, "expected_z_curve", "(blocks, sigma, kappa, lambda_)");
  def<fn_simulate_z_curve>(module, "simulate_z_curve", "(blocks, sigma, kappa, lambda_, seed)");
  def<fn_polarisation_slope>(module, "polarisation_slope", "(fingerprint, samples=16)");
}

}  // namespace qn::py
