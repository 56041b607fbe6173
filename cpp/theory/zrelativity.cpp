// Metric validation, block metric, curvature of the base metric, dimensional
// reduction, model assembly and the tensor bundle.
#include "theory/zrelativity.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "tensor/observe.h"
#include "tensor/op_attrs.h"
#include "theory/theory_events.h"

namespace qn::theory {

namespace {

constexpr const char* kTimes = "\xC3\x97";  // U+00D7

// Shortest round-trip decimal of `v`, always in positional notation.
std::string plain_decimal(double v) {
  // The shortest form of a double needs at most 24 characters, so to_chars cannot run out of room
  // and its error code is not examined.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Without an exponent the text is already positional. This also lets "inf" and "nan" through
  // unchanged, since neither contains an 'e'.
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in `mant`
  const auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // Shifts the decimal point by the exponent. For 1.5e-07 the digits are "15" and point is 1 - 7 =
  // -6, so six zeros go after "0." and the result is 0.00000015. For 1e+22 point is 23 and 22
  // zeros are appended to "1".
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// Mat4 is stored column by column, so row r of column c sits at r + 4 * c. The curvature arrays
// below use the opposite order, first index slowest, so the two index formulas must not be mixed.
double g_at(const Mat4& m, int r, int c) { return m[static_cast<std::size_t>(r + 4 * c)]; }

// First pair (r, c) whose mirrored entries differ by more than the tolerance.
template <class At>
bool is_symmetric(std::size_t n, At at) {
  // Visits both (r, c) and (c, r), which is redundant but harmless. The accessor must accept both
  // orders for indices below n, so callers have to establish squareness first.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      if (std::fabs(at(r, c) - at(c, r)) > kMetricTolerance) return false;
  return true;
}

// Copies the flat storage without reordering. A transposition would not matter to the callers
// here: a determinant is the same for the transpose, and the eigenvalue call comes after the
// symmetry check.
DenseMatrix mat4_dense(const Mat4& m) {
  DenseMatrix d = DenseMatrix::zeros(4, 4);
  for (std::size_t i = 0; i < 16; ++i) d.values[i] = m[i];
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors.

std::string MetricError::message() const {
  switch (kind) {
    case Kind::NonSymmetric:
      return "metric tensor must be symmetric (|g_{\xCE\xBC\xCE\xBD} - g_{\xCE\xBD\xCE\xBC}| < " +
             plain_decimal(tolerance) + ")";
    case Kind::NotInvertible:
      return "metric tensor is degenerate and cannot be inverted";
    case Kind::NotLorentzian:
      return "metric tensor is not Lorentzian (expected signature (-,+,+,+))";
    case Kind::NotSquare:
      return "metric tensor must be square but had shape " + std::to_string(rows) + kTimes + std::to_string(cols);
    case Kind::NotPositiveDefinite:
      return "internal metric tensor must be positive-definite";
    case Kind::CrossTermShape:
      return "cross-term block must have shape " + std::to_string(expected_rows) + kTimes +
             std::to_string(expected_cols) + " but had " + std::to_string(rows) + kTimes + std::to_string(cols);
    case Kind::NonPositiveWarp:
      return "warp factor must be strictly positive";
  }
  // Reached only if kind holds a value outside the cases above; it keeps the function from ending
  // without a return.
  return "metric error";
}

std::string reduction_error_message(const ReductionError& error) {
  // The generic lambda requires each alternative of ReductionError to offer message(), so a new
  // alternative without it fails to compile.
  return std::visit([](const auto& e) { return e.message(); }, error);
}

// ---------------------------------------------------------------------------
// Metrics.

std::expected<LorentzianMetric, MetricError> LorentzianMetric::create(const Mat4& components) {
  // The checks run from cheap to costly, and the order decides which error is reported. Symmetry
  // has to come before the eigenvalues, because symmetric_eigenvalues presumes a symmetric matrix.
  if (!is_symmetric(4, [&](std::size_t r, std::size_t c) { return components[r + 4 * c]; }))
    return std::unexpected(MetricError::non_symmetric(kMetricTolerance));
  auto inv = linalg::inverse4(components);
  if (!inv) return std::unexpected(MetricError::not_invertible());
  const std::vector<double> eig = linalg::symmetric_eigenvalues(mat4_dense(components));
  LorentzianMetric out;
  int pos = 0, neg = 0, zero = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // An eigenvalue within the tolerance of zero counts as zero and leads to rejection, even if
    // the inverse was computed. The entries of signature follow the order in which
    // symmetric_eigenvalues returns its values, not the order of the coordinates.
    if (eig[i] > kMetricTolerance) {
      ++pos;
      out.signature[i] = 1;
    } else if (eig[i] < -kMetricTolerance) {
      ++neg;
      out.signature[i] = -1;
    } else {
      ++zero;
      out.signature[i] = 0;
    }
  }
  // Exactly one negative and three positive directions are accepted. diag(-1, 1, 1, 1) passes,
  // while the opposite sign convention diag(1, -1, -1, -1) gives pos = 1 and neg = 3 and is
  // refused.
  if (pos != 3 || neg != 1 || zero != 0) return std::unexpected(MetricError::not_lorentzian());
  out.components = components;
  out.inverse = *inv;
  return out;
}

std::expected<LorentzianMetric, MetricError> LorentzianMetric::scaled(const LorentzianMetric& metric,
                                                                      double factor) {
  Mat4 c = metric.components;
  for (double& v : c) v *= factor;
  // Goes through create again so that inverse and signature match the scaled components. It can
  // fail for a valid input metric: a negative factor flips the signature, and a zero or very small
  // one brings the eigenvalues within the tolerance.
  return create(c);
}

double LorentzianMetric::determinant() const { return linalg::lu_determinant(mat4_dense(components)); }

// Square root of minus the determinant, which is negative for a Lorentzian signature. Scaling
// diag(-1, 1, 1, 1) by 4 gives a determinant of -256 and a volume element of 16. A determinant
// that is zero, positive or NaN yields nullopt.
std::optional<double> LorentzianMetric::volume_element() const {
  const double det = determinant();
  if (det < 0.0) return std::sqrt(-det);
  return std::nullopt;
}

std::expected<InternalMetric, MetricError> InternalMetric::create(const DenseMatrix& components) {
  // Squareness must be settled first, because the symmetry check uses the row count for both
  // indices and would read outside a non-square matrix.
  if (components.rows != components.cols)
    return std::unexpected(MetricError::not_square(components.rows, components.cols));
  if (!is_symmetric(components.rows, [&](std::size_t r, std::size_t c) { return components.at(r, c); }))
    return std::unexpected(MetricError::non_symmetric(kMetricTolerance));
  auto inv = linalg::inverse(components);
  if (!inv) return std::unexpected(MetricError::not_invertible());
  for (double e : linalg::symmetric_eigenvalues(components)) {
    // Written as a negated comparison so that a NaN eigenvalue is rejected too. Eigenvalues must
    // exceed the tolerance, not merely zero.
    if (!(e > kMetricTolerance)) return std::unexpected(MetricError::not_positive_definite());
  }
  return InternalMetric{components, std::move(*inv), false};
}

std::expected<MixedBlock, MetricError> MixedBlock::create(const DenseMatrix& matrix, std::size_t n) {
  // Rows run over the four base coordinates and columns over the n internal ones. The caller
  // supplies n, so it has to be the dimension of the internal metric this block will be joined
  // with.
  if (matrix.rows != 4 || matrix.cols != n)
    return std::unexpected(MetricError::cross_term_shape(4, n, matrix.rows, matrix.cols));
  return MixedBlock{matrix, false};
}

// Builds the (4 + n) by (4 + n) matrix with base coordinates first and internal ones from index 4.
// It has no failure path and takes the sizes on trust: the mixed matrix must be 4 by n for the
// same n as the internal metric. With n = 2 the result is 6 by 6, and internal entry (0, 1) lands
// at (4, 5).
BlockMetric BlockMetric::assemble(const LorentzianMetric& base, const InternalMetric& internal,
                                  const std::optional<MixedBlock>& mixed, const std::optional<WarpFactor>& warp) {
  const std::size_t n = internal.dimension();
  const std::size_t big = n + 4;
  BlockMetric out;
  out.internal = internal;
  // A missing mixed block becomes a 4 by n matrix of zeros, so later code can read out.mixed
  // without testing for presence.
  out.mixed = mixed ? *mixed : MixedBlock{DenseMatrix::zeros(4, n), false};
  out.warp = warp;
  // The base is kept unscaled next to the warp; the warp is applied just to the copy in block.
  // effective_metric relies on this, since storing a scaled base would apply the factor twice.
  out.base = base;
  out.block = DenseMatrix::zeros(big, big);
  const double s = warp ? warp->value : 1.0;
  // The warp multiplies the 4 by 4 base part alone. The internal part and the cross terms are
  // copied as given.
  for (int mu = 0; mu < 4; ++mu)
    for (int nu = 0; nu < 4; ++nu) out.block.at(mu, nu) = s * g_at(base.components, mu, nu);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) out.block.at(4 + a, 4 + b) = internal.components.at(a, b);
  for (std::size_t mu = 0; mu < 4; ++mu) {
    for (std::size_t a = 0; a < n; ++a) {
      const double v = out.mixed.matrix.at(mu, a);
      out.block.at(mu, 4 + a) = v;
      // Writing the cross term to both mirrored places keeps the assembled matrix symmetric. With
      // n = 2, mixed entry (3, 1) goes to (3, 5) and (5, 3).
      out.block.at(4 + a, mu) = v;
    }
  }
  return out;
}

std::expected<LorentzianMetric, MetricError> BlockMetric::effective_metric() const {
  // Starts from the stored base, not from the top-left part of block, and validates the metric
  // anew. The error path therefore matters even for a base that was accepted earlier, because
  // scaling can spoil it.
  if (warp) return LorentzianMetric::scaled(base, warp->value);
  return LorentzianMetric::create(base.components);
}

Manifold base_spacetime_manifold() { return Manifold{"Z", {Chart{"global", {"t", "x", "y", "z"}}}}; }

// Names the coordinates z0, z1 and so on in a single chart. For n = 0 the chart exists but is
// empty, so coordinate_count gives 0, the same answer as for a manifold without charts.
Manifold internal_manifold(std::size_t n) {
  Chart chart{"chart", {}};
  for (std::size_t i = 0; i < n; ++i) {
    std::string name(1, 'z');
    name += std::to_string(i);
    chart.coordinates.push_back(std::move(name));
  }
  return Manifold{"Z-internal", {std::move(chart)}};
}

std::size_t coordinate_count(const Manifold& manifold) {
  // Looks at the first chart alone and so presumes that the charts of one manifold share a
  // dimension.
  return manifold.charts.empty() ? 0 : manifold.charts.front().coordinates.size();
}

// ---------------------------------------------------------------------------
// Curvature.

SymmetryKind SymmetryKind::parse(const std::optional<std::string>& text) {
  // Absent and empty text both give the default kind. Other text is matched exactly, including
  // case, and an unknown word is not an error: it becomes the custom tag with the text preserved.
  if (!text || text->empty()) return SymmetryKind{};
  if (*text == "static_spherical") return {SymmetryTag::StaticSpherical, *text};
  if (*text == "homogeneous_isotropic") return {SymmetryTag::HomogeneousIsotropic, *text};
  return {SymmetryTag::CustomSymmetry, *text};
}

TopologyKind TopologyKind::parse(const std::optional<std::string>& text) {
  if (!text || text->empty()) return TopologyKind{};
  if (*text == "r4") return {TopologyTag::R4, *text};
  if (*text == "r3xs1") return {TopologyTag::R3xS1, *text};
  return {TopologyTag::CustomTopology, *text};
}

BoundaryKind BoundaryKind::parse(const std::string& text) {
  // Unlike the two parsers above, this one has no default for empty text, which ends up as a
  // custom boundary with an empty label.
  if (text == "asymptotically_flat") return {BoundaryTag::AsymptoticallyFlat, text};
  if (text == "regularity") return {BoundaryTag::Regularity, text};
  if (text == "periodic") return {BoundaryTag::Periodic, text};
  return {BoundaryTag::CustomBoundary, text};
}

namespace {
constexpr std::size_t i3(int a, int b, int c) { return static_cast<std::size_t>(16 * a + 4 * b + c); }
constexpr std::size_t i4(int a, int b, int c, int d) { return static_cast<std::size_t>(64 * a + 16 * b + 4 * c + d); }
}  // namespace

// Christoffel symbols of the second kind, stored as gamma[l, m, n] with the upper index first.
// d[a, b, c] is the derivative along a of g_bc. For a diagonal metric with g_11 = 1, g_22 = 4 and
// d[1, 2, 2] = 4 as its sole derivative, gamma[1, 2, 2] is 0.5 * 1 * -4 = -2 and gamma[2, 1, 2] is
// 0.5 * 0.25 * 4 = 0.5.
Rank3 christoffel_symbols(const LorentzianMetric& metric, const Rank3& d) {
  Rank3 gamma{};
  for (int l = 0; l < 4; ++l)
    for (int m = 0; m < 4; ++m)
      for (int n = 0; n < 4; ++n) {
        double sum = 0.0;
        for (int s = 0; s < 4; ++s)
          sum += g_at(metric.inverse, l, s) * ((d[i3(m, n, s)] + d[i3(n, m, s)]) - d[i3(s, m, n)]);
        gamma[i3(l, m, n)] = 0.5 * sum;
      }
  return gamma;
}

Rank4 christoffel_derivatives(const LorentzianMetric& metric, const Rank3& d, const Rank4& h) {
  // d_r g^ls = - g^la d_r g_ab g^bs
  Rank3 dinv{};
  // Getting the derivative of the inverse from d spares the caller from supplying it. With g_22 =
  // 4 in a diagonal metric and d[1, 2, 2] = 4, the entry dinv[1, 2, 2] is -(0.25 * 4 * 0.25) =
  // -0.25.
  for (int r = 0; r < 4; ++r)
    for (int l = 0; l < 4; ++l)
      for (int s = 0; s < 4; ++s) {
        double sum = 0.0;
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) sum += g_at(metric.inverse, l, a) * d[i3(r, a, b)] * g_at(metric.inverse, b, s);
        dinv[i3(r, l, s)] = -sum;
      }
  Rank4 dgamma{};
  for (int r = 0; r < 4; ++r)
    for (int l = 0; l < 4; ++l)
      for (int m = 0; m < 4; ++m)
        for (int n = 0; n < 4; ++n) {
          double sum = 0.0;
          for (int s = 0; s < 4; ++s) {
            // Product rule on the Christoffel formula: the first term differentiates the inverse
            // metric, the second the bracket. h[r, m, n, s] is the second derivative of g_ns along
            // r and m, and the bracket must keep the same index pattern as in christoffel_symbols.
            sum += dinv[i3(r, l, s)] * ((d[i3(m, n, s)] + d[i3(n, m, s)]) - d[i3(s, m, n)]) +
                   g_at(metric.inverse, l, s) * ((h[i4(r, m, n, s)] + h[i4(r, n, m, s)]) - h[i4(r, s, m, n)]);
          }
          // The derivative direction is the first index here, followed by the upper index and the
          // two lower ones. riemann_tensor depends on this order.
          dgamma[i4(r, l, m, n)] = 0.5 * sum;
        }
  return dgamma;
}

// Stores the tensor with its first index up, as riem[r, s, m, n]. Exchanging m and n changes the
// sign of both the derivative part and the product sum, so entries with m equal to n vanish for
// finite input.
Rank4 riemann_tensor(const Rank3& gamma, const Rank4& dgamma) {
  Rank4 riem{};
  for (int r = 0; r < 4; ++r)
    for (int s = 0; s < 4; ++s)
      for (int m = 0; m < 4; ++m)
        for (int n = 0; n < 4; ++n) {
          double sum = 0.0;
          for (int l = 0; l < 4; ++l)
            sum += gamma[i3(r, l, m)] * gamma[i3(l, s, n)] - gamma[i3(r, l, n)] * gamma[i3(l, s, m)];
          riem[i4(r, s, m, n)] = (dgamma[i4(m, r, s, n)] - dgamma[i4(n, r, s, m)]) + sum;
        }
  return riem;
}

// The steps feed each other: Christoffel symbols, their derivatives, Riemann, Ricci, then the
// scalar, which the Einstein tensor and the invariants need. d and h must be derivatives of this
// same metric at the same point; nothing here checks that.
CurvatureSummary CurvatureSummary::compute(Manifold base_manifold, const LorentzianMetric& metric, const Rank3& d,
                                           const Rank4& h, SymmetryKind symmetry, TopologyKind topology,
                                           std::vector<BoundaryKind> boundary_conditions) {
  CurvatureSummary out;
  out.base_manifold = std::move(base_manifold);
  out.boundary_conditions = std::move(boundary_conditions);
  out.symmetry = std::move(symmetry);
  out.topology = std::move(topology);
  out.metric = metric;
  out.christoffel = christoffel_symbols(metric, d);
  const Rank4 dgamma = christoffel_derivatives(metric, d, h);
  out.riemann = riemann_tensor(out.christoffel, dgamma);
  for (int s = 0; s < 4; ++s)
    for (int n = 0; n < 4; ++n) {
      double sum = 0.0;
      // Contracts the upper index with the third one. Contracting with the fourth instead would
      // flip the sign of Ricci and of what is built from it.
      for (int r = 0; r < 4; ++r) sum += out.riemann[i4(r, s, r, n)];
      out.ricci[static_cast<std::size_t>(4 * s + n)] = sum;
    }
  double scalar = 0.0;
  for (int s = 0; s < 4; ++s)
    for (int n = 0; n < 4; ++n) scalar += g_at(metric.inverse, s, n) * out.ricci[static_cast<std::size_t>(4 * s + n)];
  out.scalar_curvature = scalar;
  for (int s = 0; s < 4; ++s)
    for (int n = 0; n < 4; ++n) {
      const std::size_t k = static_cast<std::size_t>(4 * s + n);
      // Ricci minus half the scalar times the metric with lower indices. The result is stored row
      // by row at 4 * s + n, which is how the model assembly reads it back.
      out.einstein[k] = out.ricci[k] - g_at(metric.components, s, n) * (scalar * 0.5);
    }
  double rsq = 0.0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        rsq += g_at(metric.inverse, a, c) * out.ricci[static_cast<std::size_t>(4 * a + b)] *
               out.ricci[static_cast<std::size_t>(4 * c + b)];
  out.ricci_square = rsq;
  // Lower the first index, then raise all four, one index at a time.
  Rank4 low{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        for (int e = 0; e < 4; ++e) {
          double sum = 0.0;
          for (int r = 0; r < 4; ++r) sum += g_at(metric.components, a, r) * out.riemann[i4(r, b, c, e)];
          low[i4(a, b, c, e)] = sum;
        }
  Rank4 up = low;
  // One index per pass takes 4 * 256 * 4 = 4096 products, against 256 * 256 = 65536 for raising
  // all four in a single sum. Each pass reads up and writes next, so partly raised entries never
  // enter the sums.
  for (int axis = 0; axis < 4; ++axis) {
    Rank4 next{};
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int c = 0; c < 4; ++c)
          for (int e = 0; e < 4; ++e) {
            int idx[4] = {a, b, c, e};
            // The target index must be saved before the inner loop, which overwrites idx[axis]
            // with the summation index.
            const int fixed = idx[axis];
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
              idx[axis] = k;
              sum += g_at(metric.inverse, fixed, k) * up[i4(idx[0], idx[1], idx[2], idx[3])];
            }
            next[i4(a, b, c, e)] = sum;
          }
    up = next;
  }
  double kr = 0.0;
  // Full contraction of the all-lower with the all-upper tensor. Both use the same flat layout, so
  // a single loop pairs matching entries.
  for (std::size_t i = 0; i < 256; ++i) kr += low[i] * up[i];
  out.kretschmann = kr;
  out.invariants = WeylInvariants::compute(out.riemann, metric, out.ricci, scalar);
  return out;
}

