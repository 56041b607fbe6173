// Gradient bands under a planned schedule: the split partitions the gradient
// exactly, the energies account for every magnitude, scaling is all or
// nothing and follows the tensor-utility route, and band snapshots read the
// plans' k at capture time.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/band_snapshot.h"
#include "nn/module/execution.h"
#include "nn/module/gradient_bands.h"
#include "runtime/rank_plan.h"
#include "tensor/backend.h"
#include "tensor/meta_json.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using runtime::DeviceCaps;
using runtime::RankKind;
using tensor::Tensor;
using tensor::TensorError;
using tensor::optest::OpCapture;
using tensor::optest::pattern;

// Checks how a schedule divides a gradient into above, here and beneath, and how those bands are
// measured, scaled and captured. Two roads lead to scaled bands: split followed by scale, and
// measure followed by split_scaled, which reuses the labels from the measurement; the tests hold
// the second to the results of the first. Comparisons are mostly on bit patterns, since negative
// zeros must survive. Schedules are built here straight from plan_rank, without the column clamp
// of the planner, so a k can exceed the column count.
RoundtableSchedule schedule_for(std::uint32_t rows, std::uint32_t cols, std::uint32_t top, std::uint32_t mid,
                                std::uint32_t bottom, float tolerance) {
  const DeviceCaps caps = DeviceCaps::for_backend(runtime::BackendKind::Cpu);
  RoundtableSchedule s;
  s.above = runtime::plan_rank(RankKind::TopK, rows, cols, top, caps);
  s.here = runtime::plan_rank(RankKind::MidK, rows, cols, mid, caps);
  s.beneath = runtime::plan_rank(RankKind::BottomK, rows, cols, bottom, caps);
  s.here_tolerance = tolerance;
  return s;
}

// The result is dereferenced directly, so `v` must hold exactly rows * cols values.
Tensor make(std::size_t rows, std::size_t cols, std::vector<float> v) { return *Tensor::from_vec(rows, cols, std::move(v)); }

std::size_t non_zero(const Tensor& t) {
  std::size_t n = 0;
  // A negative zero compares equal to zero and is not counted, so a band holding only -0.0 counts
  // as empty.
  for (float x : t.data()) n += x != 0.0f;
  return n;
}

// At most one band is non-zero at each position and the sum gives the gradient
// bit for bit (a zero compares by value: -0 + 0 + 0 is +0).
void expect_partition(const GradientBands& bands, const Tensor& gradient) {
  const auto g = gradient.data();
  const auto a = bands.above().data(), h = bands.here().data(), b = bands.beneath().data();
  // The shapes are asserted before the loop because it indexes all three bands by the gradient's
  // positions.
  ASSERT_EQ(bands.above().shape(), gradient.shape());
  ASSERT_EQ(bands.here().shape(), gradient.shape());
  ASSERT_EQ(bands.beneath().shape(), gradient.shape());
  auto sum = bands.combined();
  ASSERT_TRUE(sum);
  for (std::size_t i = 0; i < g.size(); ++i) {
    // Counts the bands that hold a non-zero value at this position. Two holders could still add up
    // to the right sum by chance, so the sum alone would not prove a partition.
    const int holders = (a[i] != 0.0f) + (h[i] != 0.0f) + (b[i] != 0.0f);
    EXPECT_LE(holders, 1) << "position " << i;
    if (g[i] == 0.0f)
      EXPECT_EQ(sum->data()[i], 0.0f) << "position " << i;
    else
      EXPECT_EQ(std::bit_cast<std::uint32_t>(sum->data()[i]), std::bit_cast<std::uint32_t>(g[i])) << "position " << i;
  }
}

