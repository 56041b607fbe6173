// Finite sums, value statistics with their metric keys, the metric-key
// sanitiser and the malformed-value counter.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/metrics/value_stats.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;
using tensor::Tensor;
using tensor::TensorError;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor row(std::vector<float> v) {
  // The size is read before the move, because the evaluation order of call arguments is
  // unspecified and a moved-from vector could report 0.
  const std::size_t n = v.size();
  return *Tensor::from_vec(1, n, std::move(v));
}

TEST(SumFiniteValues, SumsOrRefuses) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::optional<float> sum;     // success
    // Read just when sum is empty, so the successful rows can leave it out.
    float reported = 0.0f;        // else the NonFiniteValue's value
  };
  // 16777216 is 2^24, where adding 1 in f32 changes nothing, so an f32 sum would lose both ones
  // while f64 reaches 16777218. Two values of 3e38 give 6e38, which is beyond f32 and is reported
  // as infinity. With a NaN behind them the NaN is reported, so the scan of the inputs comes
  // before the sum.
  const Case cases[] = {
      {"plain", {1.5f, -0.25f, 2.0f}, 3.25f},
      {"f64 accumulation", {16777216.0f, 1.0f, 1.0f}, 16777218.0f},
      {"overflow of finite values", {3.0e38f, 3.0e38f}, std::nullopt, kInf},
      {"negative overflow", {-3.0e38f, -3.0e38f}, std::nullopt, -kInf},
      {"scan before sum", {3.0e38f, 3.0e38f, kNan}, std::nullopt, kNan},
      {"first non-finite wins", {1.0f, -kInf, kNan}, std::nullopt, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sum_finite_values("trainer_step_loss", row(c.values));
    if (c.sum) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.sum);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TensorError::Kind::NonFiniteValue);
    EXPECT_STREQ(got.error().label(), "trainer_step_loss");
    // NaN is unequal to itself, so this row needs isnan instead of a comparison.
    if (std::isnan(c.reported))
      EXPECT_TRUE(std::isnan(got.error().f0()));
    else
      EXPECT_EQ(got.error().f0(), c.reported);
  }
  // A tensor without values sums to 0 and is not an error.
  auto empty = sum_finite_values("x", *Tensor::zeros(0, 2));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0.0f);
}

TEST(TensorValueStats, CountsAndMetricKeys) {
  const TensorValueStats s = collect_tensor_value_stats(row({1.0f, kNan, kInf, -2.0f}));
  // The NaN and the infinity are counted but kept out of the norms: l1 is 1 + 2 = 3, the squares
  // are 1 + 4 = 5 and the largest magnitude is 2.
  EXPECT_EQ(s, (TensorValueStats{4, 2, 2, 1, 1, 3.0, 5.0, 2.0f}));
  StepMetrics m;
  write_tensor_value_metrics(s, m, "batch_loss");
  const StepMetrics want = {
      {"batch_loss_values_total", 4},   {"batch_loss_finite_values", 2}, {"batch_loss_non_finite_values", 2},
      {"batch_loss_non_finite_ratio", 0.5}, {"batch_loss_nan_values", 1}, {"batch_loss_infinite_values", 1},
      {"batch_loss_l1_finite", 3},      {"batch_loss_l2_finite", std::sqrt(5.0)}, {"batch_loss_linf_finite", 2},
      {"batch_loss_non_finite_detected", 1},
  };
  EXPECT_EQ(m, want);

  StepMetrics clean;
  write_tensor_value_metrics(collect_tensor_value_stats(row({0.5f, -0.5f})), clean, "batch_input");
  // Nine keys remain of the ten above, since the detected flag is left out when every value is
  // finite. The ratio is still written, as 0.
  EXPECT_EQ(clean.size(), 9u);
  EXPECT_FALSE(clean.contains("batch_input_non_finite_detected"));
  EXPECT_EQ(clean.at("batch_input_non_finite_ratio"), 0.0);

  StepMetrics none;
  const TensorValueStats empty = collect_tensor_value_stats(*Tensor::zeros(0, 3));
  EXPECT_EQ(empty, TensorValueStats{});
  // Statistics over no values write no keys, so the ratio is not formed with a zero denominator.
  write_tensor_value_metrics(empty, none, "batch_input");
  EXPECT_TRUE(none.empty());

  // Squares are taken in f64: 1e20 squared is beyond f32.
  EXPECT_EQ(collect_tensor_value_stats(row({1e20f})).sum_squares, static_cast<double>(1e20f) * 1e20f);
}