// ---------------------------------------------------------------------------
// Dimensional reduction.

FieldStatistics FieldStatistics::of(const double* values, std::size_t n) {
  FieldStatistics st;
  double sum_abs = 0.0;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = values[i];
    // False for NaN as well as for both infinities, so such values are counted but kept out of the
    // sums. For {3, -4, NaN} this gives finite = 2, non_finite = 1, a mean of 3.5, a maximum of 4
    // and a norm of 5.
    if (std::fabs(x) < std::numeric_limits<double>::infinity()) {
      ++st.finite;
      const double a = std::fabs(x);
      sum_abs += a;
      sum_sq += x * x;
      if (a > st.abs_max) st.abs_max = a;
    } else {
      ++st.non_finite;
    }
  }
  st.abs_mean = st.finite == 0 ? 0.0 : sum_abs / static_cast<double>(st.finite);
  st.frobenius_norm = std::sqrt(sum_sq);
  return st;
}

namespace {

FieldStatistics stats_of(const DenseMatrix& m) { return FieldStatistics::of(m.values.data(), m.values.size()); }

// The prefix keeps several summaries apart in one flat record. The counts are optional so that a
// record can carry them for its main matrix alone.
void put_stats(tensor::MetaValue& d, const char* prefix, const FieldStatistics& st, bool counts) {
  const std::string p(prefix);
  if (counts) {
    d.put_uint(p + "_finite", st.finite);
    d.put_uint(p + "_non_finite", st.non_finite);
  }
  d.put_f64(p + "_abs_mean", st.abs_mean);
  d.put_f64(p + "_abs_max", st.abs_max);
  d.put_f64(p + "_frobenius_norm", st.frobenius_norm);
}

}  // namespace

