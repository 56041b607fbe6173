// The frac classes LogZSeries, MellinLogGrid and MellinEvalPlan: argument
// conversion, window and normalisation names, result shapes and the mapping of
// every core error to ValueError. Instances are immutable; nothing here
// releases the interpreter lock.
#include <string>
#include <vector>

#include "python/frac/classes.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "util/fmt_float.h"

namespace qn::py {

using fracconv::complex_list;
using fracconv::complex_lists;
using fracconv::complex_pair;
using fracconv::py_complex;
using fracconv::to_complex;
using fracconv::to_complex_list;
using fracconv::to_flag;
using fracconv::to_real_list;

namespace {

// The constructor texts of this class and of MellinLogGrid are repeated in the two constants
// below. The copies must agree with each other and with the fallbacks used in logz_init and
// grid_init.
const ClassSpec kLogZSeriesSpec{"LogZSeries", "quenlith.frac",
                                "(log_start, log_step, samples, window=\"rectangular\", normalisation=\"l1\")"};
const ClassSpec kMellinLogGridSpec{"MellinLogGrid", "quenlith.frac",
                                   "(log_start, log_step, samples, window=\"rectangular\", preserve_sum=True)"};
// No signature text, because Python cannot construct a plan directly. Plans come from the static
// methods mesh and vertical_line or from a grid's plan_mesh and plan_vertical_line.
const ClassSpec kMellinEvalPlanSpec{"MellinEvalPlan", "quenlith.frac", nullptr};

constexpr const char* kLogZSeriesInit = "(log_start, log_step, samples, window=\"rectangular\", normalisation=\"l1\")";
constexpr const char* kMellinLogGridInit = "(log_start, log_step, samples, window=\"rectangular\", preserve_sum=True)";

// The initialised instance behind `self`; a bare allocated object (no __init__
// run) is refused rather than read.
template <class T>
T& self_of(nb::handle self, const char* class_name) {
  if (T* p = instance_of<T>(self)) return *p;
  throw_type_error(std::string(class_name) + " instance is not initialised");
}

// These three accessors return references into the Python instance, so the result is good only
// while self is alive. Calling one first in a method also puts the check for an uninitialised
// instance ahead of argument conversion.
const frac::LogZSeries& series_self(nb::handle self) { return self_of<PyLogZSeries>(self, "LogZSeries").series; }
const frac::MellinLogGrid& grid_self(nb::handle self) { return self_of<PyMellinLogGrid>(self, "MellinLogGrid").grid; }
const frac::MellinEvalPlan& plan_self(nb::handle self) {
  return self_of<PyMellinEvalPlan>(self, "MellinEvalPlan").plan;
}

// The argument's own name is looked up by position, so a conversion error names the right
// parameter even though the caller passes only an index. The index must therefore match the
// signature text.
std::string text_arg(const Args& a, size_t i, const char* fallback) {
  return a.given(i) ? to_string(a[i], a.name(i)) : std::string(fallback);
}

// Matching ignores ASCII case, so "Hann" works. "rect" and "none" are accepted as aliases although
// the error text lists only the main names, and that message shows the lower-cased input: "Foo" is
// reported as 'foo'.
frac::LogZWindow parse_logz_window(const std::string& text) {
  const std::string t = fracconv::ascii_lower(text);
  if (t == "rectangular" || t == "rect" || t == "none") return frac::LogZWindow::Rectangular;
  if (t == "hann") return frac::LogZWindow::Hann;
  throw_value_error("unknown window '" + t + "', expected 'rectangular' or 'hann'");
}

// The grid's window set is wider than the series' set: "tukey" and "blackman" are valid here but
// raise ValueError in parse_logz_window. The two enums are separate types, so the parsers can't be
// interchanged.
frac::MellinWindow parse_mellin_window(const std::string& text) {
  const std::string t = fracconv::ascii_lower(text);
  if (t == "rectangular" || t == "rect" || t == "none") return frac::MellinWindow::Rectangular;
  if (t == "hann") return frac::MellinWindow::Hann;
  if (t == "tukey") return frac::MellinWindow::Tukey;
  if (t == "blackman") return frac::MellinWindow::Blackman;
  throw_value_error("unknown window '" + t + "', expected 'rectangular', 'hann', 'tukey', or 'blackman'");
}

// "none" selects no normalisation here, while in the window parsers the same word means the
// rectangular window.
frac::LogZNormalisation parse_normalisation(const std::string& text) {
  const std::string t = fracconv::ascii_lower(text);
  if (t == "none") return frac::LogZNormalisation::None;
  if (t == "l1") return frac::LogZNormalisation::L1;
  if (t == "l2") return frac::LogZNormalisation::L2;
  throw_value_error("unknown normalisation '" + t + "', expected 'none', 'l1', or 'l2'");
}

// Aliases are not remembered: a series built with "rect" or "none" reports "rectangular". Every
// value other than Hann falls into that answer, so a further window needs its own case here as
// well as in the parser.
const char* window_name(frac::LogZWindow w) { return w == frac::LogZWindow::Hann ? "hann" : "rectangular"; }

// The reverse of parse_normalisation. The names must match the strings accepted there, so that a
// value read from the property can be passed back to the constructor.
const char* normalisation_name(frac::LogZNormalisation n) {
  switch (n) {
    case frac::LogZNormalisation::None: return "none";
    case frac::LogZNormalisation::L1: return "l1";
    case frac::LogZNormalisation::L2: return "l2";
  }
  // Reached only if n holds none of the three listed enumerators.
  return "none";
}

// The length is passed explicitly, so the text is not cut at a zero byte. A null result means
// Python has already set an exception, which throw_pending carries on; otherwise the new reference
// is handed to the returned object.
nb::object str_object(const std::string& text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) throw_pending();
  return nb::steal(s);
}

// Slot functions run outside the frame's call trampoline: they translate the
// C++ exceptions of the helpers themselves.
template <class Fn>
Py_ssize_t len_guard(Fn&& fn) {
  // CPython calls the length slots as plain C functions, so no C++ exception may leave this frame.
  // Whatever fn throws becomes the current Python exception.
  try {
    return fn();
  } catch (...) {
    set_current_exception();
  }
  // For a length slot, -1 together with a set exception is how failure is signalled.
  return -1;
}

// Python lengths are signed. On a 64-bit build the largest is 2^63 - 1, so a size of 2^63 would
// turn negative in the cast and is rejected before it.
Py_ssize_t length_or_overflow(size_t n) {
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) {
    // The Python error has to be set before nb::python_error is constructed, because that
    // exception picks up the pending error. len_guard then restores it for the interpreter.
    PyErr_SetNone(PyExc_OverflowError);
    throw nb::python_error();
  }
  return static_cast<Py_ssize_t>(n);
}

