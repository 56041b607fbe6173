// Z-relativity model: a four-dimensional Lorentzian base metric joined with an
// n-dimensional Riemannian internal metric (plus optional cross terms and a
// base-block warp) into one (n + 4) x (n + 4) block metric, the curvature of
// the base metric at a point, the dimensional reduction back to
// four-dimensional blocks, the assembled model and its f32 tensor bundle.
//
// All arithmetic is f64. Variable-size matrices are `DenseMatrix` (column-major);
// the base metric and what derives from it are fixed 4 x 4 arrays in
// column-major order (entry (mu, nu) at mu + 4 nu). Every failure is a returned
// value; nothing here throws for bad input.
//
// Thread safety: every type is a plain value; every function is pure apart from
// the op events it emits through the process-wide observer hooks.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::theory {

// ---------------------------------------------------------------------------
// Small f64 linear algebra.

// rows x cols f64 values, column-major (entry (r, c) at r + rows * c).
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;

  static DenseMatrix zeros(std::size_t rows, std::size_t cols);
  // From row-major nested rows; every row must have the same length (else a Panic).
  static DenseMatrix from_rows(const std::vector<std::vector<double>>& rows);
  double at(std::size_t r, std::size_t c) const { return values[r + rows * c]; }
  double& at(std::size_t r, std::size_t c) { return values[r + rows * c]; }
  bool operator==(const DenseMatrix&) const = default;
};

using Mat4 = std::array<double, 16>;  // column-major 4 x 4

namespace linalg {
// Determinant by LU with partial pivoting (product of pivots, negated for an
// odd permutation). A 0 x 0 matrix has determinant 1.
double lu_determinant(const DenseMatrix& m);
// General determinant of a square matrix: closed forms up to 3 x 3, LU beyond.
double determinant(const DenseMatrix& m);
// Inverse of a square matrix: closed forms for sizes 1 to 4, LU beyond; absent
// for an exactly singular matrix (zero determinant or zero pivot).
std::optional<DenseMatrix> inverse(const DenseMatrix& m);
// Closed-form 4 x 4 inverse; absent only for an exactly zero determinant.
std::optional<Mat4> inverse4(const Mat4& m);
// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, in diagonal
// position order (a diagonal matrix keeps its diagonal order).
std::vector<double> symmetric_eigenvalues(const DenseMatrix& m);
}  // namespace linalg

// ---------------------------------------------------------------------------
// Metric types.

struct MetricError {
  enum class Kind : std::uint8_t {
    NonSymmetric,
    NotInvertible,
    NotLorentzian,
    NotSquare,
    NotPositiveDefinite,
    CrossTermShape,
    NonPositiveWarp,
  };
  Kind kind = Kind::NotInvertible;
  double tolerance = 0.0;                         // NonSymmetric
  std::size_t rows = 0, cols = 0;                 // NotSquare; CrossTermShape: given shape
  std::size_t expected_rows = 0, expected_cols = 0;  // CrossTermShape

  static MetricError non_symmetric(double tolerance) { return {Kind::NonSymmetric, tolerance}; }
  static MetricError not_invertible() { return {Kind::NotInvertible}; }
  static MetricError not_lorentzian() { return {Kind::NotLorentzian}; }
  static MetricError not_square(std::size_t r, std::size_t c) { return {Kind::NotSquare, 0.0, r, c}; }
  static MetricError not_positive_definite() { return {Kind::NotPositiveDefinite}; }
  static MetricError cross_term_shape(std::size_t er, std::size_t ec, std::size_t r, std::size_t c) {
    return {Kind::CrossTermShape, 0.0, r, c, er, ec};
  }
  static MetricError non_positive_warp() { return {Kind::NonPositiveWarp}; }

  std::string message() const;
  bool operator==(const MetricError&) const = default;
};

// The reduction's one failure that is not a MetricError.
struct InternalVolumeError {
  std::string message() const { return "internal volume must be positive"; }
  bool operator==(const InternalVolumeError&) const = default;
};

using ReductionError = std::variant<MetricError, InternalVolumeError>;
std::string reduction_error_message(const ReductionError& error);

inline constexpr double kMetricTolerance = 1e-12;

struct LorentzianMetric {
  Mat4 components{};
  Mat4 inverse{};
  std::array<std::int8_t, 4> signature{};

  static std::expected<LorentzianMetric, MetricError> create(const Mat4& components);
  static std::expected<LorentzianMetric, MetricError> scaled(const LorentzianMetric& metric, double factor);
  double determinant() const;
  std::optional<double> volume_element() const;
};

struct InternalMetric {
  DenseMatrix components;
  DenseMatrix inverse;
  bool learnable = false;

  static std::expected<InternalMetric, MetricError> create(const DenseMatrix& components);
  std::size_t dimension() const { return components.rows; }
};

