#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/dashboard.h"
#include "telemetry/monitoring.h"
#include "tensor/op_capture.h"
#include "util/test_locales.h"

namespace qn::telemetry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class RecordingExporter : public MetricExporter {
 public:
  void export_metric(std::string_view name, const Labels& labels, double value) override {
    EXPECT_TRUE(labels.empty());
    names.emplace_back(name);
    values.push_back(value);
  }
  std::vector<std::string> names;
  std::vector<double> values;
};

PerformanceTarget target(std::string name, double tolerance, std::uint64_t warmup, std::uint64_t patience,
                         bool rising_is_bad) {
  PerformanceTarget t;
  t.name = std::move(name);
  t.tolerance = tolerance;
  t.warmup = warmup;
  t.patience = patience;
  t.rising_is_bad = rising_is_bad;
  return t;
}

TEST(DriftMonitor, WarmsUpThenJudgesTheWindow) {
  DriftMonitor drift;
  drift.warmup = 3;
  drift.z_threshold = 1e12;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(drift.observe({{"m", 1.0}}).empty());
  const DriftState& s = drift.features.at("m");
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.baseline_count, 3u);
  // Window 1, 1, 1, 3: mean 1.5 against a baseline of 1 with no spread (floor 1e-9).
  drift.z_threshold = 4e8;
  const auto alerts = drift.observe({{"m", 3.0}});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NEAR(alerts[0].score, 5e8, 1.0);
  EXPECT_EQ(alerts[0].kind, AlertKind::Drift);
  EXPECT_EQ(alerts[0].severity, DashboardSeverity::Warning);
  EXPECT_EQ(alerts[0].metric, "m");
  EXPECT_EQ(alerts[0].message, "Feature drift detected for `m` (z-score 500000000.00 \u2265 400000000.00)");
  EXPECT_EQ(drift.features.at("m").baseline_count, 3u);  // frozen once ready
}

TEST(DriftMonitor, WindowSlidesOverThirtyTwoValues) {
  DriftMonitor drift;
  drift.warmup = 5;
  drift.z_threshold = 1e300;
  for (int i = 1; i <= 40; ++i) drift.observe({{"m", double(i)}});
  const DriftState& s = drift.features.at("m");
  EXPECT_EQ(s.window.size(), 32u);
  EXPECT_EQ(s.window.front(), 9.0);
  EXPECT_EQ(s.window_count, 32u);
  EXPECT_DOUBLE_EQ(s.window_sum / s.window_count, (9.0 + 40.0) / 2.0);
  EXPECT_DOUBLE_EQ(s.baseline_mean, 3.0);  // observations 1 to 5
}

// Once an outlier has left the 32-value window, the window mean is that of
// the values in it: a NaN or infinity no longer poisons it, and a huge value
// no longer cancels the small ones that came with it.
TEST(DriftMonitor, WindowMeanForgetsValuesThatLeft) {
  const double kInf = std::numeric_limits<double>::infinity();
  for (double outlier : {kInf, -kInf, kNaN, 1e20, -1e300}) {
    DriftMonitor drift;
    drift.warmup = 4;
    drift.z_threshold = 1e300;
    drift.observe({{"m", outlier}});
    for (int i = 0; i < 40; ++i) drift.observe({{"m", 1.0 + 0.25 * (i % 2)}});
    const DriftState& s = drift.features.at("m");
    ASSERT_EQ(s.window_count, 32u);
    EXPECT_EQ(s.window_sum / static_cast<double>(s.window_count), 1.125) << "after " << outlier;
  }
}

// A metric that keeps one value never drifts, whatever its magnitude: the
// window's mean of n equal values rounds off the value, and against the 1e-9
// floor of a constant baseline that residue alone once scored far above the
// threshold.
TEST(DriftMonitor, AConstantMetricRaisesNoAlert) {
  for (double value : {0.1, 1e6 + 0.3, 1.3e8 + 0.7, 7.3e9 + 0.1, 1e12 / 3.0}) {
    DriftMonitor drift;  // warm-up 16, threshold 3
    std::size_t alerts = 0;
    for (int i = 0; i < 40; ++i) alerts += drift.observe({{"m", value}}).size();
    EXPECT_EQ(alerts, 0u) << "value " << value;
    // A real change is still judged against the floor.
    EXPECT_EQ(drift.observe({{"m", value + std::max(value, 1.0) * 1e-6}}).size(), 1u) << "value " << value;
  }
}

TEST(DriftMonitor, NonPositiveThresholdAlertsOnWarmUpZerosButNotOnNonFinite) {
  DriftMonitor drift;
  drift.warmup = 4;
  drift.z_threshold = 0.0;
  tensor::optest::OpCapture capture;
  EXPECT_EQ(drift.observe({{"a", 1.0}, {"b", 2.0}}).size(), 2u);
  EXPECT_EQ(capture.ops().back().op, "monitoring_drift_observe");
  EXPECT_EQ(capture.ops().back().input, (std::vector<std::size_t>{2}));
  EXPECT_EQ(capture.ops().back().output, (std::vector<std::size_t>{2}));
  DriftMonitor nan;
  nan.warmup = 1;
  nan.z_threshold = 0.0;
  nan.observe({{"x", 1.0}});
  EXPECT_TRUE(nan.observe({{"x", kNaN}}).empty());  // a NaN z raises nothing
}