// ---------------------------------------------------------------------------
// LogZSeries

nb::object logz_init(nb::handle self, Args& a) {
  // All five arguments are converted before the two names are parsed. A samples value of the wrong
  // type together with window="foo" therefore raises the error for samples, not the one for the
  // window.
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  std::vector<float> samples = to_real_list(a[2], "samples");
  const std::string window_text = text_arg(a, 3, "rectangular");
  const std::string norm_text = text_arg(a, 4, "l1");
  const frac::LogZWindow window = parse_logz_window(window_text);
  const frac::LogZNormalisation norm = parse_normalisation(norm_text);
  // samples is moved into the core and must not be read afterwards. The lattice values come last
  // in this call, though first in Python.
  frac::LogZSeries series =
      frac_unwrap(frac::LogZSeries::create(std::move(samples), window, norm, log_start, log_step));
  // Runs only once create has succeeded, so a failed __init__ does not place a series in self.
  construct_in_place<PyLogZSeries>(self, std::move(series));
  return nb::none();
}

// release gives up the wrapper's ownership, because a repr slot must return a new reference to its
// caller. Without it the string would be freed when the temporary dies.
PyObject* logz_repr(PyObject* self) {
  return slot_call([&] {
    const auto& s = series_self(self);
    const std::string text = "LogZSeries(len=" + std::to_string(s.len()) +
                             ", log_start=" + util::format_fixed(s.log_start(), 4) +
                             ", log_step=" + util::format_fixed(s.log_step(), 4) + ", window=" + window_name(s.window()) +
                             ", normalisation=" + normalisation_name(s.normalisation()) + ")";
    return str_object(text).release().ptr();
  });
}

