// The coherence engine, the pre-discard policy and the coherence sequencer:
// construction, channel layout, measurement, aggregation and smoothing, the
// Maxwell pulse, pre-discard with its snapshot ring, diagnostics and labels,
// plugins and a real trace recorder feeding a trainer's spectral policy.
#include "nn/coherence/sequencer.h"

#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "nn/train/module_trainer.h"
#include "nn/trace/recorder.h"
#include "telemetry/noncollapse.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using pure::OpenCartesianTopos;
using tensor::Tensor;
using tensor::TensorError;
using test::t;
using test::values;
using Stage = ZSpaceSequencerStage;

// NaN and infinity are fed in as inputs, weights and policy arguments to check how each entry
// point repairs or rejects them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Curvature is a parameter of its own here, so a test can pair a sequencer with a topos of another
// curvature and provoke the mismatch error.
OpenCartesianTopos topos(float curvature) { return ZSpaceCoherenceSequencer::default_topos(curvature); }

// Builds a sequencer whose topos has the same curvature. The arguments must be ones create
// accepts: heads dividing a non-zero dim, and a negative curvature. The check is an EXPECT because
// the fatal ASSERT macros only compile in functions returning void.
ZSpaceCoherenceSequencer make(std::uint64_t dim, std::uint64_t heads, float curvature = -1.0f) {
  auto s = ZSpaceCoherenceSequencer::create(dim, heads, curvature, topos(curvature));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return std::move(*s);
}

// rows x cols values filled by f(r, c).
template <class F>
Tensor fill(std::size_t rows, std::size_t cols, F f) {
  // Row-major, so r * cols + c matches the order in which the tests index flat values later.
  std::vector<float> v(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) v[r * cols + c] = f(r, c);
  return t(rows, cols, std::move(v));
}

// A plugin that records the stage kinds it saw and fails on one kind.
class Probe final : public ZSpaceSequencerPlugin {
 public:
  // fail_on is the index of a stage kind within the stage variant, not a count of calls; left
  // empty, the probe does not fail by itself.
  explicit Probe(std::optional<std::size_t> fail_on = std::nullopt) : fail_on_(fail_on) {}
  std::string name() const override { return "probe"; }
  tensor::Status on_stage(Stage stage) override {
    // The index is stored before the failure check, so a stage that fails still shows up in seen.
    // Variant order is not delivery order: PreDiscardApplied has index 3 yet is delivered before
    // Aggregated, which has index 2.
    seen.push_back(stage.value.index());
    // The hook runs inside the notification, which lets a test call back into the sequencer while
    // a stage is being delivered.
    if (on_each) on_each(stage);
    if (fail_on_ && *fail_on_ == stage.value.index())
      return std::unexpected(TensorError::invalid_value("probe_failure"));
    return {};
  }
  std::vector<std::size_t> seen;
  std::function<void(const Stage&)> on_each;

 private:
  std::optional<std::size_t> fail_on_;
};

// Most rows break several rules at once, and the error that comes back fixes the order of the
// checks: zero heads, heads not dividing dim, curvature differing from the topos, zero dim, then
// curvature that is not negative. For example {0, 2, 0.5, -1} has a zero dim too, but the mismatch
// is reported.
TEST(CoherenceSequencer, ConstructorChecksRunInOrder) {
  struct Case {
    std::uint64_t dim, heads;
    float curvature, topos_curvature;
    TensorError expected;
  };
  const Case cases[] = {
      {64, 0, -1.0f, -1.0f, TensorError::empty_input("maxwell_heads")},
      {0, 0, 1.0f, -2.0f, TensorError::empty_input("maxwell_heads")},
      {10, 4, -1.0f, -1.0f, TensorError::invalid_dimensions(10, 4)},
      {10, 4, -0.5f, -1.0f, TensorError::invalid_dimensions(10, 4)},
      {8, 2, -0.5f, -1.0f, TensorError::curvature_mismatch(-0.5f, -1.0f)},
      {0, 2, 0.5f, -1.0f, TensorError::curvature_mismatch(0.5f, -1.0f)},
      {0, 2, -1.0f, -1.0f, TensorError::invalid_dimensions(0, 0)},
      {0, 2, 0.0f, 0.0f, TensorError::invalid_dimensions(0, 0)},
      {8, 2, 0.0f, 0.0f, TensorError::non_hyperbolic_curvature(0.0f)},
      {8, 2, 0.5f, 0.5f, TensorError::non_hyperbolic_curvature(0.5f)},
  };
  for (const auto& c : cases) {
    auto s = ZSpaceCoherenceSequencer::create(c.dim, c.heads, c.curvature, topos(c.topos_curvature));
    ASSERT_FALSE(s.has_value()) << c.dim << "/" << c.heads << "/" << c.curvature;
    // The whole error is compared, payload included, so the reported numbers are pinned down as
    // well as the kind.
    EXPECT_EQ(s.error(), c.expected) << s.error().debug();
  }
  // Within 1e-6 of the topos' curvature is a match.
  EXPECT_TRUE(ZSpaceCoherenceSequencer::create(8, 2, -1.0f, topos(-1.0000005f)));
}

