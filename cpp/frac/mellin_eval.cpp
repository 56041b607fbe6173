/*
 * Evaluates the Mellin transform of a grid, its magnitude and its derivative as a power series in
 * z times a prefactor. A MellinEvalPlan holds prefactor and z for its points; its evaluators check
 * that the grid has the same lattice, sum the grid's weighted coefficients at those z values and
 * then apply the prefactors. Plan evaluation tries the GPU and reruns the batch on the processor
 * after an error, while single points use the processor directly. The Hilbert product and norm
 * bypass all this and work on raw samples and weights.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "frac/mellin.h"
#include "frac/mellin_wgpu.h"

namespace qn::frac {

namespace {

// The two numbers that carry the whole dependence on s: M(s) = prefactor * P(z), where P is the
// polynomial with the series coefficients.
struct PointFactors {
  Complex prefactor;
  Complex z;
};

// Computes prefactor = log_step * e^(s*log_start) and z = e^(s*log_step). For s = 1, log_start = 0
// and log_step = 0.5 the prefactor is 0.5 and z is about 1.649.
PointFactors point_factors(Complex s, float log_start, float log_step) {
  const Complex e = cexp(cscale(log_start, s));
  const Complex z = cexp(cscale(log_step, s));
  return {cscale(log_step, e), z};
}

// The step is tested first, so a lattice with both values invalid reports the step.
MellinResult<void> check_lattice_params(float log_start, float log_step) {
  if (!detail::valid_log_step(log_step)) return std::unexpected(MellinError::invalid_log_step());
  if (!std::isfinite(log_start)) return std::unexpected(MellinError::invalid_log_start());
  return {};
}

// Stricter than ==, since 0.0 and -0.0 count as different, while a NaN matches a NaN with
// identical bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// dM/ds = prefactor * ((log_step*z)*P' + log_start*P).
Complex chain_derivative(Complex prefactor, Complex z, Complex p, Complex dp, float log_start, float log_step) {
  // p and dp are the bare polynomial value and its derivative in z, before any prefactor. The
  // log_step * z factor is dz/ds, and the log_start term comes from differentiating
  // e^(s*log_start).
  return cmul(prefactor, cadd(cmul(cscale(log_step, z), dp), cscale(log_start, p)));
}

// d = (c_1, 2*c_2, ..., (n-1)*c_{n-1}); empty for n = 1.
std::vector<Complex> derivative_series(std::span<const Complex> c) {
  std::vector<Complex> d;
  // A constant leaves no derivative coefficients. Callers test for this case and use a zero
  // derivative instead of evaluating an empty series.
  if (c.size() < 2) return d;
  d.reserve(c.size() - 1);
  d.push_back(c[1]);
  // For c = (3, 4, 5) the result is (4, 10), the coefficients of the derivative of 3 + 4z + 5z^2.
  for (std::size_t k = 2; k < c.size(); ++k) {
    const float m = static_cast<float>(k);
    d.push_back({c[k].re * m, c[k].im * m});
  }
  return d;
}

// With Q the polynomial of the reversed coefficients, P(z) = z^(n-1) * Q(1/z). For c = (1, 2, 3)
// and z = 2, Q(0.5) = 3 + 1 + 0.25 = 4.25, and 4 * 4.25 = 17 = P(2).
std::vector<Complex> reversed(std::span<const Complex> c) { return {c.rbegin(), c.rend()}; }

using GpuValues = std::expected<std::vector<Complex>, MellinGpuError>;

GpuValues gpu_eval(std::span<const Complex> c, std::span<const Complex> zs) {
  return mellin_wgpu::evaluate_series(c, zs);
}

// Plain values of the series at the points: GPU first, the processor after any GPU error.
MellinResult<std::vector<Complex>> series_values(std::span<const Complex> c, std::span<const Complex> zs) {
  // The GPU error itself is dropped, so a caller only ever sees an error reported by the processor
  // evaluator.
  if (GpuValues gpu = gpu_eval(c, zs)) return std::move(*gpu);
  return weighted_series_eval_many(c, zs);
}

// Takes the values by value and multiplies in place, so a moved-in vector is reused without a
// second allocation.
std::vector<Complex> apply_prefactors(std::vector<Complex> values, const std::vector<Complex>& prefactors) {
  const std::size_t n = std::min(values.size(), prefactors.size());
  for (std::size_t j = 0; j < n; ++j) values[j] = cmul(prefactors[j], values[j]);
  return values;
}

std::vector<float> magnitudes(const std::vector<Complex>& values, const std::vector<Complex>& prefactors) {
  const std::size_t n = std::min(values.size(), prefactors.size());
  std::vector<float> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The magnitude of a product is the product of the magnitudes, so no complex multiplication is
    // needed; hypot avoids overflow in the intermediate squares. Prefactor 0.5 and value 3 + 4i
    // give 0.5 * 5 = 2.5.
    out[j] = std::hypot(prefactors[j].re, prefactors[j].im) * std::hypot(values[j].re, values[j].im);
  }
  return out;
}

std::vector<float> log_magnitudes(std::vector<float> m, float epsilon) {
  // A zero, negative, infinite or NaN epsilon selects log(1 + v) instead of an error. A magnitude
  // of 0 then maps to 0, whereas epsilon = 1e-6 maps it to about -13.8.
  const bool use_eps = epsilon > 0.0f && std::isfinite(epsilon);
  for (float& v : m) v = use_eps ? std::log(v + epsilon) : std::log1p(v);
  return m;
}

// Indices of the points inside (|z|^2 <= 1) and outside the closed unit disc.
struct DiscSplit {
  // inner[i] is the position in the original list of the point stored in inner_z[i], and outer[i]
  // that of outer_w[i]. Results are scattered back through these indices, so each pair must grow
  // together.
  std::vector<std::size_t> inner, outer;
  std::vector<Complex> inner_z, outer_w;
};

// Outer points are stored as w = 1/z, whose modulus is below 1, so the powers of w shrink where
// those of z would grow. A NaN point fails the comparison and lands in the outer group.
DiscSplit split_by_disc(const std::vector<Complex>& zs) {
  DiscSplit s;
  for (std::size_t j = 0; j < zs.size(); ++j) {
    if (cnorm_sqr(zs[j]) <= 1.0f) {
      s.inner.push_back(j);
      s.inner_z.push_back(zs[j]);
    } else {
      s.outer.push_back(j);
      s.outer_w.push_back(creciprocal(zs[j]));
    }
  }
  return s;
}

// The GPU part of the stable batch; nullopt-like error on any GPU failure.
GpuValues stable_values_gpu(std::span<const Complex> c, const std::vector<Complex>& zs) {
  // c must not be empty, because n - 1 below would wrap around; evaluate_stable rejects that case
  // before calling.
  const std::size_t n = c.size();
  const DiscSplit split = split_by_disc(zs);
  std::vector<Complex> out(zs.size());
  // Each point belongs to exactly one group, so the two scatter loops together fill every slot of
  // out. An empty group makes no GPU call.
  if (!split.inner.empty()) {
    GpuValues v = gpu_eval(c, split.inner_z);
    // One failed group abandons the whole batch, and the caller recomputes all points on the
    // processor, so the two sources are never mixed in one result.
    if (!v) return v;
    for (std::size_t i = 0; i < split.inner.size(); ++i) out[split.inner[i]] = (*v)[i];
  }
  if (!split.outer.empty()) {
    const std::vector<Complex> rc = reversed(c);
    GpuValues q = gpu_eval(rc, split.outer_w);
    if (!q) return q;
    for (std::size_t i = 0; i < split.outer.size(); ++i) {
      const std::size_t j = split.outer[i];
      // Multiplying by z^(n-1) undoes the substitution w = 1/z. With a single coefficient that
      // power is 1 and is skipped.
      out[j] = n == 1 ? (*q)[i] : cmul(cpow_square_multiply(zs[j], n - 1), (*q)[i]);
    }
  }
  return out;
}

// (values P, derivatives P') on the GPU; plain (non-stable) form.
std::expected<ComplexLists, MellinGpuError> derivative_gpu(std::span<const Complex> c, const std::vector<Complex>& zs) {
  GpuValues v = gpu_eval(c, zs);
  if (!v) return std::unexpected(v.error());
  // Starts at zero, which is already the right derivative for a constant series; the GPU is asked
  // for derivatives only when there are derivative coefficients.
  std::vector<Complex> d(zs.size());
  if (c.size() > 1) {
    const std::vector<Complex> ds = derivative_series(c);
    GpuValues dv = gpu_eval(ds, zs);
    if (!dv) return std::unexpected(dv.error());
    d = std::move(*dv);
  }
  return ComplexLists{std::move(*v), std::move(d)};
}

// Makes up to four GPU calls, a value and a derivative pass for each side of the unit circle, and
// any failure discards them all. Like stable_values_gpu, it needs at least one coefficient.
std::expected<ComplexLists, MellinGpuError> derivative_stable_gpu(std::span<const Complex> c,
                                                                  const std::vector<Complex>& zs) {
  const std::size_t n = c.size();
  const DiscSplit split = split_by_disc(zs);
  const std::vector<Complex> ds = derivative_series(c);
  ComplexLists out{std::vector<Complex>(zs.size()), std::vector<Complex>(zs.size())};
  if (!split.inner.empty()) {
    GpuValues v = gpu_eval(c, split.inner_z);
    if (!v) return std::unexpected(v.error());
    std::vector<Complex> d(split.inner.size());
    if (n > 1) {
      GpuValues dv = gpu_eval(ds, split.inner_z);
      if (!dv) return std::unexpected(dv.error());
      d = std::move(*dv);
    }
    for (std::size_t i = 0; i < split.inner.size(); ++i) {
      out.first[split.inner[i]] = (*v)[i];
      out.second[split.inner[i]] = d[i];
    }
  }
  if (!split.outer.empty()) {
    GpuValues q = gpu_eval(reversed(c), split.outer_w);
    if (!q) return std::unexpected(q.error());
    // Stays zero for a constant series, so the derivative written below is zero as well.
    std::vector<Complex> p(split.outer.size());
    if (n > 1) {
      GpuValues pv = gpu_eval(reversed(ds), split.outer_w);
      if (!pv) return std::unexpected(pv.error());
      p = std::move(*pv);
    }
    for (std::size_t i = 0; i < split.outer.size(); ++i) {
      const std::size_t j = split.outer[i];
      const Complex zv = cpow_square_multiply(zs[j], n - 1);
      // The derivative has degree n - 2, one less than the value, hence the smaller power. For c =
      // (1, 2, 3) and z = 2, ds = (2, 6), the reversed sum at 0.5 is 6 + 1 = 7, and 2^1 * 7 = 14 =
      // P'(2). For n = 2 the power is 1, and for n = 1 the test also keeps n - 2 from wrapping.
      const Complex zd = n <= 2 ? Complex{1.0f, 0.0f} : cpow_square_multiply(zs[j], n - 2);
      out.first[j] = cmul(zv, (*q)[i]);
      out.second[j] = cmul(zd, p[i]);
    }
  }
  return out;
}

// Converts (P, dP/dz) into (M, dM/ds) in place.
ComplexLists chain_rule(ComplexLists pd, const std::vector<Complex>& prefactors, const std::vector<Complex>& zs,
                        float log_start, float log_step) {
  const std::size_t n = std::min(pd.first.size(), pd.second.size());
  for (std::size_t j = 0; j < n; ++j) {
    // Copied out first because the next line overwrites pd.first[j], while the derivative still
    // needs the value without its prefactor.
    const Complex p = pd.first[j];
    pd.first[j] = cmul(prefactors[j], p);
    pd.second[j] = chain_derivative(prefactors[j], zs[j], p, pd.second[j], log_start, log_step);
  }
  return pd;
}

}  // namespace

// ---- plans ----

MellinEvalPlan MellinEvalPlan::empty(float log_start, float log_step) {
  // A plan without points that still records its lattice, so check_lattice works on it too. The
  // lattice values are not validated here.
  MellinEvalPlan p;
  p.log_start_ = log_start;
  p.log_step_ = log_step;
  return p;
}

MellinResult<MellinEvalPlan> MellinEvalPlan::mesh(std::span<const float> real_values,
                                                  std::span<const float> imag_values, float log_start,
                                                  float log_step) {
  // Tested before the lattice, so an empty axis yields an empty plan even when log_step or
  // log_start is invalid.
  if (real_values.empty() || imag_values.empty()) return empty(log_start, log_step);
  if (auto ok = check_lattice_params(log_start, log_step); !ok) return std::unexpected(ok.error());
  MellinEvalPlan p = empty(log_start, log_step);
  p.rows_ = real_values.size();
  p.cols_ = imag_values.size();
  p.prefactors_.reserve(p.rows_ * p.cols_);
  p.z_values_.reserve(p.rows_ * p.cols_);
  // Real values form the rows. With reals (1, 2) and imaginaries (0, 5, 10) the plan is 2 by 3,
  // and s = 2 + 0i sits at index 3.
  for (float re : real_values) {
    for (float im : imag_values) {
      const PointFactors f = point_factors({re, im}, log_start, log_step);
      p.prefactors_.push_back(f.prefactor);
      p.z_values_.push_back(f.z);
    }
  }
  return p;
}

MellinResult<MellinEvalPlan> MellinEvalPlan::vertical_line(std::span<const float> imag_values, float log_start,
                                                           float log_step, float real) {
  // A one-row mesh. mesh reads the array during the call and keeps no reference to it, so a local
  // is enough.
  const float reals[1] = {real};
  return mesh(reals, imag_values, log_start, log_step);
}

MellinResult<MellinEvalPlan> MellinEvalPlan::for_s_values(std::span<const Complex> s_values, float log_start,
                                                          float log_step) {
  if (s_values.empty()) return empty(log_start, log_step);
  if (auto ok = check_lattice_params(log_start, log_step); !ok) return std::unexpected(ok.error());
  MellinEvalPlan p = empty(log_start, log_step);
  // An arbitrary list of points is stored as a single row, in the caller's order.
  p.rows_ = 1;
  p.cols_ = s_values.size();
  p.prefactors_.reserve(s_values.size());
  p.z_values_.reserve(s_values.size());
  for (Complex s : s_values) {
    const PointFactors f = point_factors(s, log_start, log_step);
    p.prefactors_.push_back(f.prefactor);
    p.z_values_.push_back(f.z);
  }
  return p;
}

MellinResult<void> MellinEvalPlan::check_lattice(const MellinLogGrid& grid) const {
  // The stored factors already contain log_start and log_step, so on any other lattice they would
  // give wrong values. The match is therefore exact, with no tolerance.
  if (!same_bits(log_start_, grid.log_start()) || !same_bits(log_step_, grid.log_step())) {
    return std::unexpected(MellinError::lattice_mismatch());
  }
  return {};
}

MellinResult<std::vector<Complex>> MellinEvalPlan::evaluate(const MellinLogGrid& grid) const {
  // Runs before the empty test, so even an empty plan reports a grid from a different lattice.
  if (auto ok = check_lattice(grid); !ok) return std::unexpected(ok.error());
  if (is_empty()) return std::vector<Complex>{};
  // The weighted samples already include the quadrature weights, so only the prefactors remain to
  // be applied.
  auto values = series_values(grid.weighted(), z_values_);
  if (!values) return std::unexpected(values.error());
  return apply_prefactors(std::move(*values), prefactors_);
}

MellinResult<std::vector<float>> MellinEvalPlan::evaluate_magnitude(const MellinLogGrid& grid) const {
  if (auto ok = check_lattice(grid); !ok) return std::unexpected(ok.error());
  if (is_empty()) return std::vector<float>{};
  auto values = series_values(grid.weighted(), z_values_);
  if (!values) return std::unexpected(values.error());
  // The values arrive here without prefactors; magnitudes brings those in as moduli.
  return magnitudes(*values, prefactors_);
}

MellinResult<std::vector<float>> MellinEvalPlan::evaluate_log_magnitude(const MellinLogGrid& grid,
                                                                        float epsilon) const {
  // Lattice and evaluation errors pass through unchanged; epsilon is never a cause of failure.
  auto m = evaluate_magnitude(grid);
  if (!m) return m;
  return log_magnitudes(std::move(*m), epsilon);
}

MellinResult<std::vector<Complex>> MellinEvalPlan::evaluate_stable(const MellinLogGrid& grid) const {
  if (auto ok = check_lattice(grid); !ok) return std::unexpected(ok.error());
  if (is_empty()) return std::vector<Complex>{};
  const std::vector<Complex>& c = grid.weighted();
  // The stable GPU helper computes n - 1, so an empty series must be stopped before it.
  if (c.empty()) return std::unexpected(MellinError::series(WeightedSeriesError::series_empty()));
  if (GpuValues gpu = stable_values_gpu(c, z_values_)) return apply_prefactors(std::move(*gpu), prefactors_);
  // Reached after any GPU failure, and recomputes every point from the start.
  auto values = weighted_series_eval_many_stable(c, z_values_);
  if (!values) return std::unexpected(values.error());
  return apply_prefactors(std::move(*values), prefactors_);
}

// Does not compare lattices or lengths, so callers do: evaluate_with_derivative checks the
// lattice, and the grid method taking its own series builds the plan from its own lattice and
// checks the length.
MellinResult<ComplexLists> MellinEvalPlan::series_with_derivative(std::span<const Complex> c) const {
  if (is_empty()) return ComplexLists{};
  if (auto gpu = derivative_gpu(c, z_values_)) {
    return chain_rule(std::move(*gpu), prefactors_, z_values_, log_start_, log_step_);
  }
  auto pd = weighted_series_eval_many_with_derivative(c, z_values_);
  if (!pd) return std::unexpected(pd.error());
  return chain_rule(std::move(*pd), prefactors_, z_values_, log_start_, log_step_);
}

MellinResult<ComplexLists> MellinEvalPlan::evaluate_with_derivative(const MellinLogGrid& grid) const {
  // The empty-plan case is handled inside series_with_derivative, after this check.
  if (auto ok = check_lattice(grid); !ok) return std::unexpected(ok.error());
  return series_with_derivative(grid.weighted());
}

MellinResult<ComplexLists> MellinEvalPlan::evaluate_with_derivative_stable(const MellinLogGrid& grid) const {
  if (auto ok = check_lattice(grid); !ok) return std::unexpected(ok.error());
  if (is_empty()) return ComplexLists{};
  const std::vector<Complex>& c = grid.weighted();
  if (c.empty()) return std::unexpected(MellinError::series(WeightedSeriesError::series_empty()));
  // Both routes return the bare polynomial and its z derivative, so the same chain_rule step
  // finishes either result.
  if (auto gpu = derivative_stable_gpu(c, z_values_)) {
    return chain_rule(std::move(*gpu), prefactors_, z_values_, log_start_, log_step_);
  }
  auto pd = weighted_series_eval_many_with_derivative_stable(c, z_values_);
  if (!pd) return std::unexpected(pd.error());
  return chain_rule(std::move(*pd), prefactors_, z_values_, log_start_, log_step_);
}

// ---- grid, one point ----

namespace {

// Returns the bare polynomial value together with the point factors; callers multiply by the
// prefactor themselves. The stable flag changes only which evaluator runs, not the factors.
MellinResult<std::pair<PointFactors, Complex>> one_point_value(std::span<const Complex> c, Complex s,
                                                               float log_start, float log_step, bool stable) {
  if (auto ok = check_lattice_params(log_start, log_step); !ok) return std::unexpected(ok.error());
  const PointFactors f = point_factors(s, log_start, log_step);
  auto p = stable ? weighted_series_eval_at_stable(c, f.z) : weighted_series_eval_at(c, f.z);
  if (!p) return std::unexpected(p.error());
  return std::pair{f, *p};
}

MellinResult<ComplexPair> one_point_derivative(std::span<const Complex> c, Complex s, float log_start,
                                               float log_step, bool stable) {
  if (auto ok = check_lattice_params(log_start, log_step); !ok) return std::unexpected(ok.error());
  const PointFactors f = point_factors(s, log_start, log_step);
  ComplexPair pd;
  // Written as a negated <= so that a NaN modulus also enters this branch, where the finiteness
  // check on z turns it into an error. Inside the unit disc the stable form is the same as the
  // plain one.
  if (stable && !(cnorm_sqr(f.z) <= 1.0f)) {
    // The reciprocal route has no checks of its own: validate as the plain form does.
    if (auto ok = detail::validate_coefficients(c); !ok) return std::unexpected(ok.error());
    if (!cfinite(f.z)) return std::unexpected(MellinError::non_finite_z(f.z.re, f.z.im));
    pd = reciprocal_horner_with_derivative(c, f.z);
  } else {
    auto r = weighted_series_eval_at_with_derivative(c, f.z);
    if (!r) return std::unexpected(r.error());
    pd = *r;
  }
  // Both results start from the bare pd.first; passing a value that already had its prefactor to
  // chain_derivative would apply it twice.
  return ComplexPair{cmul(f.prefactor, pd.first),
                     chain_derivative(f.prefactor, f.z, pd.first, pd.second, log_start, log_step)};
}

// A caller's series replaces the weighted samples one for one, so its length must match the sample
// count.
MellinResult<void> check_series_len(std::size_t samples, std::size_t series) {
  if (samples != series) {
    return std::unexpected(MellinError::series(WeightedSeriesError::weights_mismatch(samples, series)));
  }
  return {};
}

}  // namespace

MellinResult<Complex> MellinLogGrid::evaluate(Complex s) const {
  auto r = one_point_value(weighted_, s, log_start_, log_step_, false);
  if (!r) return std::unexpected(r.error());
  // one_point_value leaves the prefactor out, so it is applied here exactly once.
  return cmul(r->first.prefactor, r->second);
}

MellinResult<Complex> MellinLogGrid::evaluate_stable(Complex s) const {
  auto r = one_point_value(weighted_, s, log_start_, log_step_, true);
  if (!r) return std::unexpected(r.error());
  return cmul(r->first.prefactor, r->second);
}

MellinResult<ComplexPair> MellinLogGrid::evaluate_with_derivative(Complex s) const {
  return one_point_derivative(weighted_, s, log_start_, log_step_, false);
}

MellinResult<ComplexPair> MellinLogGrid::evaluate_with_derivative_stable(Complex s) const {
  return one_point_derivative(weighted_, s, log_start_, log_step_, true);
}

MellinResult<Complex> MellinLogGrid::evaluate_with_series(Complex s, std::span<const Complex> series) const {
  if (auto ok = check_series_len(len(), series.size()); !ok) return std::unexpected(ok.error());
  // The series is used as given: this grid contributes its lattice but not its weights, which the
  // caller must include if they are wanted.
  auto r = one_point_value(series, s, log_start_, log_step_, false);
  if (!r) return std::unexpected(r.error());
  return cmul(r->first.prefactor, r->second);
}

MellinResult<ComplexPair> MellinLogGrid::evaluate_with_series_with_derivative(Complex s,
                                                                              std::span<const Complex> series) const {
  if (auto ok = check_series_len(len(), series.size()); !ok) return std::unexpected(ok.error());
  return one_point_derivative(series, s, log_start_, log_step_, false);
}

// ---- grid, batches ----

MellinResult<MellinEvalPlan> MellinLogGrid::plan_mesh(std::span<const float> real_values,
                                                      std::span<const float> imag_values) const {
  // The plan copies this grid's lattice values, so it can be reused with any other grid whose
  // log_start and log_step have the same bits.
  return MellinEvalPlan::mesh(real_values, imag_values, log_start_, log_step_);
}

MellinResult<MellinEvalPlan> MellinLogGrid::plan_vertical_line(float real, std::span<const float> imag_values) const {
  return MellinEvalPlan::vertical_line(imag_values, log_start_, log_step_, real);
}

MellinResult<std::vector<Complex>> MellinLogGrid::evaluate_many(std::span<const Complex> s_values) const {
  if (s_values.empty()) return std::vector<Complex>{};
  // The plan lives for this call only; callers that evaluate many grids at the same points save
  // the exponentials by keeping a plan. Built from this grid's own lattice, it passes the lattice
  // check in evaluate.
  auto plan = MellinEvalPlan::for_s_values(s_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate(*this);
}

MellinResult<std::vector<Complex>> MellinLogGrid::evaluate_mesh(std::span<const float> real_values,
                                                                std::span<const float> imag_values) const {
  // Returns before the plan's lattice comparison and the evaluation, neither of which has anything
  // to do without points.
  if (real_values.empty() || imag_values.empty()) return std::vector<Complex>{};
  auto plan = MellinEvalPlan::mesh(real_values, imag_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate(*this);
}

MellinResult<std::vector<Complex>> MellinLogGrid::evaluate_vertical_line(float real,
                                                                         std::span<const float> imag_values) const {
  if (imag_values.empty()) return std::vector<Complex>{};
  // The argument order differs from this method's: the plan factory takes the real part last.
  auto plan = MellinEvalPlan::vertical_line(imag_values, log_start_, log_step_, real);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate(*this);
}

MellinResult<std::vector<float>> MellinLogGrid::evaluate_mesh_magnitude_flat(std::span<const float> real_values,
                                                                             std::span<const float> imag_values) const {
  if (real_values.empty() || imag_values.empty()) return std::vector<float>{};
  auto plan = MellinEvalPlan::mesh(real_values, imag_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate_magnitude(*this);
}

MellinResult<std::vector<float>> MellinLogGrid::evaluate_mesh_log_magnitude_flat(
    std::span<const float> real_values, std::span<const float> imag_values, float epsilon) const {
  if (real_values.empty() || imag_values.empty()) return std::vector<float>{};
  auto plan = MellinEvalPlan::mesh(real_values, imag_values, log_start_, log_step_);
  // Only lattice parameters can make the plan fail; the values in s are not checked at this stage.
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate_log_magnitude(*this, epsilon);
}

MellinResult<std::vector<Complex>> MellinLogGrid::evaluate_many_stable(std::span<const Complex> s_values) const {
  if (s_values.empty()) return std::vector<Complex>{};
  auto plan = MellinEvalPlan::for_s_values(s_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate_stable(*this);
}

MellinResult<ComplexLists> MellinLogGrid::evaluate_many_with_derivative(std::span<const Complex> s_values) const {
  if (s_values.empty()) return ComplexLists{};
  auto plan = MellinEvalPlan::for_s_values(s_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate_with_derivative(*this);
}

MellinResult<ComplexLists> MellinLogGrid::evaluate_many_with_derivative_stable(
    std::span<const Complex> s_values) const {
  if (s_values.empty()) return ComplexLists{};
  auto plan = MellinEvalPlan::for_s_values(s_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  return plan->evaluate_with_derivative_stable(*this);
}

MellinResult<std::vector<Complex>> MellinLogGrid::evaluate_many_with_series(std::span<const Complex> s_values,
                                                                            std::span<const Complex> series) const {
  // The length is checked even when there are no points, so a mismatched series is always
  // reported.
  if (auto ok = check_series_len(len(), series.size()); !ok) return std::unexpected(ok.error());
  if (s_values.empty()) return std::vector<Complex>{};
  if (auto ok = check_lattice_params(log_start_, log_step_); !ok) return std::unexpected(ok.error());
  std::vector<Complex> prefactors(s_values.size());
  std::vector<Complex> zs(s_values.size());
  for (std::size_t j = 0; j < s_values.size(); ++j) {
    const PointFactors f = point_factors(s_values[j], log_start_, log_step_);
    prefactors[j] = f.prefactor;
    zs[j] = f.z;
  }
  // Calls the processor evaluator directly rather than series_values, so no GPU attempt is made
  // for these values.
  auto values = weighted_series_eval_many(series, zs);
  if (!values) return std::unexpected(values.error());
  return apply_prefactors(std::move(*values), prefactors);
}

MellinResult<ComplexLists> MellinLogGrid::evaluate_many_with_series_with_derivative(
    std::span<const Complex> s_values, std::span<const Complex> series) const {
  if (auto ok = check_series_len(len(), series.size()); !ok) return std::unexpected(ok.error());
  if (s_values.empty()) return ComplexLists{};
  auto plan = MellinEvalPlan::for_s_values(s_values, log_start_, log_step_);
  if (!plan) return std::unexpected(plan.error());
  // Goes through the plan's shared derivative path, which tries the GPU before the processor.
  return plan->series_with_derivative(series);
}

// ---- Hilbert product ----

namespace {

// log_step * sum of w_k |a_k|^2 in double. The f32 sum overflows for samples beyond
// about 1.8e19 (|a|^2 is infinite, and its product with the zero imaginary part
// NaN) and underflows below about 1e-19, so the norm came out 0 although it is a
// moderate f32 number; such grids take this sum, and its square root, instead.
double hilbert_norm_sqr_wide(const MellinLogGrid& grid) {
  double sum = 0.0;
  const std::vector<float>& w = grid.weights();
  const std::vector<Complex>& a = grid.samples();
  const std::size_t n = std::min(w.size(), a.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double re = a[k].re;
    const double im = a[k].im;
    // Squares of f32 values cannot overflow in double: the largest is about 1.2e77.
    sum += static_cast<double>(w[k]) * (im * im + re * re);
  }
  return static_cast<double>(grid.log_step()) * sum;
}

}  // namespace

MellinResult<Complex> MellinLogGrid::hilbert_inner_product(const MellinLogGrid& other) const {
  // Equal lengths keep the index into other.samples_ below in range, and equal lattices make
  // sample k of both grids belong to the same x.
  if (len() != other.len() || !same_bits(log_start_, other.log_start_) || !same_bits(log_step_, other.log_step_)) {
    return std::unexpected(MellinError::lattice_mismatch());
  }
  Complex sum{0.0f, 0.0f};
  const std::size_t n = std::min(weights_.size(), samples_.size());
  for (std::size_t k = 0; k < n; ++k) {
    const Complex a = samples_[k];
    const Complex b = other.samples_[k];
    // This is conj(a) * b. For a = 1 + 2i and b = 3 + 4i it gives 11 - 2i. Only this grid's
    // weights enter the sum, so swapping two grids with different windows can change more than the
    // sign of the imaginary part.
    const Complex x{a.re * b.re + a.im * b.im, a.re * b.im - a.im * b.re};
    sum = cadd(sum, cscale(weights_[k], x));
  }
  return cscale(log_step_, sum);
}

MellinResult<float> MellinLogGrid::hilbert_norm() const {
  Complex sum{0.0f, 0.0f};
  const std::size_t n = std::min(weights_.size(), samples_.size());
  for (std::size_t k = 0; k < n; ++k) {
    const Complex a = samples_[k];
    // The imaginary part cancels to zero for finite products but becomes NaN when they overflow,
    // which the finiteness test after the loop picks up.
    const Complex x{a.im * a.im + a.re * a.re, a.im * a.re - a.im * a.re};
    sum = cadd(sum, cscale(weights_[k], x));
  }
  const Complex v = cscale(log_step_, sum);
  // Catches overflow as well as results below the smallest normal f32, about 1.2e-38, including
  // exactly 0. A grid of zeros thus takes the double path too and still returns 0.
  if (!cfinite(v) || std::fabs(v.re) < std::numeric_limits<float>::min()) {
    const double wide = hilbert_norm_sqr_wide(*this);
    // Slightly negative sums down to -1e-6 are clamped to zero below; anything lower is an error.
    if (wide < -1e-6) return std::unexpected(MellinError::negative_inner_product({static_cast<float>(wide), 0.0f}));
    // The root is taken before narrowing to f32. One sample of 1e20 with weight and step 1 has the
    // square 1e40, too large for f32, but its root 1e20 fits.
    return static_cast<float>(std::sqrt(wide > 0.0 ? wide : 0.0));
  }
  // The same limit as on the double path, so both routes agree on which negative sums fail.
  if (v.re < -1e-6f) return std::unexpected(MellinError::negative_inner_product(v));
  const float re = std::isnan(v.re) ? 0.0f : std::max(v.re, 0.0f);
  return std::sqrt(re);
}

}  // namespace qn::frac
