/*
 * Checks the step from pulses to script text: a pulse is pushed under a channel name, becomes a
 * hint with a weight, and the bridge joins an optional base program and its hints into one script.
 * Separate tests pin the parts of that path, namely name cleaning, weight bounds, the weight
 * formula and number formatting. Two further groups cover a gate that scales codes by a clamped
 * rho and a fingerprint that computes a slope. Many expectations are exact, down to the text of
 * error messages and the rounding of 32-bit floats.
 */
#include "theory/maxwell_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::theory::MaxwellFingerprint;
using qn::theory::MaxwellPulse;
using qn::theory::MaxwellVellixKBridge;
using qn::theory::MaxwellVellixKHint;
using qn::theory::MeaningGate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Sets just the fields that the bridge tests vary; the others keep the defaults of MaxwellPulse.
MaxwellPulse pulse_with(double z_score, std::uint64_t blocks = 12, float z_bias = 0.25f) {
  MaxwellPulse p;
  p.blocks = blocks;
  p.z_score = z_score;
  p.z_bias = z_bias;
  return p;
}

TEST(MeaningGate, EnvelopeClampsRho) {
  // The result is first value + second value * rho, with rho clamped to [-1, 1]: 4.0 gives 0.5 +
  // 0.25 = 0.75 and 0.5 gives 0.5 + 0.125 = 0.625. NaN survives the clamp.
  const MeaningGate g{0.5, 0.25};
  EXPECT_DOUBLE_EQ(g.envelope(4.0), 0.75);
  EXPECT_DOUBLE_EQ(g.envelope(-4.0), 0.25);
  EXPECT_DOUBLE_EQ(g.envelope(0.5), 0.625);
  EXPECT_TRUE(std::isnan(g.envelope(kNaN)));
}

TEST(MeaningGate, EnvelopeSeries) {
  const MeaningGate g{1.0, 0.5};
  // Each code is multiplied by the envelope of its rho: (1 + 0.5 * 0.5) * 2 = 2.5, and rho 3.0 is
  // clamped to 1, giving 1.5 * -1 = -1.5.
  auto ok = g.envelope_series(std::vector<double>{0.5, 3.0}, std::vector<double>{2.0, -1.0});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<double>{2.5, -1.5}));
  EXPECT_TRUE(g.envelope_series({}, {})->empty());

  struct Case {
    std::vector<double> rho, code;
    const char* message;
  };
  // Lengths are compared before use, and where rho and code are both bad at one index, rho is the
  // one reported. An infinite rho is an error here although envelope() alone would clamp a large
  // one.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2}, "rho and code lengths must match (rho=3, code=2)"},
      {{0.1, kNaN}, {1.0, kInf}, "rho[1] is not finite: NaN"},
      {{0.0, kInf}, {1.0, 1.0}, "rho[1] is not finite: inf"},
      {{0.0, 0.5}, {1.0, -kInf}, "code[1] is not finite: -inf"},
      {{kInf}, {kNaN}, "rho[0] is not finite: inf"},
  };
  for (const auto& c : cases) {
    auto r = g.envelope_series(c.rho, c.code);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MaxwellFingerprint, PolarisationSlope) {
  const MaxwellFingerprint unit{1, 1, 1, 0, 1, 0, 1};
  EXPECT_DOUBLE_EQ(unit.polarisation_slope(16), 1.0);
  // Samples 0, 1 and 2 all use the two angles 0 and pi.
  EXPECT_EQ(unit.polarisation_slope(0), unit.polarisation_slope(2));
  EXPECT_EQ(unit.polarisation_slope(1), unit.polarisation_slope(2));
  // The fourth value, 20, contributes the factor 0.1, while 0 in the unit fingerprint contributes
  // 1. The sixth is an angle whose cosine, 0.5, enters the product, and the last one is the
  // divisor.
  const MaxwellFingerprint shielded{2, 0.5, 3, 20, 1, std::acos(0.5), 1.5};
  // 0.1 * (2 * 0.5 * 3) * 1 * 0.5 / 1.5
  EXPECT_NEAR(shielded.polarisation_slope(7), 0.1, 1e-12);
  const MaxwellFingerprint no_distance{1, 1, 1, 0, 1, 0, 0};
  EXPECT_FALSE(std::isfinite(no_distance.polarisation_slope(16)));
}