struct MixedBlock {
  DenseMatrix matrix;  // 4 x n
  bool learnable = false;

  static std::expected<MixedBlock, MetricError> create(const DenseMatrix& matrix, std::size_t n);
};

struct WarpFactor {
  double value = 1.0;
  bool learnable = false;
};

struct BlockMetric {
  InternalMetric internal;
  MixedBlock mixed;
  DenseMatrix block;  // N x N, N = n + 4
  std::optional<WarpFactor> warp;
  LorentzianMetric base;

  // Never fails: the caller guarantees a 4 x n mixed block and a warp > 0.
  static BlockMetric assemble(const LorentzianMetric& base, const InternalMetric& internal,
                              const std::optional<MixedBlock>& mixed, const std::optional<WarpFactor>& warp);
  // warp * g (or g without warp), validated afresh.
  std::expected<LorentzianMetric, MetricError> effective_metric() const;
};

struct Chart {
  std::string name;
  std::vector<std::string> coordinates;
};

struct Manifold {
  std::string name;
  std::vector<Chart> charts;
};

// "Z" with the chart "global" over t, x, y, z.
Manifold base_spacetime_manifold();
// "Z-internal" with the chart "chart" over z0 .. z(n-1).
Manifold internal_manifold(std::size_t n);
// Coordinates of the first chart, 0 without a chart.
std::size_t coordinate_count(const Manifold& manifold);

struct ZRelativityGeometry {
  Manifold base_manifold;
  Manifold internal_manifold;
  BlockMetric metric;
};

// ---------------------------------------------------------------------------
// Curvature of the base metric.

enum class SymmetryTag : std::uint8_t { StaticSpherical, HomogeneousIsotropic, CustomSymmetry };
struct SymmetryKind {
  SymmetryTag tag = SymmetryTag::CustomSymmetry;
  std::string text = "unspecified Z-space symmetry";
  static SymmetryKind parse(const std::optional<std::string>& text);
};

enum class TopologyTag : std::uint8_t { R4, R3xS1, CustomTopology };
struct TopologyKind {
  TopologyTag tag = TopologyTag::R4;
  std::string text;
  static TopologyKind parse(const std::optional<std::string>& text);
};

enum class BoundaryTag : std::uint8_t { AsymptoticallyFlat, Regularity, Periodic, CustomBoundary };
struct BoundaryKind {
  BoundaryTag tag = BoundaryTag::CustomBoundary;
  std::string text;
  static BoundaryKind parse(const std::string& text);
};

using Rank3 = std::array<double, 64>;   // [a][b][c] at 16a + 4b + c
using Rank4 = std::array<double, 256>;  // [a][b][c][d] at 64a + 16b + 4c + d
using Rank2 = std::array<double, 16>;   // [a][b] at 4a + b

// Gamma[l][m][n] = Gamma^l_mn from the metric and D[a][b][c] = d_a g_bc.
Rank3 christoffel_symbols(const LorentzianMetric& metric, const Rank3& d);
// dGamma[r][l][m][n] = d_r Gamma^l_mn, with H[r][a][b][c] = d_r d_a g_bc.
Rank4 christoffel_derivatives(const LorentzianMetric& metric, const Rank3& d, const Rank4& h);
// R[r][s][m][n] = R^r_smn.
Rank4 riemann_tensor(const Rank3& gamma, const Rank4& dgamma);

// ---------------------------------------------------------------------------
// Scalar and Weyl invariants of the base curvature.

using Complex = std::complex<double>;
using ComplexMat3 = std::array<Complex, 9>;  // row-major 3 x 3

struct WeylInvariants {
  ComplexMat3 self_dual{};       // Q+ (symmetrised projection of the bivector Weyl matrix)
  ComplexMat3 anti_self_dual{};  // Q-
  Complex invariant_i{};         // I = tr(Q+^2) / 2
  Complex invariant_j{};         // J = -tr(Q+^3) / 6
  Complex discriminant{};        // I^3 - 27 J^2
  std::array<Complex, 3> eigenvalues{};  // roots of l^3 - I l + 2J, ascending (real, then imaginary)
  double scalar_curvature = 0.0;
  double ricci_square = 0.0;
  double kretschmann = 0.0;
  double weyl_square = 0.0;
  double weyl_dual_contraction = 0.0;
  double weyl_self_dual_squared = 0.0;
  double weyl_anti_self_dual_squared = 0.0;

  // riemann is R^r_smn, ricci R_ab (row-major), r the scalar curvature. Never fails.
  static WeylInvariants compute(const Rank4& riemann, const LorentzianMetric& metric, const Rank2& ricci,
                                double scalar_curvature);
};