// Validates first and reports last: the two events are emitted after the final check, so a failed
// reduction leaves no trace of them. When several inputs are bad, the metric error wins over the
// shape error, and that one over the volume error.
std::expected<DimensionalReduction, ReductionError> reduce_dimensions(const ZRelativityGeometry& geometry,
                                                                      double gravitational_constant,
                                                                      double internal_volume) {
  const BlockMetric& bm = geometry.metric;
  auto effective = bm.effective_metric();
  if (!effective) return std::unexpected(ReductionError(effective.error()));
  const std::size_t nc = coordinate_count(geometry.internal_manifold);
  DimensionalReduction out;
  out.gauge_field = bm.mixed.matrix;
  // Ties the manifold to the matrices: the gauge field needs one column per coordinate of the
  // first internal chart, which BlockMetric::assemble has no way to check.
  if (out.gauge_field.rows != 4 || out.gauge_field.cols != nc) {
    return std::unexpected(
        ReductionError(MetricError::cross_term_shape(4, nc, out.gauge_field.rows, out.gauge_field.cols)));
  }
  out.scalar_moduli = bm.internal;
  // The negated form rejects NaN along with zero and negative volumes, before the volume is used
  // as a divisor.
  if (!(internal_volume > 0.0)) return std::unexpected(ReductionError(InternalVolumeError{}));
  // A larger internal volume weakens gravity in the reduced theory: a constant of 6 with a volume
  // of 2 gives 3.
  out.effective_newton_constant = gravitational_constant / internal_volume;
  out.effective_metric = *effective;
  const double warp_scale = bm.warp ? bm.warp->value : 1.0;

  const FieldStatistics block_st = stats_of(bm.block);
  const FieldStatistics eff_st = FieldStatistics::of(out.effective_metric.components.data(), 16);
  const FieldStatistics gauge_st = stats_of(out.gauge_field);
  const FieldStatistics scalar_st = stats_of(out.scalar_moduli.components);

  const std::size_t big = bm.internal.components.rows + 4;
  tensor::emit_op_event("zrelativity_dimensional_reduction", {big, big}, {nc + 4, nc + 4});
  // The record passed here holds references to locals, including out, so it is good only for the
  // duration of this call. The summaries have to be computed beforehand.
  emit_zrelativity_dimensional_reduction_metadata(
      "zrelativity_dimensional_reduction",
      {geometry, warp_scale, internal_volume, out, block_st, eff_st, gauge_st, scalar_st});
  return out;
}

