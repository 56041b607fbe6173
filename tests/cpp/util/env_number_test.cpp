// Environment numbers are read exactly as written.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/env_number.h"

namespace qn::util {
namespace {

// An accepted text yields a value and a refused one std::nullopt. Out-of-range numbers are
// accepted: 1e39 is past the largest float, about 3.4e38, and gives infinity, while 1e-50 is below
// the smallest subnormal and gives 0.
TEST(EnvNumber, F32ExactlyAsWritten) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<const char*, std::optional<float>> cases[] = {
      {"2", 2.0f},       {"+0.5", 0.5f},     {"-1.25e1", -12.5f}, {".5", 0.5f},      {"1.", 1.0f},
      {"inf", inf},      {"-Infinity", -inf}, {"+INF", inf},       {"1e39", inf},     {"-1e400", -inf},
      {"1e-50", 0.0f},   {"", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt}, {"1.5x", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_f32_exact(text);
    EXPECT_EQ(got, want) << '"' << text << '"';
  }
  // NaN compares unequal even to itself, so these spellings cannot sit in the table above and are
  // checked with isnan.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto got = parse_f32_exact(nan);
    ASSERT_TRUE(got) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

// Numbers beyond even the f64 range round by their size, whether the digits
// or the exponent make it: to 0 when small, to infinity when large.
TEST(EnvNumber, F32BeyondTheF64RangeRoundsBySize) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::string zeros(400, '0');
  // Digits and exponent count together: 400 zeros before the 1 make 1e-401, and e500 lifts that to
  // 1e99, still past float's range, so infinity. A 1 with 400 zeros and e-900 is 1e-500, so 0.
  const std::pair<std::string, float> cases[] = {
      {"0." + zeros + "1", 0.0f},     {"-." + zeros + "1", -0.0f},  {"1" + zeros, inf},
      {"1" + zeros + "e-5", inf},     {"0." + zeros + "1e500", inf}, {"1" + zeros + "e-900", 0.0f},
      {"1e-400", 0.0f},               {"-1E+400", -inf},             {"1e99999999999999999999", inf},
      {"1e-99999999999999999999", 0.0f},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_f32_exact(text);
    ASSERT_TRUE(got) << text.substr(0, 12) << "... (" << text.size() << " chars)";
    EXPECT_EQ(*got, want) << text.substr(0, 12) << "... (" << text.size() << " chars)";
    // -0.0f equals 0.0f, so only the sign bit shows that a negative number rounded to zero kept
    // its sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(want)) << text.substr(0, 12);
  }
}

// Leading zeros stay decimal, and a value one past the type's maximum is refused rather than
// wrapped or clamped.
TEST(EnvNumber, UnsignedDigitsWithOptionalPlus) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},           {"+3", 3u},          {"007", 7u},         {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"-3", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt},
      {"", std::nullopt},  {"+", std::nullopt}, {"++3", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_u32_exact(text), want) << '"' << text << '"';
  EXPECT_EQ(parse_u64_exact("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64_exact("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace qn::util