TEST(CoherenceSequencer, ChannelLayout) {
  struct Case {
    std::uint64_t dim, heads, channels, width;
  };
  // The expected figures fit max(heads, dim / 8) channels, each dim / channels wide, rounded up.
  // For dim 100 and 4 heads, 100 / 8 gives 12 channels and 100 / 12 = 8.33 gives width 9; for 8
  // and 2 the head count wins.
  for (const auto& c : {Case{64, 2, 8, 8}, Case{8, 2, 2, 4}, Case{12, 3, 3, 4}, Case{100, 4, 12, 9}, Case{24, 24, 24, 1}}) {
    const auto s = make(c.dim, c.heads);
    EXPECT_EQ(s.maxwell_channels(), c.channels) << c.dim << "/" << c.heads;
    EXPECT_EQ(s.engine().channel_width(), c.width) << c.dim << "/" << c.heads;
    EXPECT_EQ(s.dim(), c.dim);
    EXPECT_EQ(s.num_heads(), c.heads);
  }
  // With dim 100 the twelfth channel covers column 99 alone: only it sees a
  // value there, the others keep the floor.
  const auto s = make(100, 4);
  // Eleven channels of 9 columns cover columns 0 to 98, which leaves only column 99 for the last
  // one. Its mean must be taken over that single column, not over the nominal width of 9.
  auto c = s.engine().measure_phases(fill(2, 100, [](auto, auto col) { return col == 99 ? 0.5f : 0.0f; }));
  ASSERT_TRUE(c);
  const float raw = 0.5f * 2.0f;  // rms of two 0.5s, gain 2 at curvature -1
  // A silent channel still contributes the floor of 1e-6 to the total, so the eleven of them
  // belong in the divisor.
  const float sum = raw + 11 * 1e-6f;
  for (std::size_t i = 0; i < 11; ++i) EXPECT_FLOAT_EQ((*c)[i], 1e-6f / sum) << i;
  EXPECT_FLOAT_EQ((*c)[11], raw / sum);
}

TEST(CoherenceEngine, MeasuresRootMeanSquareEnergy) {
  // dim 8, 2 channels of 4 columns, curvature -4: gain min(2, 4) + 1 = 3.
  const ZSpaceCoherenceEngine engine(8, 2, -4.0f);
  // Channel 1 is uneven between rows on purpose: the mean runs over all rows and columns of the
  // channel. The energies are 3 and about 4.243, so the first share is 3 / 7.243, about 0.414.
  auto c = engine.measure_phases(fill(2, 8, [](auto r, auto col) { return col < 4 ? 1.0f : (r == 0 ? 2.0f : 0.0f); }));
  ASSERT_TRUE(c);
  const float e0 = 1.0f * 3.0f;                  // rms of eight ones
  const float e1 = std::sqrt(16.0f / 8.0f) * 3.0f;  // four 2s among eight values
  EXPECT_FLOAT_EQ((*c)[0], e0 / (e0 + e1));
  EXPECT_FLOAT_EQ((*c)[1], e1 / (e0 + e1));
  // The gain is capped at 5.
  EXPECT_FLOAT_EQ(coherence_curvature_gain(-100.0f), 5.0f);
  // A NaN curvature ends up at the cap instead of spreading NaN into every channel's energy.
  EXPECT_FLOAT_EQ(coherence_curvature_gain(kNaN), 5.0f);
}

TEST(CoherenceEngine, ZeroEmptyAndNonFiniteInputs) {
  const ZSpaceCoherenceEngine engine(64, 8, -1.0f);
  // With all zeros, and also with no rows to average over, every channel sits at the same floor,
  // and normalising equal floors gives 1/8 each. The empty tensor must not lead to a division by
  // its zero count.
  for (const Tensor& x : {fill(3, 64, [](auto, auto) { return 0.0f; }), Tensor::zeros(0, 64).value()}) {
    auto c = engine.measure_phases(x);
    ASSERT_TRUE(c);
    for (float v : *c) EXPECT_FLOAT_EQ(v, 1.0f / 8.0f) << "uniform for " << x.rows() << " rows";
  }
  // A NaN or an infinity empties its own channel only.
  for (float bad : {kNaN, kInf}) {
    // Channels are 8 columns wide here, so column 3 lies in channel 0; a single bad value in one
    // row is enough to drop that whole channel to the floor.
    auto c = engine.measure_phases(fill(2, 64, [&](auto r, auto col) { return r == 1 && col == 3 ? bad : 1.0f; }));
    ASSERT_TRUE(c);
    // The seven intact channels have rms 1 and gain 2, hence 2 each; the spoiled one adds only its
    // floor.
    const float sum = 7 * 2.0f + 1e-6f;
    EXPECT_FLOAT_EQ((*c)[0], 1e-6f / sum);
    for (std::size_t i = 1; i < 8; ++i) EXPECT_FLOAT_EQ((*c)[i], 2.0f / sum);
  }
  // Squares that overflow f32 make that channel's energy non-finite: the floor.
  const ZSpaceCoherenceEngine two(2, 2, -1.0f);
  // 3e38 is itself a finite float, but its square is not, so the test reaches the non-finite case
  // from finite input. The other channel keeps its energy of 1 * 2.
  auto overflow = two.measure_phases(t(1, 2, {3e38f, 1.0f}));
  ASSERT_TRUE(overflow);
  EXPECT_FLOAT_EQ((*overflow)[0], 1e-6f / (2.0f + 1e-6f));

  auto wrong = engine.measure_phases(t(2, 10, std::vector<float>(20, 1.0f)));
  ASSERT_FALSE(wrong);
  // The expected shape is written with one row because only the column count is checked; any
  // number of rows is accepted.
  EXPECT_EQ(wrong.error(), TensorError::shape_mismatch({2, 10}, {1, 64}));
}

TEST(CoherenceEngine, ChannelReports) {
  const ZSpaceCoherenceEngine engine(12, 3, -1.0f);
  // Negative zero is a valid weight: the sign test is a comparison with zero, not a look at the
  // sign bit.
  auto reports = engine.channel_reports(std::vector<float>{0.5f, -0.0f, 0.5f});
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = (*reports)[i];
    EXPECT_EQ(r.channel, i);
    EXPECT_EQ(r.backend.label(), "pure_native");
    EXPECT_EQ(r.emphasis, 1.0f);
    EXPECT_FALSE(r.dominant_concept);
    EXPECT_FALSE(r.descriptor);
  }
  EXPECT_EQ((*reports)[2].weight, 0.5f);
  struct Bad {
    std::vector<float> values;
    TensorError error;
  };
  // The length error carries the expected count first, then the given one. For bad weights the
  // error holds a fixed -1 and not the offending value, so even the NaN row can be compared with
  // ==.
  for (const auto& b : {Bad{{0.5f, 0.5f}, TensorError::data_length(3, 2)},
                        Bad{{0.5f, kNaN, 0.5f}, TensorError::non_positive_coherence(-1.0f)},
                        Bad{{0.5f, -0.1f, 0.6f}, TensorError::non_positive_coherence(-1.0f)},
                        Bad{{kInf, 0.0f, 0.0f}, TensorError::non_positive_coherence(-1.0f)}}) {
    auto r = engine.channel_reports(b.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.error) << r.error().debug();
  }
}