TEST(RoundtableSchedule, SplitPartitionsTheGradientExactly) {
  struct Case {
    const char* name;
    std::size_t rows, cols;
    std::uint32_t top, mid, bottom;
    float tolerance;
  };
  const Case cases[] = {
      {"wide", 4, 64, 8, 8, 8, 1e-5f},
      {"tolerance cuts", 3, 17, 5, 2, 6, 0.5f},
      {"one row", 1, 300, 1, 1, 1, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v = pattern(c.rows * c.cols, 3.0f);
    v[1] = -0.0f;  // forced into here, kept as a negative zero
    v[2] = 1e-7f;
    const Tensor g = make(c.rows, c.cols, v);
    const RoundtableSchedule s = schedule_for(c.rows, c.cols, c.top, c.mid, c.bottom, c.tolerance);
    auto bands = s.split(g);
    ASSERT_TRUE(bands) << bands.error().message();
    expect_partition(*bands, g);
    // k limits the band over the whole gradient, not per row: the 4 by 64 case allows 8 values in
    // total. The count may be lower, because values within the tolerance are not eligible.
    EXPECT_LE(non_zero(bands->above()), c.top);
    EXPECT_LE(non_zero(bands->beneath()), c.bottom);
    // A magnitude at or below the tolerance belongs to `here` whatever its rank. Comparing bits
    // also checks that the -0.0 planted above keeps its sign.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (std::fabs(v[i]) <= c.tolerance)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(bands->here().data()[i]), std::bit_cast<std::uint32_t>(v[i]))
            << "position " << i;
  }
}

TEST(RoundtableSchedule, BandSizesAtTheExtremes) {
  // One value above the tolerance goes above.
  {
    // Each band asks for one value but only one exists, so `above` is served first and the others
    // stay empty.
    auto bands = schedule_for(1, 1, 1, 1, 1, 1e-5f).split(make(1, 1, {0.5f}));
    ASSERT_TRUE(bands);
    EXPECT_EQ(bands->above().data()[0], 0.5f);
    EXPECT_EQ(non_zero(bands->here()) + non_zero(bands->beneath()), 0u);
  }
  // Every magnitude at or below the tolerance: all here.
  {
    // 0.1f equals the tolerance exactly, which tests that the limit itself still counts as `here`.
    const Tensor g = make(2, 3, {0.1f, -0.1f, 0.05f, 0.0f, -0.02f, 0.1f});
    auto bands = schedule_for(2, 3, 3, 3, 3, 0.1f).split(g);
    ASSERT_TRUE(bands);
    EXPECT_EQ(non_zero(bands->above()) + non_zero(bands->beneath()), 0u);
    expect_partition(*bands, g);
  }
  // An above k of at least the value count takes every value the tolerance
  // leaves; beneath stays empty.
  {
    // Of the eight values, 0 and 1e-6 fall within the tolerance and go to `here`. The other six
    // fit into the above k of 8, so nothing is left for `beneath`, although it also asks for 8.
    const Tensor g = make(2, 4, {1.0f, -2.0f, 0.0f, 3.0f, 1e-6f, -4.0f, 5.0f, 0.25f});
    auto bands = schedule_for(2, 4, 8, 1, 8, 1e-5f).split(g);
    ASSERT_TRUE(bands);
    EXPECT_EQ(non_zero(bands->above()), 6u);
    EXPECT_EQ(non_zero(bands->beneath()), 0u);
    EXPECT_EQ(bands->here().data()[4], 1e-6f);
    expect_partition(*bands, g);
  }
}

// A gradient without values is an error, not three empty bands. The error names a needed length of
// 1 against an actual 0, and split and band_energy must agree on it.
TEST(RoundtableSchedule, EmptyGradientFailsWithDataLength) {
  const RoundtableSchedule s = schedule_for(0, 3, 1, 1, 1, 1e-5f);
  const Tensor empty = *Tensor::zeros(0, 3);
  auto split = s.split(empty);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), TensorError::data_length(1, 0));
  auto energy = s.band_energy(empty);
  ASSERT_FALSE(energy);
  EXPECT_EQ(energy.error(), TensorError::data_length(1, 0));
}