// ---------------------------------------------------------------------------
// Model.

std::expected<ZRelativityModel, ReductionError> ZRelativityModel::assemble(
    ZRelativityGeometry geometry, CurvatureSummary curvature, double gravitational_constant, double speed_of_light,
    double internal_volume, double cosmological_constant) {
  // Runs first because it performs the validation; a failure is passed on before any part of the
  // model is built. On success its own events precede those of the assembly.
  auto reduction = reduce_dimensions(geometry, gravitational_constant, internal_volume);
  if (!reduction) return std::unexpected(reduction.error());
  const BlockMetric& bm = geometry.metric;
  const std::size_t big = bm.block.rows;
  const std::size_t n = bm.internal.components.rows;
  const double lambda = cosmological_constant;
  DenseMatrix f = DenseMatrix::zeros(big, big);
  for (int mu = 0; mu < 4; ++mu)
    for (int nu = 0; nu < 4; ++nu)
      f.at(mu, nu) = curvature.einstein[static_cast<std::size_t>(4 * mu + nu)] +
                     lambda * g_at(reduction->effective_metric.components, mu, nu);
  // The internal part and the cross terms get just the cosmological term, so with lambda = 0
  // everything outside the base part is zero.
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) f.at(4 + a, 4 + b) = lambda * bm.internal.components.at(a, b);
  for (std::size_t mu = 0; mu < 4; ++mu)
    for (std::size_t a = 0; a < n; ++a) {
      const double v = lambda * bm.mixed.matrix.at(mu, a);
      f.at(mu, 4 + a) = v;
      f.at(4 + a, mu) = v;
    }
  const double c2 = speed_of_light * speed_of_light;
  // The speed of light enters to the fourth power as c2 * c2 and must not be zero. The effective
  // constant is used, so the internal volume is already accounted for here.
  const double kappa = 25.132741228718345 * reduction->effective_newton_constant / (c2 * c2);
  const FieldStatistics lhs = stats_of(f);

  ZRelativityModel model;
  // From here on bm refers into a moved-from geometry. The field equation and its statistics have
  // to be finished before this line, and later code reads from model instead.
  model.geometry = std::move(geometry);
  model.curvature = std::move(curvature);
  model.gauge_field = std::move(reduction->gauge_field);
  model.scalar_moduli = std::move(reduction->scalar_moduli);
  model.effective_metric = reduction->effective_metric;
  model.effective_newton_constant = reduction->effective_newton_constant;
  model.field_equation = std::move(f);
  model.field_prefactor = kappa;

  const std::size_t total = model.total_dimension();
  tensor::emit_op_event("zrelativity_model_assemble", {total, total}, {total, total});
  emit_zrelativity_model_assemble_metadata("zrelativity_model_assemble",
                                           {model, internal_volume, cosmological_constant, lhs});
  return model;
}