TEST(CoherenceSequencer, SmoothingFactors) {
  struct Case {
    std::uint64_t dim, heads;
    float curvature, alpha;
  };
  // The trios in the notes are (m, hi, lo), and the factor is 1 / (1 + m) clamped to [lo, hi]. The
  // rows fit m = |curvature| for few heads and 0.6 times that for many: at -2 with 32 heads m is
  // 1.2. The head count where "many" begins depends on curvature, since 12 is enough at -0.25
  // while 16 is still few at -2. At -20 the raw values 1/21 and 1/13 fall below their floors of
  // 0.1 and 0.2.
  const Case cases[] = {
      {8, 4, -1.0f, 0.5f},                  // (1, 0.85, 0.1): 1/2
      {64, 32, -2.0f, 1.0f / 2.2f},         // (1.2, 0.95, 0.2)
      {64, 16, -2.0f, 1.0f / 3.0f},         // 16 heads still count as few
      {12, 12, -0.25f, 1.0f / 1.15f},       // shallow, 12 heads: (0.15, 0.95, 0.2)
      {11, 11, -0.25f, 0.8f},               // shallow, 11 heads: (0.25, 0.85, 0.1)
      {8, 2, -0.01f, 0.85f},                // capped at hi
      {8, 2, -20.0f, 0.1f},                 // floored at lo
      {64, 32, -20.0f, 0.2f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(make(c.dim, c.heads, c.curvature).smoothing_alpha(), c.alpha) << c.heads << " @ " << c.curvature;
}

TEST(CoherenceSequencer, AggregationWeightsAndSmoothsEachRow) {
  // One column: the projection passes unsmoothed (one channel of weight 1).
  auto one = make(1, 1);
  // The projection applies tanh to each value, which the last check of this block confirms.
  auto y1 = one.project_to_zspace(t(2, 1, {0.3f, -0.2f}));
  ASSERT_TRUE(y1);
  auto a1 = one.geometric_aggregate(*y1, std::vector<float>{1.0f});
  ASSERT_TRUE(a1);
  // Exact equality is meant: with a single column there is no neighbour to blend with, and a
  // weight of 1 over a total of 1 changes nothing.
  EXPECT_EQ(values(a1->aggregated), values(*y1));
  EXPECT_FLOAT_EQ(values(*y1)[0], std::tanh(0.3f));

  // Two columns [p, q]: q' = p + a (q - p), then p' = q' + a (p - q').
  const auto s = make(2, 1);  // one channel, alpha 0.5
  // The sweep to the right gives q' = 0.2 + 0.5 * 0.4 = 0.4, and the sweep back gives p' = 0.4 +
  // 0.5 * (0.2 - 0.4) = 0.3. The second sweep must use the already smoothed q', otherwise p' would
  // come out differently.
  auto a = s.geometric_aggregate(t(1, 2, {0.2f, 0.6f}), std::vector<float>{1.0f});
  ASSERT_TRUE(a);
  EXPECT_FLOAT_EQ(values(a->aggregated)[1], 0.4f);
  EXPECT_FLOAT_EQ(values(a->aggregated)[0], 0.3f);
  EXPECT_EQ(a->channel_width, 2u);
  EXPECT_FLOAT_EQ(a->smoothing_alpha, 0.5f);

  // Two channels: each column is weighted by its channel over the total.
  const auto s2 = make(2, 2);
  // Weighting comes before smoothing: 0.4 * 0.25 = 0.1 and 0.4 * 0.75 = 0.3. The sweeps then give
  // 0.2 for the second column and 0.15 for the first.
  auto b = s2.geometric_aggregate(t(1, 2, {0.4f, 0.4f}), std::vector<float>{0.25f, 0.75f});
  ASSERT_TRUE(b);
  const float p = 0.1f, q = 0.3f;
  const float q2 = p + 0.5f * (q - p);
  EXPECT_FLOAT_EQ(values(b->aggregated)[1], q2);
  EXPECT_FLOAT_EQ(values(b->aggregated)[0], q2 + 0.5f * (p - q2));
  EXPECT_FLOAT_EQ(b->total_weight, 1.0f);

  // Non-finite and negative weights are repaired to 0; the total keeps its floor.
  auto r = s2.geometric_aggregate(t(1, 2, {0.4f, 0.4f}), std::vector<float>{kNaN, -1.0f});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->repaired_non_finite_weights, 1u);
  EXPECT_EQ(r->repaired_negative_weights, 1u);
  EXPECT_FLOAT_EQ(r->total_weight, 1e-6f);
  EXPECT_EQ(values(r->aggregated), (std::vector<float>{0.0f, 0.0f}));

  // No weights at all is an error of its own, distinct from a wrong number of them; neither case
  // is repaired.
  auto none = s2.geometric_aggregate(t(1, 2, {0.4f, 0.4f}), std::vector<float>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TensorError::empty_input("coherence_weights"));
  auto three = s2.geometric_aggregate(t(1, 2, {0.4f, 0.4f}), std::vector<float>{0.2f, 0.3f, 0.5f});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), TensorError::data_length(2, 3));
}