// T^abcd = g^ae g^bf g^cg g^dh T_efgh, one index at a time.
Rank4 raise_all_indices(const Rank4& t, const Mat4& inverse);
// Sum over a, b, c of g^ac Ric[a][b] Ric[c][b] (one inverse metric only).
double ricci_square(const Rank2& ricci, const LorentzianMetric& metric);
ComplexMat3 complex_matmul3(const ComplexMat3& a, const ComplexMat3& b);
// Roots of l^3 - I l + 2J = 0 in closed form, ordered ascending by real part,
// then imaginary part (stable for equal roots).
std::array<Complex, 3> self_dual_eigenvalues(Complex invariant_i, Complex invariant_j);

struct CurvatureSummary {
  Manifold base_manifold;
  std::vector<BoundaryKind> boundary_conditions;
  SymmetryKind symmetry;
  TopologyKind topology;
  LorentzianMetric metric;
  Rank3 christoffel{};
  Rank4 riemann{};
  Rank2 ricci{};
  Rank2 einstein{};
  double scalar_curvature = 0.0;
  // Sum over a, b, c of g^ac R_ab R_cb (one inverse metric).
  double ricci_square = 0.0;
  // R_abcd R^abcd.
  double kretschmann = 0.0;
  WeylInvariants invariants;

  // Never fails; non-finite inputs propagate.
  static CurvatureSummary compute(Manifold base_manifold, const LorentzianMetric& metric, const Rank3& d,
                                  const Rank4& h, SymmetryKind symmetry, TopologyKind topology,
                                  std::vector<BoundaryKind> boundary_conditions);
};

// ---------------------------------------------------------------------------
// Dimensional reduction and model.

// Finite count, non-finite count, mean |x|, max |x| and Frobenius norm of the
// finite entries.
struct FieldStatistics {
  std::uint64_t finite = 0;
  std::uint64_t non_finite = 0;
  double abs_mean = 0.0;
  double abs_max = 0.0;
  double frobenius_norm = 0.0;

  static FieldStatistics of(const double* values, std::size_t n);
};

struct DimensionalReduction {
  DenseMatrix gauge_field;  // 4 x n
  InternalMetric scalar_moduli;
  LorentzianMetric effective_metric;
  double effective_newton_constant = 0.0;
};

std::expected<DimensionalReduction, ReductionError> reduce_dimensions(const ZRelativityGeometry& geometry,
                                                                      double gravitational_constant,
                                                                      double internal_volume);

struct ZRelativityTensorBundle {
  tensor::Tensor block_metric;
  tensor::Tensor effective_metric;
  tensor::Tensor gauge_field;
  tensor::Tensor scalar_moduli;
  tensor::Tensor field_equation;
  std::optional<tensor::Tensor> warp;
  float internal_volume_density = 0.0f;
  float field_prefactor = 0.0f;
};

// Entry (r, c) of the tensor = matrix (r, c) rounded to f32.
tensor::Result<tensor::Tensor> matrix_to_tensor(const DenseMatrix& matrix);

struct ZRelativityModel {
  ZRelativityGeometry geometry;
  CurvatureSummary curvature;
  DenseMatrix gauge_field;
  InternalMetric scalar_moduli;
  LorentzianMetric effective_metric;
  double effective_newton_constant = 0.0;
  DenseMatrix field_equation;
  double field_prefactor = 0.0;

  static std::expected<ZRelativityModel, ReductionError> assemble(ZRelativityGeometry geometry,
                                                                  CurvatureSummary curvature,
                                                                  double gravitational_constant,
                                                                  double speed_of_light, double internal_volume,
                                                                  double cosmological_constant);

  std::size_t total_dimension() const { return geometry.metric.internal.components.rows + 4; }
  std::size_t internal_dimension() const { return coordinate_count(geometry.internal_manifold); }
  double internal_volume_density() const;

  bool has_warp() const { return geometry.metric.warp.has_value(); }
  double warp_scale() const { return has_warp() ? geometry.metric.warp->value : 1.0; }
  bool learnable_warp() const { return has_warp() && geometry.metric.warp->learnable; }
  bool learnable_mixed() const { return geometry.metric.mixed.learnable; }
  bool learnable_internal() const { return geometry.metric.internal.learnable; }

  tensor::Result<ZRelativityTensorBundle> tensor_bundle() const;
  tensor::Result<tensor::Tensor> block_metric_tensor() const;
  tensor::Result<tensor::Tensor> effective_metric_tensor() const;
  tensor::Result<tensor::Tensor> gauge_field_tensor() const;
  tensor::Result<tensor::Tensor> scalar_moduli_tensor() const;
  tensor::Result<tensor::Tensor> field_equation_tensor() const;

  // A field-by-field copy that shares nothing with this model.
  ZRelativityModel clone_for_module() const { return *this; }
};

}  // namespace qn::theory