// One function serves both length slots of the class, and an uninitialised instance raises
// TypeError through len_guard instead of reporting 0.
Py_ssize_t logz_len(PyObject* self) { return len_guard([&] { return length_or_overflow(series_self(self).len()); }); }

// Callback given to class_once that fills in the class. Its members follow one pattern: resolve
// self, convert arguments, call the core, shape the result. Properties have only a getter.
void init_logz_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(series_self(self).log_start()); }>(
      cls, "log_start");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(series_self(self).log_step()); }>(
      cls, "log_step");
  property<[](nb::handle self, Args&) -> nb::object { return float_list(series_self(self).samples()); }>(
      cls, "samples");
  property<[](nb::handle self, Args&) -> nb::object { return float_list(series_self(self).weights()); }>(
      cls, "weights");
  property<[](nb::handle self, Args&) -> nb::object { return nb::str(window_name(series_self(self).window())); }>(
      cls, "window");
  property<[](nb::handle self, Args&) -> nb::object {
    return nb::str(normalisation_name(series_self(self).normalisation()));
  }>(cls, "normalisation");
  method<[](nb::handle self, Args&) -> nb::object { return nb::int_(series_self(self).len()); }>(cls, "len",
                                                                                                  "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return nb::bool_(series_self(self).is_empty()); }>(
      cls, "is_empty", "($self)");
  // A real number is accepted for z: 2 is read as 2+0i. Both parts are narrowed to f32 before the
  // core sees them.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& s = series_self(self);
    const frac::Complex z = to_complex(a[0], "z");
    return py_complex(frac_unwrap(s.evaluate_z(z)));
  }>(cls, "evaluate_z", "($self, z)");
  // The whole list is converted before evaluation starts, so one bad element fails the call with
  // no partial result.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& s = series_self(self);
    const auto zs = to_complex_list(a[0], "z_values");
    return complex_list(frac_unwrap(s.evaluate_many_z(zs)));
  }>(cls, "evaluate_many_z", "($self, z_values)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& s = series_self(self);
    const auto& other = series_arg(a[0], "other");
    // Called only for its error: a mismatch raises ValueError, and success returns None, not True.
    frac_unwrap(s.ensure_compatible(other));
    return nb::none();
  }>(cls, "ensure_compatible", "($self, other)");
}

// ---------------------------------------------------------------------------
// MellinLogGrid

nb::object grid_init(nb::handle self, Args& a) {
  // Follows logz_init, but the samples are complex and the last option is a flag. Types are
  // checked for every argument before the window name is looked up.
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  std::vector<frac::Complex> samples = to_complex_list(a[2], "samples");
  const std::string window_text = text_arg(a, 3, "rectangular");
  // to_flag takes only a bool or a NumPy boolean, so preserve_sum=1 is refused instead of being
  // read as true.
  const bool preserve_sum = a.given(4) ? to_flag(a[4], "preserve_sum") : true;
  const frac::MellinWindow window = parse_mellin_window(window_text);
  // The samples are given up to the core here. The finished grid is placed in self only if this
  // call succeeds.
  frac::MellinLogGrid grid =
      frac_unwrap(frac::MellinLogGrid::with_window(std::move(samples), window, preserve_sum, log_start, log_step));
  construct_in_place<PyMellinLogGrid>(self, std::move(grid));
  return nb::none();
}

// The window and preserve_sum are not part of the text, so two grids built with different windows
// can print the same.
PyObject* grid_repr(PyObject* self) {
  return slot_call([&] {
    const auto& g = grid_self(self);
    const std::string text = "MellinLogGrid(len=" + std::to_string(g.len()) +
                             ", log_start=" + util::format_fixed(g.log_start(), 4) +
                             ", log_step=" + util::format_fixed(g.log_step(), 4) + ")";
    return str_object(text).release().ptr();
  });
}