TEST(CoherenceSequencer, ProjectionGuardsTheTopos) {
  // The default topos holds at most 8192 values.
  const auto s = make(8, 2);
  // 1024 * 8 is exactly 8192, so the limit is inclusive; one more row gives 8200 and fails.
  EXPECT_TRUE(s.project_to_zspace(Tensor::zeros(1024, 8).value()));
  auto big = s.project_to_zspace(Tensor::zeros(1025, 8).value());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), TensorError::tensor_volume_exceeded("zspace_coherence_project_to_zspace", 8200, 8192));
  // A shape error comes from the engine, after the projection.
  auto s2 = make(8, 2);
  auto probe = std::make_shared<Probe>();
  s2.add_plugin(probe);
  // Three columns do not fit dim 8, yet the projection does not look at the width. The plugin
  // therefore sees Projected (index 0) before the engine rejects the tensor.
  auto wrong = s2.forward(t(1, 3, {0.1f, 0.2f, 0.3f}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), TensorError::shape_mismatch({1, 3}, {1, 8}));
  EXPECT_EQ(probe->seen, (std::vector<std::size_t>{0}));
}

TEST(CoherenceSequencer, MaxwellPulseBands) {
  struct Case {
    std::vector<float> c;
    float above, here, beneath;
  };
  // The expected sums fit two leading bands of max(1, n / 3) channels, with the remainder going to
  // the last band. Four channels split 1, 1, 2 and six split 2, 2, 2; with one or two channels the
  // later bands stay empty.
  const Case cases[] = {
      {{0.7f}, 0.7f, -0.0f, -0.0f},
      {{0.6f, 0.4f}, 0.6f, 0.4f, -0.0f},
      {{0.5f, 0.3f, 0.2f}, 0.5f, 0.3f, 0.2f},
      {{0.4f, 0.3f, 0.2f, 0.1f}, 0.4f, 0.3f, 0.2f + 0.1f},
      {{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.1f}, 0.1f + 0.2f, 0.3f + 0.1f, 0.2f + 0.1f},
  };
  // Curvature -4 makes the bias scale sqrt(4) = 2, so a missing scale factor would show. At -1 it
  // would be 1 and go unnoticed.
  const auto s = make(8, 2, -4.0f);
  const Tensor a = t(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
  for (const auto& c : cases) {
    const auto pulse = s.maxwell_pulse_summary(a, c.c);
    EXPECT_FLOAT_EQ(pulse.band_energy[0], c.above) << c.c.size();
    EXPECT_FLOAT_EQ(pulse.band_energy[1], c.here) << c.c.size();
    EXPECT_FLOAT_EQ(pulse.band_energy[2], c.beneath) << c.c.size();
    // The float comparison treats 0 and -0 as equal, so the sign of an empty band has to be
    // checked separately.
    EXPECT_EQ(std::signbit(pulse.band_energy[1]), std::signbit(c.here)) << "empty bands hold -0";
    EXPECT_EQ(std::signbit(pulse.band_energy[2]), std::signbit(c.beneath)) << "empty bands hold -0";
    // For {0.5, 0.3, 0.2} this is (0.5 - 0.2) * 2 = 0.6; the middle band does not enter the bias.
    EXPECT_FLOAT_EQ(pulse.z_bias, (c.above - c.beneath) * 2.0f);
    // Blocks counts rows, while the statistics below run over all four values.
    EXPECT_EQ(pulse.blocks, 2u);
    EXPECT_DOUBLE_EQ(pulse.mean, 2.5);
    // The variance divides by n, not n - 1: for 1 to 4 it is 5 / 4 = 1.25. The error then divides
    // its root by sqrt(4), giving about 0.559 and a z-score of about 4.47.
    EXPECT_DOUBLE_EQ(pulse.standard_error, std::sqrt(1.25) / 2.0);
    EXPECT_DOUBLE_EQ(pulse.z_score, 2.5 / (std::sqrt(1.25) / 2.0));
  }
  // With no values, the mean and error are negative zero, and the z-score must be 0 instead of the
  // NaN that 0 / 0 would give.
  const auto empty = s.maxwell_pulse_summary(Tensor::zeros(0, 8).value(), std::vector<float>{0.5f, 0.5f});
  EXPECT_EQ(empty.mean, 0.0);
  EXPECT_TRUE(std::signbit(empty.mean));
  EXPECT_TRUE(std::signbit(empty.standard_error));
  EXPECT_EQ(empty.z_score, 0.0);
  // An infinite band difference gives no bias.
  EXPECT_EQ(s.maxwell_pulse_summary(a, std::vector<float>{kInf}).z_bias, 0.0f);
}

TEST(PreDiscard, PolicyConstruction) {
  // A finite ratio above 1 is clamped to 1, whereas negative and non-finite ratios are refused
  // further down. An omitted floor becomes 0 and an omitted channel minimum becomes 1.
  auto p = PreDiscardPolicy::create(1.5f);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PreDiscardPolicy{1.0f, 0.0f, 1}));
  // A minimum of 0 channels is raised to 1, so a policy cannot ask for an empty survivor set.
  EXPECT_EQ(*PreDiscardPolicy::create(0.0f, 0.25f, 0), (PreDiscardPolicy{0.0f, 0.25f, 1}));
  EXPECT_EQ(*PreDiscardPolicy::create(0.5f, std::nullopt, 4), (PreDiscardPolicy{0.5f, 0.0f, 4}));
  struct Bad {
    float ratio;
    std::optional<float> floor;
    float reported;
  };
  // The third row has two bad arguments and reports the NaN ratio, which shows that the ratio is
  // checked before the floor.
  for (const auto& b : {Bad{-0.1f, std::nullopt, -0.1f}, Bad{kInf, std::nullopt, kInf}, Bad{kNaN, -1.0f, kNaN},
                        Bad{0.5f, -1.0f, -1.0f}, Bad{0.5f, kInf, kInf}}) {
    auto r = PreDiscardPolicy::create(b.ratio, b.floor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TensorError::Kind::NonPositiveCoherence);
    // NaN is unequal to itself, so this payload needs isnan in place of ==.
    if (std::isnan(b.reported)) {
      EXPECT_TRUE(std::isnan(r.error().f0()));
    } else {
      EXPECT_EQ(r.error().f0(), b.reported);
    }
  }
}

