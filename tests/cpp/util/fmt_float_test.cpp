/*
 * Pins the exact text of the float formatters by running tables of values against expected
 * strings. The first two tests take f32 values: the shortest form, its debug variant, and the
 * reading back of the shortest form. The other two take f64 values written with a set number of
 * decimals or with an exponent, with and without a forced plus sign, the last of them under a
 * decimal-comma locale.
 */
#include "util/fmt_float.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/test_locales.h"

namespace {

// `shortest` stays positional at both ends of the range, while `debug` keeps a `.0` on whole
// numbers and turns to an exponent for very small and very large values: 1e16f is
// "10000000000000000" in the one and "1e16" in the other, but 0.0001f is "0.0001" in both.
struct Case {
  float value;
  const char* shortest;
  const char* debug;
};

TEST(FormatFloat, ShortestAndDebugForms) {
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1.0f, "1", "1.0"},
      {-0.5f, "-0.5", "-0.5"},
      {1e-7f, "0.0000001", "1e-7"},
      {0.1f, "0.1", "0.1"},
      {0.0001f, "0.0001", "0.0001"},
      {1e16f, "10000000000000000", "1e16"},
      {1.5e16f, "15000000000000000", "1.5e16"},
      {123456.7f, "123456.7", "123456.7"},
      {0.0f, "0", "0.0"},
      {-0.0f, "-0", "-0.0"},
      {std::nanf(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::util::format_f32_shortest(c.value), c.shortest) << c.shortest;
    EXPECT_EQ(qn::util::format_f32_debug(c.value), c.debug) << c.debug;
  }
}

TEST(FormatFloat, ShortestTextReadsBackAsTheSameValue) {
  // The first three are the largest finite f32, the smallest normal one and the smallest subnormal
  // one, where a positional text is longest.
  const float values[] = {3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 0.3f, 2.7182817f, -1234.5677f};
  for (float v : values) {
    const std::string text = qn::util::format_f32_shortest(v);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // The comparison is exact: a text with too few digits could read back as a neighbouring float.
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
  }
}

TEST(FormatFloat, FixedThreeDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Fixed {
    double value;
    const char* plain;
    const char* signed_form;
  };
  // The sign is that of the input, not of the rounded digits, so -0.0004 gives "-0.000". Asking
  // for a sign adds a plus to positive infinity but not to NaN.
  const Fixed cases[] = {
      {0.1234, "0.123", "+0.123"},
      {1.0, "1.000", "+1.000"},
      {0.0, "0.000", "+0.000"},
      {-0.0, "-0.000", "-0.000"},
      {-0.0004, "-0.000", "-0.000"},
      {-2.5, "-2.500", "-2.500"},
      // The f32 nearest 0.0005 lies just above it, so it rounds up.
      {static_cast<double>(0.0005f), "0.001", "+0.001"},
      {1234567.0, "1234567.000", "+1234567.000"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "+inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::util::format_fixed3(c.value), c.plain) << c.plain;
    EXPECT_EQ(qn::util::format_fixed3(c.value, true), c.signed_form) << c.signed_form;
  }
  // The largest f64 has 309 digits before the point; the point and three decimals add 4, so a
  // fixed-size buffer that cut the text short would show here.
  EXPECT_EQ(qn::util::format_fixed3(1.7976931348623157e308).size(), 309u + 4u);
}

// The fixed and exponent forms are those of the C locale whatever locale the
// process (here: this thread) has set; printf would write a decimal comma.
TEST(FormatFloat, FixedAndExponentFormsIgnoreTheProcessLocale) {
  qn::testlocale::ScopedCommaLocale comma;
  // Without a decimal-comma locale on the machine the checks below would pass without proving
  // anything, hence a skip.
  if (!comma.available()) GTEST_SKIP() << qn::testlocale::kNoCommaLocale;
  const double inf = std::numeric_limits<double>::infinity();
  struct Fixed {
    double value;
    int decimals;
    bool always_sign;
    const char* text;
  };
  // 2.5 with no decimals is an exact tie and goes to the even "2". NaN is "+nan" here, where
  // format_fixed3 gives "NaN" without a sign.
  const Fixed fixed[] = {
      {0.1234, 4, false, "0.1234"},  {-0.5, 2, false, "-0.50"},     {2.5, 0, false, "2"},
      {1.5, 3, true, "+1.500"},      {-0.0, 3, true, "-0.000"},     {0.0, 1, true, "+0.0"},
      {1234567.25, 2, false, "1234567.25"}, {3.4028234663852886e38, 1, false, "340282346638528859811704183484516925440.0"},
      {inf, 3, true, "+inf"},        {-inf, 2, false, "-inf"},      {std::nan(""), 2, true, "+nan"},
  };
  for (const auto& c : fixed) EXPECT_EQ(qn::util::format_fixed_c(c.value, c.decimals, c.always_sign), c.text) << c.text;
  EXPECT_EQ(qn::util::format_fixed(0.25, 6), "0.250000");
  EXPECT_EQ(qn::util::format_fixed3(-1.5, true), "-1.500");
  struct Exponent {
    double value;
    const char* text;
  };
  // -12345 is exactly halfway between -1.234e+04 and -1.235e+04 and goes to the even digit. The
  // exponent has at least two digits and grows to three for 1e-300.
  const Exponent exponent[] = {{0.5, "5.000e-01"}, {-12345.0, "-1.234e+04"}, {1e-300, "1.000e-300"}, {0.0, "0.000e+00"}};
  for (const auto& c : exponent) EXPECT_EQ(qn::util::format_scientific_c(c.value, 3), c.text) << c.text;
}

}  // namespace
