// Scalar curvature invariants and the self-dual analysis of the Weyl tensor:
// the bivector form of C projected onto the two complex three-dimensional
// subspaces, the invariants I and J of the self-dual part and its eigenvalues
// in closed form. Fixed-size arrays throughout; nothing allocates.
#include <algorithm>
#include <cmath>
#include <utility>

#include "theory/zrelativity.h"

namespace qn::theory {

namespace {

// One absolute cut-off serves both as the flatness test on curvature components and as the
// degeneracy test on the cubic, so it doesn't scale with the size of the input.
constexpr double kZero = 1e-12;
constexpr double kTinyRoot = 1e-24;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kHalfSqrt3 = 0.8660254037844386;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

// Row-major with the last index fastest: (1, 2, 3, 0) lands at 64 + 32 + 12 + 0 = 108. Mat4 is
// column-major instead and must go through g_at, while Rank2 is read as 4 * a + b; mixing these up
// goes unnoticed on symmetric data.
constexpr std::size_t i4(int a, int b, int c, int d) { return static_cast<std::size_t>(64 * a + 16 * b + 4 * c + d); }
double g_at(const Mat4& m, int r, int c) { return m[static_cast<std::size_t>(r + 4 * c)]; }

// Bivector order of the 6 x 6 Weyl matrix.
constexpr int kBivector[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// P+ (6 x 3, row-major); P- is its conjugate.
std::array<Complex, 18> projector(bool self_dual) {
  std::array<Complex, 18> p{};
  const double s = self_dual ? 1.0 : -1.0;
  // Column k pairs the time-space bivector {0, k+1} with the purely spatial one on the other two
  // axes: {0,1} with {2,3}, {0,2} with {1,3}, {0,3} with {1,2}. The middle pair takes the opposite
  // sign because {1,3} runs against the cyclic order 3, 1. Each column has unit norm, 1/2 + 1/2.
  // The row numbers follow kBivector, so the two must change together.
  p[0 * 3 + 0] = kInvSqrt2;
  p[1 * 3 + 1] = kInvSqrt2;
  p[2 * 3 + 2] = kInvSqrt2;
  p[3 * 3 + 2] = Complex(0.0, s * kInvSqrt2);
  p[4 * 3 + 1] = Complex(0.0, -s * kInvSqrt2);
  p[5 * 3 + 0] = Complex(0.0, s * kInvSqrt2);
  return p;
}

// Q = P^H W P, then symmetrised off the diagonal.
ComplexMat3 project(const std::array<double, 36>& w, bool self_dual) {
  const std::array<Complex, 18> p = projector(self_dual);
  std::array<Complex, 18> t{};
  // The product is split in two: t = W P (6 x 3) first, then P^H t, with the conjugate applied
  // only to the left factor.
  for (int a = 0; a < 6; ++a)
    for (int k = 0; k < 3; ++k) {
      Complex sum{};
      for (int b = 0; b < 6; ++b) sum += w[static_cast<std::size_t>(6 * a + b)] * p[static_cast<std::size_t>(3 * b + k)];
      t[static_cast<std::size_t>(3 * a + k)] = sum;
    }
  ComplexMat3 q{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      Complex sum{};
      for (int d = 0; d < 6; ++d)
        sum += std::conj(p[static_cast<std::size_t>(3 * d + i)]) * t[static_cast<std::size_t>(3 * d + k)];
      q[static_cast<std::size_t>(3 * i + k)] = sum;
    }
  // The mean is taken without a conjugate and written to both places, so q[i][k] equals q[k][i]
  // exactly; the diagonal stays as computed.
  for (int i = 0; i < 3; ++i)
    for (int k = i + 1; k < 3; ++k) {
      const Complex m = (q[static_cast<std::size_t>(3 * i + k)] + q[static_cast<std::size_t>(3 * k + i)]) / 2.0;
      q[static_cast<std::size_t>(3 * i + k)] = m;
      q[static_cast<std::size_t>(3 * k + i)] = m;
    }
  return q;
}

// Determinant by LU with partial pivoting on a fixed-size copy.
double lu_determinant4(const Mat4& m) {
  std::array<double, 16> a = m;  // column-major; the determinant is transpose-invariant
  const auto at = [&a](int r, int c) -> double& { return a[static_cast<std::size_t>(r + 4 * c)]; };
  double det = 1.0;
  for (int k = 0; k < 4; ++k) {
    int pivot = k;
    for (int r = k + 1; r < 4; ++r)
      if (std::fabs(at(r, k)) > std::fabs(at(pivot, k))) pivot = r;
    // The pivot is the largest entry left in the column, so an exact zero means the whole rest of
    // the column is zero and the matrix is singular. Returning here also avoids the division by
    // at(k, k) below.
    if (at(pivot, k) == 0.0) return 0.0;
    if (pivot != k) {
      for (int c = 0; c < 4; ++c) std::swap(at(k, c), at(pivot, c));
      // Each row swap flips the sign of the determinant; the product of the pivots supplies the
      // rest. For diag(-1, 1, 1, 1) no swap happens and the result is -1.
      det = -det;
    }
    det *= at(k, k);
    for (int r = k + 1; r < 4; ++r) {
      // The factor is taken before the inner loop, which starts at column k and so overwrites
      // at(r, k).
      const double f = at(r, k) / at(k, k);
      for (int c = k; c < 4; ++c) at(r, c) -= f * at(k, c);
    }
  }
  return det;
}

// Gives 0 when an index repeats, otherwise the parity of the number of inversions: (1, 0, 2, 3)
// has one and yields -1, (1, 2, 0, 3) has two and yields +1.
int permutation_sign(int a, int b, int c, int d) {
  int p[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (p[i] == p[j]) return 0;
  int sign = 1;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (p[i] > p[j]) sign = -sign;
  return sign;
}

// Principal square root with the sign rules for signed zeros and NaN parts.
Complex principal_sqrt(Complex z) {
  const double re = z.real();
  const double im = z.imag();
  if (im != 0.0 || std::isnan(im)) {
    if (re != 0.0 || std::isnan(re)) {
      // Halving an angle from [-pi, pi] keeps it within [-pi/2, pi/2], which is what makes the
      // real part of the root non-negative.
      const double phi = std::atan2(im, re);
      const double mag = std::sqrt(std::hypot(re, im));
      return {mag * std::cos(phi / 2.0), mag * std::sin(phi / 2.0)};
    }
    // On the imaginary axis both parts have the same size, sqrt(|im| / 2): 2i gives 1 + i and -2i
    // gives 1 - i, without the rounding of cos and sin.
    const double h = std::sqrt(std::fabs(im) / 2.0);
    return {h, std::signbit(im) ? -h : h};
  }
  // On the negative real axis the sign of the zero imaginary part picks the side of the branch
  // cut: -4 + 0i gives 2i, -4 - 0i gives -2i. Testing the sign bit sends -0.0 this way too.
  if (std::signbit(re)) {
    const double h = std::sqrt(-re);
    return {0.0, std::signbit(im) ? -h : h};
  }
  return {std::sqrt(re), 0.0};
}

// Takes a third of the principal argument, so a negative real number doesn't give its real cube
// root: -8 + 0i yields about 1 + 1.732i, where std::cbrt in real_roots yields -2.
Complex principal_cbrt(Complex z) {
  if (z.real() == 0.0 && z.imag() == 0.0) return {0.0, 0.0};
  const double mag = std::pow(std::hypot(z.real(), z.imag()), 1.0 / 3.0);
  const double phi = std::atan2(z.imag(), z.real());
  return {mag * std::cos(phi / 3.0), mag * std::sin(phi / 3.0)};
}

std::array<Complex, 3> real_roots(double ir, double jr) {
  const double delta = jr * jr - ir * ir * ir / 27.0;
  if (std::fabs(delta) <= kZero) {
    // Delta near zero means a double root. With I = 3 and J = -1, delta is 1 - 27/27 = 0 and u =
    // 1, giving 2, -1, -1, the roots of x^3 - 3x - 2.
    const double u = std::cbrt(-jr);
    return {Complex(2.0 * u, 0.0), Complex(-u, 0.0), Complex(-u, 0.0)};
  }
  if (delta > 0.0) {
    const double sq = std::sqrt(delta);
    const double u = std::cbrt(-jr + sq);
    // Deriving v from u keeps u v = I / 3. When u almost vanishes that quotient is useless, so v
    // comes from the other cube root.
    const double v = std::fabs(u) > kZero ? ir / (3.0 * u) : std::cbrt(-jr - sq);
    const double re = -(u + v) / 2.0;
    const double im = kHalfSqrt3 * (u - v);
    return {Complex(u + v, 0.0), Complex(re, im), Complex(re, -im)};
  }
  const double r2 = std::max(ir / 3.0, 0.0);
  if (r2 <= kZero) {
    const double c = std::cbrt(-jr);
    return {Complex(c, 0.0), Complex(c, 0.0), Complex(c, 0.0)};
  }
  const double r = std::sqrt(r2);
  // Rounding can push the ratio just past 1 in size, where acos would return NaN. For I = 3 and J
  // = 0, r = 1 and theta = pi/2, which gives 1.732, -1.732 and 0.
  const double k = std::clamp(-jr / (r * r * r), -1.0, 1.0);
  const double theta = std::acos(k);
  return {Complex(2.0 * r * std::cos(theta / 3.0), 0.0), Complex(2.0 * r * std::cos((theta + kTwoPi) / 3.0), 0.0),
          Complex(2.0 * r * std::cos((theta + kFourPi) / 3.0), 0.0)};
}

std::array<Complex, 3> complex_roots(Complex i, Complex j) {
  const Complex delta = j * j - i * i * i / 27.0;
  const Complex sq = principal_sqrt(delta);
  const Complex u = principal_cbrt(-j + sq);
  // Two independently chosen principal cube roots need not multiply to I / 3, so v is computed
  // from u unless u is practically zero. The returned roots keep that product, since omega *
  // omega_bar = 1.
  const Complex v = std::hypot(u.real(), u.imag()) <= kTinyRoot ? principal_cbrt(-j - sq) : (i / 3.0) / u;
  const Complex omega(-0.5, kHalfSqrt3);
  const Complex omega_bar(-0.5, -kHalfSqrt3);
  return {u + v, omega * u + omega_bar * v, omega_bar * u + omega * v};
}

}  // namespace

// Raises one index per pass, which costs 4 * 1024 products instead of a sum over four indices for
// each of the 256 components. Every pass writes to a separate array, because later components
// still need the values from before the pass.
Rank4 raise_all_indices(const Rank4& t, const Mat4& inverse) {
  Rank4 up = t;
  for (int axis = 0; axis < 4; ++axis) {
    Rank4 next{};
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int c = 0; c < 4; ++c)
          for (int d = 0; d < 4; ++d) {
            int idx[4] = {a, b, c, d};
            // idx[axis] is overwritten by the summation index below, so the output index must be
            // saved first.
            const int fixed = idx[axis];
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) {
              idx[axis] = k;
              sum += g_at(inverse, fixed, k) * up[i4(idx[0], idx[1], idx[2], idx[3])];
            }
            next[i4(a, b, c, d)] = sum;
          }
    up = next;
  }
  return up;
}

double ricci_square(const Rank2& ricci, const LorentzianMetric& metric) {
  double sum = 0.0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        sum += g_at(metric.inverse, a, c) * ricci[static_cast<std::size_t>(4 * a + b)] *
               ricci[static_cast<std::size_t>(4 * c + b)];
  return sum;
}

ComplexMat3 complex_matmul3(const ComplexMat3& a, const ComplexMat3& b) {
  ComplexMat3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      Complex sum{};
      for (int k = 0; k < 3; ++k) sum += a[static_cast<std::size_t>(3 * r + k)] * b[static_cast<std::size_t>(3 * k + c)];
      out[static_cast<std::size_t>(3 * r + c)] = sum;
    }
  return out;
}

