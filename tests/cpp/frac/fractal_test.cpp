#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frac/fractal.h"

namespace qn::frac {
namespace {

FractalFieldGenerator make(std::uint32_t octaves, float lac = 2.0f, float gain = 0.5f, std::uint32_t iters = 16) {
  auto g = FractalFieldGenerator::create(octaves, lac, gain, iters);
  EXPECT_TRUE(g.has_value());
  return *g;
}

TEST(FractalFieldGenerator, ConstructorChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint32_t octaves;
    float lacunarity, gain;
    std::uint32_t iterations;
    const char* message;
  };
  const Case cases[] = {
      {0, 1.0f, 0.0f, 0, "octaves must be at least 1"},
      {1, 1.0f, 0.0f, 0, "lacunarity must be > 1.0"},
      {1, nan, 0.5f, 16, "lacunarity must be > 1.0"},
      {1, inf, 0.5f, 16, "lacunarity must be > 1.0"},
      {1, 2.0f, 0.0f, 0, "gain must be positive"},
      {1, 2.0f, -1.0f, 16, "gain must be positive"},
      {1, 2.0f, nan, 16, "gain must be positive"},
      {1, 2.0f, inf, 16, "gain must be positive"},
      {1, 2.0f, 0.5f, 0, "iteration count must be at least 1"},
  };
  for (const Case& c : cases) {
    auto g = FractalFieldGenerator::create(c.octaves, c.lacunarity, c.gain, c.iterations);
    ASSERT_FALSE(g) << c.message;
    EXPECT_EQ(g.error().message(), c.message);
  }
  EXPECT_TRUE(FractalFieldGenerator::create(1, 2.0f, std::numeric_limits<float>::denorm_min(), 1));
}

TEST(FractalFieldGenerator, EscapeTimeAtThetaZero) {
  // t = 0: theta = 0, c = 1, iterates 1, 2, 5 -> escape value 3 in every octave.
  for (std::uint32_t octaves : {1u, 3u}) {
    for (std::uint32_t iters : {3u, 16u}) {
      const FractalFieldGenerator g = make(octaves, 3.0f, 0.7f, iters);
      auto f = g.generate(1, 0.0f, 1.0f);
      ASSERT_TRUE(f);
      EXPECT_NEAR((*f)[0].re, 3.0f / static_cast<float>(iters), 1e-6f) << octaves << " " << iters;
      EXPECT_EQ((*f)[0].im, 0.0f);
    }
  }
}

TEST(FractalFieldGenerator, NeverEscapingPointAtThetaPi) {
  // theta = pi: c = -1 cycles between -1 and 0, so rho = 1 and the value is
  // exp(-pi^2/2) * (cos pi, sin pi) for one octave.
  const float pi = 3.14159265f;
  const FractalFieldGenerator g = make(1);
  auto f = g.generate(1, pi, 1.0f);
  ASSERT_TRUE(f);
  const float a = std::exp(-(pi * pi) * 0.5f);
  EXPECT_NEAR((*f)[0].re, -a, 1e-6f);
  EXPECT_NEAR((*f)[0].im, a * std::sin(pi), 1e-6f);
}

TEST(FractalFieldGenerator, OctavesPastTheFloatRangeOfThePhaseAddNothing) {
  // Lacunarity 2 takes the frequency to infinity at octave 129 and its amplitude
  // below 2^-128: more octaves leave every value (t = 0 included) as it was.
  const std::vector<Complex> base = *make(128).generate(9, -1.0f, 0.25f);
  for (std::uint32_t octaves : {129u, 200u}) {
    auto f = make(octaves).generate(9, -1.0f, 0.25f);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, base) << octaves;
  }
  // t = +-3e38: the second octave's phase overflows; the first one's Gaussian is
  // already 0, so the values are 0, and t = 0 keeps its escape-time value.
  auto huge = make(3).generate(3, -3e38f, 3e38f);
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)[0], (Complex{0.0f, 0.0f}));
  EXPECT_EQ((*huge)[2], (Complex{0.0f, 0.0f}));
  EXPECT_NEAR((*huge)[1].re, 3.0f / 16.0f, 1e-6f);
  EXPECT_EQ((*huge)[1].im, 0.0f);
  EXPECT_TRUE(make(200).spawn_grid(9, -1.0f, 0.25f));
}