TEST(MaxwellBridge, SanitizeChannel) {
  // Space, '-', '/' and ':' become underscores, whereas '.', '!' and non-ASCII bytes are dropped.
  // A name with nothing left falls back to "maxwell", so the script condition does not compare
  // with an empty channel.
  const std::pair<const char*, const char*> cases[] = {
      {"attn/head-3 \xc3\xbc", "attn_head_3_"},
      {"\xc3\xbc!", "maxwell"},
      {"", "maxwell"},
      {"a.b", "ab"},
      {"fc/1 layer-2", "fc_1_layer_2"},
      {"x:y_Z9", "x_y_Z9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qn::theory::sanitize_channel(in), out) << in;
}

TEST(MaxwellBridge, WeightBounds) {
  struct Case {
    float min_in, max_in, min_out, max_out;
  };
  // Bounds given in the wrong order are swapped, and values outside [0, 1] are clamped to it.
  const Case cases[] = {
      {0.9f, 0.2f, 0.2f, 0.9f},
      {-1.0f, 2.0f, 0.0f, 1.0f},
      {0.3f, 0.3f, 0.3f, 0.3f},
  };
  for (const auto& c : cases) {
    MaxwellVellixKBridge b;
    b.set_weight_bounds(c.min_in, c.max_in);
    EXPECT_EQ(b.min_weight(), c.min_out);
    EXPECT_EQ(b.max_weight(), c.max_out);
  }
  MaxwellVellixKBridge b;
  b.set_weight_bounds(kNaNf, 0.4f);  // swapped, NaN kept
  EXPECT_EQ(b.min_weight(), 0.4f);
  EXPECT_TRUE(std::isnan(b.max_weight()));
}

TEST(MaxwellBridge, WeightForPulse) {
  const MaxwellVellixKBridge b;
  // With the default bounds the weight is 0.55 + 0.4 * |z| / (1 + |z|): z = 1 gives 0.75 and z = 3
  // gives 0.85. At 16777216 adding 1 is lost in 32-bit arithmetic, so the fraction is exactly 1
  // and the upper bound is reached.
  const std::pair<double, float> cases[] = {
      {0.0, 0.55f}, {1.0, 0.75f}, {-1.0, 0.75f}, {3.0, 0.85f}, {16777216.0, 0.95f}, {3.0e38, 0.95f},
  };
  for (const auto& [z, w] : cases) EXPECT_EQ(b.weight_for_pulse(pulse_with(z)), w) << z;
  EXPECT_EQ(static_cast<double>(b.weight_for_pulse(pulse_with(3.0))), 0.8500000238418579);
  EXPECT_TRUE(std::isnan(b.weight_for_pulse(pulse_with(kNaN))));
  // An infinite z makes the fraction infinity over infinity, hence NaN rather than the upper
  // bound.
  EXPECT_TRUE(std::isnan(b.weight_for_pulse(pulse_with(kInf))));
  EXPECT_TRUE(std::isnan(b.weight_for_pulse(pulse_with(1e300))));  // infinite in 32 bits
  MaxwellVellixKBridge equal;
  // Equal bounds fix the weight whatever z is, so even a NaN score gives 0.6 here.
  equal.set_weight_bounds(0.6f, 0.6f);
  EXPECT_EQ(equal.weight_for_pulse(pulse_with(7.0)), 0.6f);
  EXPECT_EQ(equal.weight_for_pulse(pulse_with(kNaN)), 0.6f);
}

TEST(MaxwellBridge, ScriptLineFormatting) {
  struct Case {
    MaxwellVellixKHint hint;
    const char* line;
  };
  // The bias is printed with six decimals and the weight with three; the hint's third value does
  // not appear in the line. The tie 0.0625 becomes 0.062 and the tie 0.1875 becomes 0.188.
  const Case cases[] = {
      {{"maxwell", 12, 1.0, 0.25f, 0.75f}, "soft (maxwell.bias, 0.250000, 0.750, channel == \"maxwell\" && blocks >= 12);"},
      {{"attention_0", 12, 0.0, 0.012345f, 0.7f},
       "soft (maxwell.bias, 0.012345, 0.700, channel == \"attention_0\" && blocks >= 12);"},
      // Ties go to the even digit on the exact f32 value.
      {{"c", 0, 0.0, 0.0000005f, 0.0625f}, "soft (maxwell.bias, 0.000000, 0.062, channel == \"c\" && blocks >= 0);"},
      {{"c", 1, 0.0, -0.0f, 0.1875f}, "soft (maxwell.bias, -0.000000, 0.188, channel == \"c\" && blocks >= 1);"},
      {{"c", 18446744073709551615ull, 0.0, kNaNf, -std::numeric_limits<float>::infinity()},
       "soft (maxwell.bias, NaN, -inf, channel == \"c\" && blocks >= 18446744073709551615);"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hint.script_line(), c.line);
}

TEST(MaxwellBridge, PushPulseAndScript) {
  MaxwellVellixKBridge b;
  EXPECT_FALSE(b.script().has_value());
  const MaxwellVellixKHint h = b.push_pulse("!!", pulse_with(1.0, 12, 0.25f));
  EXPECT_EQ(h.channel, "maxwell");
  EXPECT_EQ(h.blocks, 12u);
  EXPECT_EQ(h.weight, 0.75f);
  EXPECT_EQ(h.z_bias, 0.25f);
  // The sign of z does not affect the weight, so -3 yields 0.850, but the bias keeps its own sign
  // in the script.
  b.push_pulse("layer 2", pulse_with(-3.0, 4, -0.5f));
  EXPECT_EQ(b.script().value(),
            "soft (maxwell.bias, 0.250000, 0.750, channel == \"maxwell\" && blocks >= 12);\n"
            "soft (maxwell.bias, -0.500000, 0.850, channel == \"layer_2\" && blocks >= 4);");
  // Changing the bounds keeps the weights of pushed hints.
  b.set_weight_bounds(0.0f, 0.1f);
  // The weight is fixed when the pulse is pushed; 0.75 stays although it now exceeds the upper
  // bound of 0.1.
  EXPECT_EQ(b.hints()[0].weight, 0.75f);
  ASSERT_EQ(b.hints().size(), 2u);
}

TEST(MaxwellBridge, BaseProgram) {
  struct Case {
    const char* base;
    std::optional<std::string> script;
  };
  // The script trims the base program and adds a semicolon unless one is there already. Text that
  // is only whitespace, including Unicode whitespace, counts as no program, so a bridge without
  // hints then has no script at all.
  const Case cases[] = {
      {"  x = 1  ", "x = 1;"},
      {"tile: 4;", "tile: 4;"},
      {"\t a; \n", "a;"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},  // ideographic space
  };
  for (const auto& c : cases) {
    MaxwellVellixKBridge b;
    b.set_base_program(std::string_view(c.base));
    EXPECT_EQ(b.script(), c.script) << c.base;
  }
  MaxwellVellixKBridge b;
  b.set_base_program(std::string_view("  wg: 2"));
  EXPECT_EQ(b.base_program().value(), "  wg: 2");  // stored unchanged
  b.push_pulse("m", pulse_with(0.0, 3, 0.0f));
  // The base program comes first and hints follow, one per line. Trimming happens while the script
  // is built, which is why base_program() above still returns the leading spaces.
  EXPECT_EQ(b.script().value(), "wg: 2;\nsoft (maxwell.bias, 0.000000, 0.550, channel == \"m\" && blocks >= 3);");
  b.set_base_program(std::nullopt);
  EXPECT_FALSE(b.base_program().has_value());
}

}  // namespace
