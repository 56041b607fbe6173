/*
 * Checks a planner that divides a number of steps into nested chunks and places each step on a
 * rising spiral. Macro segments follow Fibonacci lengths, each segment is packed into tribonacci
 * meso chunks, and micro chunks lie inside those; the packing function is also tested alone with
 * tetranacci seeds. The plan holds one record per step and one summary per segment, and the tests
 * compare the two with each other and with worked values. The last tests turn whole plans by an
 * angle derived from a seed and a batch index, which must leave the chunk structure and heights as
 * they were.
 */
#include "theory/sot_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "util/panic.h"

namespace {

using qn::theory::MacroSummary;
using qn::theory::SoT3DParams;
using qn::theory::SoT3DPlan;
using qn::theory::SoT3DStep;
using Sizes = std::vector<size_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// These wrappers bind order and seeds, so that both packings share one function type and can sit
// in the same table or loop.
Sizes tribonacci(size_t n) { return qn::theory::pack_nacci_balanced(n, 3, qn::theory::TRIBONACCI_SEEDS); }
Sizes tetranacci(size_t n) { return qn::theory::pack_nacci_balanced(n, 4, qn::theory::TETRANACCI_SEEDS); }

TEST(MacroPacing, FibonacciIdealsWithTheLastSegmentCut) {
  using Pairs = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    size_t total;
    Pairs segments;
  };
  // Each pair is the actual length and the Fibonacci ideal. For 10 the ideals 1, 1, 2, 3 use up 7,
  // so the last segment gets 3 of its ideal 5; 12 is used up exactly.
  const Case cases[] = {
      {0, {}},
      {1, {{1, 1}}},
      {3, {{1, 1}, {1, 1}, {1, 2}}},
      {5, {{1, 1}, {1, 1}, {2, 2}, {1, 3}}},
      {10, {{1, 1}, {1, 1}, {2, 2}, {3, 3}, {3, 5}}},
      {12, {{1, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::theory::macro_pacing(c.total), c.segments) << c.total;
}

TEST(MacroPacing, LargestBudgetStillAddsUp) {
  const size_t total = std::numeric_limits<size_t>::max();
  const auto segments = qn::theory::macro_pacing(total);
  size_t sum = 0;
  for (size_t k = 0; k < segments.size(); ++k) {
    // The builtin stores the sum as well as reporting overflow, so a wrapped total cannot pass for
    // the right one.
    ASSERT_FALSE(__builtin_add_overflow(sum, segments[k].first, &sum));
    // Only the last segment may fall short of its ideal.
    if (k + 1 < segments.size()) {
      EXPECT_EQ(segments[k].first, segments[k].second);
    }
  }
  EXPECT_EQ(sum, total);
}

TEST(PackNacciBalanced, ChunksNearestToHalfTheRemainder) {
  struct Case {
    const char* name;
    Sizes (*pack)(size_t);
    size_t length;
    Sizes chunks;
  };
  // Each chunk is the sequence number nearest to half of what remains, the larger on a tie. For
  // tribonacci 11, half is 5.5 and 4 and 7 are equally near, so 7 is taken; the remaining 4 gives
  // 2, then 1 and 1. Tetranacci has 8 instead of 7, which is farther from 5.5 than 4 is, so it
  // starts with 4.
  const Case cases[] = {
      {"tribonacci", tribonacci, 0, {}},
      {"tribonacci", tribonacci, 1, {1}},
      {"tribonacci", tribonacci, 2, {1, 1}},
      {"tribonacci", tribonacci, 3, {2, 1}},  // 1 and 2 are equally near 1.5: the larger wins
      {"tribonacci", tribonacci, 6, {4, 1, 1}},
      {"tribonacci", tribonacci, 10, {4, 4, 1, 1}},
      {"tribonacci", tribonacci, 11, {7, 2, 1, 1}},
      {"tetranacci", tetranacci, 0, {}},
      {"tetranacci", tetranacci, 1, {1}},
      {"tetranacci", tetranacci, 2, {1, 1}},
      {"tetranacci", tetranacci, 11, {4, 4, 2, 1}},
      {"tetranacci", tetranacci, 12, {8, 2, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pack(c.length), c.chunks) << c.name << " " << c.length;
}

TEST(PackNacciBalanced, ChunksTileAnyLength) {
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(std::numeric_limits<size_t>::max());
  lengths.push_back(std::numeric_limits<size_t>::max() / 3);
  for (auto pack : {tribonacci, tetranacci}) {
    for (size_t n : lengths) {
      size_t remaining = n;
      for (size_t chunk : pack(n)) {
        ASSERT_GE(chunk, 1u) << n;
        // This must stop the test before the subtraction, because an oversized chunk would wrap
        // the unsigned remainder.
        ASSERT_LE(chunk, remaining) << n;
        remaining -= chunk;
      }
      EXPECT_EQ(remaining, 0u) << n;
    }
  }
}

TEST(PackNacciBalanced, SeedCountMustMatchOrder) {
  EXPECT_THROW(qn::theory::pack_nacci_balanced(5, 4, qn::theory::TRIBONACCI_SEEDS), qn::Panic);
  // Here the seed count does match the order, but an order of 0 is refused all the same.
  EXPECT_THROW(qn::theory::pack_nacci_balanced(5, 0, {}), qn::Panic);
}

TEST(SoT3DPlanGenerate, WorkedFiveStepPlan) {
  const SoT3DPlan plan = SoT3DPlan::generate(5, SoT3DParams{});
  struct Row {
    size_t macro_index, macro_length, macro_position;
    const char* meso_role;
    const char* micro_role;
    bool macro_reflection;
    double z_track, height;
  };
  // The roles cycle over the whole plan and do not restart with a segment: the fourth meso chunk
  // is "explore" again and the fifth micro chunk "diverge". The z track rises evenly within a
  // segment, so the third segment's gain of about 0.382 is split over its two steps, 1.618 to
  // 1.809 to 2.0.
  const Row rows[] = {
      {0, 1, 0, "explore", "diverge", true, 1.0, 0.875},
      {1, 1, 0, "structure", "ground", true, 1.618033988749895, 1.493033988749895},
      {2, 2, 0, "verify", "design", false, 1.8090169943749475, 1.6840169943749475},
      {2, 2, 1, "explore", "test", true, 2.0, 1.875},
      {3, 1, 0, "structure", "diverge", true, 2.23606797749979, 2.11106797749979},
  };
  ASSERT_EQ(plan.steps.size(), 5u);
  EXPECT_EQ(plan.total_steps, 5u);
  for (size_t i = 0; i < 5; ++i) {
    const SoT3DStep& s = plan.steps[i];
    const Row& r = rows[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.index, i);
    EXPECT_EQ(s.macro_index, r.macro_index);
    EXPECT_EQ(s.macro_length, r.macro_length);
    EXPECT_EQ(s.macro_position, r.macro_position);
    EXPECT_STREQ(s.meso_role, r.meso_role);
    EXPECT_STREQ(s.micro_role, r.micro_role);
    EXPECT_EQ(s.macro_reflection, r.macro_reflection);
    // Every meso and micro chunk of this plan has length 1.
    EXPECT_EQ(s.meso_length, 1u);
    EXPECT_EQ(s.micro_length, 1u);
    EXPECT_TRUE(s.meso_reflection);
    EXPECT_TRUE(s.micro_reflection);
    EXPECT_DOUBLE_EQ(s.z_track, r.z_track);
    EXPECT_DOUBLE_EQ(s.height, r.height);
    // Angles are not reduced to one turn, so they grow by the golden angle at each step.
    EXPECT_DOUBLE_EQ(s.angle, static_cast<double>(i) * 2.399963229728653);
    EXPECT_DOUBLE_EQ(s.radius, std::exp(0.05 * static_cast<double>(i)));
  }
  EXPECT_DOUBLE_EQ(plan.steps[2].macro_phase, 0.0);
  EXPECT_DOUBLE_EQ(plan.steps[3].macro_phase, 1.0);

  struct Summary {
    size_t start, length, ideal, reflection;
    double height_gain;
  };
  // The reflection step is the last step of a segment: start 2 and length 2 give step 3. Each gain
  // is the previous one divided by the golden ratio, and the cut last segment still gets its full
  // gain.
  const Summary summaries[] = {
      {0, 1, 1, 0, 1.0},
      {1, 1, 1, 1, 0.6180339887498948},
      {2, 2, 2, 3, 0.38196601125010515},
      {4, 1, 3, 4, 0.2360679774997897},
  };
  ASSERT_EQ(plan.summaries.size(), 4u);
  for (size_t l = 0; l < 4; ++l) {
    const MacroSummary& m = plan.summaries[l];
    SCOPED_TRACE(l);
    EXPECT_EQ(m.index, l);
    EXPECT_EQ(m.start, summaries[l].start);
    EXPECT_EQ(m.length, summaries[l].length);
    EXPECT_EQ(m.ideal_length, summaries[l].ideal);
    ASSERT_TRUE(m.reflection_step.has_value());
    EXPECT_EQ(*m.reflection_step, summaries[l].reflection);
    EXPECT_DOUBLE_EQ(m.height_gain, summaries[l].height_gain);
  }
  // Segment 2 holds steps 2 and 3.
  const double c = std::sqrt(0.05 * 0.05 + 1.0);
  EXPECT_DOUBLE_EQ(plan.summaries[2].mean_curvature,
                   (c / plan.steps[2].radius + c / plan.steps[3].radius) / 2.0);
}

TEST(SoT3DPlanGenerate, EmptyAndSingleStepPlans) {
  const SoT3DParams params{2.5, 0.3, 4.0, 0.6, 0.1};
  const SoT3DPlan empty = SoT3DPlan::generate(0, params);
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_TRUE(empty.summaries.empty());
  EXPECT_EQ(empty.total_steps, 0u);
  EXPECT_DOUBLE_EQ(empty.params.base_radius, 2.5);

  const SoT3DPlan one = SoT3DPlan::generate(1, params);
  ASSERT_EQ(one.steps.size(), 1u);
  const SoT3DStep& s = one.steps[0];
  EXPECT_EQ(s.angle, 0.0);
  EXPECT_EQ(s.radius, 2.5);
  EXPECT_EQ(s.x, 2.5);
  EXPECT_EQ(s.y, 0.0);
  EXPECT_EQ(s.z_track, 4.0);
  // The grouping matters because the comparison is exact. Both phases are 0, which puts each of
  // the two offsets at minus half its amplitude: 4.0 - 0.3 - 0.05 = 3.65.
  EXPECT_EQ(s.height, (-0.5 * 0.1) + ((-0.5 * 0.6) + 4.0));
  EXPECT_DOUBLE_EQ(s.curvature, std::sqrt(0.3 * 0.3 + 1.0) / 2.5);
  EXPECT_EQ(s.macro_phase + s.meso_phase + s.micro_phase, 0.0);
  EXPECT_TRUE(s.macro_reflection && s.meso_reflection && s.micro_reflection);
  EXPECT_STREQ(s.meso_role, "explore");
  EXPECT_STREQ(s.micro_role, "diverge");
  ASSERT_EQ(one.summaries.size(), 1u);
  const MacroSummary& m = one.summaries[0];
  EXPECT_EQ(m.reflection_step, std::optional<size_t>(0));
  EXPECT_EQ(m.start, 0u);
  EXPECT_EQ(m.length, 1u);
  EXPECT_EQ(m.ideal_length, 1u);
}

TEST(SoT3DPlanGenerate, RadiusSignAndZeroRadius) {
  SoT3DParams zero;
  zero.base_radius = 0.0;
  const SoT3DPlan flat = SoT3DPlan::generate(12, zero);
  for (const auto& s : flat.steps) {
    EXPECT_EQ(s.radius, 0.0);
    EXPECT_EQ(s.curvature, kInf);
  }
  // When the curvatures of a segment are all infinite, its mean is 0 rather than infinity.
  for (const auto& m : flat.summaries) EXPECT_EQ(m.mean_curvature, 0.0);

  SoT3DParams negative;
  negative.base_radius = -2.0;
  const SoT3DPlan mirrored = SoT3DPlan::generate(12, negative);
  // The omitted fields keep their defaults, so the two plans differ just in the sign of the base
  // radius, and equal curvatures show that its magnitude is what counts.
  const SoT3DPlan positive = SoT3DPlan::generate(12, SoT3DParams{2.0});
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_LT(mirrored.steps[i].radius, 0.0);
    EXPECT_GT(mirrored.steps[i].curvature, 0.0);
    EXPECT_EQ(mirrored.steps[i].curvature, positive.steps[i].curvature);
  }
}

// The structural invariants hold for plans of many lengths.
TEST(SoT3DPlanGenerate, NestedChunksTileTheirParents) {
  for (size_t total : {2u, 7u, 10u, 33u, 100u, 257u}) {
    SCOPED_TRACE(total);
    const SoT3DPlan plan = SoT3DPlan::generate(total, SoT3DParams{});
    ASSERT_EQ(plan.steps.size(), total);
    const auto segments = qn::theory::macro_pacing(total);
    ASSERT_EQ(plan.summaries.size(), segments.size());
    size_t start = 0;
    for (size_t l = 0; l < segments.size(); ++l) {
      EXPECT_EQ(plan.summaries[l].start, start);
      EXPECT_EQ(plan.summaries[l].length, segments[l].first);
      start += segments[l].first;
    }
    size_t expected_meso = 0, expected_micro = 0;
    for (size_t i = 0; i < total; ++i) {
      const SoT3DStep& s = plan.steps[i];
      EXPECT_EQ(s.index, i);
      EXPECT_LT(s.macro_position, s.macro_length);
      EXPECT_LT(s.meso_position, s.meso_length);
      EXPECT_LT(s.micro_position, s.micro_length);
      EXPECT_EQ(s.macro_position, i - plan.summaries[s.macro_index].start);
      // A chunk starts where its parent does or where the previous chunk ended.
      if (i > 0) {
        const SoT3DStep& p = plan.steps[i - 1];
        // Indices move on only after a step that closed a chunk. They count through the whole
        // plan, so crossing into a new segment does not reset them.
        EXPECT_EQ(s.meso_index, p.meso_index + (p.meso_reflection ? 1 : 0));
        EXPECT_EQ(s.micro_index, p.micro_index + (p.micro_reflection ? 1 : 0));
        if (p.macro_reflection) {
          EXPECT_EQ(s.macro_index, p.macro_index + 1);
        }
      }
      EXPECT_EQ(s.meso_index, expected_meso);
      EXPECT_EQ(s.micro_index, expected_micro);
      if (s.meso_reflection) ++expected_meso;
      if (s.micro_reflection) ++expected_micro;
      // Written as an implication: a step that ends a segment also ends its meso chunk, and one
      // that ends a meso chunk also ends its micro chunk. A chunk therefore cannot straddle its
      // parent's border.
      EXPECT_TRUE(!s.macro_reflection || s.meso_reflection);
      EXPECT_TRUE(!s.meso_reflection || s.micro_reflection);
      EXPECT_EQ(s.meso_role_index, s.meso_index % 3);
      EXPECT_EQ(s.micro_role_index, s.micro_index % 4);
      EXPECT_STREQ(s.meso_role, qn::theory::MESO_ROLES[s.meso_role_index]);
      EXPECT_STREQ(s.micro_role, qn::theory::MICRO_ROLES[s.micro_role_index]);
      // The phase runs from 0 to 1 inclusive, so a chunk of 4 has 0, 1/3, 2/3 and 1. A chunk of 1
      // would divide by zero and is given 0.
      EXPECT_DOUBLE_EQ(s.micro_phase, s.micro_length < 2 ? 0.0
                                                           : static_cast<double>(s.micro_position) /
                                                                 static_cast<double>(s.micro_length - 1));
    }
    // The meso chunks of each segment are its balanced tribonacci packing.
    for (const auto& m : plan.summaries) {
      Sizes meso_lengths;
      // Taking the length just at position 0 counts each chunk once, however many steps it has.
      for (size_t i = m.start; i < m.start + m.length; ++i)
        if (plan.steps[i].meso_position == 0) meso_lengths.push_back(plan.steps[i].meso_length);
      EXPECT_EQ(meso_lengths, tribonacci(m.length));
    }
    // The height gains add up along the z track.
    double gains = 0.0;
    for (const auto& m : plan.summaries) gains += m.height_gain;
    EXPECT_NEAR(plan.steps.back().z_track, gains, 1e-12);
  }
}

TEST(SoT3DPlanGenerate, RadiusOverflowsWithoutError) {
  const SoT3DPlan plan = SoT3DPlan::generate(14197, SoT3DParams{});
  // The radius is exp(0.05 * i), and a double overflows once the exponent passes about 709.78.
  // Step 14195 has 709.75 and still fits; step 14196 has 709.8 and becomes infinite. Its curvature
  // is then 0, which keeps the segment means finite.
  const SoT3DStep& last_finite = plan.steps[14195];
  const SoT3DStep& first_infinite = plan.steps[14196];
  EXPECT_TRUE(std::isfinite(last_finite.radius));
  EXPECT_EQ(first_infinite.radius, kInf);
  EXPECT_EQ(first_infinite.curvature, 0.0);
  EXPECT_FALSE(std::isfinite(first_infinite.x));
  EXPECT_FALSE(std::isfinite(first_infinite.y));
  for (const auto& m : plan.summaries) EXPECT_TRUE(std::isfinite(m.mean_curvature));
}

TEST(SoT3DPlanGenerate, AbsurdStepCountIsAnAllocationFailure) {
  // Both counts must surface as std::bad_alloc; the std::length_error that std::vector throws for
  // a count above its max_size would fail here. Even at 64 bytes a step, 2^50 steps would need
  // 2^56 bytes.
  EXPECT_THROW(SoT3DPlan::generate(std::numeric_limits<size_t>::max(), SoT3DParams{}), std::bad_alloc);
  EXPECT_THROW(SoT3DPlan::generate(size_t{1} << 50, SoT3DParams{}), std::bad_alloc);
}

TEST(PlanBatch, RotationsFollowTheSeedStream) {
  struct Case {
    uint64_t seed, i;
    double theta;
  };
  const Case cases[] = {
      {0, 0, 5.550005491840885},
      {0, 1, 3.5598113647349985},
      {0, 2, 3.714554651668778},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(qn::theory::plan_batch_rotation(c.seed, c.i), c.theta) << c.i;
  // Only seed + i matters, including across the 64-bit wrap.
  for (uint64_t seed : {uint64_t{0}, uint64_t{41}, ~uint64_t{0}}) {
    // With the seed at its maximum, seed + 1 wraps to 0, so index 1 there must give the same angle
    // as seed 0 with index 0.
    for (uint64_t i = 1; i < 5; ++i)
      EXPECT_EQ(qn::theory::plan_batch_rotation(seed, i), qn::theory::plan_batch_rotation(seed + 1, i - 1));
  }
  for (uint64_t i = 0; i < 64; ++i) {
    const double theta = qn::theory::plan_batch_rotation(12345, i);
    EXPECT_GE(theta, 0.0);
    EXPECT_LT(theta, 6.283185307179586);
  }
}

TEST(PlanBatch, RotatedPlanChangesOnlyAnglesAndCoordinates) {
  const SoT3DParams params{1.5, 0.1, 2.0, 0.3, 0.07};
  const SoT3DPlan base = SoT3DPlan::generate(20, params);
  const SoT3DPlan rotated = qn::theory::generate_batch_plan(0, 1, 20, params);
  // This is the angle listed above for seed 0 and index 1, the pair passed to generate_batch_plan.
  const double theta = 3.5598113647349985;
  ASSERT_EQ(rotated.steps.size(), base.steps.size());
  for (size_t i = 0; i < base.steps.size(); ++i) {
    const SoT3DStep& b = base.steps[i];
    const SoT3DStep& r = rotated.steps[i];
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(r.angle - b.angle, theta);
    EXPECT_DOUBLE_EQ(r.x, std::cos(b.angle + theta) * b.radius);
    EXPECT_DOUBLE_EQ(r.y, std::sin(b.angle + theta) * b.radius);
    // Exact equality is right from here on, because a rotation about the z axis does not touch
    // these values.
    EXPECT_EQ(r.radius, b.radius);
    EXPECT_EQ(r.height, b.height);
    EXPECT_EQ(r.z_track, b.z_track);
    EXPECT_EQ(r.curvature, b.curvature);
    EXPECT_EQ(r.micro_index, b.micro_index);
  }
  ASSERT_EQ(rotated.summaries.size(), base.summaries.size());
  for (size_t l = 0; l < base.summaries.size(); ++l)
    EXPECT_EQ(rotated.summaries[l].mean_curvature, base.summaries[l].mean_curvature);

  EXPECT_TRUE(qn::theory::generate_batch_plan(0, 0, 0, params).steps.empty());
}

TEST(PlanBatch, TinyRotationLeavesThePlanUnrotated) {
  SoT3DPlan plan = SoT3DPlan::generate(6, SoT3DParams{});
  const SoT3DPlan before = plan;
  // Machine epsilon itself is still too small to rotate by. A negative angle and NaN are ignored
  // too, so the rule is not about the size of the angle alone. The same plan goes through all four
  // calls, so a change made by one of them would also show in the later rounds.
  for (double theta : {0.0, 2.220446049250313e-16, -1.0, std::nan("")}) {
    qn::theory::rotate_plan(plan, theta);
    for (size_t i = 0; i < plan.steps.size(); ++i) {
      EXPECT_EQ(plan.steps[i].angle, before.steps[i].angle) << theta;
      EXPECT_EQ(plan.steps[i].x, before.steps[i].x) << theta;
    }
  }
}

}  // namespace
