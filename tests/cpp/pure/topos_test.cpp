/*
 * These tests pin the numeric guards of the pure layer: value and tensor saturation, size and
 * depth limits, box volumes under negative curvature, and repair of probability slices. Most run
 * tables of inputs against a factory or guard, then check the returned error's kind, its u0, u1 or
 * f0 payload, or its message text. The box tests build on one another: a box's volume times its
 * density is its mass, which guard_box bounds for one box and guard_cover sums over several.
 * Guards that modify data work in place, so the tests inspect the caller's buffer after the call.
 */
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "pure/topos.h"
#include "tensor/op_capture.h"

namespace qn::pure {
namespace {

using tensor::TensorError;
using Kind = TensorError::Kind;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// EXPECT_TRUE is used because ASSERT macros need a void function. It records a failure without
// returning, so the dereference still runs; pass arguments that create accepts.
OpenCartesianTopos topos_or_die(float curvature, float tolerance, float saturation, size_t depth, size_t volume) {
  auto t = OpenCartesianTopos::create(curvature, tolerance, saturation, depth, volume);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Values up to and including the window pass unchanged. Beyond it the magnitude folds back inwards
// instead of being clipped: with window 1 and porosity 0.2, 1.5 gives 0.99, 3 gives 0.975 and 1e30
// settles at 0.95, with the sign kept. Porosity 0 reduces this to a plain clip, so 5 gives 1. NaN,
// infinity and a zero or negative window all give 0.
TEST(ToposSaturate, RuleOnWindowsAndPorosities) {
  struct Case {
    float window, porosity, x, expected;
  };
  const Case cases[] = {
      {1, 0.2f, 0.5f, 0.5f},  {1, 0.2f, 1.0f, 1.0f},   {1, 0.2f, 1.5f, 0.99f},     {1, 0.2f, 3.0f, 0.975f},
      {1, 0.2f, -3.0f, -0.975f}, {1, 0.2f, 1e30f, 0.95f}, {1, 0.2f, kInf, 0.0f},   {1, 0.2f, kNaN, 0.0f},
      {1, 0.0f, 5.0f, 1.0f},  {1, 0.0f, -7.0f, -1.0f}, {2, 8.0f, 5.0f, 1.142857f}, {2, 8.0f, 6.0f, 1.0f},
      {0, 0.2f, 0.5f, 0.0f},  {-1, 0.2f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(saturate_value(c.x, c.window, c.porosity), c.expected, 1e-6f)
        << "window " << c.window << " porosity " << c.porosity << " x " << c.x;
  }
}

// Two rows hold two bad arguments each to fix the order of the checks: tolerance 0 with a NaN
// saturation must report the tolerance, and depth 0 with volume 0 must report the depth.
TEST(ToposCreate, ChecksInOrder) {
  struct Case {
    float curvature, tolerance, saturation;
    size_t depth, volume;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {0.0f, 1e-6f, 1, 1, 1, Kind::NonHyperbolicCurvature, ""},
      {1.0f, 1e-6f, 1, 1, 1, Kind::NonHyperbolicCurvature, ""},
      {kNaN, 1e-6f, 1, 1, 1, Kind::NonHyperbolicCurvature, ""},
      {-1.0f, 0.0f, kNaN, 1, 1, Kind::NonPositiveTolerance, ""},
      {-1.0f, kNaN, 1, 1, 1, Kind::NonPositiveTolerance, ""},
      {-1.0f, 1e-6f, 0.0f, 1, 1, Kind::NonPositiveSaturation, ""},
      {-1.0f, 1e-6f, 1, 0, 0, Kind::EmptyInput, "topos max depth"},
      {-1.0f, 1e-6f, 1, 1, 0, Kind::EmptyInput, "topos max volume"},
  };
  for (const Case& c : cases) {
    auto t = OpenCartesianTopos::create(c.curvature, c.tolerance, c.saturation, c.depth, c.volume);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), c.kind) << t.error().message();
    // An empty expected message is found at position 0 of any string, so rows with "" are judged
    // by kind alone.
    EXPECT_NE(t.error().message().find(c.message), std::string::npos) << t.error().message();
  }
  // Infinities with the right sign are accepted; the checks reject NaN and wrong signs, not
  // unbounded values.
  auto open = OpenCartesianTopos::create(-kInf, kInf, kInf, 3, 4);
  ASSERT_TRUE(open.has_value());
  auto t = topos_or_die(-1.0f, 1e-6f, 1.0f, 8, 64);
  EXPECT_FLOAT_EQ(t.porosity(), 0.2f);
  EXPECT_EQ(t.site().curvature, -1.0f);
  EXPECT_EQ(t.site().radius_min, 0.001f);
  EXPECT_EQ(t.site().radius_max, 64.0f);
  EXPECT_EQ(t.site().density_min, 1e-6f);
  EXPECT_EQ(t.site().density_max, 1000.0f);
  EXPECT_EQ(t.site().mass_tolerance, 1e-5f);
}

// The volume limit is inclusive: a 3 by 4 tensor has 12 elements, which fails a limit of 11 and
// passes a limit of 12. The error carries the actual count in u0, the limit in u1 and the caller's
// label in its message.
TEST(ToposGuard, VolumeNonFiniteAndDepth) {
  auto t11 = topos_or_die(-1, 1e-6f, 1, 8, 11);
  auto t12 = topos_or_die(-1, 1e-6f, 1, 8, 12);
  auto x = *Tensor::from_vec(3, 4, std::vector<float>(12, 0.5f));
  auto err = t11.guard_tensor("layer_in", x);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), Kind::TensorVolumeExceeded);
  EXPECT_EQ(err.error().u0(), 12u);
  EXPECT_EQ(err.error().u1(), 11u);
  EXPECT_NE(err.error().message().find("layer_in"), std::string::npos);
  EXPECT_TRUE(t12.guard_tensor("layer_in", x).has_value());