double ZRelativityModel::internal_volume_density() const {
  // The determinant as it stands, without a square root. It does not depend on the internal volume
  // passed to assemble, which is a separate input.
  return linalg::determinant(geometry.metric.internal.components);
}

// Fills the vector row by row while reading through at(), so the result does not depend on how
// DenseMatrix is laid out. Entries are narrowed from double to float, losing precision beyond
// about seven digits.
tensor::Result<tensor::Tensor> matrix_to_tensor(const DenseMatrix& matrix) {
  std::vector<float> values(matrix.rows * matrix.cols);
  for (std::size_t r = 0; r < matrix.rows; ++r)
    for (std::size_t c = 0; c < matrix.cols; ++c)
      values[r * matrix.cols + c] = static_cast<float>(matrix.at(r, c));
  return tensor::Tensor::from_vec(matrix.rows, matrix.cols, std::move(values));
}

tensor::Result<tensor::Tensor> ZRelativityModel::block_metric_tensor() const {
  return matrix_to_tensor(geometry.metric.block);
}

tensor::Result<tensor::Tensor> ZRelativityModel::effective_metric_tensor() const {
  std::vector<float> values(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      values[static_cast<std::size_t>(4 * r + c)] = static_cast<float>(g_at(effective_metric.components, r, c));
  return tensor::Tensor::from_vec(4, 4, std::move(values));
}

tensor::Result<tensor::Tensor> ZRelativityModel::gauge_field_tensor() const { return matrix_to_tensor(gauge_field); }

tensor::Result<tensor::Tensor> ZRelativityModel::scalar_moduli_tensor() const {
  return matrix_to_tensor(scalar_moduli.components);
}

tensor::Result<tensor::Tensor> ZRelativityModel::field_equation_tensor() const {
  return matrix_to_tensor(field_equation);
}

tensor::Result<ZRelativityTensorBundle> ZRelativityModel::tensor_bundle() const {
  ZRelativityTensorBundle bundle;
  // The warp becomes a 1 by 1 tensor only when there is one; otherwise the optional stays empty,
  // and the counts below drop by one.
  if (has_warp()) {
    auto w = tensor::Tensor::from_vec(1, 1, {static_cast<float>(geometry.metric.warp->value)});
    if (!w) return std::unexpected(w.error());
    bundle.warp = std::move(*w);
  }
  // Stores a finished tensor in its slot or hands back the error. The first failure returns at
  // once, so a partly filled bundle never reaches the caller and no event is emitted for it.
  auto take = [](tensor::Result<tensor::Tensor> r, tensor::Tensor& slot) -> tensor::Status {
    if (!r) return std::unexpected(r.error());
    slot = std::move(*r);
    return {};
  };
  if (auto s = take(block_metric_tensor(), bundle.block_metric); !s) return std::unexpected(s.error());
  if (auto s = take(effective_metric_tensor(), bundle.effective_metric); !s) return std::unexpected(s.error());
  if (auto s = take(gauge_field_tensor(), bundle.gauge_field); !s) return std::unexpected(s.error());
  if (auto s = take(scalar_moduli_tensor(), bundle.scalar_moduli); !s) return std::unexpected(s.error());
  if (auto s = take(field_equation_tensor(), bundle.field_equation); !s) return std::unexpected(s.error());
  bundle.internal_volume_density = static_cast<float>(internal_volume_density());
  bundle.field_prefactor = static_cast<float>(field_prefactor);

  const tensor::Tensor* parts[] = {&bundle.block_metric, &bundle.effective_metric, &bundle.gauge_field,
                                   &bundle.scalar_moduli, &bundle.field_equation};
  std::uint64_t total_values = bundle.warp ? 1 : 0;
  for (const tensor::Tensor* t : parts) {
    const std::uint64_t v = tensor::saturating_product(t->rows(), t->cols());
    // Comparing against the maximum minus v avoids a sum that would wrap. For two internal
    // dimensions the parts hold 36 + 16 + 8 + 4 + 36 = 100 values, or 101 with a warp.
    total_values = total_values > std::numeric_limits<std::uint64_t>::max() - v
                       ? std::numeric_limits<std::uint64_t>::max()
                       : total_values + v;
  }
  const std::uint64_t tensor_count = bundle.warp ? 6 : 5;
  const std::size_t big = total_dimension();
  // The output shape is the tensor count by the value total, not the shape of a real tensor. The
  // lower bound of 1 keeps the second extent from being zero.
  tensor::emit_op_event("zrelativity_tensor_bundle", {big, big},
                        {static_cast<std::size_t>(tensor_count),
                         static_cast<std::size_t>(std::max<std::uint64_t>(total_values, 1))});
  emit_zrelativity_tensor_bundle_metadata("zrelativity_tensor_bundle", {*this, bundle, tensor_count, total_values});
  return bundle;
}

// ---------------------------------------------------------------------------
// Metadata events.

void emit_zrelativity_dimensional_reduction_metadata(std::string_view op_name,
                                                     const ZRelativityDimensionalReductionFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZRelativityGeometry& geometry = facts.geometry;
    const BlockMetric& bm = geometry.metric;
    const DimensionalReduction& out = facts.reduction;
    // internal_dim comes from the chart, while total_dim comes from the internal matrix. They
    // differ by exactly 4 only when chart and matrix agree.
    const std::size_t nc = coordinate_count(geometry.internal_manifold);
    const std::size_t big = bm.internal.components.rows + 4;
    const double warp_scale = facts.warp_scale;
    const double internal_volume = facts.internal_volume;
    const FieldStatistics& block_st = facts.block_summary;
    const FieldStatistics& eff_st = facts.effective_summary;
    const FieldStatistics& gauge_st = facts.gauge_summary;
    const FieldStatistics& scalar_st = facts.scalar_summary;
    tensor::MetaValue d = tensor::attrs::core_object("zrelativity_dimensional_reduction");
    auto num = [&d](std::string_view key, double v) { tensor::attrs::put_number_or_zero(d, key, v); };
    d.put_uint("base_dim", 4);
    d.put_uint("internal_dim", nc);
    d.put_uint("total_dim", big);
    d.put_uint("spacetime_patches", geometry.base_manifold.charts.size());
    d.put_uint("internal_patches", geometry.internal_manifold.charts.size());
    d.put_bool("has_warp", bm.warp.has_value());
    num("warp_scale", warp_scale);
    // The presence test has to come first, since it guards the access through the optional.
    d.put_bool("learnable_warp", bm.warp.has_value() && bm.warp->learnable);
    d.put_bool("learnable_mixed", bm.mixed.learnable);
    d.put_bool("learnable_internal", bm.internal.learnable);
    num("internal_volume", internal_volume);
    num("internal_volume_density", linalg::determinant(bm.internal.components));
    num("effective_newton_constant", out.effective_newton_constant);
    const double det = linalg::lu_determinant(mat4_dense(out.effective_metric.components));
    num("effective_metric_determinant", det);
    // Uses the same rule as LorentzianMetric::volume_element, but writes 0 where that method
    // returns nullopt.
    num("effective_volume_element", det < 0.0 ? std::sqrt(-det) : 0.0);
    put_stats(d, "block", block_st, true);
    put_stats(d, "effective", eff_st, false);
    put_stats(d, "gauge", gauge_st, false);
    put_stats(d, "scalar", scalar_st, false);
    // reduce_dimensions copies the scalar moduli from the internal metric, so for its results this
    // equals internal_volume_density above.
    num("scalar_volume_density", linalg::determinant(out.scalar_moduli.components));
    return d;
  });
}

