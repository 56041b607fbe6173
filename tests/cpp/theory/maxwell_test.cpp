/*
 * Checks the path from samples to pulses: a running tracker keeps count, mean and squared
 * deviations, and a projector turns its z statistic into a pulse or rejects it for a named reason.
 * Observers installed by a helper class show that accepted and rejected projections both report an
 * event. The remaining tests cover expected and simulated z curves, including argument checks,
 * seeding and overflow, and the dispersion of three band energies. Most samples are pairs chosen
 * so that mean, standard error and z can be worked out by hand.
 */
#include "theory/maxwell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tensor/observe.h"

namespace {

using qn::theory::MaxwellProjector;
using qn::theory::SequentialZ;
using qn::theory::ZCurveError;
using qn::tensor::MetaValue;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pushes the samples in the order given and ignores the statistic that each push returns.
SequentialZ tracker_of(std::initializer_list<double> samples) {
  SequentialZ z;
  for (double s : samples) z.push(s);
  return z;
}

// Installs observers for the duration of a test and keeps what they saw.
class Recorder {
 public:
  // Both callbacks capture this, so the object must stay at its address and outlive the
  // installation. The observers that were in place are kept so that the destructor can put them
  // back; without that, later operations would call into a destroyed Recorder.
  Recorder() {
    prev_event_ = qn::tensor::install_op_observer(qn::tensor::make_op_observer([this](const qn::tensor::OpEvent& e) {
      // Events of other operations are skipped, so the tests can count projections exactly.
      if (e.op_name == "maxwell_z_project") events_.push_back({e.input_shape, e.output_shape});
    }));
    prev_meta_ = qn::tensor::install_op_metadata_observer(
        qn::tensor::make_op_metadata_observer([this](const qn::tensor::OpMetadataEvent& e) {
          if (e.op_name == "maxwell_z_project") meta_.push_back(e.data);
        }));
  }
  ~Recorder() {
    qn::tensor::install_op_observer(prev_event_);
    qn::tensor::install_op_metadata_observer(prev_meta_);
  }
  std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> events_;
  std::vector<MetaValue> meta_;