  // Infinity precedes NaN here, so f0 must hold the first offending value; a NaN payload could not
  // be checked with EXPECT_EQ.
  auto bad = *Tensor::from_vec(1, 3, {1.0f, kInf, kNaN});
  auto nf = t12.guard_tensor("layer_in", bad);
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().kind(), Kind::NonFiniteValue);
  EXPECT_EQ(nf.error().f0(), kInf);
  EXPECT_EQ(bad.data()[1], kInf);  // guard never writes

  // The depth limit is exclusive, unlike the volume limit: with a maximum of 8, depth 7 passes and
  // depth 8 is reported as a loop.
  EXPECT_TRUE(t12.ensure_loop_free(7).has_value());
  auto loop = t12.ensure_loop_free(8);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind(), Kind::LoopDetected);
  EXPECT_EQ(loop.error().u0(), 8u);
  EXPECT_EQ(loop.error().u1(), 8u);
}

// Saturation comes before the guard, so the NaN becomes 0 and the tensor then passes the
// finiteness check that would otherwise refuse it. Writing through the copy must leave the tensor
// it was copied from unchanged, NaN included.
TEST(ToposSaturateTensor, CopyOnWriteAndGuardAfterSaturation) {
  auto t = topos_or_die(-1, 1e-6f, 1, 8, 4);
  auto original = *Tensor::from_vec(1, 3, {3.0f, kNaN, 0.5f});
  Tensor shared = original;
  ASSERT_TRUE(t.saturate_tensor("x", shared).has_value());
  EXPECT_NEAR(shared.data()[0], 0.975f, 1e-6f);
  EXPECT_EQ(shared.data()[1], 0.0f);
  EXPECT_EQ(original.data()[0], 3.0f);
  EXPECT_TRUE(std::isnan(original.data()[1]));

  // Five elements exceed the volume limit of 4, which makes the guard fail after the values have
  // already been rewritten. Callers therefore can't treat an error as meaning that the tensor is
  // untouched.
  auto big = *Tensor::from_vec(1, 5, {9, 9, 9, 9, 9});
  auto err = t.saturate_tensor("x", big);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), Kind::TensorVolumeExceeded);
  EXPECT_LE(big.data()[0], 1.0f);  // stays saturated even though the guard failed
}