// A channel survives when its weight reaches (1 - ratio) times the largest one. With ratio 0.5 and
// a largest weight of 0.5 the cutoff is 0.25: 0.3 stays and 0.2 goes, then the survivors are
// divided by 0.8 to give 0.625 and 0.375. Ratio 0 keeps only weights equal to the largest, ratio 1
// keeps all.
TEST(PreDiscard, SurvivorsRenormalisationAndFallback) {
  struct Case {
    const char* name;
    std::vector<float> w;
    float ratio;
    std::uint64_t min_channels;
    std::vector<float> after;
    std::vector<std::uint64_t> survivors, discarded;
    // The two energies are sums of the repaired weights before renormalising, while
    // dominant_weight is the largest weight as a share of their total. In the "repairs" row the
    // only weight left is 0.5, so its energy is 0.5 but its share is 1.
    float survivor_energy, discarded_energy, dominant_weight;
    bool fallback;
    std::uint64_t non_finite = 0, negative = 0;
  };
  const float third = 1.0f / 3.0f;
  // If too few channels pass the cutoff, the strongest of the rest are added until the minimum is
  // met, the lower index first among equals: "tie order" takes channel 1 over channel 2. A minimum
  // above the channel count just keeps everything. When all weights are zero, the fallback spreads
  // them evenly and discards none.
  const Case cases[] = {
      {"ratio 0.5", {0.5f, 0.3f, 0.2f}, 0.5f, 1, {0.625f, 0.375f, 0.0f}, {0, 1}, {2}, 0.8f, 0.2f, 0.5f, false},
      {"ratio 0", {0.5f, 0.3f, 0.2f}, 0.0f, 1, {1.0f, 0.0f, 0.0f}, {0}, {1, 2}, 0.5f, 0.5f, 0.5f, false},
      {"ratio 1", {0.5f, 0.3f, 0.2f}, 1.0f, 1, {0.5f, 0.3f, 0.2f}, {0, 1, 2}, {}, 1.0f, 0.0f, 0.5f, false},
      {"minimum 3", {0.5f, 0.3f, 0.2f}, 0.0f, 3, {0.5f, 0.3f, 0.2f}, {0, 1, 2}, {}, 1.0f, 0.0f, 0.5f, false},
      {"all zero", {0.0f, 0.0f, 0.0f}, 0.5f, 1, {third, third, third}, {0, 1, 2}, {}, 0.0f, 0.0f, 0.0f, true},
      {"repairs", {kNaN, -0.1f, 0.5f}, 0.5f, 1, {0.0f, 0.0f, 1.0f}, {2}, {0, 1}, 0.5f, 0.0f, 1.0f, false, 1, 1},
      {"ties", {0.25f, 0.25f, 0.25f, 0.25f}, 0.0f, 1, {0.25f, 0.25f, 0.25f, 0.25f}, {0, 1, 2, 3}, {}, 1.0f, 0.0f,
       0.25f, false},
      {"tie order", {0.5f, 0.2f, 0.2f, 0.1f}, 0.0f, 2, {0.5f / 0.7f, 0.2f / 0.7f, 0.0f, 0.0f}, {0, 1}, {2, 3}, 0.7f,
       0.3f, 0.5f, false},
      {"minimum above n", {0.9f, 0.1f}, 0.0f, 5, {0.9f, 0.1f}, {0, 1}, {}, 1.0f, 0.0f, 0.9f, false},
  };
  for (const auto& c : cases) {
    // The policy rewrites the weights in place, so each case works on a copy.
    std::vector<float> w = c.w;
    const auto policy = PreDiscardPolicy::create(c.ratio, 0.0f, c.min_channels).value();
    const auto r = apply_pre_discard_policy(policy, w);
    ASSERT_EQ(w.size(), c.after.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_FLOAT_EQ(w[i], c.after[i]) << c.name << " [" << i << "]";
    EXPECT_EQ(r.survivors, c.survivors) << c.name;
    EXPECT_EQ(r.discarded, c.discarded) << c.name;
    const auto& tel = r.telemetry;
    EXPECT_EQ(tel.preserved, c.survivors.size()) << c.name;
    EXPECT_EQ(tel.discarded, c.discarded.size()) << c.name;
    EXPECT_FLOAT_EQ(tel.survivor_energy, c.survivor_energy) << c.name;
    EXPECT_FLOAT_EQ(tel.discarded_energy, c.discarded_energy) << c.name;
    EXPECT_FLOAT_EQ(tel.dominant_weight, c.dominant_weight) << c.name;
    EXPECT_EQ(tel.used_fallback, c.fallback) << c.name;
    EXPECT_EQ(tel.repaired_non_finite, c.non_finite) << c.name;
    EXPECT_EQ(tel.repaired_negative, c.negative) << c.name;
    EXPECT_EQ(tel.dominance_ratio, policy.dominance_ratio);
  }
}

TEST(PreDiscard, TelemetryDerivedValues) {
  PreDiscardTelemetry t{};
  t.preserved = 3;
  t.discarded = 1;
  t.survivor_energy = 0.6f;
  t.discarded_energy = 0.2f;
  // Starting at the largest value shows that the sum of repairs saturates: adding 2 must not wrap
  // round to 1.
  t.repaired_non_finite = std::numeric_limits<std::uint64_t>::max();
  t.repaired_negative = 2;
  EXPECT_EQ(t.total(), 4u);
  EXPECT_FLOAT_EQ(t.preserved_ratio(), 0.75f);
  EXPECT_FLOAT_EQ(t.discarded_ratio(), 0.25f);
  EXPECT_FLOAT_EQ(t.total_energy(), 0.8f);
  EXPECT_FLOAT_EQ(t.survivor_energy_ratio(), 0.75f);
  // The pair holds the discarded share first and the surviving share second: 0.2 / 0.8 and 0.6 /
  // 0.8.
  EXPECT_FLOAT_EQ(t.energy_split().first, 0.25f);
  EXPECT_FLOAT_EQ(t.energy_split().second, 0.75f);
  EXPECT_EQ(t.repairs_total(), std::numeric_limits<std::uint64_t>::max());
  // A tiny total gives ratio 0; no channels give 0 ratios.
  t.survivor_energy = 1e-8f;
  t.discarded_energy = 0.0f;
  EXPECT_EQ(t.survivor_energy_ratio(), 0.0f);
  // The split stays complementary even when the total is too small to divide by: the survivor
  // share is 0, so the discarded share reads 1.
  EXPECT_EQ(t.energy_split().first, 1.0f);
  EXPECT_EQ(PreDiscardTelemetry{}.preserved_ratio(), 0.0f);
  // With no channels at all the discarded ratio is 1, not 0, since it is the complement of the
  // preserved ratio.
  EXPECT_EQ(PreDiscardTelemetry{}.discarded_ratio(), 1.0f);
}

// Four channels of magnitudes 1, 2, 6 and 8 (times 0.02): channel 3 is the
// strongest, and a ratio of 0.5 keeps channels 2 and 3.
constexpr float kScale[4] = {1.0f, 2.0f, 6.0f, 8.0f};
// The sign alternates by row, which leaves channel energies unchanged because they are built from
// squares. The values are small enough that tanh hardly bends them, so the shares stay close to 1
// : 2 : 6 : 8. Half of 8 is 4, which 6 passes and 2 does not.
Tensor ramp(std::size_t rows = 2) {
  // c / 8 is the channel index only for dim 32 with 4 heads, so sequencers fed with this input
  // need that layout.
  return fill(rows, 32, [](auto r, auto c) { return 0.02f * kScale[c / 8] * (r % 2 ? -1.0f : 1.0f); });
}

TEST(CoherenceSnapshots, RingStepsLimitAndClear) {
  auto s = make(32, 4);
  s.configure_pre_discard(*PreDiscardPolicy::create(0.5f));
  // Steps are numbered from 0, so 33 passes produce steps 0 to 32, one more than the ring holds by
  // default.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(s.forward(ramp()));
  auto snaps = s.pre_discard_snapshots();
  ASSERT_EQ(snaps.size(), 32u);
  EXPECT_EQ(snaps.front().step, 1u) << "the 33rd application dropped step 0";
  EXPECT_EQ(snaps.back().step, 32u);
  EXPECT_EQ(snaps.back().survivors, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(snaps.back().discarded, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(snaps.back().filtered[0], 0.0f);
  EXPECT_EQ(snaps.back().telemetry.preserved, 2u);

  // Lowering the limit trims the ring at once, without waiting for the next pass, and the newest
  // snapshot is the one kept.
  s.configure_pre_discard_memory(0);  // acts as 1
  EXPECT_EQ(s.pre_discard_memory_limit(), 1u);
  snaps = s.pre_discard_snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].step, 32u);

  s.clear_pre_discard_snapshots();
  EXPECT_TRUE(s.pre_discard_snapshots().empty());
  ASSERT_TRUE(s.diagnostics(ramp()));  // every pass shape records
  snaps = s.pre_discard_snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].step, 33u) << "the counter keeps counting after clear";

  s.disable_pre_discard();
  ASSERT_TRUE(s.forward(ramp()));
  // Disabling the policy stops recording but does not empty the ring, so the snapshot of step 33
  // is still there.
  EXPECT_EQ(s.pre_discard_snapshots()[0].step, 33u) << "no policy, no snapshot";
}