Py_ssize_t grid_len(PyObject* self) { return len_guard([&] { return length_or_overflow(grid_self(self).len()); }); }

// exp_decay / exp_decay_scaled: samples first (the core checks len, lattice
// and rate), then the window name, then the grid.
nb::object grid_from_samples(frac::MellinResult<std::vector<frac::Complex>>&& samples, const std::string& window_text,
                             bool preserve_sum, float log_start, float log_step) {
  // The samples arrive as an unopened result, so their error surfaces here, ahead of the window
  // lookup. With a len the core rejects and window="foo", the caller sees the len error.
  std::vector<frac::Complex> values = frac_unwrap(std::move(samples));
  const frac::MellinWindow window = parse_mellin_window(window_text);
  // The same with_window call as in grid_init, but the grid goes into a new Python object because
  // a static method has no self to fill.
  return wrap_grid(
      frac_unwrap(frac::MellinLogGrid::with_window(std::move(values), window, preserve_sum, log_start, log_step)));
}

// Second half of the class setup, called by init_grid_class on the same cls. The result helper
// follows the core's return type: one value uses py_complex, a value with its derivative
// complex_pair, many values complex_list, and many with derivatives complex_lists.
void init_grid_evaluation(nb::handle cls) {
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return py_complex(frac_unwrap(g.evaluate(to_complex(a[0], "s"))));
  }>(cls, "evaluate", "($self, s)");
  // The _stable variants differ from their plain partners only in the core function they call.
  // Arguments, error handling and result shape are the same, so a change to one binding normally
  // belongs in both.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return py_complex(frac_unwrap(g.evaluate_stable(to_complex(a[0], "s"))));
  }>(cls, "evaluate_stable", "($self, s)");
  // Value and derivative come from a single core call and are returned together.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return complex_pair(frac_unwrap(g.evaluate_with_derivative(to_complex(a[0], "s"))));
  }>(cls, "evaluate_with_derivative", "($self, s)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return complex_pair(frac_unwrap(g.evaluate_with_derivative_stable(to_complex(a[0], "s"))));
  }>(cls, "evaluate_with_derivative_stable", "($self, s)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return complex_list(frac_unwrap(g.evaluate_many(to_complex_list(a[0], "s_values"))));
  }>(cls, "evaluate_many", "($self, s_values)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return complex_list(frac_unwrap(g.evaluate_many_stable(to_complex_list(a[0], "s_values"))));
  }>(cls, "evaluate_many_stable", "($self, s_values)");
  // The result is two separate lists, values and derivatives, not one list of pairs.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return complex_lists(frac_unwrap(g.evaluate_many_with_derivative(to_complex_list(a[0], "s_values"))));
  }>(cls, "evaluate_many_with_derivative", "($self, s_values)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    return complex_lists(frac_unwrap(g.evaluate_many_with_derivative_stable(to_complex_list(a[0], "s_values"))));
  }>(cls, "evaluate_many_with_derivative_stable", "($self, s_values)");
  // Returns nested lists, one row per real value and one column per imaginary value. Both axes are
  // converted before the checks for emptiness, so a bad imag_values still raises when real_values
  // is empty.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto real = to_real_list(a[0], "real_values");
    const auto imag = to_real_list(a[1], "imag_values");
    // Empty axes never reach the core: no rows, or rows without entries.
    if (real.empty()) return nb::steal(PyList_New(0));
    // PyList_New with a size creates empty slots, and each must be filled before the list reaches
    // Python. If something throws midway, rows owns the list and frees it together with the rows
    // already stored.
    nb::object rows = nb::steal(PyList_New(static_cast<Py_ssize_t>(real.size())));
    if (!rows.is_valid()) throw_pending();
    // Three real values and no imaginary ones give [[], [], []]. Each row is its own list, so
    // changing one in Python leaves the others alone.
    if (imag.empty()) {
      for (size_t r = 0; r < real.size(); ++r) {
        PyObject* row = PyList_New(0);
        if (!row) throw_pending();
        // PyList_SET_ITEM takes over the reference, so row must not be released here. It does no
        // error checking, hence the null test before it.
        PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(r), row);
      }
      return rows;
    }
    // The core returns one flat vector, and the slicing below relies on it holding real.size() *
    // imag.size() values, row after row.
    const std::vector<frac::Complex> flat = frac_unwrap(g.evaluate_mesh(real, imag));
    const size_t cols = imag.size();
    for (size_t r = 0; r < real.size(); ++r) {
      // With 2 real and 3 imaginary values, flat has 6 entries: row 0 copies indices 0 to 2 and
      // row 1 copies 3 to 5, since r * cols is 3 and (r + 1) * cols is 6.
      std::vector<frac::Complex> row(flat.begin() + static_cast<std::ptrdiff_t>(r * cols),
                                     flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols));
      // release is needed because the list slot takes ownership. Keeping it in the temporary as
      // well would drop the reference twice.
      PyList_SET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(r), complex_list(row).release().ptr());
    }
    return rows;
  }>(cls, "evaluate_mesh", "($self, real_values, imag_values)");
  // Unlike evaluate_mesh, the result stays one flat list, and empty axes are passed on to the core
  // instead of being answered here.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto real = to_real_list(a[0], "real_values");
    const auto imag = to_real_list(a[1], "imag_values");
    return float_list(frac_unwrap(g.evaluate_mesh_magnitude_flat(real, imag)));
  }>(cls, "evaluate_mesh_magnitude_flat", "($self, real_values, imag_values)");
  // epsilon is optional, and its fallback 0.0f has to match the default in the signature text
  // below.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto real = to_real_list(a[0], "real_values");
    const auto imag = to_real_list(a[1], "imag_values");
    const float epsilon = arg_f32(a, 2, 0.0f);
    return float_list(frac_unwrap(g.evaluate_mesh_log_magnitude_flat(real, imag, epsilon)));
  }>(cls, "evaluate_mesh_log_magnitude_flat", "($self, real_values, imag_values, epsilon=0.0)");
  // One fixed real part with many imaginary parts, so the result is a plain list and needs no
  // splitting into rows.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const float real = to_f32(a[0], "real");
    const auto imag = to_real_list(a[1], "imag_values");
    return complex_list(frac_unwrap(g.evaluate_vertical_line(real, imag)));
  }>(cls, "evaluate_vertical_line", "($self, real, imag_values)");
  // weighted is a list of complex numbers, the same form that weighted_series returns, so a caller
  // can fetch that list once and pass it to several of these calls.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const frac::Complex s = to_complex(a[0], "s");
    const auto weighted = to_complex_list(a[1], "weighted");
    return py_complex(frac_unwrap(g.evaluate_with_series(s, weighted)));
  }>(cls, "evaluate_with_series", "($self, s, weighted)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const frac::Complex s = to_complex(a[0], "s");
    const auto weighted = to_complex_list(a[1], "weighted");
    return complex_pair(frac_unwrap(g.evaluate_with_series_with_derivative(s, weighted)));
  }>(cls, "evaluate_with_series_with_derivative", "($self, s, weighted)");
  // Two lists of the same type go in, points first and series second. Swapping them would compile,
  // so the order here must follow the signature text.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto s_values = to_complex_list(a[0], "s_values");
    const auto weighted = to_complex_list(a[1], "weighted");
    return complex_list(frac_unwrap(g.evaluate_many_with_series(s_values, weighted)));
  }>(cls, "evaluate_many_with_series", "($self, s_values, weighted)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto s_values = to_complex_list(a[0], "s_values");
    const auto weighted = to_complex_list(a[1], "weighted");
    return complex_lists(frac_unwrap(g.evaluate_many_with_series_with_derivative(s_values, weighted)));
  }>(cls, "evaluate_many_with_series_with_derivative", "($self, s_values, weighted)");
}