void emit_zrelativity_model_assemble_metadata(std::string_view op_name, const ZRelativityModelAssembleFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZRelativityModel& model = facts.model;
    // Sizes are taken from the finished model, because the geometry passed to assemble has been
    // moved into it by now.
    const std::size_t total = model.total_dimension();
    const double internal_volume = facts.internal_volume;
    const double cosmological_constant = facts.cosmological_constant;
    const FieldStatistics& lhs = facts.lhs_summary;
    tensor::MetaValue d = tensor::attrs::core_object("zrelativity_model_assemble");
    auto num = [&d](std::string_view key, double v) { tensor::attrs::put_number_or_zero(d, key, v); };
    d.put_uint("base_dim", 4);
    d.put_uint("internal_dim", model.internal_dimension());
    d.put_uint("total_dim", total);
    num("internal_volume", internal_volume);
    num("cosmological_constant", cosmological_constant);
    num("field_prefactor", model.field_prefactor);
    num("effective_newton_constant", model.effective_newton_constant);
    d.put_bool("learnable_warp", model.learnable_warp());
    d.put_bool("learnable_mixed", model.learnable_mixed());
    d.put_bool("learnable_internal", model.learnable_internal());
    d.put_uint("boundary_conditions", model.curvature.boundary_conditions.size());
    d.put_uint("spacetime_patches", model.geometry.base_manifold.charts.size());
    d.put_uint("internal_patches", model.geometry.internal_manifold.charts.size());
    d.put_bool("has_warp", model.has_warp());
    d.put_uint("lhs_rows", model.field_equation.rows);
    d.put_uint("lhs_cols", model.field_equation.cols);
    put_stats(d, "lhs", lhs, true);
    // These three are read from the invariants record, not from the fields CurvatureSummary itself
    // holds for the same quantities. A summary filled by other means than compute must set both.
    num("base_scalar_curvature", model.curvature.invariants.scalar_curvature);
    num("base_kretschmann", model.curvature.invariants.kretschmann);
    num("base_ricci_square", model.curvature.invariants.ricci_square);
    return d;
  });
}