TEST(CoherenceSnapshots, PluginsRunOutsideTheRingLock) {
  auto s = make(32, 4);
  s.configure_pre_discard(*PreDiscardPolicy::create(0.5f));
  ASSERT_TRUE(s.forward(ramp()));
  // A plugin that reads the ring while PreDiscardApplied is delivered.
  auto reader = std::make_shared<Probe>();
  std::vector<std::size_t> seen_sizes;
  reader->on_each = [&](const Stage& stage) {
    // Index 3 is PreDiscardApplied. Reading the ring here takes its lock on the thread that is
    // running the pass, so with an ordinary mutex this would hang if the lock were held while
    // plugins are notified.
    if (stage.value.index() == 3) seen_sizes.push_back(s.pre_discard_snapshots().size());
  };
  s.add_plugin(reader);
  ASSERT_TRUE(s.forward(ramp()));
  // The one snapshot seen comes from the pass made before the plugin was added.
  EXPECT_EQ(seen_sizes, (std::vector<std::size_t>{1})) << "the new snapshot follows the plugins";
  EXPECT_EQ(s.pre_discard_snapshots().size(), 2u);

  // A plugin failing on PreDiscardApplied: the error is returned and no snapshot kept.
  auto failing = make(32, 4);
  failing.configure_pre_discard(*PreDiscardPolicy::create(0.5f));
  // This probe fails on stage index 3, PreDiscardApplied. Since the snapshot is stored only after
  // the plugins succeed, the ring has to stay empty.
  failing.add_plugin(std::make_shared<Probe>(3));
  auto r = failing.forward(ramp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TensorError::invalid_value("probe_failure"));
  EXPECT_TRUE(failing.pre_discard_snapshots().empty());
}

TEST(CoherenceSnapshots, ReadersOnOtherThreads) {
  auto s = make(32, 4);
  s.configure_pre_discard(*PreDiscardPolicy::create(0.5f));
  s.configure_pre_discard_memory(4);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // A snapshot must be complete whenever it can be seen: four filtered weights each time, even
      // while the writer is pushing out old entries from a ring of four.
      for (const auto& snap : s.pre_discard_snapshots()) ASSERT_EQ(snap.filtered.size(), 4u);
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.forward(ramp()));
  // The flag has to be set before the join, because the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(s.pre_discard_snapshots().back().step, 199u);
}

