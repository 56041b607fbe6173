// Environment numbers are read exactly as written.
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "util/env_number.h"

namespace qn::util {
namespace {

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
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto got = parse_f32_exact(nan);
    ASSERT_TRUE(got) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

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