TEST(RoundtableSchedule, BandEnergiesMatchTheSplit) {
  // Values on a coarse grid so every f32 partial sum is exact.
  std::vector<float> v(96);
  // The values are multiples of 0.25 between -2.75 and 2.75, so sums of 96 magnitudes stay below
  // 264 and are exact in a float. That allows exact equality below, whatever order the values are
  // added in.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>((i * 37) % 23) - 11) * 0.25f;
  const Tensor g = make(3, 32, v);
  const RoundtableSchedule s = schedule_for(3, 32, 6, 4, 5, 1e-5f);
  auto e = s.band_energy(g);
  ASSERT_TRUE(e);
  auto bands = s.split(g);
  ASSERT_TRUE(bands);
  auto abs_sum = [](const Tensor& t) {
    float total = 0.0f;
    for (float x : t.data()) total += std::fabs(x);
    return total;
  };
  EXPECT_EQ(e->above, abs_sum(bands->above()));
  EXPECT_EQ(e->here, abs_sum(bands->here()));
  EXPECT_EQ(e->beneath, abs_sum(bands->beneath()));
  // Each magnitude is counted in exactly one band, so the three energies add up to the total for
  // the gradient.
  EXPECT_EQ(e->above + e->here + e->beneath, abs_sum(g));
  EXPECT_EQ(e->drift, 0.0f);
  EXPECT_GT(e->energy, 0.0f);
  EXPECT_GE(e->sheet_confidence, 0.0f);
  EXPECT_LE(e->sheet_confidence, 1.0f);
  // Both from one assignment: the same records.
  auto measured = s.measure(g);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->energy, *e);
  auto unscaled = s.split_scaled(g, measured->labels, 1.0f, 1.0f, 1.0f);
  ASSERT_TRUE(unscaled);
  // Goes through the three accessors as member pointers, so one comparison serves all the bands.
  for (auto band : {&GradientBands::above, &GradientBands::here, &GradientBands::beneath})
    EXPECT_TRUE(std::ranges::equal(((*unscaled).*band)().data(), ((*bands).*band)().data()));
  EXPECT_EQ(s.measure(*Tensor::zeros(0, 3)).error(), TensorError::data_length(1, 0));
}