TEST(GradientValueMetrics, OwnKeyFamily) {
  // The order is total, finite, non-finite, NaN, infinite, l1, sum of squares, largest magnitude.
  // The writer takes the root of 9.0 for l2 and forms the ratio 2 / 10. The key names differ from
  // the prefixed family above, as in grad_values_finite against batch_loss_finite_values.
  GradientValueStats g{10, 8, 2, 0, 2, 4.5, 9.0, 1.25f};
  StepMetrics m;
  m["grad_l1_finite"] = -1.0;  // a present key is replaced
  write_gradient_value_metrics(g, m);
  const StepMetrics want = {
      {"grad_values_total", 10}, {"grad_values_finite", 8},   {"grad_values_non_finite", 2},
      {"grad_values_non_finite_ratio", 0.2}, {"grad_values_nan", 0}, {"grad_values_infinite", 2},
      {"grad_l1_finite", 4.5},   {"grad_l2_finite", 3.0},     {"grad_linf_finite", 1.25},
      {"grad_non_finite_detected", 1},
  };
  EXPECT_EQ(m, want);
  StepMetrics none;
  write_gradient_value_metrics(GradientValueStats{}, none);
  EXPECT_TRUE(none.empty());
}

TEST(SanitizeMetricKey, Table) {
  // ASCII letters are lowered, and a run of other characters, underscores included, becomes one
  // underscore. A leading underscore stays but a trailing one is dropped, so "  x--y  " gives
  // "_x_y". When no letter or digit is left the result is "unknown". The two bytes of the accented
  // letter count as one run.
  const std::pair<const char*, const char*> cases[] = {
      {"Cpu SIMD", "cpu_simd"},
      {"  x--y  ", "_x_y"},
      {"", "unknown"},
      {"----", "unknown"},
      {"caf\xC3\xA9noir", "caf_noir"},
      {"wgpu_dense", "wgpu_dense"},
      {"a__b", "a_b"},
      {"A1.B2", "a1_b2"},
      {"\xFF\xFEz", "_z"},
      {"_", "unknown"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_metric_key(in), out) << in;
}

TEST(CountMalformedJson, WalksTheDocument) {
  MetaValue doc = MetaValue::array();
  doc.push(MetaValue::null());
  doc.push(MetaValue::string(" NaN "));
  doc.push(MetaValue::string("Infinity"));
  doc.push(MetaValue::string("infinite"));
  doc.push(MetaValue::f64(1.5));
  MetaValue inner = MetaValue::object();
  inner.put_null("only");
  doc.push(inner);
  MalformedJsonCount count;
  count_malformed_json(count, doc);
  // The two nulls are the array element and the one inside the object, so the walk descends into
  // containers. " NaN " and "Infinity" make the two strings, while "infinite" is no match.
  EXPECT_EQ(count, (MalformedJsonCount{2, 2}));

  // The text is trimmed, including the em space, the no-break space and the ideographic space, and
  // then compared as a whole without regard to case, with at most one sign. "1e400" is not
  // counted, although it would overflow if parsed as a number.
  const std::pair<const char*, bool> strings[] = {
      {"nan", true},   {"+NAN", true}, {"-nan", true},       {"inf", true},       {"-Inf", true},
      {"+inf", true},  {"INFINITY", true}, {"-infinity", true}, {"+Infinity", true}, {"\xE2\x80\x83inf\n", true},
      {"nan0", false}, {"in f", false},   {"--inf", false},    {"", false},          {"1e400", false},
      {"\t-Infinity\r", true}, {"\xC2\xA0NaN\xE3\x80\x80", true}, {"+nan ", true}, {"cpu", false}, {"naive", false},
  };
  for (const auto& [text, counted] : strings) {
    MalformedJsonCount c;
    count_malformed_json(c, MetaValue::string(text));
    EXPECT_EQ(c.non_finite_strings, counted ? 1u : 0u) << text;
  }

  MetaValue nested = MetaValue::object();
  nested.put("a", MetaValue::boolean(false));
  nested.put_str("b", "inf");
  MetaValue arr = MetaValue::array();
  arr.push(MetaValue::null());
  arr.push(MetaValue::uint(3));
  nested.put("c", arr);
  // The document adds one null and one "inf" through two levels of nesting. The counter that is
  // already full must stay there instead of wrapping to 0, while the other goes from 5 to 6.
  MalformedJsonCount saturated{std::numeric_limits<std::uint64_t>::max(), 5};
  count_malformed_json(saturated, nested);
  EXPECT_EQ(saturated, (MalformedJsonCount{std::numeric_limits<std::uint64_t>::max(), 6}));
}

}  // namespace
}  // namespace qn::nn
