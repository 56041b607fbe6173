// Small dense f64 routines of the Z-relativity model: determinants, inverses
// and symmetric eigenvalues. Jacobi rotations are used for the eigenvalues
// because they leave the eigenvalues in diagonal position order, which the
// metric signature reports.
#include <cmath>
#include <utility>

#include "theory/zrelativity.h"
#include "util/panic.h"

namespace qn::theory {

DenseMatrix DenseMatrix::zeros(std::size_t rows, std::size_t cols) {
  return DenseMatrix{rows, cols, std::vector<double>(rows * cols, 0.0)};
}

DenseMatrix DenseMatrix::from_rows(const std::vector<std::vector<double>>& rows) {
  const std::size_t r = rows.size();
  const std::size_t c = r == 0 ? 0 : rows[0].size();
  DenseMatrix m = zeros(r, c);
  for (std::size_t i = 0; i < r; ++i) {
    if (rows[i].size() != c) throw Panic("DenseMatrix::from_rows: ragged rows");
    for (std::size_t j = 0; j < c; ++j) m.at(i, j) = rows[i][j];
  }
  return m;
}

namespace linalg {
namespace {

void require_square(const DenseMatrix& m, const char* what) {
  if (m.rows != m.cols) throw Panic(std::string(what) + ": matrix is not square");
}

// In-place LU with partial pivoting on a row-major copy; returns the sign of
// the permutation, or 0 when a pivot is exactly zero.
int lu_decompose(std::vector<double>& a, std::size_t n, std::vector<std::size_t>& perm) {
  perm.resize(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  int sign = 1;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    double best = std::fabs(a[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double v = std::fabs(a[i * n + k]);
      if (v > best) {
        best = v;
        p = i;
      }
    }
    if (a[p * n + k] == 0.0) return 0;
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
      std::swap(perm[k], perm[p]);
      sign = -sign;
    }
    const double pivot = a[k * n + k];
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / pivot;
      a[i * n + k] = f;
      for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
    }
  }
  return sign;
}

// Binary exponent of the largest finite magnitude among the values, 0 when
// there is none. Dividing by 2^e is exact, so the closed forms and the
// eigenvalue sweeps below work on entries near 1: their products of up to
// four entries (or the sums of squares) neither overflow nor underflow for a
// matrix whose inverse or eigenvalues are representable, and for an ordinary
// matrix every result has the same bits as without the scaling.
template <typename Range>
int magnitude_exponent(const Range& values) {
  double big = 0.0;
  for (double v : values) {
    const double a = std::fabs(v);
    if (a > big && std::isfinite(a)) big = a;
  }
  return big > 0.0 ? std::ilogb(big) : 0;
}

// Every value times 2^e (exact, short of the subnormal range).
template <typename Range>
void scale_by_power_of_two(Range& values, int e) {
  for (double& v : values) v = std::ldexp(v, e);
}

std::vector<double> row_major(const DenseMatrix& m) {
  std::vector<double> a(m.rows * m.cols);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) a[i * m.cols + j] = m.at(i, j);
  return a;
}

}  // namespace

double lu_determinant(const DenseMatrix& m) {
  require_square(m, "lu_determinant");
  const std::size_t n = m.rows;
  std::vector<double> a = row_major(m);
  std::vector<std::size_t> perm;
  const int sign = lu_decompose(a, n, perm);
  if (sign == 0) return 0.0;
  double det = 1.0;
  for (std::size_t i = 0; i < n; ++i) det *= a[i * n + i];
  return sign < 0 ? -det : det;
}

double determinant(const DenseMatrix& m) {
  require_square(m, "determinant");
  switch (m.rows) {
    case 0:
      return 1.0;
    case 1:
      return m.at(0, 0);
    case 2:
      return m.at(0, 0) * m.at(1, 1) - m.at(0, 1) * m.at(1, 0);
    case 3:
      return m.at(0, 0) * (m.at(1, 1) * m.at(2, 2) - m.at(1, 2) * m.at(2, 1)) -
             m.at(0, 1) * (m.at(1, 0) * m.at(2, 2) - m.at(1, 2) * m.at(2, 0)) +
             m.at(0, 2) * (m.at(1, 0) * m.at(2, 1) - m.at(1, 1) * m.at(2, 0));
    default:
      return lu_determinant(m);
  }
}

std::optional<Mat4> inverse4(const Mat4& input) {
  // Cofactor expansion; valid for either storage order since (A^T)^-1 = (A^-1)^T.
  // It runs on A / 2^e and the result is scaled back: inv(A) = inv(A / 2^e) / 2^e.
  const int e = magnitude_exponent(input);
  Mat4 m = input;
  scale_by_power_of_two(m, -e);
  Mat4 inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0) return std::nullopt;
  const double f = 1.0 / det;
  for (double& v : inv) v = std::ldexp(v * f, -e);
  return inv;
}