TEST(FractalFieldGenerator, AmplitudesPastTheFloatRangeKeepTheWeightedMean) {
  // A gain above 1 takes the amplitudes (or their total) past the float range: the
  // value is still the amplitude-weighted mean of the octaves, not 0 or NaN. At
  // t = 0 every octave is (3/16, 0), so the mean is 3/16 however the weights grow.
  struct Case {
    std::uint32_t octaves;
    float lacunarity;
    float gain;
  };
  const Case cases[] = {{3, 2.0f, 1e30f}, {128, 1.0001f, 2.0f}, {200, 1.0001f, 2.0f}, {40, 1.5f, 3e38f}};
  for (const Case& c : cases) {
    auto f = make(c.octaves, c.lacunarity, c.gain).generate(5, 0.0f, 0.01f);
    ASSERT_TRUE(f);
    EXPECT_FLOAT_EQ((*f)[0].re, 3.0f / 16.0f) << c.octaves << " " << c.gain;
    EXPECT_EQ((*f)[0].im, 0.0f);
    for (const Complex& v : *f) EXPECT_TRUE(std::isfinite(v.re) && std::isfinite(v.im)) << c.octaves;
  }
  // Gain 1e30 over 3 octaves: the last octave outweighs the others by 1e30, so each
  // value is that octave's term alone, exp(-theta^2/2) * rho * (cos, sin) at theta = 4t.
  auto f = make(3, 2.0f, 1e30f).generate(5, 0.0f, 0.01f);
  ASSERT_TRUE(f);
  for (std::size_t i = 0; i < f->size(); ++i) {
    const double theta = 4.0 * (0.01 * static_cast<double>(i));
    const double a = std::exp(-theta * theta / 2.0) * 3.0 / 16.0;
    EXPECT_NEAR((*f)[i].re, a * std::cos(theta), 1e-6) << i;
    EXPECT_NEAR((*f)[i].im, a * std::sin(theta), 1e-6) << i;
  }
  // Growth that stays in range is computed as before: 127 octaves of gain 2 are
  // the plain sums.
  EXPECT_TRUE(make(127, 1.0001f, 2.0f).spawn_grid(5, 0.0f, 0.01f));
}

TEST(FractalFieldGenerator, LatticeChecks) {
  const FractalFieldGenerator g = make(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(g.generate(0, 0.0f, 1.0f).error().message(), "at least one lattice sample is required");
  EXPECT_EQ(g.generate(4, nan, -1.0f).error().message(), "log_start must be finite");
  EXPECT_EQ(g.generate(0, 0.0f, 0.0f).error().message(), "log_step must be positive and finite");
  EXPECT_EQ(g.spawn_grid(0, 0.0f, 1.0f).error().message(), "at least one lattice sample is required");
}

TEST(FractalFieldGenerator, SpawnAndWeaveKeepTheLattice) {
  const FractalFieldGenerator g = make(3, 2.0f, 0.5f, 16);
  auto field = g.generate(5, -1.0f, 0.5f);
  auto grid = g.spawn_grid(5, -1.0f, 0.5f);
  ASSERT_TRUE(field && grid);
  EXPECT_EQ(grid->samples(), *field);
  EXPECT_EQ(grid->weights()[0], 0.5f);  // plain trapezoid

  auto base = MellinLogGrid::with_window({{1, 0}, {2, 1}, {3, -1}, {4, 0}, {5, 2}}, MellinWindow::Hann, true, -1.0f,
                                         0.5f);
  ASSERT_TRUE(base);
  const std::vector<Complex> before = base->samples();
  auto woven = g.weave_with_grid(*base);
  ASSERT_TRUE(woven);
  EXPECT_EQ(base->samples(), before);
  EXPECT_EQ(woven->len(), base->len());
  EXPECT_EQ(woven->log_start(), base->log_start());
  EXPECT_EQ(woven->log_step(), base->log_step());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(woven->samples()[i], cadd(before[i], (*field)[i])) << i;
  }
  // Rectangular weights, whatever the base used.
  EXPECT_EQ(woven->weights()[0], 0.5f);
  EXPECT_EQ(woven->weights()[2], 1.0f);
}

}  // namespace
}  // namespace qn::frac