std::array<Complex, 3> self_dual_eigenvalues(Complex invariant_i, Complex invariant_j) {
  // Imaginary parts within kZero on both invariants are dropped and the real solver is used; a
  // larger one on either sends both to the complex solver.
  std::array<Complex, 3> roots =
      (std::fabs(invariant_i.imag()) <= kZero && std::fabs(invariant_j.imag()) <= kZero)
          ? real_roots(invariant_i.real(), invariant_j.real())
          : complex_roots(invariant_i, invariant_j);
  // Ascending by real part, then by imaginary part. The conjugate pair from real_roots shares the
  // same real value exactly, so its member with the negative imaginary part comes first.
  std::stable_sort(roots.begin(), roots.end(), [](const Complex& x, const Complex& y) {
    if (x.real() != y.real()) return x.real() < y.real();
    return x.imag() < y.imag();
  });
  return roots;
}

WeylInvariants WeylInvariants::compute(const Rank4& riemann, const LorentzianMetric& metric, const Rank2& ricci,
                                       double scalar_curvature) {
  WeylInvariants out;
  out.scalar_curvature = scalar_curvature;
  const auto curved = [](double x) { return std::fabs(x) > kZero; };
  // With all input within kZero of zero, only scalar_curvature is filled in and the other members
  // keep their initial values.
  if (std::none_of(riemann.begin(), riemann.end(), curved) && std::none_of(ricci.begin(), ricci.end(), curved) &&
      std::fabs(scalar_curvature) <= kZero)
    return out;

  const Mat4& g = metric.components;
  const Mat4& ginv = metric.inverse;
  const auto ric = [&](int a, int b) { return ricci[static_cast<std::size_t>(4 * a + b)]; };

  // The Riemann input carries its first index up; contracting with g lowers it, since the Weyl
  // formula and the full contraction below start from R_abcd.
  Rank4 low{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        for (int d = 0; d < 4; ++d) {
          double sum = 0.0;
          for (int e = 0; e < 4; ++e) sum += g_at(g, a, e) * riemann[i4(e, b, c, d)];
          low[i4(a, b, c, d)] = sum;
        }
  const Rank4 up = raise_all_indices(low, ginv);
  double kretschmann = 0.0;
  for (std::size_t i = 0; i < 256; ++i) kretschmann += low[i] * up[i];

  // In four dimensions the trace terms are weighted by 1/(n-2) = 1/2 for Ricci and 1/((n-1)(n-2))
  // = 1/6 for the scalar.
  const double r6 = scalar_curvature / 6.0;
  Rank4 weyl{};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        for (int d = 0; d < 4; ++d) {
          const double ricci_part = g_at(g, a, c) * ric(b, d) - g_at(g, a, d) * ric(b, c) -
                                    g_at(g, b, c) * ric(a, d) + g_at(g, b, d) * ric(a, c);
          const double scalar_part = g_at(g, a, c) * g_at(g, b, d) - g_at(g, a, d) * g_at(g, b, c);
          weyl[i4(a, b, c, d)] = low[i4(a, b, c, d)] - 0.5 * ricci_part + r6 * scalar_part;
        }
  const Rank4 weyl_up = raise_all_indices(weyl, ginv);

  // Levi-Civita tensor with its first two indices raised.
  const double s = std::sqrt(std::fabs(lu_determinant4(g)));
  Rank4 eps_mixed{};
  for (int e = 0; e < 4; ++e)
    for (int f = 0; f < 4; ++f)
      for (int c = 0; c < 4; ++c)
        for (int d = 0; d < 4; ++d) {
          double sum = 0.0;
          for (int gi = 0; gi < 4; ++gi)
            for (int h = 0; h < 4; ++h) {
              const int sign = permutation_sign(gi, h, c, d);
              if (sign != 0) sum += g_at(ginv, e, gi) * g_at(ginv, f, h) * (s * sign);
            }
          eps_mixed[i4(e, f, c, d)] = sum;
        }

  double weyl_square = 0.0;
  double dual_contraction = 0.0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c)
        for (int d = 0; d < 4; ++d) {
          double dual = 0.0;
          for (int e = 0; e < 4; ++e)
            for (int f = 0; f < 4; ++f) dual += weyl[i4(a, b, e, f)] * eps_mixed[i4(e, f, c, d)];
          // The sum over e and f meets every antisymmetric pair twice, as (e, f) and (f, e) with
          // equal products; the half undoes that.
          dual *= 0.5;
          weyl_square += weyl[i4(a, b, c, d)] * weyl_up[i4(a, b, c, d)];
          dual_contraction += dual * weyl_up[i4(a, b, c, d)];
        }

  std::array<double, 36> w{};
  for (int x = 0; x < 6; ++x)
    for (int y = 0; y < 6; ++y)
      w[static_cast<std::size_t>(6 * x + y)] =
          0.5 * weyl[i4(kBivector[x][0], kBivector[x][1], kBivector[y][0], kBivector[y][1])];
  out.self_dual = project(w, true);
  out.anti_self_dual = project(w, false);

  const ComplexMat3 q2 = complex_matmul3(out.self_dual, out.self_dual);
  const ComplexMat3 q3 = complex_matmul3(q2, out.self_dual);
  // Entries 0, 4 and 8 are the diagonal, so these are traces of Q^2 and Q^3. The factors match the
  // cubic in real_roots, which is the characteristic polynomial of Q when its trace is zero. For Q
  // = diag(2, -1, -1) the traces are 6 and 6, so I = 3, J = -1, the discriminant is 27 - 27 = 0
  // and the sorted eigenvalues are -1, -1, 2.
  out.invariant_i = 0.5 * (q2[0] + q2[4] + q2[8]);
  out.invariant_j = -(q3[0] + q3[4] + q3[8]) / 6.0;
  out.discriminant = out.invariant_i * out.invariant_i * out.invariant_i - 27.0 * out.invariant_j * out.invariant_j;
  out.eigenvalues = self_dual_eigenvalues(out.invariant_i, out.invariant_j);

  // The qualifier is needed: within this member function the plain name finds the data member, not
  // the free function.
  out.ricci_square = theory::ricci_square(ricci, metric);
  out.kretschmann = kretschmann;
  out.weyl_square = weyl_square;
  out.weyl_dual_contraction = dual_contraction;
  // The two halves add up to weyl_square and differ by the dual contraction.
  out.weyl_self_dual_squared = 0.5 * (weyl_square + dual_contraction);
  out.weyl_anti_self_dual_squared = 0.5 * (weyl_square - dual_contraction);
  return out;
}

}  // namespace qn::theory
