// The four zspace_eval functions and the registration of the zspace area: the
// functions on the root module and on the zspace submodule, the introspection
// classes and functions, and the classes re-exported at the top level.
// Evaluation converts and checks the lists under the interpreter lock, then
// runs all numeric work (weights, checks, series) with the lock released.
#include <expected>
#include <string>
#include <vector>

#include "python/areas.h"
#include "frac/weighted_series.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/gil.h"
#include "python/frac/zspace_introspect.h"

namespace qn::py {
namespace {

using frac::Complex;
using frac::ComplexLists;

// The order of these names fixes what a[0] to a[3] mean in convert_input, and all four functions
// share it, so a change here must be matched there.
constexpr const char* kSignature = "(real, imag, z_re, z_im)";

constexpr const char* kEvalDoc =
    "Python entry point for evaluating weighted series in Z-space while releasing the GIL.\n"
    "\n"
    "Args:\n"
    "    real: Real part of the complex samples.\n"
    "    imag: Imaginary part of the complex samples.\n"
    "    z_re: Real part of the evaluation points.\n"
    "    z_im: Imaginary part of the evaluation points.";
constexpr const char* kEvalStableDoc =
    "Python entry point for evaluating weighted series in Z-space with stable handling for `|z|>1`.";
constexpr const char* kEvalDerivativeDoc =
    "Python entry point for evaluating weighted series values and `d/dz` derivatives in Z-space.\n"
    "\n"
    "Args:\n"
    "    real: Real part of the complex samples.\n"
    "    imag: Imaginary part of the complex samples.\n"
    "    z_re: Real part of the evaluation points.\n"
    "    z_im: Imaginary part of the evaluation points.";
constexpr const char* kEvalDerivativeStableDoc =
    "Python entry point for evaluating weighted series values and `d/dz` derivatives in Z-space,\n"
    "with stable handling for `|z|>1`.";

// Samples and points owned by one call.
struct EvalInput {
  // samples and points are independent in length; the size checks in convert_input apply within
  // each pair of lists, not between them.
  std::vector<Complex> samples;
  std::vector<Complex> points;
};

// A failure formed without the interpreter lock; raised once it is retaken.
struct DeferredError {
  // A plain pointer to a global exception type. No reference is counted, so the struct can be
  // made, moved and dropped while the lock is released.
  PyObject* type;
  std::string message;
};

// The message is copied into an owned string, so it outlives the core error object. Only the value
// of the PyExc_RuntimeError pointer is read, which needs no lock.
DeferredError series_error_to_py(const frac::WeightedSeriesError& e) { return {PyExc_RuntimeError, e.message()}; }
DeferredError mellin_error_to_py(frac::MellinError&& e) { return {PyExc_RuntimeError, e.message()}; }

// All four lists are converted before any length is compared, so a bad element in z_im is reported
// ahead of a real/imag mismatch. Lists real = [1, 2] and imag = [0, 3] give the samples (1, 0) and
// (2, 3).
EvalInput convert_input(const Args& a) {
  const std::vector<float> real = fracconv::to_real_list(a[0], "real");
  const std::vector<float> imag = fracconv::to_real_list(a[1], "imag");
  const std::vector<float> z_re = fracconv::to_real_list(a[2], "z_re");
  const std::vector<float> z_im = fracconv::to_real_list(a[3], "z_im");
  // The loops below index the second list with the bound of the first, so unequal lengths must be
  // refused first. Two empty lists count as equal and pass.
  if (real.size() != imag.size()) throw_runtime_error("len(real) != len(imag)");
  if (z_re.size() != z_im.size()) throw_runtime_error("len(z_re) != len(z_im)");
  EvalInput in;
  in.samples.resize(real.size());
  for (size_t k = 0; k < real.size(); ++k) in.samples[k] = {real[k], imag[k]};
  in.points.resize(z_re.size());
  for (size_t j = 0; j < z_re.size(); ++j) in.points[j] = {z_re[j], z_im[j]};
  return in;
}

// Runs without the interpreter lock: weights, sample checks, coefficients and
// the series evaluation by `Op`.
template <class Out, auto Op>
std::expected<Out, DeferredError> zspace_eval_worker(const EvalInput& in) {
  // The coefficients depend on the samples alone and are computed again on every call; a failure
  // here returns before Op sees the points.
  auto coeffs = frac::trapezoid_series(in.samples);
  if (!coeffs) return std::unexpected(series_error_to_py(coeffs.error()));
  // Op is a function pointer fixed at compile time, and its success value must convert to Out.
  // That lets the four entry points share this path and differ only in the template arguments.
  auto result = Op(*coeffs, in.points);
  if (!result) return std::unexpected(mellin_error_to_py(std::move(result.error())));
  return std::move(*result);
}

// Creates Python objects, so it may run only with the lock held, which is why the callers use it
// after run_released has returned.
nb::object point_list(const std::vector<Complex>& values) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list.is_valid()) throw_pending();
  for (size_t i = 0; i < values.size(); ++i) {
    nb::object t = nb::make_tuple(nb::float_(values[i].re), nb::float_(values[i].im));
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t.release().ptr());
  }
  return list;
}