TEST(CoherenceDiagnostics, PassFigures) {
  auto s = make(32, 4);
  // Ratio 1 discards nothing, so the telemetry is present while the weights keep all four
  // channels.
  s.configure_pre_discard(*PreDiscardPolicy::create(1.0f));
  auto pass = s.forward_with_diagnostics(ramp());
  ASSERT_TRUE(pass);
  const auto& d = pass->diagnostics;
  const std::vector<float>& c = pass->coherence;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(d.coherence, c);
  EXPECT_EQ(d.dominant_channel, 3u);
  float sum = 0.0f;
  for (float v : c) sum += v;
  EXPECT_FLOAT_EQ(d.mean_coherence, sum / 4.0f);
  float entropy = 0.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(d.normalized_weights[i], c[i] / sum);
    // Entropy uses the natural logarithm of the normalised weights. None of them is zero with this
    // input, so the logarithm stays finite.
    entropy -= d.normalized_weights[i] * std::log(d.normalized_weights[i]);
  }
  EXPECT_FLOAT_EQ(d.entropy, entropy);
  // The energy ratio: columns 24..31 of the aggregate against all of it.
  const auto a = values(pass->aggregated);
  float part = 0.0f, whole = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    whole += std::fabs(a[i]);
    // Channel 3 is the dominant one and covers columns 24 to 31 of each row. Absolute values are
    // needed because the rows have opposite signs and would cancel.
    if (i % 32 >= 24) part += std::fabs(a[i]);
  }
  EXPECT_FLOAT_EQ(d.energy_ratio, part / whole);
  // Equal storage tokens mean the diagnostics share the pass's aggregate instead of holding a
  // copy.
  EXPECT_EQ(d.aggregated.storage_token(), pass->aggregated.storage_token());
  ASSERT_EQ(d.channel_reports.size(), 4u);
  EXPECT_EQ(d.channel_reports[3].weight, c[3]);
  ASSERT_TRUE(d.pre_discard);
  EXPECT_EQ(d.pre_discard->preserved, 4u);
  EXPECT_FLOAT_EQ(d.smoothing_alpha, 0.5f);
  EXPECT_FLOAT_EQ(d.z_bias, s.maxwell_pulse_summary(pass->aggregated, c).z_bias);
  // Four channels split into bands of 1, 1 and 2, and curvature -1 gives a scale of 1, so channel
  // 1 drops out of the bias.
  EXPECT_FLOAT_EQ(d.z_bias, c[0] - (c[2] + c[3]));

  const auto nc = noncollapse_snapshot_from_coherence_diagnostics(d);
  EXPECT_EQ(nc.preserved_channels, 4u);
  EXPECT_EQ(nc.discarded_channels, 0u);
  EXPECT_EQ(nc.dominant_channel, 3u);
  EXPECT_EQ(nc.coherence_entropy, d.entropy);
  EXPECT_EQ(nc.pre_discard_preserved_ratio, 1.0f);
  EXPECT_EQ(nc.pre_discard_survivor_energy_ratio, 1.0f);
  EXPECT_FALSE(nc.hypergrad_l2);
  EXPECT_EQ(nc.phase, telemetry::NonCollapsePhase::None);

  // Without a policy there is no telemetry; a uniform input is symmetric.
  auto plain = make(32, 4);
  auto flat = plain.diagnostics(fill(2, 32, [](auto, auto) { return 0.1f; }));
  ASSERT_TRUE(flat);
  EXPECT_FALSE(flat->pre_discard);
  EXPECT_EQ(flat->dominant_channel, 3u) << "the last of equal values";
  EXPECT_EQ(flat->observation_label(), CoherenceLabel::SymmetricPulse);
  const auto nc2 = noncollapse_snapshot_from_coherence_diagnostics(*flat);
  EXPECT_EQ(nc2.discarded_channels, 0u);
  // Without a policy the ratio is absent, not 1, so a reader can tell "nothing was discarded" from
  // "pre-discard did not run".
  EXPECT_FALSE(nc2.pre_discard_preserved_ratio);
}

TEST(CoherenceDiagnostics, SignatureAndLabels) {
  struct Case {
    const char* name;
    std::vector<float> coherence, normalized;
    float mean, energy_ratio, entropy;
    bool has_signature;
    CoherenceLabel label;
  };
  // Rows sit on or just beside a threshold. A ratio of exactly 0.7 and a mean of exactly 0.05
  // still count as a cascade, and the next two rows each fall just short on one of them. Symmetry
  // is tested before the other labels, and a single weight counts as symmetric. The NaN ratio gets
  // past the low-energy check because comparisons with NaN are false.
  const Case cases[] = {
      {"empty", {}, {}, 0.0f, 0.9f, 0.9f, false, CoherenceLabel::Background},
      {"no energy", {1.0f}, {1.0f}, 1.0f, 1e-5f, 0.0f, false, CoherenceLabel::Background},
      {"NaN ratio counts as above", {1.0f}, {1.0f}, 1.0f, kNaN, 0.0f, true, CoherenceLabel::SymmetricPulse},
      {"symmetric first", {0.5f, 0.5f}, {0.5f, 0.5f}, 0.5f, 0.9f, 0.69f, true, CoherenceLabel::SymmetricPulse},
      {"cascade at the bounds", {0.9f, 0.1f}, {0.9f, 0.1f}, 0.05f, 0.7f, 0.3f, true, CoherenceLabel::CascadeImbalance},
      {"ratio below 0.7", {0.9f, 0.1f}, {0.9f, 0.1f}, 0.5f, 0.69999f, 0.3f, true, CoherenceLabel::DiffuseDrift},
      {"mean below 0.05", {0.9f, 0.1f}, {0.9f, 0.1f}, 0.04999f, 0.9f, 0.3f, true, CoherenceLabel::DiffuseDrift},
  };
  for (const auto& c : cases) {
    // The fields are set by hand, since a real pass could hardly land exactly on these bounds.
    CoherenceDiagnostics d;
    d.coherence = c.coherence;
    d.normalized_weights = c.normalized;
    d.mean_coherence = c.mean;
    d.energy_ratio = c.energy_ratio;
    d.entropy = c.entropy;
    d.dominant_channel = 0;
    // No signature and the Background label go together: both mean there is no channel or too
    // little energy to describe.
    const auto sig = d.signature();
    EXPECT_EQ(sig.has_value(), c.has_signature) << c.name;
    if (sig) {
      EXPECT_EQ(sig->dominant_channel, 0u);
      EXPECT_EQ(sig->mean_coherence, c.mean);
      EXPECT_EQ(sig->swap_invariant, c.label == CoherenceLabel::SymmetricPulse) << c.name;
    }
    EXPECT_EQ(d.observation_label(), c.label) << c.name;
  }
}

