/*
 * Checks that a non-collapse snapshot built from a hypergrad tape or its telemetry takes over only
 * finite norm figures, and that the recorded op reports how many fields were filled.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "telemetry/noncollapse.h"
#include "tensor/op_capture.h"

namespace qn::telemetry {
namespace {

TEST(NonCollapseSnapshotRecord, FromATapeCarriesOnlyItsFiniteNormFigures) {
  tensor::optest::OpCapture capture;
  auto tape = *pure::Hypergrad::create(1, 2, -1.0f, 0.1f);
  // The pair (3, -4) against zeros gives l2 = sqrt(9 + 16) = 5 and linf = 4.
  ASSERT_TRUE(tape.accumulate_pair(*tensor::Tensor::from_vec(1, 2, {3, -4}),
                                   *tensor::Tensor::from_vec(1, 2, {0, 0}))
                  .has_value());
  // Forgets ops recorded while the tape was filled, so that just the snapshot's own op is counted.
  capture.clear();
  const NonCollapseSnapshot s = noncollapse_hypergrad_snapshot(tape);
  EXPECT_EQ(s.hypergrad_l2, 5.0f);
  EXPECT_EQ(s.hypergrad_linf, 4.0f);
  EXPECT_EQ(s.hypergrad_non_finite_ratio, 0.0f);
  EXPECT_EQ(s.phase, NonCollapsePhase::None);
  EXPECT_FALSE(s.coherence_entropy || s.band_energy || s.preserved_channels);
  EXPECT_EQ(s.present_fields(), 3u);
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "noncollapse_hypergrad_snapshot");
  EXPECT_EQ(ops[0].input, std::vector<size_t>{3});
  EXPECT_EQ(ops[0].output, (std::vector<size_t>{1, 3}));

  // All three figures are non-finite, so each is left out. The input shape then reports 0 fields,
  // while the output's second dimension stays at 1 instead of dropping to 0.
  pure::HypergradTelemetry t;
  t.summary.l2 = std::numeric_limits<float>::infinity();
  t.summary.linf = std::numeric_limits<float>::quiet_NaN();
  t.non_finite_ratio = std::numeric_limits<float>::infinity();
  capture.clear();
  const NonCollapseSnapshot none = noncollapse_snapshot(t);
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(capture.ops()[0].input, std::vector<size_t>{0});
  EXPECT_EQ(capture.ops()[0].output, (std::vector<size_t>{1, 1}));
  EXPECT_STREQ(noncollapse_phase_name(NonCollapsePhase::Injection), "injection");
  EXPECT_EQ(noncollapse_phase_name(NonCollapsePhase::None), nullptr);
}

}  // namespace
}  // namespace qn::telemetry