// Sets up construction helpers, properties and plan builders, then hands over to
// init_grid_evaluation for the evaluate methods.
void init_grid_class(nb::handle cls) {
  static_method<[](nb::handle, Args& a) -> nb::object {
    const float log_start = to_f32(a[0], "log_start");
    const float log_step = to_f32(a[1], "log_step");
    const size_t len = to_usize(a[2], "len");
    const std::string window = text_arg(a, 3, "rectangular");
    const bool preserve_sum = a.given(4) ? to_flag(a[4], "preserve_sum") : true;
    // log_start and log_step are used twice, once to compute the samples and once to build the
    // grid. Both uses must get the same values, or the grid would describe a different lattice
    // from the one sampled.
    return grid_from_samples(frac::exp_decay_samples(len, log_start, log_step), window, preserve_sum, log_start,
                             log_step);
  }>(cls, "exp_decay", "(log_start, log_step, len, window=\"rectangular\", preserve_sum=True)");
  // The extra required rate takes index 3, which moves window to 4 and preserve_sum to 5, one
  // further than in exp_decay. Copying code between the two needs those indices adjusted.
  static_method<[](nb::handle, Args& a) -> nb::object {
    const float log_start = to_f32(a[0], "log_start");
    const float log_step = to_f32(a[1], "log_step");
    const size_t len = to_usize(a[2], "len");
    const float rate = to_f32(a[3], "rate");
    const std::string window = text_arg(a, 4, "rectangular");
    const bool preserve_sum = a.given(5) ? to_flag(a[5], "preserve_sum") : true;
    return grid_from_samples(frac::exp_decay_samples_scaled(len, log_start, log_step, rate), window, preserve_sum,
                             log_start, log_step);
  }>(cls, "exp_decay_scaled", "(log_start, log_step, len, rate, window=\"rectangular\", preserve_sum=True)");

  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(grid_self(self).log_start()); }>(
      cls, "log_start");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(grid_self(self).log_step()); }>(cls,
                                                                                                         "log_step");
  // Samples are complex and weights are real, hence the different list helpers in this property
  // and the next.
  property<[](nb::handle self, Args&) -> nb::object { return complex_list(grid_self(self).samples()); }>(
      cls, "samples");
  property<[](nb::handle self, Args&) -> nb::object { return float_list(grid_self(self).weights()); }>(cls,
                                                                                                        "weights");
  // The core's two bounds are unpacked and returned as a Python tuple of floats, in the order the
  // core gives them.
  property<[](nb::handle self, Args&) -> nb::object {
    const auto [lo, hi] = grid_self(self).support();
    return nb::make_tuple(nb::float_(lo), nb::float_(hi));
  }>(cls, "support");
  method<[](nb::handle self, Args&) -> nb::object { return nb::int_(grid_self(self).len()); }>(cls, "len",
                                                                                                "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return nb::bool_(grid_self(self).is_empty()); }>(
      cls, "is_empty", "($self)");
  // A method and not a property like samples, and it can fail: the core returns a result that
  // frac_unwrap has to open.
  method<[](nb::handle self, Args&) -> nb::object {
    return complex_list(frac_unwrap(grid_self(self).weighted_series()));
  }>(cls, "weighted_series", "($self)");
  // Both grids are const references into their Python objects, so passing a grid as its own
  // partner is fine for the binding.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto& other = grid_arg(a[0], "other");
    return py_complex(frac_unwrap(g.hilbert_inner_product(other)));
  }>(cls, "hilbert_inner_product", "($self, other)");
  method<[](nb::handle self, Args&) -> nb::object { return nb::float_(frac_unwrap(grid_self(self).hilbert_norm())); }>(
      cls, "hilbert_norm", "($self)");
  // The lattice is not an argument here, since the plan is made by this grid. MellinEvalPlan.mesh
  // takes log_start and log_step explicitly and needs no grid.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const auto real = to_real_list(a[0], "real_values");
    const auto imag = to_real_list(a[1], "imag_values");
    return wrap_plan(frac_unwrap(g.plan_mesh(real, imag)));
  }>(cls, "plan_mesh", "($self, real_values, imag_values)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& g = grid_self(self);
    const float real = to_f32(a[0], "real");
    const auto imag = to_real_list(a[1], "imag_values");
    return wrap_plan(frac_unwrap(g.plan_vertical_line(real, imag)));
  }>(cls, "plan_vertical_line", "($self, real, imag_values)");
  // Without this call the class would still be created, but with none of its evaluate methods.
  init_grid_evaluation(cls);
}