namespace {

std::optional<DenseMatrix> inverse2(const DenseMatrix& m) {
  DenseMatrix out = DenseMatrix::zeros(2, 2);
  const double det = determinant(m);
  if (det == 0.0) return std::nullopt;
  out.at(0, 0) = m.at(1, 1) / det;
  out.at(0, 1) = -m.at(0, 1) / det;
  out.at(1, 0) = -m.at(1, 0) / det;
  out.at(1, 1) = m.at(0, 0) / det;
  return out;
}

std::optional<DenseMatrix> inverse3(const DenseMatrix& m) {
  DenseMatrix out = DenseMatrix::zeros(3, 3);
  const double det = determinant(m);
  if (det == 0.0) return std::nullopt;
  auto c = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
    return m.at(r0, c0) * m.at(r1, c1) - m.at(r0, c1) * m.at(r1, c0);
  };
  out.at(0, 0) = c(1, 2, 1, 2) / det;
  out.at(0, 1) = -c(0, 2, 1, 2) / det;
  out.at(0, 2) = c(0, 1, 1, 2) / det;
  out.at(1, 0) = -c(1, 2, 0, 2) / det;
  out.at(1, 1) = c(0, 2, 0, 2) / det;
  out.at(1, 2) = -c(0, 1, 0, 2) / det;
  out.at(2, 0) = c(1, 2, 0, 1) / det;
  out.at(2, 1) = -c(0, 2, 0, 1) / det;
  out.at(2, 2) = c(0, 1, 0, 1) / det;
  return out;
}

}  // namespace

std::optional<DenseMatrix> inverse(const DenseMatrix& m) {
  require_square(m, "inverse");
  const std::size_t n = m.rows;
  DenseMatrix out = DenseMatrix::zeros(n, n);
  if (n == 0) return out;
  if (n == 1) {
    if (m.at(0, 0) == 0.0) return std::nullopt;
    out.at(0, 0) = 1.0 / m.at(0, 0);
    return out;
  }
  if (n == 2 || n == 3) {
    // The closed forms run on A / 2^e (see magnitude_exponent), scaled back after.
    const int e = magnitude_exponent(m.values);
    DenseMatrix scaled = m;
    scale_by_power_of_two(scaled.values, -e);
    auto inv = n == 2 ? inverse2(scaled) : inverse3(scaled);
    if (!inv) return std::nullopt;
    scale_by_power_of_two(inv->values, -e);
    return inv;
  }
  if (n == 4) {
    Mat4 a{};
    for (std::size_t i = 0; i < 16; ++i) a[i] = m.values[i];
    auto inv = inverse4(a);
    if (!inv) return std::nullopt;
    for (std::size_t i = 0; i < 16; ++i) out.values[i] = (*inv)[i];
    return out;
  }
  std::vector<double> a = row_major(m);
  std::vector<std::size_t> perm;
  if (lu_decompose(a, n, perm) == 0) return std::nullopt;
  // Solve L U x = P e_j for each column j.
  std::vector<double> x(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double s = perm[i] == j ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) s -= a[i * n + k] * x[k];
      x[i] = s;
    }
    for (std::size_t i = n; i-- > 0;) {
      double s = x[i];
      for (std::size_t k = i + 1; k < n; ++k) s -= a[i * n + k] * x[k];
      x[i] = s / a[i * n + i];
    }
    for (std::size_t i = 0; i < n; ++i) out.at(i, j) = x[i];
  }
  return out;
}

std::vector<double> symmetric_eigenvalues(const DenseMatrix& m) {
  require_square(m, "symmetric_eigenvalues");
  const std::size_t n = m.rows;
  // Symmetric working copy from the lower triangle.
  // The sweeps run on A / 2^e (see magnitude_exponent): with entries beyond
  // about 1e154 the sums of squares below overflow and the sweeps would stop
  // at once, leaving the diagonal as the eigenvalues.
  const int e = magnitude_exponent(m.values);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = std::ldexp(m.at(i, j), -e);
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    double diag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      diag += a[i * n + i] * a[i * n + i];
      for (std::size_t j = i + 1; j < n; ++j) off += a[i * n + j] * a[i * n + j];
    }
    if (!(off > 1e-30 * diag) || !std::isfinite(off)) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p];
          const double akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k];
          const double aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
      }
    }
  }
  std::vector<double> eig(n);
  for (std::size_t i = 0; i < n; ++i) eig[i] = std::ldexp(a[i * n + i], e);
  return eig;
}

}  // namespace linalg
}  // namespace qn::theory
