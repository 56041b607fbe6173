// The parameter visitors behind the step metrics and the "TrainerStep" data.
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/step_stages.h"
#include "nn/train/train_support.h"

namespace qn::nn {
namespace {

using namespace train_test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Parameters with plain gradients of the given values (one 1 x n row each).
class Grads final : public Module {
 public:
  explicit Grads(const std::vector<std::vector<float>>& grads) {
    for (std::size_t i = 0; i < grads.size(); ++i) {
      const std::size_t n = grads[i].size();
      params.emplace_back("g" + std::to_string(i), *Tensor::zeros(1, n));
      if (n > 0) EXPECT_TRUE(params.back().accumulate(*Tensor::from_vec(1, n, grads[i])));
    }
  }
  tensor::Result<Tensor> forward(const Tensor& x) const override { return x; }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override { return g; }
  tensor::Status visit_parameters(const ParameterVisitor& v) const override {
    for (const auto& p : params)
      if (auto ok = v(p); !ok) return ok;
    return {};
  }
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& v) override {
    for (auto& p : params)
      if (auto ok = v(p); !ok) return ok;
    return {};
  }
  std::vector<Parameter> params;
};

TEST(StepReport, GradientValueScanCountsEveryValue) {
  // Lengths across the block size, specials at block edges and in the tail.
  std::vector<float> a(37);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = (i % 3 == 0 ? -1.0f : 1.0f) * 0.25f * static_cast<float>(i);
  std::vector<float> b = a;
  b[7] = kInf;
  b[8] = kNan;
  b[36] = -kInf;
  struct Case {
    std::vector<std::vector<float>> grads;
    std::optional<float> first;
    std::uint64_t nan, inf;
  };
  // Long buffers: whole blocks of finite values, a block that holds a NaN
  // after some finite groups (its finite groups still count), the tail.
  std::vector<float> c(1300);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = (i % 5 == 0 ? -0.5f : 0.75f) * static_cast<float>(i % 97);
  c[1200] = 97.0f;  // the largest magnitude, in a block after the special one
  std::vector<float> d = c;
  d[515] = -kInf;
  d[1299] = kNan;
  const Case cases[] = {{{a}, std::nullopt, 0, 0},       {{a, b}, kInf, 1, 2},
                        {{{}, {1.0f, -3.0f}}, std::nullopt, 0, 0}, {{b, a}, kInf, 1, 2},
                        {{c}, std::nullopt, 0, 0},       {{c, d}, -kInf, 1, 1}};
  for (const Case& c : cases) {
    Grads m(c.grads);
    auto scan = scan_gradient_values(m);
    ASSERT_TRUE(scan);
    double l1 = 0, sq = 0;
    float mx = 0;
    std::uint64_t total = 0, finite = 0;
    for (const auto& g : c.grads)
      for (float x : g) {
        ++total;
        if (!std::isfinite(x)) continue;
        ++finite;
        l1 += std::fabs(x);
        sq += double(x) * x;
        mx = std::max(mx, std::fabs(x));
      }
    const GradientValueStats& s = scan->stats;
    EXPECT_EQ(s.total, total);
    EXPECT_EQ(s.finite, finite);
    EXPECT_EQ(s.non_finite, total - finite);
    EXPECT_EQ(s.nan, c.nan);
    EXPECT_EQ(s.infinite, c.inf);
    EXPECT_DOUBLE_EQ(s.magnitude_sum, l1);
    EXPECT_DOUBLE_EQ(s.sum_squares, sq);
    EXPECT_EQ(s.max_magnitude, mx);
    EXPECT_EQ(scan->first_non_finite, c.first);
  }
}

// The scan's own order: per source, value j of each group of 8 into lane j
// (a group holding a special value, and the tail, into lane 0 one by one),
// then each source's lanes added to the totals in visiting order.
GradientValueStats lane_order_reference(const std::vector<std::vector<float>>& grads) {
  GradientValueStats s;
  for (const auto& g : grads) {
    double l1[8] = {}, sq[8] = {};
    auto add = [&](float x, std::size_t lane) {
      ++s.total;
      if (!std::isfinite(x)) return;
      ++s.finite;
      l1[lane] += std::fabs(x);
      sq[lane] += double(x) * double(x);
      s.max_magnitude = std::max(s.max_magnitude, std::fabs(x));
    };
    std::size_t i = 0;
    for (; i + 8 <= g.size(); i += 8) {
      bool special = false;
      for (std::size_t j = 0; j < 8; ++j) special = special || !std::isfinite(g[i + j]);
      for (std::size_t j = 0; j < 8; ++j) add(g[i + j], special ? 0 : j);
    }
    for (; i < g.size(); ++i) add(g[i], 0);
    for (std::size_t j = 0; j < 8; ++j) {
      s.magnitude_sum += l1[j];
      s.sum_squares += sq[j];
    }
  }
  return s;
}

TEST(StepReport, GradientValueScanOfManySourcesMergesInVisitingOrder) {
  // Enough values for the sources to be scanned apart (on the pool), with
  // magnitudes far apart so that another merge order changes the sums' bits.
  std::vector<std::vector<float>> grads(6);
  std::uint32_t state = 12345;
  for (std::size_t k = 0; k < grads.size(); ++k) {
    grads[k].resize(20000 + 37 * k);
    for (float& x : grads[k]) {
      state = state * 1664525u + 1013904223u;
      const float unit = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
      x = unit * std::ldexp(1.0f, static_cast<int>(state % 41) - 20);
    }
  }
  grads[2][9001] = kNan;
  grads[4][3] = -kInf;
  grads[4][19999] = kNan;
  Grads m(grads);
  auto scan = scan_gradient_values(m);
  ASSERT_TRUE(scan);
  const GradientValueStats want = lane_order_reference(grads);
  const GradientValueStats& s = scan->stats;
  EXPECT_EQ(s.total, want.total);
  EXPECT_EQ(s.finite, want.finite);
  EXPECT_EQ(s.non_finite, 3u);
  EXPECT_EQ(s.nan, 2u);
  EXPECT_EQ(s.infinite, 1u);
  EXPECT_EQ(s.magnitude_sum, want.magnitude_sum);
  EXPECT_EQ(s.sum_squares, want.sum_squares);
  EXPECT_EQ(s.max_magnitude, want.max_magnitude);
  ASSERT_TRUE(scan->first_non_finite);
  EXPECT_TRUE(std::isnan(*scan->first_non_finite));  // source 2's, not source 4's infinity
}

// The work handed to the scan runs once whatever the job looks like: no
// parameters, a job small enough for the calling thread, a pooled one; with
// and without profiles. The scan and the profiles stay those of a scan
// without it.
TEST(StepReport, GradientScanRunsItsCompanionOnce) {
  std::vector<float> big(40000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::sin(0.37f * static_cast<float>(i)) * 1e-3f;
  const std::vector<std::vector<std::vector<float>>> modules = {
      {}, {{1.0f, -2.0f, 3.0f}}, {big, {0.5f}, big, {0.25f, 2.0f}}};
  for (const auto& grads : modules) {
    for (const bool profiles : {false, true}) {
      Grads m(grads);
      std::atomic<int> calls{0};
      const std::function<void()> count = [&calls] { ++calls; };
      std::vector<AheadProfile> ahead, plain_ahead;
      auto scan = profiles ? scan_gradient_values(m, 3, ahead, count) : scan_gradient_values(m, count);
      auto plain = profiles ? scan_gradient_values(m, 3, plain_ahead) : scan_gradient_values(m);
      ASSERT_TRUE(scan && plain);
      EXPECT_EQ(calls.load(), 1) << grads.size() << " " << profiles;
      EXPECT_EQ(scan->stats.total, plain->stats.total);
      EXPECT_EQ(scan->stats.sum_squares, plain->stats.sum_squares);
      EXPECT_EQ(scan->stats.magnitude_sum, plain->stats.magnitude_sum);
      ASSERT_EQ(ahead.size(), plain_ahead.size());
      for (std::size_t k = 0; k < ahead.size(); ++k) {
        EXPECT_EQ(ahead[k].parameter, &m.params[k]);
        EXPECT_EQ(ahead[k].parameter, plain_ahead[k].parameter);
        EXPECT_EQ(ahead[k].profile.segments, 3u);
        EXPECT_EQ(ahead[k].profile.profile, plain_ahead[k].profile.profile);
        EXPECT_EQ(ahead[k].profile.profile, m.params[k].policy_profile(3).profile);
      }
    }
  }
}

TEST(StepReport, GradientMomentsOfPlainGradientsAndTapes) {
  Grads m({{1.0f, -2.0f, kNan, 0.0f}, {4.0f}});
  auto moments = collect_gradient_moments(m);
  ASSERT_TRUE(moments);
  EXPECT_EQ(moments->count, 4u);  // finite values only
  EXPECT_EQ(moments->l1, 7.0);
  EXPECT_EQ(moments->sum, 3.0);
  EXPECT_EQ(moments->sum_squares, 21.0);
  EXPECT_EQ(moments->sum_cubes, 1.0 - 8.0 + 64.0);
  EXPECT_EQ(moments->positives, 2u);
  EXPECT_EQ(moments->negatives, 1u);
  EXPECT_EQ(moments->near_zero, 1u);
  EXPECT_EQ(summarize_param_values(*moments).min, -2.0f);
  EXPECT_EQ(summarize_param_values(*moments).max, 4.0f);
  // A tape contributes its own summary.
  auto net = mlp();
  ModuleTrainer trainer = make_trainer();
  ASSERT_TRUE(trainer.prepare(*net));
  const Batch b = batch(0.1f);
  MeanSquaredError mse;
  const Tensor y = *net->forward(b.first);
  ASSERT_TRUE(net->backward(b.first, *mse.backward(y, b.second)));
  auto tapes = collect_gradient_moments(*net);
  ASSERT_TRUE(tapes);
  double l1 = 0;
  for (float x : accumulator_values(*net)) l1 += std::fabs(x);
  EXPECT_EQ(tapes->count, accumulator_values(*net).size());
  EXPECT_NEAR(tapes->l1, l1, 1e-5 * l1);
}

TEST(StepReport, UpdateComparison) {
  Grads m({{1.0f, 2.0f}, {3.0f}});
  auto before = snapshot_parameters(m);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (ParameterSnapshot{{0.0f, 0.0f}, {0.0f}}));
  // No update at all: every parameter a zero update.
  auto none = compare_parameter_updates(m, *before);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->compared_parameters, 2u);
  EXPECT_EQ(none->zero_update_parameters, 2u);
  EXPECT_EQ(none->active_parameters, 0u);
  // A step of rate 1 moves the values by -gradient.
  ASSERT_TRUE(m.apply_step(1.0f));
  auto moved = compare_parameter_updates(m, *before);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->compared_values, 3u);
  EXPECT_EQ(moved->active_parameters, 2u);
  EXPECT_EQ(moved->update_squares, 14.0);
  EXPECT_EQ(moved->update_linf, 3.0);
  ASSERT_TRUE(moved->largest_update);
  EXPECT_EQ(moved->largest_update->index, 1u);
  EXPECT_EQ(moved->largest_update->update_l2, 3.0);
  // Snapshots of zeros: the ratio divides by the floor 1e-12.
  EXPECT_EQ(moved->largest_ratio->ratio, 3.0 / 1e-12);
  // A parameter that gained values, and a parameter count that changed.
  ParameterSnapshot shorter = {{0.0f}, {0.0f}};
  auto grown = compare_parameter_updates(m, shorter);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), TensorError::shape_mismatch({1, 1}, {2, 1}));
  ParameterSnapshot fewer = {{0.0f, 0.0f}};
  EXPECT_EQ(compare_parameter_updates(m, fewer).error(), TensorError::shape_mismatch({1, 1}, {2, 1}));
  ParameterSnapshot more = {{0.0f, 0.0f}, {0.0f}, {0.0f}};
  EXPECT_EQ(compare_parameter_updates(m, more).error(), TensorError::shape_mismatch({3, 1}, {2, 1}));
}