 private:
  qn::tensor::OpObserver prev_event_;
  qn::tensor::OpMetadataObserver prev_meta_;
};

std::string reason(const MetaValue& m) { return m.find("gate_reason")->as_string(); }
double num(const MetaValue& m, const char* key) {
  const MetaValue* v = m.find(key);
  // EXPECT is used because an ASSERT cannot return from a function with a result. The NaN returned
  // for a missing key makes the caller's comparison fail too, instead of dereferencing null.
  EXPECT_NE(v, nullptr) << key;
  return v ? v->as_float() : kNaN;
}

TEST(SequentialZ, WelfordStatisticsAndUndefinedStandardError) {
  SequentialZ z;
  EXPECT_FALSE(z.push(1.0).has_value());
  EXPECT_FALSE(z.standard_error().has_value());
  // For 1 and 3 the mean is 2 and m2 is 1 + 1 = 2. The sample variance is 2 / (2 - 1) = 2, the
  // standard error sqrt(2 / 2) = 1 and z = 2 / 1 = 2. One sample leaves no degrees of freedom, so
  // the first push has no statistic.
  auto stat = z.push(3.0);
  ASSERT_TRUE(stat.has_value());
  EXPECT_DOUBLE_EQ(*stat, 2.0);
  EXPECT_EQ(z.count(), 2u);
  EXPECT_DOUBLE_EQ(z.mean(), 2.0);
  EXPECT_DOUBLE_EQ(z.m2(), 2.0);
  EXPECT_DOUBLE_EQ(*z.standard_error(), 1.0);
  EXPECT_DOUBLE_EQ(*z.z_stat(), 2.0);

  // Equal samples: the standard error is zero, which is not a positive normal number.
  SequentialZ same = tracker_of({4.0, 4.0});
  EXPECT_DOUBLE_EQ(same.m2(), 0.0);
  EXPECT_FALSE(same.standard_error().has_value());
  EXPECT_FALSE(same.z_stat().has_value());

  z.reset();
  EXPECT_EQ(z.count(), 0u);
  EXPECT_EQ(z.mean(), 0.0);
  EXPECT_EQ(z.m2(), 0.0);
}

TEST(MaxwellProjector, BuildersClampTheirValues) {
  // Rank 0 counts as 1 and a negative weight as 0, while the gates start at two blocks and a z
  // threshold of 0.
  const MaxwellProjector p = MaxwellProjector::create(0, -3.0);
  EXPECT_EQ(p.min_blocks(), 2u);
  EXPECT_EQ(p.min_z(), 0.0);
  EXPECT_EQ(p.bias_gain(), 1.0f);
  EXPECT_EQ(p.leech_sqrt_rank(), 1.0);
  EXPECT_EQ(p.leech_weight(), 0.0);
  EXPECT_EQ(MaxwellProjector::create(9, kNaN).leech_weight(), 0.0);
  EXPECT_EQ(MaxwellProjector::create(9, 2.0).leech_sqrt_rank(), 3.0);
  // The setter's lower limit is 1, below the default of 2. The with_ methods return a changed
  // projector, so p keeps its values from one line to the next.
  EXPECT_EQ(p.with_min_blocks(0).min_blocks(), 1u);
  EXPECT_EQ(p.with_min_blocks(7).min_blocks(), 7u);
  EXPECT_EQ(p.with_min_z(-1.0).min_z(), 0.0);
  EXPECT_EQ(p.with_min_z(kNaN).min_z(), 0.0);
  EXPECT_EQ(p.with_min_z(2.5).min_z(), 2.5);
  // Unlike the block and z thresholds, the gain may be negative.
  EXPECT_EQ(p.with_bias_gain(-0.5f).bias_gain(), -0.5f);
}

TEST(MaxwellProjector, GateReasonsAreReportedForEveryCall) {
  struct Case {
    const char* name;
    std::uint64_t min_blocks;
    double min_z;
    std::vector<double> samples;
    const char* reason;
  };
  // Two samples a, b give z = (a + b) / |a - b|.
  const Case cases[] = {
      {"too few blocks", 5, 0.0, {1.0, 2.0, 3.0, 4.0}, "min_blocks"},
      {"zero standard error", 1, 0.0, {2.0, 2.0}, "undefined_stderr"},
      {"one sample", 1, 0.0, {2.0}, "undefined_stderr"},
      {"below min_z", 2, 3.0, {-1.5, -3.5}, "min_z"},
      {"emitted", 2, 3.0, {-2.5, -4.5}, "emitted"},
  };
  for (const auto& c : cases) {
    // A fresh Recorder per case keeps events of earlier cases out of the counts below.
    Recorder rec;
    SequentialZ z;
    for (double s : c.samples) z.push(s);
    const auto p = MaxwellProjector::create(4, 1.0).with_min_blocks(c.min_blocks).with_min_z(c.min_z);
    const auto pulse = p.project(z);
    EXPECT_EQ(pulse.has_value(), std::string(c.reason) == "emitted") << c.name;
    // A rejected projection reports one event just like an emitted one. The input shape is the
    // number of samples, and the output shape stays {1, 8} whether or not a pulse results.
    ASSERT_EQ(rec.events_.size(), 1u) << c.name;
    EXPECT_EQ(rec.events_[0].first, std::vector<std::size_t>{c.samples.size()}) << c.name;
    EXPECT_EQ(rec.events_[0].second, (std::vector<std::size_t>{1, 8})) << c.name;
    ASSERT_EQ(rec.meta_.size(), 1u) << c.name;
    EXPECT_EQ(reason(rec.meta_[0]), c.reason) << c.name;
    EXPECT_EQ(rec.meta_[0].find("emitted")->as_bool(), pulse.has_value()) << c.name;
  }
}

TEST(MaxwellProjector, NegativeZPulseHasNegativeBiasAndBeneathEnergy) {
  const auto p = MaxwellProjector::create(4, 1.0).with_min_z(3.0);
  const auto pulse = p.project(tracker_of({-2.5, -4.5}));
  ASSERT_TRUE(pulse.has_value());
  EXPECT_EQ(pulse->blocks, 2u);
  EXPECT_DOUBLE_EQ(pulse->z_score, -3.5);
  // The first band takes the positive part of z and the third the negative part: z = -3.5 gives
  // (0, 1, 3.5), while z = 2 in the next test gives (2, 1, 0).
  EXPECT_EQ(pulse->band_energy[0], 0.0f);
  EXPECT_EQ(pulse->band_energy[1], 1.0f);
  EXPECT_EQ(pulse->band_energy[2], 3.5f);
  // e = |z| * (weight * density) * sqrt(rank) * scale
  const float e = static_cast<float>(3.5 * qn::theory::kLeechPackingDensity * 2.0);
  // The bias is computed from the magnitude of z and then takes its sign. The expected product is
  // formed in double and narrowed once, which the exact comparison depends on.
  EXPECT_EQ(pulse->z_bias, -e);
}

TEST(MaxwellProjector, PulseFieldsAndLastPulse) {
  const auto p = MaxwellProjector::create(4, 1.0);
  EXPECT_FALSE(p.last_pulse().has_value());
  // Projecting works on a const projector, yet an emitted pulse is remembered in it, so calls on a
  // shared projector are not free of side effects.
  const auto pulse = p.project(tracker_of({1.0, 3.0}));
  ASSERT_TRUE(pulse.has_value());
  EXPECT_EQ(pulse->blocks, 2u);
  EXPECT_DOUBLE_EQ(pulse->mean, 2.0);
  EXPECT_DOUBLE_EQ(pulse->standard_error, 1.0);
  EXPECT_DOUBLE_EQ(pulse->z_score, 2.0);
  EXPECT_EQ(pulse->band_energy, (std::array<float, 3>{2.0f, 1.0f, 0.0f}));
  EXPECT_EQ(pulse->z_bias, static_cast<float>(2.0 * qn::theory::kLeechPackingDensity * 2.0));

  // A rejected projection keeps the last pulse; copies carry it.
  EXPECT_FALSE(p.project(tracker_of({5.0})).has_value());
  ASSERT_TRUE(p.last_pulse().has_value());
  EXPECT_DOUBLE_EQ(p.last_pulse()->mean, 2.0);
  const MaxwellProjector copy = p.with_min_z(0.5);
  ASSERT_TRUE(copy.last_pulse().has_value());
  EXPECT_DOUBLE_EQ(copy.last_pulse()->z_score, 2.0);
}

TEST(MaxwellProjector, ZeroWeightOrGainGivesZeroBias) {
  const SequentialZ z = tracker_of({1.0, 3.0});
  // A negative weight is clamped to 0, so the first two projectors behave alike. A zero bias does
  // not suppress the pulse.
  const MaxwellProjector projectors[] = {
      MaxwellProjector::create(4, 0.0),
      MaxwellProjector::create(4, -1.0),
      MaxwellProjector::create(4, 1.0).with_bias_gain(0.0f),
  };
  for (const auto& p : projectors) {
    const auto pulse = p.project(z);
    ASSERT_TRUE(pulse.has_value());
    EXPECT_EQ(pulse->z_bias, 0.0f);
  }
}

TEST(MaxwellProjector, MetadataEventMembers) {
  Recorder rec;
  // The Recorder must exist before these calls. The first projection is emitted and the second is
  // rejected for having one sample, which gives both forms of the event.
  MaxwellProjector::create(4, 1.0).with_bias_gain(0.5f).project(tracker_of({1.0, 3.0}));
  MaxwellProjector::create(4, 1.0).project(tracker_of({1.0}));
  ASSERT_EQ(rec.meta_.size(), 2u);
  const MetaValue& m = rec.meta_[0];
  EXPECT_EQ(m.size(), 24u);
  EXPECT_EQ(m.find("kind")->as_string(), "qn_core_maxwell_z_project");
  EXPECT_EQ(m.find("backend")->as_string(), "cpu");
  EXPECT_EQ(m.find("requested_backend")->as_string(), "auto");
  EXPECT_EQ(m.find("blocks")->as_uint(), 2u);
  EXPECT_EQ(m.find("min_blocks")->as_uint(), 2u);
  EXPECT_TRUE(m.find("has_variance")->as_bool());
  EXPECT_DOUBLE_EQ(num(m, "variance"), 2.0);
  EXPECT_DOUBLE_EQ(num(m, "standard_error"), 1.0);
  EXPECT_DOUBLE_EQ(num(m, "z_score"), 2.0);
  EXPECT_DOUBLE_EQ(num(m, "z_magnitude"), 2.0);
  EXPECT_DOUBLE_EQ(num(m, "bias_gain"), 0.5);
  EXPECT_DOUBLE_EQ(num(m, "band_total"), 3.0);
  // Population spread of (2, 1, 0) over its total.
  EXPECT_NEAR(num(m, "density_fluctuation"), std::sqrt(2.0 / 3.0) / 3.000001, 1e-6);
  EXPECT_NEAR(num(m, "quality"), std::tanh(2.0), 1e-6);
  // The 4.0 is z times sqrt(rank), 2 * 2. The product is narrowed to float before the gain of 0.5
  // is applied, in 32-bit arithmetic.
  EXPECT_DOUBLE_EQ(num(m, "z_bias"), static_cast<float>(0.5f * static_cast<float>(4.0 * qn::theory::kLeechPackingDensity)));

  const MetaValue& none = rec.meta_[1];
  // A rejected projection reports the same number of members, with flags set to false and zeros
  // for the band total, quality and bias, while the mean is still the real one.
  EXPECT_EQ(none.size(), 24u);
  EXPECT_FALSE(none.find("has_variance")->as_bool());
  EXPECT_FALSE(none.find("has_z_score")->as_bool());
  EXPECT_EQ(num(none, "band_total"), 0.0);
  EXPECT_EQ(num(none, "quality"), 0.0);
  EXPECT_EQ(num(none, "z_bias"), 0.0);
  EXPECT_DOUBLE_EQ(num(none, "mean"), 1.0);
}

TEST(MaxwellCurves, ExpectedCurveValuesAndEmptyInput) {
  // A length of 0 returns an empty curve before the other arguments are checked, so the bad sigma,
  // kappa and lambda do not matter.
  auto empty = qn::theory::maxwell_expected_z_curve(0, -1.0, kNaN, kNaN);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto curve = qn::theory::maxwell_expected_z_curve(3, 2.0, 1.0, 4.0);
  ASSERT_TRUE(curve.has_value());
  ASSERT_EQ(curve->size(), 3u);
  // The coefficient is kappa * lambda / sigma = 1 * 4 / 2 = 2, and entry k is that times sqrt(k +
  // 1).
  EXPECT_DOUBLE_EQ((*curve)[0], 2.0);
  EXPECT_DOUBLE_EQ((*curve)[1], 2.0 * std::sqrt(2.0));
  EXPECT_DOUBLE_EQ((*curve)[2], 2.0 * std::sqrt(3.0));
  // A subnormal sigma passes the sigma test.
  EXPECT_TRUE(qn::theory::maxwell_expected_z_curve(1, 4.9e-324, 0.0, 1.0).has_value());
}

TEST(MaxwellCurves, ArgumentErrorsInOrder) {
  struct Case {
    double sigma, kappa, lambda;
    const char* message;
  };
  // The checks run in the order sigma, kappa, lambda, coefficient. The first row breaks three of
  // them and reports sigma; in the last one each argument is finite, but 1e200 * 1e200 overflows.
  const Case cases[] = {
      {0.0, kNaN, kNaN, "sigma must be finite and > 0, got 0"},
      {-3.0, 1.0, 1.0, "sigma must be finite and > 0, got -3"},
      {kNaN, 1.0, 1.0, "sigma must be finite and > 0, got NaN"},
      {kInf, 1.0, 1.0, "sigma must be finite and > 0, got inf"},
      {1.0, -kInf, kNaN, "kappa must be finite, got -inf"},
      {1.0, 0.5, kNaN, "lambda must be finite, got NaN"},
      {1.0, 1e200, 1e200, "expected z coefficient became non-finite"},
  };
  for (const auto& c : cases) {
    auto expected = qn::theory::maxwell_expected_z_curve(2, c.sigma, c.kappa, c.lambda);
    ASSERT_FALSE(expected.has_value()) << c.message;
    EXPECT_EQ(expected.error().message(), c.message);
    auto simulated = qn::theory::maxwell_simulate_z_curve(2, 7, c.sigma, c.kappa, c.lambda);
    ASSERT_FALSE(simulated.has_value()) << c.message;
    EXPECT_EQ(simulated.error().message(), c.message);
  }
  // The expected curve divides by sigma before its coefficient test; the
  // simulated one tests kappa * lambda only.
  EXPECT_FALSE(qn::theory::maxwell_expected_z_curve(2, 1e-300, 1e10, 1e10).has_value());
  EXPECT_TRUE(qn::theory::maxwell_simulate_z_curve(2, 7, 1e-300, 1e10, 1e10).has_value());
}

TEST(MaxwellCurves, SimulatedCurveIsSeededAndTracksTheEffect) {
  auto one = qn::theory::maxwell_simulate_z_curve(1, 42, 1.0, 1.0, 1.0);
  ASSERT_TRUE(one.has_value());
  // A single sample has no standard error, and the curve stores 0.0 in place of the missing
  // statistic.
  EXPECT_EQ(*one, std::vector<double>{0.0});
  EXPECT_TRUE(qn::theory::maxwell_simulate_z_curve(0, 42, kNaN, 1.0, 1.0)->empty());

  auto a = qn::theory::maxwell_simulate_z_curve(400, 42, 1.0, 1.0, 1.0);
  auto b = qn::theory::maxwell_simulate_z_curve(400, 42, 1.0, 1.0, 1.0);
  auto c = qn::theory::maxwell_simulate_z_curve(400, 43, 1.0, 1.0, 1.0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ((*a)[0], 0.0);
  // Unit effect over unit noise: z after n samples is about sqrt(n) = 20.
  EXPECT_GT(a->back(), 14.0);
  EXPECT_LT(a->back(), 28.0);
  // Without an effect the statistic stays near zero.
  auto null_curve = qn::theory::maxwell_simulate_z_curve(400, 42, 1.0, 0.0, 1.0);
  ASSERT_TRUE(null_curve.has_value());
  EXPECT_LT(std::fabs(null_curve->back()), 4.5);
}

TEST(MaxwellCurves, OverflowingSampleIsReported) {
  // With sigma 1e308 a noise draw above about 1.8 in magnitude already overflows. The test reads
  // the index and the sign from the error, so it does not depend on which sample fails first.
  auto r = qn::theory::maxwell_simulate_z_curve(1000, 3, 1e308, 0.0, 0.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZCurveError::Kind::NonFiniteSample);
  EXPECT_TRUE(std::isinf(r.error().value));
  const std::string v = r.error().value > 0 ? "inf" : "-inf";
  EXPECT_EQ(r.error().message(), "simulated sample " + std::to_string(r.error().index) + " became non-finite: " + v);
}

TEST(BandEnergyDispersion, Values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(qn::theory::band_energy_dispersion({1.0f, 1.0f, 1.0f}), 0.0f);
  // The mean is 1/3, so the variance is (4/9 + 1/9 + 1/9) / 3 = 2/9; its root is divided by the
  // total of 1 plus 1e-6.
  EXPECT_NEAR(qn::theory::band_energy_dispersion({1.0f, 0.0f, 0.0f}), std::sqrt(2.0 / 9.0) / (1.0 + 1e-6), 1e-6);
  // Negative and NaN energies count as zero, and a total of zero gives 0 rather than NaN.
  EXPECT_EQ(qn::theory::band_energy_dispersion({-5.0f, nan, 0.0f}), 0.0f);
}

}  // namespace
