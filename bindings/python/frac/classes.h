// The Python classes of the frac submodule: the wrapper records and the
// functions that create each class once per process (both module names share
// the type objects).
#pragma once

#include <expected>
#include <utility>

#include "frac/fractal.h"
#include "frac/logz.h"
#include "frac/mellin.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"

namespace qn::py {

// Each instance owns one immutable core record; methods only read it.
struct PyLogZSeries {
  explicit PyLogZSeries(frac::LogZSeries s) : series(std::move(s)) {}
  frac::LogZSeries series;
};

struct PyMellinLogGrid {
  explicit PyMellinLogGrid(frac::MellinLogGrid g) : grid(std::move(g)) {}
  frac::MellinLogGrid grid;
};

struct PyMellinEvalPlan {
  explicit PyMellinEvalPlan(frac::MellinEvalPlan p) : plan(std::move(p)) {}
  frac::MellinEvalPlan plan;
};

struct PyFractalFieldGenerator {
  explicit PyFractalFieldGenerator(frac::FractalFieldGenerator g) : generator(std::move(g)) {}
  frac::FractalFieldGenerator generator;
};

nb::handle log_z_series_class();
nb::handle mellin_log_grid_class();
nb::handle mellin_eval_plan_class();
nb::handle fractal_field_generator_class();

// The instance inside `value`, or TypeError "argument '{name}': ..." naming the class.
const frac::LogZSeries& series_arg(nb::handle value, const char* name);
const frac::MellinLogGrid& grid_arg(nb::handle value, const char* name);

nb::object wrap_grid(frac::MellinLogGrid grid);
nb::object wrap_plan(frac::MellinEvalPlan plan);

// ValueError with the error's display text.
template <class E>
[[noreturn]] void raise_frac_error(const E& error) {
  throw_value_error(error.message());
}

template <class T, class E>
T frac_unwrap(std::expected<T, E>&& r) {
  if (!r) raise_frac_error(r.error());
  return std::move(*r);
}
template <class E>
void frac_unwrap(std::expected<void, E>&& r) {
  if (!r) raise_frac_error(r.error());
}

}  // namespace qn::py