// The fused split and scaling against the split followed by the scaling: the
// same bands, sums, sums of squares, errors and op events in the same order,
// on the CPU road and on a GPU request.
TEST(RoundtableSchedule, SplitScaledMatchesTheSplitThenTheScaling) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::size_t rows, cols;
    std::array<float, 3> weights;
    std::uint8_t route;
  };
  const Case cases[] = {
      {"unit weights", 3, 700, {1.0f, 1.0f, 1.0f}, 0},
      {"negative and zero weights", 3, 700, {-0.5f, 0.0f, -3.0f}, 1},
      {"here overflows", 2, 1030, {2.0f, 1e30f, 1.0f}, 0},
      {"above overflows first", 2, 1030, {1e30f, 1e30f, 1.0f}, 0},
      {"beneath weight not finite", 1, 5, {2.0f, 0.5f, inf}, 0},
      {"above weight not finite", 1, 5, {nan, 0.5f, 1.0f}, 1},
      {"gpu request", 4, 300, {0.5f, 2.0f, -1.0f}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.rows * c.cols;
    std::vector<float> v = pattern(n, 3.0f);
    v[1] = -0.0f;
    v[2] = 1e-7f;
    // In the two overflow cases 22 of the 2060 values get this factor while `above` takes at most
    // 8, so large values are left for `here`. The five-value cases never enter the loop; their
    // errors come from the weights alone.
    for (std::size_t i = 5; i < n; i += 97) v[i] *= 1e10f;  // large enough to overflow with 1e30
    const Tensor g = make(c.rows, c.cols, v);
    const RoundtableSchedule s = schedule_for(c.rows, c.cols, 8, 8, 8, 1e-5f);
    ExecutionContext context;
    context.tensor_util = c.route;
    // The context must be entered before either run, so that both see the same tensor utility
    // route.
    auto guard = ExecutionContext::enter(context);

    struct Run {
      std::optional<std::string> error;
      std::vector<std::vector<std::uint32_t>> bits;  // bands, combined, squared norms
      std::vector<std::string> events;
    };
    // Works on bit patterns so that a difference between 0 and -0 is caught, which float equality
    // would miss.
    auto bits_of = [](std::span<const float> values) {
      std::vector<std::uint32_t> out;
      for (float x : values) out.push_back(std::bit_cast<std::uint32_t>(x));
      return out;
    };
    // Reads bands, sum and norms in a fixed order for both runs. These reads happen while events
    // are being captured, so a different order could change the event lists.
    auto finish = [&](Run& run, const GradientBands& bands) {
      for (const Tensor* t : {&bands.above(), &bands.here(), &bands.beneath()}) run.bits.push_back(bits_of(t->data()));
      auto sum = bands.combined();
      ASSERT_TRUE(sum);
      run.bits.push_back(bits_of(sum->data()));
      for (std::size_t b = 0; b < 3; ++b) {
        auto norm = bands.squared_norm(b, tensor_util_backend(n));
        ASSERT_TRUE(norm);
        run.bits.push_back({std::bit_cast<std::uint32_t>(*norm)});
      }
    };
    // Lists the metadata events first and the plain op events after them. Order is therefore
    // compared within each kind, not between the two.
    auto events_of = [](const OpCapture& capture) {
      std::vector<std::string> out;
      for (const auto& m : capture.metas()) out.push_back(m.op + " " + tensor::meta_value_dump(m.data));
      for (const auto& o : capture.ops()) out.push_back(o.op);
      return out;
    };

    Run reference;
    {
      // The capture lives only for this block, so the events of the reference do not mix with
      // those of the fused run.
      OpCapture capture;
      auto bands = s.split(g);
      ASSERT_TRUE(bands);
      // A failed scaling leaves the bits empty and stores only the message. The fused run must
      // then fail with the same text.
      if (auto ok = bands->scale(c.weights[0], c.weights[1], c.weights[2]); !ok) {
        reference.error = ok.error().message();
      } else {
        finish(reference, *bands);  // squared_norm of split bands runs the reduction
      }
      reference.events = events_of(capture);
    }
    Run fused;
    {
      // Measured before the capture starts, so only split_scaled and the reads after it are
      // compared with the reference.
      auto labels = s.measure(g);
      ASSERT_TRUE(labels);
      OpCapture capture;
      auto bands = s.split_scaled(g, labels->labels, c.weights[0], c.weights[1], c.weights[2]);
      if (!bands) fused.error = bands.error().message();
      else finish(fused, *bands);
      fused.events = events_of(capture);
    }
    EXPECT_EQ(fused.error, reference.error);
    EXPECT_EQ(fused.bits, reference.bits);
    EXPECT_EQ(fused.events, reference.events);
    // Guards against both runs wrongly agreeing: an error is expected exactly when the here weight
    // is 1e30 or an outer weight is not finite.
    EXPECT_EQ(fused.error.has_value(), c.weights[1] == 1e30f || !std::isfinite(c.weights[0]) || !std::isfinite(c.weights[2]));
  }
}