TEST(StepReport, TrainerStepDataCarriesTheWholeMap) {
  StepMetrics m;
  put_metric(m, "loss_weighted", 0.5);
  put_metric(m, "bad", std::numeric_limits<double>::infinity());
  const tensor::MetaValue data = trainer_step_event_data(4, 2, 1.25, m);
  EXPECT_EQ(at(data, "epoch").as_uint(), 4u);
  EXPECT_EQ(at(data, "step").as_uint(), 2u);
  const tensor::MetaValue& metrics = at(data, "metrics");
  EXPECT_EQ(number(at(metrics, "step_time_ms")), 1.25);
  EXPECT_EQ(number(at(metrics, "mem_peak_mb")), 0.0);
  EXPECT_EQ(number(at(metrics, "retry_rate")), 0.0);
  EXPECT_EQ(number(at(at(metrics, "extra"), "loss_weighted")), 0.5);
  EXPECT_TRUE(at(at(metrics, "extra"), "bad").is_null());
  EXPECT_EQ(at(metrics, "extra").size(), 2u);
}

TEST(StepReport, SoftlogicEventKeys) {
  EXPECT_EQ(softlogic_event_key("normalize.on"), "softlogic_event_normalize_on");
  EXPECT_EQ(softlogic_event_key("equalize.clamp.off"), "softlogic_event_equalize_clamp_off");
  EXPECT_EQ(softlogic_event_key("a-b.c"), "softlogic_event_a_b_c");
}

}  // namespace
}  // namespace qn::nn
