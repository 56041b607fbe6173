// The frac submodule: its six functions (fractional differencing, Mellin
// samples, log-lattice points and the zeta assembly) and its registration.
// Every core error becomes ValueError with its display text; the interpreter
// lock is held for every call.
#include <optional>
#include <string>
#include <vector>

#include "python/areas.h"
#include "frac/fractional.h"
#include "frac/logz.h"
#include "frac/mellin.h"
#include "python/frac/classes.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"

namespace qn::py {
namespace {

// Python positions map straight to Args indices. An omitted tol or max_len shows up as given(i)
// being false, and the fallbacks 1e-6 and 8192 must stay equal to the defaults in the signature
// text of register_frac_module.
nb::object gl_coeffs_adaptive(nb::handle, Args& a) {
  const float alpha = to_f32(a[0], "alpha");
  const float tol = a.given(1) ? to_f32(a[1], "tol") : 1e-6f;
  const size_t max_len = a.given(2) ? to_usize(a[2], "max_len") : 8192;
  return float_list(frac_unwrap(frac::fractional::gl_coeffs_adaptive(alpha, tol, max_len)));
}

// Core arguments come in another order than the Python ones: kernel_len and the pad mode sit
// before alpha there. This function also handles its two failure results by hand instead of
// through frac_unwrap.
nb::object fracdiff_gl_1d(nb::handle, Args& a) {
  const std::vector<float> xs = fracconv::to_real_list(a[0], "xs");
  const float alpha = to_f32(a[1], "alpha");
  const size_t kernel_len = to_usize(a[2], "kernel_len");
  const std::string pad = a.given(3) ? to_string(a[3], "pad") : std::string("constant");
  const std::optional<float> pad_constant = opt_f32(a, 4);
  // Name and constant are parsed together, before the core runs, so a bad pad mode is reported
  // ahead of any error in the data or kernel length.
  auto mode = frac::fractional::PadMode::parse(pad, pad_constant);
  if (!mode) throw_value_error(mode.error());
  auto result = frac::fractional::fracdiff_gl_1d(xs, kernel_len, *mode, alpha);
  if (!result) throw_tensor_error_as_value_error(result.error());
  return float_list(*result);
}

// The core wants len first while Python passes it last. Both lattice values are floats, so
// swapping them would still compile and give wrong samples.
nb::object mellin_exp_decay_samples(nb::handle, Args& a) {
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  const size_t len = to_usize(a[2], "len");
  return fracconv::complex_list(frac_unwrap(frac::exp_decay_samples(len, log_start, log_step)));
}

nb::object mellin_exp_decay_samples_scaled(nb::handle, Args& a) {
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  const size_t len = to_usize(a[2], "len");
  const float rate = to_f32(a[3], "rate");
  return fracconv::complex_list(frac_unwrap(frac::exp_decay_samples_scaled(len, log_start, log_step, rate)));
}

// Here too the core order is reversed: points first, then the step.
nb::object log_lattice_z_points(nb::handle, Args& a) {
  const float log_step = to_f32(a[0], "log_step");
  const auto s_values = fracconv::to_complex_list(a[1], "s_values");
  return fracconv::complex_list(frac_unwrap(frac::logz::log_lattice_z_points(s_values, log_step)));
}

// The two series are references into the Python LogZSeries objects and are used only within this
// call. Conversion runs left to right, so a bad z_points is reported before a wrong series type.
nb::object assemble_pzeta(nb::handle, Args& a) {
  const auto z_points = fracconv::to_complex_list(a[0], "z_points");
  const auto& h_series = series_arg(a[1], "h_series");
  const auto& epsilon_series = series_arg(a[2], "epsilon_series");
  const float planck_mass = to_f32(a[3], "planck_mass");
  return float_list(frac_unwrap(frac::logz::assemble_pzeta(z_points, h_series, epsilon_series, planck_mass)));
}

}  // namespace

// Functions and classes go in first, and the submodule is attached to m as the last step, so a
// failure on the way skips the attachment.
void register_frac_module(nb::handle m) {
  nb::object frac = new_module("frac");
  def<gl_coeffs_adaptive>(frac, "gl_coeffs_adaptive", "(alpha, tol=1e-6, max_len=8192)");
  def<fracdiff_gl_1d>(frac, "fracdiff_gl_1d", "(xs, alpha, kernel_len, pad=\"constant\", pad_constant=None)");
  def<mellin_exp_decay_samples>(frac, "mellin_exp_decay_samples", "(log_start, log_step, len)");
  def<mellin_exp_decay_samples_scaled>(frac, "mellin_exp_decay_samples_scaled", "(log_start, log_step, len, rate)");
  def<log_lattice_z_points>(frac, "log_lattice_z_points", "(log_step, s_values)");
  def<assemble_pzeta>(frac, "assemble_pzeta", "(z_points, h_series, epsilon_series, planck_mass)");

  add(frac, "MellinEvalPlan", mellin_eval_plan_class());
  add(frac, "MellinLogGrid", mellin_log_grid_class());
  add(frac, "FractalFieldGenerator", fractal_field_generator_class());
  add(frac, "LogZSeries", log_z_series_class());

  set(frac, "__doc__", nb::str("Fractional differencing + Mellin/cosmology tooling"));
  nb::object all = nb::steal(PyList_New(0));
  if (!all.is_valid()) throw_pending();
  // Six functions and four classes, kept by hand: a new export needs a registration above and its
  // name here, or a star import will miss it.
  for (const char* name : {"assemble_pzeta", "log_lattice_z_points", "gl_coeffs_adaptive", "fracdiff_gl_1d",
                           "mellin_exp_decay_samples", "mellin_exp_decay_samples_scaled", "FractalFieldGenerator",
                           "LogZSeries", "MellinEvalPlan", "MellinLogGrid"}) {
    // PyList_Append takes its own reference, so the temporary string may die at the end of the
    // statement.
    if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw_pending();
  }
  set(frac, "__all__", all);
  set(m, "frac", frac);
}

}  // namespace qn::py