TEST(PerformanceMonitor, PatienceStreaksAndDirections) {
  PerformanceMonitor perf;
  perf.targets["latency"] = target("latency", 0.1, 1, 3, true);
  RuntimeMetrics m;
  std::vector<std::size_t> raised;
  // Baseline 1, then values far above the running mean: breaches every time.
  const double values[] = {1.0, 10.0, 20.0, 40.0, 80.0};
  for (double v : values) {
    m.extra["latency"] = v;
    raised.push_back(perf.observe(m, 0.0).size());
  }
  // count 1 already judges (warm-up 1): the first value equals its mean.
  EXPECT_EQ(raised, (std::vector<std::size_t>{0, 0, 0, 1, 0}));  // the fourth breach in a row alerts, then resets
  EXPECT_EQ(perf.targets["latency"].streak, 1u);
  EXPECT_EQ(perf.latest_values(), (std::map<std::string, double>{{"latency", 80.0}}));

  PerformanceMonitor falling;
  falling.targets["reward"] = target("reward", 0.2, 2, 1, false);
  RuntimeMetrics with_reward;
  with_reward.extra["reward"] = 100.0;  // a target named reward follows the reward, not extra
  EXPECT_TRUE(falling.observe(with_reward, 1.0).empty());
  const auto alerts = falling.observe(with_reward, 0.1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, AlertKind::Performance);
  EXPECT_EQ(alerts[0].severity, DashboardSeverity::Critical);
  EXPECT_NEAR(alerts[0].score, (0.55 - 0.1) / 0.55, 1e-12);
  EXPECT_EQ(alerts[0].message, "Performance regression on `reward` \u2014 value 0.1000 is 81.8% below baseline 0.5500");
}

// Alert messages keep their "." decimal point when the process locale uses a
// decimal comma.
TEST(MonitoringMessages, NumbersIgnoreTheProcessLocale) {
  qn::testlocale::ScopedCommaLocale comma;
  if (!comma.available()) GTEST_SKIP() << qn::testlocale::kNoCommaLocale;
  DriftMonitor drift;
  drift.warmup = 3;
  drift.z_threshold = 4e8;
  for (int i = 0; i < 3; ++i) drift.observe({{"m", 1.0}});
  const auto drifted = drift.observe({{"m", 3.0}});
  ASSERT_EQ(drifted.size(), 1u);
  EXPECT_EQ(drifted[0].message, "Feature drift detected for `m` (z-score 500000000.00 \u2265 400000000.00)");

  PerformanceMonitor falling;
  falling.targets["reward"] = target("reward", 0.2, 2, 1, false);
  RuntimeMetrics metrics;
  EXPECT_TRUE(falling.observe(metrics, 1.0).empty());
  const auto regressed = falling.observe(metrics, 0.1);
  ASSERT_EQ(regressed.size(), 1u);
  EXPECT_EQ(regressed[0].message,
            "Performance regression on `reward` \u2014 value 0.1000 is 81.8% below baseline 0.5500");
}

TEST(PerformanceMonitor, ZeroAndNegativeMeans) {
  struct Case {
    double first, second;
    std::size_t alerts;
  };
  // Zero mean never breaches; a negative mean is scaled by its magnitude, so a
  // move from -100 to -101 is a 0.5% change, not a huge one.
  const Case cases[] = {{0.0, 0.0, 0}, {-100.0, -101.0, 0}, {-100.0, -200.0, 1}};
  for (const Case& c : cases) {
    PerformanceMonitor perf;
    perf.targets["x"] = target("x", 0.1, 2, 1, false);
    RuntimeMetrics m;
    m.extra["x"] = c.first;
    perf.observe(m, 0.0);
    m.extra["x"] = c.second;
    EXPECT_EQ(perf.observe(m, 0.0).size(), c.alerts) << c.first << " -> " << c.second;
  }
  PerformanceMonitor missing;
  missing.targets["absent"] = target("absent", 0.1, 0, 1, false);
  EXPECT_TRUE(missing.observe(RuntimeMetrics{}, 1.0).empty());
  EXPECT_TRUE(missing.latest_values().empty());
}