void emit_zrelativity_tensor_bundle_metadata(std::string_view op_name, const ZRelativityTensorBundleFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const ZRelativityModel& model = facts.model;
    const ZRelativityTensorBundle& bundle = facts.bundle;
    const std::uint64_t tensor_count = facts.tensor_count;
    const std::uint64_t total_values = facts.total_values;
    const std::size_t big = model.total_dimension();
    tensor::MetaValue d = tensor::attrs::core_object("zrelativity_tensor_bundle");
    auto num = [&d](std::string_view key, double v) { tensor::attrs::put_number_or_zero(d, key, v); };
    d.put_uint("base_dim", 4);
    d.put_uint("internal_dim", model.internal_dimension());
    d.put_uint("total_dim", big);
    d.put_uint("tensor_count", tensor_count);
    d.put_uint("total_values", total_values);
    d.put_bool("has_warp", bundle.warp.has_value());
    d.put_bool("learnable_warp", model.learnable_warp());
    d.put_bool("learnable_mixed", model.learnable_mixed());
    d.put_bool("learnable_internal", model.learnable_internal());
    // The bundle holds floats, so the value widened here carries float rounding and can differ
    // slightly from the double of the same name in the reduction record.
    num("internal_volume_density", static_cast<double>(bundle.internal_volume_density));
    num("field_prefactor", static_cast<double>(bundle.field_prefactor));
    // A null pointer stands for a missing tensor and is written as 0 by 0, so the record has the
    // same keys with and without a warp.
    auto shape = [&d](const std::string& p, const tensor::Tensor* t) {
      d.put_uint(p + "_rows", t ? t->rows() : 0);
      d.put_uint(p + "_cols", t ? t->cols() : 0);
    };
    shape("block", &bundle.block_metric);
    shape("effective", &bundle.effective_metric);
    shape("gauge", &bundle.gauge_field);
    shape("scalar", &bundle.scalar_moduli);
    shape("field", &bundle.field_equation);
    shape("warp", bundle.warp ? &*bundle.warp : nullptr);
    return d;
  });
}

}  // namespace qn::theory