// Every row must fail, and the label tells which argument was at fault. A NaN radius is reported
// as non-finite, while 0 and -1 share the non-positive label. A factor whose center has no
// coordinates counts as empty input.
TEST(ZBoxCreate, ChecksAndLabels) {
  using V = std::vector<std::vector<float>>;
  struct Case {
    V centers;
    std::vector<float> radii;
    float density;
    Kind kind;
    std::string label;
  };
  const Case cases[] = {
      {{}, {1}, 1, Kind::EmptyInput, "zbox_factors"},
      {{{0}}, {}, 1, Kind::EmptyInput, "zbox_factors"},
      {{{0}, {0}}, {1}, 1, Kind::DataLength, ""},
      {{{}}, {1}, 1, Kind::EmptyInput, "zbox_center"},
      {{{0, kInf}}, {1}, 1, Kind::NonFiniteValue, "zbox_center"},
      {{{0}}, {kNaN}, 1, Kind::NonFiniteValue, "zbox_radius"},
      {{{0}}, {0}, 1, Kind::InvalidValue, "zbox_radius_non_positive"},
      {{{0}}, {-1}, 1, Kind::InvalidValue, "zbox_radius_non_positive"},
      {{{0}}, {1}, kInf, Kind::NonFiniteValue, "zbox_density"},
  };
  for (const Case& c : cases) {
    auto b = ZBox::create(c.centers, c.radii, c.density);
    ASSERT_FALSE(b.has_value()) << c.label;
    EXPECT_EQ(b.error().kind(), c.kind) << c.label;
    EXPECT_NE(b.error().message().find(c.label), std::string::npos) << b.error().message();
  }
  // The payload gives the number of centers first, then the number of radii.
  auto two_one = ZBox::create({{0}, {0}}, {1}, 1);
  EXPECT_EQ(two_one.error().u0(), 2u);
  EXPECT_EQ(two_one.error().u1(), 1u);
  auto center = ZBox::create({{0, kInf}}, {1}, 1);
  EXPECT_TRUE(std::isnan(center.error().f0()));  // always NaN, not the coordinate
}

// The expected values follow the closed forms for a hyperbolic ball. In one dimension the volume
// is the length 2r whatever the curvature, so radius 2 at curvature -4 gives 4. At curvature -1,
// two dimensions give 2 pi (cosh r - 1) and three give pi (sinh 2r - 2r). Several factors
// multiply: the {1, 2} row is 1.0 times the disc's volume.
TEST(ZBoxVolume, KnownVolumesAndErrors) {
  struct Case {
    std::vector<size_t> dims;
    std::vector<float> radii;
    float curvature;
    double expected;
  };
  const double pi = std::numbers::pi;
  const Case cases[] = {
      {{1}, {0.5f}, -1.0f, 1.0},
      {{1}, {2.0f}, -4.0f, 4.0},
      {{2}, {1.0f}, -1.0f, 2 * pi * (std::cosh(1.0) - 1)},
      {{3}, {1.0f}, -1.0f, pi * (std::sinh(2.0) - 2.0)},
      {{1, 2}, {0.5f, 1.0f}, -1.0f, 2 * pi * (std::cosh(1.0) - 1)},
      // Small balls approach the Euclidean volume pi^2/2 r^4 in four dimensions.
      {{4}, {0.01f}, -1.0f, pi * pi / 2 * 1e-8},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> centers;
    // A factor's dimension is the length of its center vector; the origin serves as the center
    // throughout.
    for (size_t d : c.dims) centers.emplace_back(d, 0.0f);
    auto box = *ZBox::create(centers, c.radii, 0.5f);
    auto v = box.hyperbolic_volume(c.curvature);
    ASSERT_TRUE(v.has_value());
    // The tolerance is relative to the expected value, since the four-dimensional row is near 5e-8
    // and a fixed bound of 1e-4 would accept almost anything.
    EXPECT_NEAR(*v, c.expected, 1e-4 * c.expected) << c.dims.size() << " factors";
    EXPECT_NEAR(*box.probability_mass(c.curvature), 0.5 * c.expected, 1e-4 * c.expected);
  }
  auto box = *ZBox::create({{0}}, {1}, 1);
  for (float k : {0.0f, 1.0f, kNaN}) {
    auto v = box.hyperbolic_volume(k);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), Kind::NonHyperbolicCurvature);
  }
  auto plane = *ZBox::create({{0, 0}}, {1}, 1);
  // Minus infinity is negative and so gets past the curvature check; the failure shows up in the
  // computed volume instead, hence the different error.
  auto inf = plane.hyperbolic_volume(-kInf);
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().message(), "invalid value: hyperbolic_volume");
  // A dimension so high that the sphere measure underflows to zero.
  auto huge = *ZBox::create({std::vector<float>(400, 0.0f)}, {1}, 1);
  auto hv = huge.hyperbolic_volume(-1.0f);
  ASSERT_FALSE(hv.has_value());
  EXPECT_EQ(hv.error().message(), "invalid value: hyperbolic_volume");
}

