/*
 * Turns a direction vector into the elliptic telemetry and, on request, its gradients. map() does
 * the measuring: it normalises the vector, takes the polar angle theta and the azimuth phi, and
 * derives the readings from these and the warp's parameters. It also hands back its intermediate
 * values, which differential() reuses so that the gradients belong to the same pass. Both public
 * mapping methods wrap map(), and a rejected orientation passes through them as an empty optional.
 * No state is kept between calls.
 */
#include "theory/elliptic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qn::theory {
namespace {

using Vec3 = std::array<float, 3>;

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kEps = 1e-6f;

// max/min that return the other operand when one is NaN (so max(NaN, 0) is 0).
float fmax0(float a, float b) { return std::fmax(a, b); }
float fmin0(float a, float b) { return std::fmin(a, b); }

// Clamp that keeps a NaN.
float clampf(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Float to unsigned with saturation: NaN and negatives give 0.
std::uint64_t saturating_u64(float v) {
  // The negated test also catches NaN, which compares false with everything. The range checks must
  // precede the cast, because converting an out-of-range float to an integer is undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t saturating_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t saturating_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

Vec3 scaled(const Vec3& v, float s) { return {v[0] * s, v[1] * s, v[2] * s}; }
Vec3 divided(const Vec3& v, float d) { return {v[0] / d, v[1] / d, v[2] / d}; }
Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float norm3(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The gradients that the differential needs, given the mapping's intermediate values.
struct Intermediates {
  // s is the sine of theta, and nr_ratio is the normalized radius before its floor at 0.
  float r, theta, phi, s, nr_ratio;
  Vec3 u, axis;
  std::uint64_t h_prime;
};

EllipticDifferential differential(const EllipticWarp& warp, const EllipticTelemetry& t, const Intermediates& m) {
  const float R = warp.curvature_radius;
  const float rr = fmax0(m.r, kEps);
  const Vec3& u = m.u;
  // du_x, du_y and du_z are the rows of (I - u u^T) / r, the derivative of v / |v|. For the
  // orientation (0, 0, 2), du_x is (0.5, 0, 0) and du_z is zero.
  const Vec3 du_x = divided({1.0f - u[0] * u[0], -u[0] * u[1], -u[0] * u[2]}, rr);
  const Vec3 du_y = divided({-u[0] * u[1], 1.0f - u[1] * u[1], -u[1] * u[2]}, rr);
  const Vec3 du_z = divided({-u[0] * u[2], -u[1] * u[2], 1.0f - u[2] * u[2]}, rr);

  const bool off_axis = m.s > kEps;
  // From theta = acos(u_z) the gradient is -du_z / sin(theta). At the poles the sine vanishes, so
  // the gradient is set to zero there.
  const Vec3 d_theta = off_axis ? divided(scaled(du_z, -1.0f), m.s) : Vec3{};
  const float rho = fmax0(u[0] * u[0] + u[1] * u[1], kEps);
  // Derivative of atan2(u_y, u_x); the floor on rho keeps the division finite near the polar axis.
  const Vec3 d_phi = plus(scaled(du_x, -u[1] / rho), scaled(du_y, u[0] / rho));

  const Vec3 d_geodesic = scaled(d_theta, R);
  const float denom = fmax0(R * kPi, kEps);
  // At or outside the ends of the range the gradient is zero, which also covers a radius that
  // makes the ratio negative or NaN.
  const Vec3 d_normalized = (m.nr_ratio > 0.0f && m.nr_ratio < 1.0f) ? divided(scaled(d_theta, R), denom) : Vec3{};
  const float h = static_cast<float>(m.h_prime);
  const Vec3 d_spin = scaled(d_phi, h * std::cos(h * m.phi / kPi) / kPi);
  const bool on_sheets = warp.sheet_count >= 2 && t.sheet_position > 0.0f && t.sheet_position < 1.0f;
  const Vec3 d_position = on_sheets ? divided(d_phi, kTwoPi) : Vec3{};
  const float root = std::sqrt(t.spin_alignment * t.spin_alignment + 1e-6f);
  // Product rule on normalized radius times root. The derivative of root is spin / root times the
  // spin gradient.
  const Vec3 d_heat = plus(scaled(d_spin, t.normalized_radius * (t.spin_alignment / fmax0(root, kEps))),
                           scaled(d_normalized, root));

  Vec3 d_rotor_x{}, d_rotor_y{};
  if (off_axis) {
    const float s = m.s;
    const Vec3 d_s = scaled(du_z, -u[2] / s);
    // Quotient rule on the axis components -u_y / s and u_x / s, since s changes with the
    // orientation too.
    const Vec3 d_a0 = plus(divided(scaled(du_y, -1.0f), s), scaled(d_s, u[1] / (s * s)));
    const Vec3 d_a1 = minus(divided(du_x, s), scaled(d_s, u[0] / (s * s)));
    d_rotor_x = plus(scaled(d_a0, m.theta), scaled(d_theta, m.axis[0]));
    d_rotor_y = plus(scaled(d_a1, m.theta), scaled(d_theta, m.axis[1]));
  }

  EllipticDifferential d;
  d.features = {t.geodesic_radius, t.normalized_radius, t.spin_alignment, t.sheet_position, t.normal_bias,
                t.resonance_heat,  t.rotor_field[0],    t.rotor_field[1],  t.rotor_field[2]};
  // Rows follow the order of features, so both lists must change together. The last row is zero
  // because the rotor has no z component.
  d.jacobian = {d_geodesic, d_normalized, d_spin, d_position, du_z, d_heat, d_rotor_x, d_rotor_y, Vec3{}};
  return d;
}

std::optional<std::pair<EllipticTelemetry, Intermediates>> map(const EllipticWarp& warp,
                                                               std::span<const float> o) {
  if (o.empty()) return std::nullopt;
  const float x = o[0];
  const float y = o.size() >= 2 ? o[1] : 0.0f;
  const float z = o.size() >= 3 ? o[2] : 0.0f;
  const float r = std::sqrt(z * z + (y * y + x * x));
  // A NaN norm fails the first comparison and is caught by the finiteness test.
  if (r <= kEps || !std::isfinite(r)) return std::nullopt;

  EllipticTelemetry t;
  const Vec3 u{x / r, y / r, z / r};
  // Rounding can push u_z slightly past 1 in magnitude, where acos would return NaN and the square
  // root for s would go negative.
  t.normal_bias = clampf(u[2], -1.0f, 1.0f);
  const float theta = std::acos(t.normal_bias);

  // Azimuth and sheets.
  const float phi = std::atan2(u[1], u[0]);
  const float turn = (phi + kPi) / kTwoPi;
  // Dropping the whole part joins the two ends of the azimuth: phi = pi gives a turn of 1 and phi
  // = -pi a turn of 0, and both land on position 0.
  const float p = turn - std::trunc(turn);
  const std::uint64_t s_prime = std::max<std::uint64_t>(warp.sheet_count, 1);
  t.sheet_count = s_prime;
  t.sheet_position = warp.sheet_count >= 2 ? clampf(p, 0.0f, 1.0f) : 0.0f;
  // With four sheets, phi = 0 gives p = 0.5 and index 2. The cap covers a p just below 1 whose
  // product rounds up to the sheet count.
  t.sheet_index = std::min(saturating_u64(std::floor(p * static_cast<float>(s_prime))), s_prime - 1);

  // Radii and spin.
  const float R = warp.curvature_radius;
  t.curvature_radius = R;
  t.geodesic_radius = theta * R;
  const float nr_ratio = (theta * R) / fmax0(R * kPi, kEps);
  t.normalized_radius = fmax0(0.0f, nr_ratio);
  const std::uint64_t h_prime = std::max<std::uint64_t>(warp.spin_harmonics, 1);
  t.spin_alignment = std::sin((phi / kPi) * static_cast<float>(h_prime));

  // Rotor: axis-angle of the pole-to-direction rotation.
  const float s = std::sqrt(1.0f - t.normal_bias * t.normal_bias);
  // The axis is the z axis crossed with u, scaled to unit length. At both poles it is zero, and so
  // is the rotor.
  const Vec3 axis = s > kEps ? Vec3{-u[1] / s, u[0] / s, 0.0f} : Vec3{};
  t.rotor_field = scaled(axis, theta);

  // Unit quaternion, w >= 0; the identity where the axis degenerates.
  const Vec3 b{-u[1], u[0], 0.0f};
  const float bl = norm3(b);
  std::array<float, 4> q{1.0f, 0.0f, 0.0f, 0.0f};
  if (bl > kEps) {
    const float half_sin = std::sin(theta / 2.0f);
    q = {std::cos(theta / 2.0f), half_sin * (b[0] / bl), half_sin * (b[1] / bl), half_sin * (b[2] / bl)};
  }
  const float qn = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (qn > kEps) {
    for (float& c : q) c /= qn;
    // q and -q describe the same rotation. The cosine can come out slightly negative when theta
    // rounds to the float pi, whose half lies just above a right angle.
    if (q[0] < 0.0f)
      for (float& c : q) c = -c;
  } else {
    q = {1.0f, 0.0f, 0.0f, 0.0f};
  }
  t.lie_quaternion = q;
  const auto [w, qx, qy, qz] = q;
  // This matrix carries the z axis onto u. The orientation (1, 0, 0) gives q = (0.707, 0, 0.707,
  // 0), a third column of (1, 0, 0) and a flow vector of (0, 0, -1).
  t.lie_rotation = {{{1.0f - 2.0f * (qy * qy + qz * qz), 2.0f * (qx * qy - w * qz), 2.0f * (qx * qz + w * qy)},
                     {2.0f * (qx * qy + w * qz), 1.0f - 2.0f * (qx * qx + qz * qz), 2.0f * (qy * qz - w * qx)},
                     {2.0f * (qx * qz - w * qy), 2.0f * (qy * qz + w * qx), 1.0f - 2.0f * (qx * qx + qy * qy)}}};
  t.flow_vector = {t.lie_rotation[0][0], t.lie_rotation[1][0], t.lie_rotation[2][0]};

  const Vec3 v{qx, qy, qz};
  const float vm = norm3(v);
  t.lie_log = vm > kEps ? scaled(v, 2.0f * std::atan2(vm, w) / vm) : Vec3{};
  for (int i = 0; i < 3; ++i) {
    float acc = 0.0f;
    // The swapped indices apply the transpose, which is the inverse rotation. The rotor lies on
    // the rotation axis, so it comes back unchanged up to rounding.
    for (int j = 0; j < 3; ++j) acc += t.lie_rotation[j][i] * t.rotor_field[j];
    t.rotor_transport[i] = acc;
  }

  const float inv_r = 1.0f / fmax0(R, kEps);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.curvature_tensor[i][j] = u[i] * u[j] * inv_r;

  t.resonance_heat = t.normalized_radius * std::sqrt(t.spin_alignment * t.spin_alignment + 1e-6f);
  // Away from the poles the rotor's length matches theta and this is near 0; at either pole the
  // rotor is zero and it is 1.
  float noise = 1.0f - norm3(t.rotor_field) / (theta + 1e-6f);
  if (!std::isfinite(noise)) noise = 0.0f;
  t.noise_density = clampf(noise, 0.0f, 1.0f);

  t.topological_sector =
      2u * static_cast<std::uint32_t>(t.sheet_index) + (t.normal_bias < 0.0f ? 1u : 0u);
  const std::uint32_t q_r = saturating_u32(std::round(65535.0f * clampf(t.normalized_radius, 0.0f, 1.0f)));
  const std::int32_t spin_q = saturating_i32(std::round(32767.0f * clampf(t.spin_alignment, -1.0f, 1.0f)));
  // spin_q lies in [-32767, 32767], so the sum lies in [2, 131070] and the cast cannot wrap.
  const std::uint32_t q_s = static_cast<std::uint32_t>(2 * spin_q + 65536);
  // Ten bits of sheet index sit above ten bits of sheet count; higher bits of either are dropped.
  const std::uint32_t base = (static_cast<std::uint32_t>(t.sheet_index) << 22) |
                             ((static_cast<std::uint32_t>(s_prime) << 12) & 0x3FF000u);
  // The codes overlap the count's low bits, so the fields cannot be read back separately. With two
  // sheets and one harmonic, (1, 0, 0) gives 4202496 ^ 32768 ^ 65536 = 4300800.
  t.homology_index = base ^ q_r ^ q_s;

  return std::pair{t, Intermediates{r, theta, phi, s, nr_ratio, u, axis, h_prime}};
}

}  // namespace

float normalized_radius(const EllipticTelemetry& telemetry) {
  return fmin0(fmax0(telemetry.normalized_radius, 0.0f), 1.0f);
}

std::array<std::string, 5> EllipticTelemetry::event_tags() const {
  // The qualified call is needed because inside this member function the plain name finds the data
  // member.
  return {fmt::format("elliptic.sheet:{:02}", sheet_index), fmt::format("elliptic.sector:{:02}", topological_sector),
          fmt::format("elliptic.radius:{:.4f}", qn::theory::normalized_radius(*this)),
          fmt::format("elliptic.spin:{:.3f}", spin_alignment), fmt::format("elliptic.heat:{:.3f}", resonance_heat)};
}

EllipticWarp EllipticWarp::with_sheet_count(std::uint64_t n) const {
  EllipticWarp w = *this;
  // The fields are public and may still be set to 0 directly, so map() applies the same floor.
  w.sheet_count = std::max<std::uint64_t>(n, 1);
  return w;
}

EllipticWarp EllipticWarp::with_spin_harmonics(std::uint64_t n) const {
  EllipticWarp w = *this;
  w.spin_harmonics = std::max<std::uint64_t>(n, 1);
  return w;
}

std::optional<EllipticTelemetry> EllipticWarp::map_orientation(std::span<const float> orientation) const {
  auto mapped = map(*this, orientation);
  if (!mapped) return std::nullopt;
  return mapped->first;
}

std::optional<std::pair<EllipticTelemetry, EllipticDifferential>> EllipticWarp::map_orientation_differential(
    std::span<const float> orientation) const {
  auto mapped = map(*this, orientation);
  if (!mapped) return std::nullopt;
  return std::pair{mapped->first, differential(*this, mapped->first, mapped->second)};
}

}  // namespace qn::theory