// ---------------------------------------------------------------------------
// MellinEvalPlan

PyObject* plan_repr(PyObject* self) {
  // Rows and columns are printed as a pair, so a plan with 2 rows and 3 columns starts with
  // MellinEvalPlan(shape=(2, 3).
  return slot_call([&] {
    const auto& p = plan_self(self);
    const std::string text = "MellinEvalPlan(shape=(" + std::to_string(p.rows()) + ", " + std::to_string(p.cols()) +
                             "), log_start=" + util::format_fixed(p.log_start(), 4) +
                             ", log_step=" + util::format_fixed(p.log_step(), 4) + ")";
    return str_object(text).release().ptr();
  });
}

Py_ssize_t plan_len(PyObject* self) { return len_guard([&] { return length_or_overflow(plan_self(self).len()); }); }

// The static methods build plans without a grid. The evaluate methods take the grid as an
// argument, so one plan object can be applied to several grids, with the core deciding whether a
// given grid is accepted.
void init_plan_class(nb::handle cls) {
  static_method<[](nb::handle, Args& a) -> nb::object {
    const float log_start = to_f32(a[0], "log_start");
    const float log_step = to_f32(a[1], "log_step");
    const auto real = to_real_list(a[2], "real_values");
    const auto imag = to_real_list(a[3], "imag_values");
    return wrap_plan(frac_unwrap(frac::MellinEvalPlan::mesh(real, imag, log_start, log_step)));
  }>(cls, "mesh", "(log_start, log_step, real_values, imag_values)");
  // The core order is nearly the reverse of the Python one: imag first and real last. log_start,
  // log_step and real are all floats, so a mix-up among them would not be caught by the compiler.
  static_method<[](nb::handle, Args& a) -> nb::object {
    const float log_start = to_f32(a[0], "log_start");
    const float log_step = to_f32(a[1], "log_step");
    const float real = to_f32(a[2], "real");
    const auto imag = to_real_list(a[3], "imag_values");
    return wrap_plan(frac_unwrap(frac::MellinEvalPlan::vertical_line(imag, log_start, log_step, real)));
  }>(cls, "vertical_line", "(log_start, log_step, real, imag_values)");

  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(plan_self(self).log_start()); }>(
      cls, "log_start");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(plan_self(self).log_step()); }>(cls,
                                                                                                         "log_step");
  method<[](nb::handle self, Args&) -> nb::object { return nb::int_(plan_self(self).len()); }>(cls, "len",
                                                                                                "($self)");
  // shape is registered as a method, so Python has to call it, unlike the log_start and log_step
  // properties.
  method<[](nb::handle self, Args&) -> nb::object {
    const auto& p = plan_self(self);
    return nb::make_tuple(nb::int_(p.rows()), nb::int_(p.cols()));
  }>(cls, "shape", "($self)");
  // The result is a flat list even when the plan was built from a mesh, whereas the grid's own
  // evaluate_mesh nests its rows. shape() gives the row and column counts that go with it.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& p = plan_self(self);
    return complex_list(frac_unwrap(p.evaluate(grid_arg(a[0], "grid"))));
  }>(cls, "evaluate", "($self, grid)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& p = plan_self(self);
    return complex_list(frac_unwrap(p.evaluate_stable(grid_arg(a[0], "grid"))));
  }>(cls, "evaluate_stable", "($self, grid)");
  // As on the grid, values and derivatives come back as two separate lists from one core call.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& p = plan_self(self);
    return complex_lists(frac_unwrap(p.evaluate_with_derivative(grid_arg(a[0], "grid"))));
  }>(cls, "evaluate_with_derivative", "($self, grid)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& p = plan_self(self);
    return complex_lists(frac_unwrap(p.evaluate_with_derivative_stable(grid_arg(a[0], "grid"))));
  }>(cls, "evaluate_with_derivative_stable", "($self, grid)");
  // Magnitudes are real, so this uses float_list where the evaluate methods above use the complex
  // helpers.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& p = plan_self(self);
    return float_list(frac_unwrap(p.evaluate_magnitude(grid_arg(a[0], "grid"))));
  }>(cls, "evaluate_magnitude", "($self, grid)");
  // The grid is converted before epsilon, so a wrong grid type is reported first when both are
  // bad.
  method<[](nb::handle self, Args& a) -> nb::object {
    const auto& p = plan_self(self);
    const auto& grid = grid_arg(a[0], "grid");
    const float epsilon = arg_f32(a, 1, 0.0f);
    return float_list(frac_unwrap(p.evaluate_log_magnitude(grid, epsilon)));
  }>(cls, "evaluate_log_magnitude", "($self, grid, epsilon=0.0)");
}

}  // namespace