// Each row breaks one rule and leaves the earlier ones satisfied, so the labels also fix the order
// of the checks: the radius window itself, the radius, the sign of the density, the density
// window, then the mass.
TEST(ZBoxSiteGuard, BoxLabels) {
  const ZBoxSite site = ZBoxSite::default_for(-1.0f);
  ZBoxSite inverted = site;
  inverted.radius_min = 2.0f;
  inverted.radius_max = 1.0f;
  ZBoxSite tight = site;
  tight.density_max = 0.5f;
  struct Case {
    ZBoxSite site;
    std::vector<float> radii;
    float density;
    std::string message;
  };
  // All boxes are one-dimensional, so mass is 2 * radius * density. Radius 0.001 with density 1e-5
  // gives 2e-8, too small, and radius 2 with density 1 gives 4, too large. The first of these also
  // shows that radius 0.001 is still inside the window, whereas 0.0005 is not.
  const Case cases[] = {
      {inverted, {0.1f}, 1.0f, "invalid value: zbox_radius_window"},
      {site, {100.0f}, 1.0f, "invalid value: zbox_radius_window_violation"},
      {site, {0.0005f}, 1.0f, "invalid value: zbox_radius_window_violation"},
      {site, {0.1f}, 0.0f, "invalid value: density_non_positive"},
      {site, {0.1f}, -1.0f, "invalid value: density_non_positive"},
      {site, {0.1f}, 1e-7f, "invalid value: density_window_violation"},
      {tight, {0.1f}, 0.9f, "invalid value: density_window_violation"},
      {site, {0.001f}, 1e-5f, "invalid value: lawvere_tierney_mass_too_small"},
      {site, {2.0f}, 1.0f, "invalid value: lawvere_tierney_mass_too_large"},
  };
  for (const Case& c : cases) {
    auto box = *ZBox::create({{0.0f}}, c.radii, c.density);
    auto r = c.site.guard_box(box);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto ok = *ZBox::create({{0.0f}}, {0.25f}, 1.0f);  // mass 0.5
  EXPECT_TRUE(site.guard_box(ok).has_value());
  ZBoxSite flat = site;
  flat.curvature = 0.0f;
  auto flat_err = flat.guard_box(ok);
  ASSERT_FALSE(flat_err.has_value());
  EXPECT_EQ(flat_err.error().kind(), Kind::NonHyperbolicCurvature);
}

TEST(ZBoxSiteGuard, CoverMass) {
  const ZBoxSite site = ZBoxSite::default_for(-1.0f);
  auto half = *ZBox::create({{0.0f}}, {0.25f}, 1.0f);     // mass 0.5
  auto quarter = *ZBox::create({{0.0f}}, {0.125f}, 1.0f);  // mass 0.25
  EXPECT_TRUE(site.guard_cover(std::vector<ZBox>{half, half}).has_value());
  struct Case {
    std::vector<ZBox> boxes;
    std::string message;
  };
  const Case cases[] = {
      {{}, "zbox_cover"},
      {{half, quarter}, "invalid value: lawvere_tierney_cover_mass_violation"},
      {{half, half, quarter}, "invalid value: lawvere_tierney_cover_mass_violation"},
  };
  for (const Case& c : cases) {
    auto r = site.guard_cover(c.boxes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

// The slice is repaired and normalized in place: non-finite and negative entries become 0, large
// ones are cut to the saturation, and the result is divided by its sum. For {5, 1} with saturation
// 1 both entries become 1, giving 0.5 each. A tiny positive share is lifted to the density floor,
// as 1e-9 becomes 1e-6.
TEST(ProbabilitySlice, ValuesAndErrors) {
  const ZBoxSite site = ZBoxSite::default_for(-1.0f);
  struct Case {
    std::vector<float> in;
    float saturation;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{1, 1, 2}, 100.0f, {0.25f, 0.25f, 0.5f}},
      {{kNaN, 1}, 100.0f, {0.0f, 1.0f}},
      {{-3, 1, 1}, 100.0f, {0.0f, 0.5f, 0.5f}},
      {{5, 1}, 1.0f, {0.5f, 0.5f}},  // saturated at 1
      {{1e-9f, 1}, 100.0f, {1e-6f, 1.0f - 1e-6f}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    ASSERT_TRUE(site.guard_probability_slice("p", v, c.saturation).has_value());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.out[i], 1e-6f) << i;
  }
  // With nothing positive left there is no sum to divide by; the error reports that zero sum in
  // f0.
  std::vector<float> zeros{0, 0};
  auto z = site.guard_probability_slice("probs", zeros, 10.0f);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().kind(), Kind::NonFiniteValue);
  EXPECT_EQ(z.error().f0(), 0.0f);
  EXPECT_NE(z.error().message().find("probs"), std::string::npos);
  std::vector<float> empty;
  auto e = site.guard_probability_slice("probs", empty, 10.0f);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), Kind::EmptyInput);
  // A density floor above an even share: the lifted values cannot survive the second division.
  ZBoxSite high_floor = site;
  // Each share is 1/3, which is lifted to 0.4; the sum is then 1.2, and dividing by it brings
  // every share back to 1/3, below the floor again.
  high_floor.density_min = 0.4f;
  std::vector<float> three{1, 1, 1};
  auto f = high_floor.guard_probability_slice("p", three, 10.0f);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "invalid value: lawvere_tierney_probability_density_floor");
}