TEST(MonitoringHub, ExportsInOrderAndBoundsTheAlertLog) {
  MonitoringHub hub;
  auto exporter = std::make_shared<RecordingExporter>();
  hub.exporters.push_back(exporter);
  hub.drift.warmup = 1;
  hub.drift.z_threshold = 0.0;  // every observation of every metric alerts
  hub.alert_capacity = 2;
  hub.performance.targets["p99 latency"] = target("p99 latency", 1e9, 0, 1, true);
  RuntimeMetrics m;
  m.step_time_ms = 5.0;
  m.mem_peak_mb = 6.0;
  m.retry_rate = 0.5;
  m.extra["loss/total"] = 1.5;
  m.extra["p99 latency"] = 9.0;
  tensor::optest::OpCapture capture;
  const auto alerts = hub.observe(m, 2.0);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(exporter->names,
            (std::vector<std::string>{"runtime_step_time_ms", "runtime_mem_peak_mb", "runtime_retry_rate",
                                      "runtime_reward", "extra_loss_total", "extra_p99_latency",
                                      "performance_p99_latency"}));
  EXPECT_EQ(exporter->values, (std::vector<double>{5.0, 6.0, 0.5, 2.0, 1.5, 9.0, 9.0}));
  hub.observe(m, 2.0);
  ASSERT_EQ(hub.alert_log.size(), 2u);  // three or more alerts, the last two kept
  EXPECT_EQ(hub.alert_log.back().metric, "p99 latency");
  const auto ops = capture.ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0].op, "monitoring_drift_observe");
  EXPECT_EQ(ops[1].op, "monitoring_performance_observe");
  EXPECT_EQ(ops[1].input, (std::vector<std::size_t>{3}));
  EXPECT_EQ(ops[2].op, "monitoring_hub_observe");
  EXPECT_EQ(ops[2].input, (std::vector<std::size_t>{6}));
  EXPECT_EQ(ops[2].output, (std::vector<std::size_t>{2}));

  MonitoringHub unbounded;
  unbounded.alert_capacity = 0;
  unbounded.drift.warmup = 1;
  unbounded.drift.z_threshold = 0.0;
  for (int i = 0; i < 300; ++i) monitoring_hub_observe(unbounded, m, 0.0);
  EXPECT_EQ(unbounded.alert_log.size(), 600u);
}

TEST(MonitoringHub, SanitizesMetricNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"loss/total", "loss_total"}, {"p99 latency", "p99_latency"}, {"Ab9", "Ab9"},
      {"", ""},                     {"\xc3\xa9t\xc3\xa9", "_t_"},   {"a\xff" "b", "a_b"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_metric_name(in), out) << in;
}

TEST(DashboardRing, CapacityMeasuresAndReports) {
  DashboardRing zero(0);
  EXPECT_EQ(zero.capacity(), 1u);
  DashboardFrame a, b;
  a.metrics.push_back({"a", 1.0, std::nullopt, std::nullopt});
  b.metrics.push_back({"b", 2.0, std::nullopt, std::nullopt});
  zero.push(a);
  zero.push(b);
  ASSERT_EQ(zero.frames().size(), 1u);
  EXPECT_EQ(zero.frames().back().metrics[0].name, "b");

  DashboardRing ring(3);
  DashboardFrame f;
  f.metrics = {{"x", 1.0, {}, {}}, {"y", kNaN, {}, {}}, {"z", -3.0, {}, {}}};
  f.events = {{"e", DashboardSeverity::Critical}};
  tensor::optest::OpCapture capture;
  ring.push(f);
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].op, "dashboard_frame_ingest");
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(std::isnan(ring.frames()[0].metrics[1].value));  // stored as given
}

TEST(DashboardTime, SecondsRoundTripAndRefusals) {
  const std::pair<double, std::pair<std::int64_t, std::uint32_t>> cases[] = {
      {1.5, {1, 500000000}}, {-2.25, {-3, 750000000}}, {0.0, {0, 0}}, {-0.0, {0, 0}}, {1.9999999999, {2, 0}}};
  for (const auto& [seconds, want] : cases) {
    const auto t = DashboardTime::from_seconds(seconds);
    ASSERT_TRUE(t.has_value()) << seconds;
    EXPECT_EQ(t->seconds, want.first) << seconds;
    EXPECT_EQ(t->nanos, want.second) << seconds;
  }
  EXPECT_EQ(DashboardTime::from_seconds(1.5)->to_seconds(), 1.5);
  EXPECT_EQ(DashboardTime::from_seconds(-2.25)->to_seconds(), -2.25);
  // Beyond the 292-year limit of a single nanosecond count, still held.
  EXPECT_EQ(DashboardTime::from_seconds(1e12)->seconds, 1000000000000);
  for (double bad : {kNaN, std::numeric_limits<double>::infinity(), 1e19, -1e19})
    EXPECT_FALSE(DashboardTime::from_seconds(bad).has_value()) << bad;
  const double now = DashboardTime::now().to_seconds();
  EXPECT_GT(now, 1.7e9);
  EXPECT_EQ(parse_dashboard_severity("warning"), DashboardSeverity::Warning);
  EXPECT_FALSE(parse_dashboard_severity("Warning").has_value());
}

}  // namespace
}  // namespace qn::telemetry