// Returns a reference into the caller's object, to be used only while that object is held. Unlike
// self_of, the failure names the parameter, as this checks an argument and not the receiver. It
// sits outside the unnamed namespace because assemble_pzeta in the frac module uses it too.
const frac::LogZSeries& series_arg(nb::handle value, const char* name) {
  if (auto* p = instance_of<PyLogZSeries>(value)) return p->series;
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'LogZSeries'");
}

// The grid counterpart of series_arg, shared by the plan methods, hilbert_inner_product and the
// fractal generator's weave_with_grid. The same limit on the reference's lifetime applies.
const frac::MellinLogGrid& grid_arg(nb::handle value, const char* name) {
  if (auto* p = instance_of<PyMellinLogGrid>(value)) return p->grid;
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'MellinLogGrid'");
}

// The class handle is ignored on purpose: the call makes sure the Python class exists before
// make_instance needs it. The grid is taken by value and moved into the new object.
nb::object wrap_grid(frac::MellinLogGrid grid) {
  mellin_log_grid_class();
  return make_instance<PyMellinLogGrid>(std::move(grid));
}

// Same order as wrap_grid: class first, then the instance. Since plans have no Python constructor,
// the bindings here create each plan object through this function.
nb::object wrap_plan(frac::MellinEvalPlan plan) {
  mellin_eval_plan_class();
  return make_instance<PyMellinEvalPlan>(std::move(plan));
}