TEST(CoherenceSequencer, PluginFailingOnProjectedStopsBeforeTheEngine) {
  auto s = make(32, 4);
  auto first = std::make_shared<Probe>(0);
  auto second = std::make_shared<Probe>();
  s.add_plugin(first);
  s.add_plugin(second);
  // The capture has to exist before the pass starts, so that a measurement would be recorded if it
  // happened.
  tensor::optest::OpCapture capture;
  auto r = s.forward_with_diagnostics(ramp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TensorError::invalid_value("probe_failure"));
  EXPECT_EQ(first->seen, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(second->seen.empty()) << "the first error ends the notification";
  // The projection may log operations of its own; what matters is that the engine's measurement is
  // not among them.
  for (const auto& op : capture.ops()) EXPECT_NE(op.op, "coherence_measure_phases");

  // Every stage goes to every plugin in order: without a policy three stages.
  auto ok = make(32, 4);
  auto probe = std::make_shared<Probe>();
  ok.add_plugin(probe);
  ASSERT_TRUE(ok.forward(ramp()));
  EXPECT_EQ(probe->seen, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(CoherenceTrace, InstallingReplacesEveryPlugin) {
  auto s = make(32, 4);
  s.add_plugin(std::make_shared<Probe>());
  // The returned handle remains readable after the recorder has been replaced, which is how the
  // test can see that it received nothing.
  auto first = s.install_trace_recorder(8, 8, false);
  ASSERT_TRUE(first);
  auto second = s.install_trace_recorder(8, 8, false);
  ASSERT_TRUE(second);
  ASSERT_EQ(s.plugins().size(), 1u);
  EXPECT_EQ(s.plugins()[0]->name(), "zspace_trace");
  ASSERT_TRUE(s.forward(ramp()));
  EXPECT_TRUE((*first)->snapshot().events.empty()) << "the replaced recorder stops growing";
  // Three events, because without a policy there is no PreDiscardApplied stage.
  EXPECT_EQ((*second)->snapshot().events.size(), 3u);
  s.clear_trace_recorder();
  EXPECT_TRUE(s.plugins().empty());
}

// A module without parameters, enough for the trainer's spectral stage.
class Identity final : public Module {
 public:
  tensor::Result<Tensor> forward(const Tensor& x) const override { return x; }
  tensor::Result<Tensor> backward(const Tensor&, const Tensor& g) override { return g; }
  // No parameter is ever visited, so the spectral stage has nothing in the module to change and
  // only its sample and metrics matter.
  tensor::Status visit_parameters(const ParameterVisitor&) const override { return {}; }
  tensor::Status visit_parameters_mut(const ParameterVisitorMut&) override { return {}; }
};

TEST(CoherenceTrace, AggregatedRecordReachesTheSpectralPolicy) {
  // No line of this test hands the recorder to the trainer, so the record has to reach the bridge
  // by a route the two share. The trainer's side is set up before the pass runs.
  ModuleTrainer trainer(runtime::DeviceCaps{}, -1.0f, 0.01f, 0.01f);
  trainer.enable_spectral_learning_rate();
  ASSERT_TRUE(trainer.zspace_trace_bridge);

  auto s = make(32, 4);
  s.configure_pre_discard(*PreDiscardPolicy::create(0.5f));
  auto recorder = s.install_trace_recorder();
  ASSERT_TRUE(recorder);
  auto pass = s.forward_with_diagnostics(ramp());
  ASSERT_TRUE(pass);

  const auto snap = (*recorder)->snapshot();
  ASSERT_EQ(snap.events.size(), 4u);
  const char* kinds[] = {"Projected", "CoherenceMeasured", "PreDiscardApplied", "Aggregated"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(snap.events[i].kind(), kinds[i]);
    // The step numbers events, not passes: one pass with a policy uses up steps 0 to 3.
    EXPECT_EQ(snap.events[i].step(), i);
  }
  const auto* agg = snap.events[3].get_if<ZSpaceTraceEvent::Aggregated>();
  ASSERT_TRUE(agg);
  EXPECT_EQ(agg->aggregated_shape, (TraceShape{2, 32}));
  EXPECT_EQ(agg->coherence, pass->coherence);

  std::array<float, 3> weights{1.0f, 1.0f, 1.0f};
  StepMetrics metrics;
  Identity module;
  auto taken = trainer.apply_spectral_stage(module, BandEnergy{}, weights, metrics);
  // There are two layers: the outer result says whether the stage failed, the inner optional
  // whether a sample was waiting.
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->has_value()) << "the bridge received the Aggregated record";
  const CoherenceSample& sample = **taken;
  EXPECT_EQ(sample.dominant_channel, pass->diagnostics.dominant_channel);
  // The count covers channels that still carry weight, not the sequencer's four; the 0.5 ratio
  // leaves channels 2 and 3.
  EXPECT_EQ(sample.channel_count, 2u) << "two channels survive the pre-discard";
  EXPECT_FLOAT_EQ(sample.mean_coherence, pass->diagnostics.mean_coherence);
  EXPECT_FLOAT_EQ(sample.energy_ratio, pass->diagnostics.energy_ratio);
  EXPECT_EQ(sample.label, pass->diagnostics.observation_label());
  EXPECT_EQ(trainer.spectral_policy->last_coherence_label(), pass->diagnostics.observation_label());
  // Metrics are stored as doubles, so the label is compared through its underlying number.
  EXPECT_EQ(metrics.at("spectral_label"),
            static_cast<double>(static_cast<std::uint8_t>(pass->diagnostics.observation_label())));
}

}  // namespace
}  // namespace qn::nn