// The fused split writes a band only when it is first read: read late, from
// a copy, out of order, after the split gradient was written in place and
// after a second split of other values, each band is still the band of the
// values and weights it was split from.
TEST(RoundtableSchedule, SplitScaledBandsReadLateAreTheSplitBands) {
  const std::size_t rows = 3, cols = 700;
  std::vector<float> v = pattern(rows * cols, 3.0f);
  v[4] = -0.0f;
  Tensor g = make(rows, cols, v);
  const RoundtableSchedule s = schedule_for(rows, cols, 8, 8, 8, 1e-5f);
  auto labels = s.measure(g);
  ASSERT_TRUE(labels);
  auto reference = s.split(g);
  ASSERT_TRUE(reference);
  // The reference is split and scaled before `g` is changed, so it holds the bands of the original
  // values.
  ASSERT_TRUE(reference->scale(0.5f, -2.0f, 3.0f));
  auto fused = s.split_scaled(g, labels->labels, 0.5f, -2.0f, 3.0f);
  ASSERT_TRUE(fused);
  // Copied before any band has been read, so the copy and the original both still have their bands
  // to produce.
  const GradientBands copy = *fused;
  for (float& x : g.make_data_mut()) x = 1.0f;  // the split gradient written in place
  // Uses the old labels on a gradient that is now all ones. The bands of the first split must not
  // pick up these values or these weights.
  auto other = s.split_scaled(g, labels->labels, 1.0f, 1.0f, 1.0f);
  ASSERT_TRUE(other);
  // Beneath is read first and through the copy, then above through the original, then here through
  // the copy again.
  const Tensor* mine[3] = {&copy.beneath(), &fused->above(), &copy.here()};
  const Tensor* theirs[3] = {&reference->beneath(), &reference->above(), &reference->here()};
  for (std::size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(mine[b]->shape(), theirs[b]->shape());
    const auto x = mine[b]->data(), y = theirs[b]->data();
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(x[i]), std::bit_cast<std::uint32_t>(y[i])) << i;
  }
  EXPECT_EQ(&copy.above(), &fused->above());  // one band for both copies
  // With unit weights the bands of an all-ones gradient must add back to ones, whichever labels
  // were used.
  auto other_sum = other->combined();
  ASSERT_TRUE(other_sum);
  EXPECT_EQ(tensor::optest::values(*other_sum), std::vector<float>(rows * cols, 1.0f));
}

// The above band sets the reference shape. The error gives the offending shape first and the
// reference second, for `here` as well as `beneath`.
TEST(GradientBands, CreateRefusesMismatchedShapes) {
  auto t = [](std::size_t r, std::size_t c) { return *Tensor::zeros(r, c); };
  auto here_wrong = GradientBands::create(t(2, 3), t(3, 2), t(2, 3));
  ASSERT_FALSE(here_wrong);
  EXPECT_EQ(here_wrong.error(), TensorError::shape_mismatch({3, 2}, {2, 3}));
  auto beneath_wrong = GradientBands::create(t(2, 3), t(2, 3), t(1, 3));
  ASSERT_FALSE(beneath_wrong);
  EXPECT_EQ(beneath_wrong.error(), TensorError::shape_mismatch({1, 3}, {2, 3}));
}