// The signature text is registered before the class is requested, because the tp_init slot runs
// logz_init. The table is static so that it outlives the call.
nb::handle log_z_series_class() {
  init_slot<logz_init>(kLogZSeriesInit);
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<logz_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&logz_repr)},
      {Py_mp_length, reinterpret_cast<void*>(&logz_len)},
      {Py_sq_length, reinterpret_cast<void*>(&logz_len)},
      {0, nullptr},
  };
  return class_once<PyLogZSeries>(kLogZSeriesSpec, init_logz_class, slots);
}

// The length function is listed under both the mapping and the sequence slot, so len() and either
// C-level size call give the same answer. Changing one entry alone would make them differ.
nb::handle mellin_log_grid_class() {
  init_slot<grid_init>(kMellinLogGridInit);
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<grid_init>)},
      {Py_tp_repr, reinterpret_cast<void*>(&grid_repr)},
      {Py_mp_length, reinterpret_cast<void*>(&grid_len)},
      {Py_sq_length, reinterpret_cast<void*>(&grid_len)},
      {0, nullptr},
  };
  return class_once<PyMellinLogGrid>(kMellinLogGridSpec, init_grid_class, slots);
}

// No init_slot call here, as there is no signature to register: the init slot holds
// no_constructor_init in place of a real constructor. wrap_plan fills new instances without going
// through that slot's arguments.
nb::handle mellin_eval_plan_class() {
  static const PyType_Slot slots[] = {
      {Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)},
      {Py_tp_repr, reinterpret_cast<void*>(&plan_repr)},
      {Py_mp_length, reinterpret_cast<void*>(&plan_len)},
      {Py_sq_length, reinterpret_cast<void*>(&plan_len)},
      {0, nullptr},
  };
  return class_once<PyMellinEvalPlan>(kMellinEvalPlanSpec, init_plan_class, slots);
}

}  // namespace qn::py