// With saturation 2 the input becomes {0, 0, 2, 1}: one NaN and one negative repaired, one value
// clipped, three repairs in total. The two zeros are not counted as lifted to the density floor,
// so no second division takes place and final_rescaled stays false.
TEST(ProbabilitySlice, EventsCarryTheRepairCounts) {
  tensor::optest::OpCapture capture;
  const ZBoxSite site = ZBoxSite::default_for(-1.0f);
  std::vector<float> v{kNaN, -1.0f, 5.0f, 1.0f};
  ASSERT_TRUE(site.guard_probability_slice("slice_label", v, 2.0f).has_value());
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "lawvere_guard_probability_slice");
  EXPECT_EQ(ops[0].input, std::vector<size_t>{4});
  EXPECT_EQ(ops[0].output, std::vector<size_t>{4});
  auto m = capture.single_meta();
  EXPECT_EQ(m.find("backend")->as_string(), "control_cpu");
  EXPECT_EQ(m.find("requested_backend")->as_string(), "host");
  EXPECT_EQ(m.find("kind")->as_string(), "lawvere_tierney_probability_guard");
  EXPECT_EQ(m.find("label")->as_string(), "slice_label");
  EXPECT_EQ(m.find("repaired_non_finite")->as_uint(), 1u);
  EXPECT_EQ(m.find("repaired_negative")->as_uint(), 1u);
  EXPECT_EQ(m.find("clipped_saturation")->as_uint(), 1u);
  EXPECT_EQ(m.find("clipped_density_max")->as_uint(), 0u);
  EXPECT_EQ(m.find("lifted_density_min")->as_uint(), 0u);
  EXPECT_EQ(m.find("repaired_values")->as_uint(), 3u);
  EXPECT_EQ(m.find("values")->as_uint(), 4u);
  // The raw sum skips the NaN but keeps the negative entry: -1 + 5 + 1 = 5. The guarded sum is
  // taken after repair and clipping: 2 + 1 = 3.
  EXPECT_FLOAT_EQ(m.find("raw_sum")->as_float(), 5.0f);
  EXPECT_FLOAT_EQ(m.find("guarded_sum")->as_float(), 3.0f);
  EXPECT_NEAR(m.find("final_sum")->as_float(), 1.0, 1e-6);
  EXPECT_FLOAT_EQ(m.find("saturation")->as_float(), 2.0f);
  EXPECT_FLOAT_EQ(m.find("density_max")->as_float(), 1000.0f);
  EXPECT_FALSE(m.find("final_rescaled")->as_bool());

  // Clearing drops the events of the successful call, so the checks below show that a failed guard
  // emits nothing.
  capture.clear();
  std::vector<float> zeros{0, 0};
  EXPECT_FALSE(site.guard_probability_slice("p", zeros, 1.0f).has_value());
  EXPECT_TRUE(capture.ops().empty());
  EXPECT_TRUE(capture.metas().empty());
}

}  // namespace
}  // namespace qn::pure