TEST(GradientBands, ScaleIsAllOrNothing) {
  // 3.0e38 is close to the largest float, so doubling it overflows, while the values in `above`
  // would scale without trouble.
  const Tensor a = make(1, 2, {1.0f, 0.0f}), h = make(1, 2, {0.0f, 3.0e38f}), b = make(1, 2, {0.0f, 0.0f});
  auto bands = GradientBands::create(a, h, b);
  ASSERT_TRUE(bands);
  // Reads the bands afresh at each call, so the same lambda gives the original values and later
  // the state after each failure.
  const auto before = [&] {
    return std::vector<std::vector<float>>{tensor::optest::values(bands->above()),
                                           tensor::optest::values(bands->here()),
                                           tensor::optest::values(bands->beneath())};
  };
  const auto original = before();

  // `above` could be scaled before `here` overflows, so this fails if scaled bands are stored
  // before all three have succeeded.
  auto overflow = bands->scale(2.0f, 2.0f, 2.0f);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_STREQ(overflow.error().label(), "scale_output");
  EXPECT_EQ(before(), original);

  // A bad factor is reported under its own label, and the valid factors for the first two bands
  // must not be applied either.
  auto bad_weight = bands->scale(1.0f, 1.0f, std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(bad_weight);
  EXPECT_STREQ(bad_weight.error().label(), "scale_factor");
  EXPECT_EQ(before(), original);

  ASSERT_TRUE(bands->scale(0.5f, 0.25f, 4.0f));
  EXPECT_EQ(tensor::optest::values(bands->above()), (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(tensor::optest::values(bands->here()), (std::vector<float>{0.0f, 7.5e37f}));
  EXPECT_EQ(tensor::optest::values(bands->beneath()), (std::vector<float>{0.0f, 0.0f}));
}

TEST(GradientBands, ScaleFollowsTheTensorUtilityRoute) {
  // Unsets the override, because the expected routes below depend on the default minimum size.
  tensor::optest::ScopedEnv env("QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES", std::nullopt);
  const bool gpu = tensor::gpu_context_available();
  const std::string large_backend = gpu ? "wgpu_dense" : "cpu";
  struct Case {
    std::size_t rows, cols;
    std::string backend;
  };
  // 32 * 32 = 1024 values is just enough for the GPU route, while 1023 stays on the CPU even
  // though the GPU is requested. On a machine without a GPU context all three cases expect the
  // CPU.
  const Case cases[] = {{32, 32, large_backend}, {1, 1023, "cpu"}, {2, 2048, large_backend}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    const std::size_t n = c.rows * c.cols;
    auto bands = GradientBands::create(make(c.rows, c.cols, pattern(n)), make(c.rows, c.cols, pattern(n, 2.0f)),
                                       *Tensor::zeros(c.rows, c.cols));
    ASSERT_TRUE(bands);
    const std::vector<float> here = tensor::optest::values(bands->here());
    ExecutionContext context;
    context.tensor_util = 2;
    OpCapture capture;
    auto guard = ExecutionContext::enter(context);
    ASSERT_TRUE(bands->scale(2.0f, 0.5f, 1.0f));
    guard.release();
    std::vector<std::string> backends;
    for (const auto& m : capture.metas())
      if (m.op == "scale") backends.push_back(tensor::optest::str_of(m.data, "backend"));
    // One scale event per band, including the all-zero `beneath` with its weight of 1.
    EXPECT_EQ(backends, (std::vector<std::string>(3, c.backend)));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bands->here().data()[i], here[i] * 0.5f);
  }
}

// A snapshot takes each k from the schedule at the moment of capture, so editing a plan changes
// later snapshots. After above.k becomes 7 and beneath.k becomes 1, the second capture gives 7, 3,
// 1.
TEST(BandSnapshot, CaptureReadsThePlansNow) {
  RoundtableSchedule s = schedule_for(2, 16, 4, 3, 2, 1e-5f);
  BandEnergy e;
  e.above = 1.5f;
  e.sheet_index = 3;
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const BandSnapshot first = BandSnapshot::capture(s, e);
  EXPECT_EQ(first.bands, e);
  EXPECT_EQ((std::vector<std::uint32_t>{first.above_k, first.here_k, first.beneath_k}),
            (std::vector<std::uint32_t>{4, 3, 2}));
  // Only whole seconds are compared with the clock read just before, and the nanoseconds are
  // checked on their own to stay below one second.
  EXPECT_GE(first.timestamp.seconds, static_cast<std::int64_t>(before.tv_sec));
  EXPECT_LT(first.timestamp.nanos, 1000000000u);
  s.above.k = 7;
  s.beneath.k = 1;
  const BandSnapshot second = BandSnapshot::capture(s, e);
  EXPECT_EQ((std::vector<std::uint32_t>{second.above_k, second.here_k, second.beneath_k}),
            (std::vector<std::uint32_t>{7, 3, 1}));
}

}  // namespace
}  // namespace qn::nn