template <class Out, auto Op>
Out run_released(const Args& a) {
  // Everything the worker needs is copied out of the Python lists here, so other threads may
  // change those lists during the evaluation without affecting it.
  const EvalInput in = convert_input(a);
  // Declared outside the block so that the result outlives the release. It starts out holding an
  // empty value until the worker's result replaces it.
  std::expected<Out, DeferredError> result;
  {
    // The inner braces end the release before the error check, because raising a Python exception
    // needs the lock back.
    GilRelease release;
    result = zspace_eval_worker<Out, Op>(in);
  }
  if (!result) throw_error(result.error().type, result.error().message);
  return std::move(*result);
}


nb::object zspace_eval(nb::handle, Args& a) {
  return point_list(run_released<std::vector<Complex>, &frac::weighted_series_eval_many>(a));
}

nb::object zspace_eval_stable(nb::handle, Args& a) {
  return point_list(run_released<std::vector<Complex>, &frac::weighted_series_eval_many_stable>(a));
}

nb::object zspace_eval_with_derivative(nb::handle, Args& a) {
  // Values and derivatives come from a single evaluation, first and second in the pair, and are
  // returned as two separate lists.
  const ComplexLists r = run_released<ComplexLists, &frac::weighted_series_eval_many_with_derivative>(a);
  nb::object values = point_list(r.first);
  nb::object derivatives = point_list(r.second);
  return nb::make_tuple(values, derivatives);
}

nb::object zspace_eval_with_derivative_stable(nb::handle, Args& a) {
  const ComplexLists r = run_released<ComplexLists, &frac::weighted_series_eval_many_with_derivative_stable>(a);
  nb::object values = point_list(r.first);
  nb::object derivatives = point_list(r.second);
  return nb::make_tuple(values, derivatives);
}

void add_eval_functions(nb::handle module) {
  def<zspace_eval>(module, "zspace_eval", kSignature, kEvalDoc);
  def<zspace_eval_stable>(module, "zspace_eval_stable", kSignature, kEvalStableDoc);
  def<zspace_eval_with_derivative>(module, "zspace_eval_with_derivative", kSignature, kEvalDerivativeDoc);
  def<zspace_eval_with_derivative_stable>(module, "zspace_eval_with_derivative_stable", kSignature,
                                          kEvalDerivativeStableDoc);
}

}  // namespace

void register_zspace_module(nb::handle m) {
  add_eval_functions(m);
  register_introspection_functions(m);
  nb::object z = new_module("zspace");
  add_eval_functions(z);
  // The classes must be on the submodule before the loop below, which looks them up there by name.
  register_introspection_module(z);
  add_submodule(m, z);
  for (const char* name : {"ZSpaceSpinBand", "ZSpaceRadiusBand", "ZSpaceRegionKey", "ZSpaceRegionDescriptor",
                           "SoftlogicEllipticSample", "SoftlogicZFeedback"}) {
    PyObject* cls = PyObject_GetAttrString(z.ptr(), name);
    if (!cls) {
      // A failed lookup leaves a Python exception pending, and it has to be cleared before further
      // API calls are made. The name is then skipped, so a class absent from the submodule is also
      // absent from the root without failing the import.
      PyErr_Clear();
      continue;
    }
    // PyObject_GetAttrString returns a new reference; steal takes it over, so it is released once
    // the module has the class.
    add(m, name, nb::steal(cls));
  }
}

}  // namespace qn::py
