/*
 * Lays out a plan step by step and derives rotated variants of it for batches. generate splits the
 * total into macro segments, those into meso chunks and those into micro chunks, then fills one
 * record per step while running counters carry index, height and role cycles across the chunks.
 * generate_batch_plan turns the generated plan by an angle computed from seed and index alone, so
 * the plans of a batch can be made in any order. For a non-empty plan, check_plans_fit must run
 * before storage is allocated.
 */
#include "theory/sot_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "theory/pacing.h"
#include "util/checked_size.h"
#include "util/panic.h"

namespace qn::theory {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Terms beyond 64 bits are larger than any remainder, so they saturate.
size_t saturating_add(size_t a, size_t b) {
  size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<size_t>::max();
  return sum;
}

// phi^l by binary exponentiation: the result starts as phi for odd l, then each
// further bit squares the base and multiplies it in when set.
double phi_power(size_t l) {
  // For l = 5 (binary 101) the result starts as phi, the middle bit only squares the base to
  // phi^2, and the top bit squares it to phi^4 and multiplies it in, giving phi^5.
  double result = (l & 1) ? kGoldenRatio : 1.0;
  double base = kGoldenRatio;
  for (size_t bits = l >> 1; bits != 0; bits >>= 1) {
    base *= base;
    if (bits & 1) result *= base;
  }
  return result;
}

double phase(size_t position, size_t length) {
  // A one-step chunk gets phase 0, which avoids a division by zero; a chunk of 5 runs 0, 0.25,
  // 0.5, 0.75, 1.
  if (length < 2) return 0.0;
  return static_cast<double>(position) / static_cast<double>(length - 1);
}

}  // namespace

std::vector<std::pair<size_t, size_t>> macro_pacing(size_t total_steps) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t remaining = total_steps;
  size_t ideal = 1;
  size_t next = 1;
  // For 10 steps the ideals 1, 1, 2 and 3 use up 7, and the next ideal of 5 is cut to the last 3,
  // giving (3, 5).
  while (remaining > 0) {
    const size_t length = std::min(remaining, ideal);
    out.emplace_back(length, ideal);
    remaining -= length;
    const size_t following = saturating_add(ideal, next);
    ideal = next;
    next = following;
  }
  return out;
}

std::vector<size_t> pack_nacci_balanced(size_t length, size_t order, std::span<const size_t> seeds) {
  if (seeds.size() != order || order == 0) panic("pack_nacci_balanced needs exactly `order` seeds");
  std::vector<size_t> chunks;
  std::vector<size_t> candidates;
  size_t remaining = length;
  // Each round picks one chunk greedily. For length 7 with the tribonacci seeds the terms are 1,
  // 2, 4, 7 and 4 is nearest to 3.5; the remaining 3 takes 2 on a tie with 1, and 1 is left,
  // giving 4, 2, 1.
  while (remaining > 0) {
    candidates.assign(seeds.begin(), seeds.end());
    if (candidates.back() < remaining) {
      // This ends only if the terms keep growing, as they do from both seed tables in the header.
      do {
        size_t term = 0;
        for (size_t k = candidates.size() - order; k < candidates.size(); ++k)
          term = saturating_add(term, candidates[k]);
        candidates.push_back(term);
      } while (candidates.back() < remaining);
    }
    std::erase_if(candidates, [&](size_t c) { return c > remaining; });
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // When every term is larger than the remainder, a chunk of 1 still makes progress.
    if (candidates.empty()) candidates.push_back(1);

    const double half = static_cast<double>(remaining) * 0.5;
    size_t best = candidates.front();
    double best_distance = std::abs(static_cast<double>(best) - half);
    for (size_t k = 1; k < candidates.size(); ++k) {
      const size_t c = candidates[k];
      const double distance = std::abs(static_cast<double>(c) - half);
      if (best_distance - kPlanEpsilon > distance ||
          (std::abs(distance - best_distance) <= kPlanEpsilon && c > best)) {
        best = c;
        best_distance = distance;
      }
    }
    chunks.push_back(best);
    remaining -= best;
  }
  return chunks;
}

SoT3DPlan SoT3DPlan::generate(size_t total_steps, const SoT3DParams& params) {
  SoT3DPlan plan;
  plan.params = params;
  plan.total_steps = total_steps;
  if (total_steps == 0) return plan;
  check_plans_fit(1, total_steps, 0);

  const auto segments = macro_pacing(total_steps);
  plan.steps.reserve(total_steps);
  plan.summaries.reserve(segments.size());

  const double c = std::sqrt(params.radial_growth * params.radial_growth + 1.0);
  // These counters run through the whole plan, so indices and role cycles do not restart at a new
  // segment.
  size_t n = 0;
  size_t meso_counter = 0;
  size_t micro_counter = 0;
  double z_accumulator = 0.0;

  for (size_t l = 0; l < segments.size(); ++l) {
    const auto [o, ideal] = segments[l];
    const size_t start = n;
    const double height_gain = params.base_height / phi_power(l);
    // The gain is shared over the actual length, so a last segment that was cut still climbs its
    // full height_gain, in fewer and larger increments.
    const double increment = height_gain / static_cast<double>(o);
    double curvature_sum = 0.0;
    size_t segment_position = 0;

    for (size_t e : pack_nacci_balanced(o, TRIBONACCI_SEEDS.size(), TRIBONACCI_SEEDS)) {
      const size_t meso_index = meso_counter;
      size_t meso_position = 0;
      for (size_t m : pack_nacci_balanced(e, TETRANACCI_SEEDS.size(), TETRANACCI_SEEDS)) {
        const size_t micro_index = micro_counter;
        for (size_t k = 0; k < m; ++k) {
          SoT3DStep s;
          s.index = n;
          s.macro_index = l;
          s.macro_length = o;
          s.macro_position = segment_position + k;
          s.macro_phase = phase(s.macro_position, o);
          s.meso_index = meso_index;
          s.meso_length = e;
          s.meso_position = meso_position + k;
          s.meso_phase = phase(s.meso_position, e);
          s.micro_index = micro_index;
          s.micro_length = m;
          s.micro_position = k;
          s.micro_phase = phase(k, m);

          s.angle = static_cast<double>(n) * kGoldenAngle;
          s.radius = std::exp(params.radial_growth * static_cast<double>(n)) * params.base_radius;
          s.x = std::cos(s.angle) * s.radius;
          s.y = std::sin(s.angle) * s.radius;
          s.z_track = z_accumulator + increment;
          z_accumulator = s.z_track;
          // Centring the phases moves a step by at most half of each gain either way. A one-step
          // chunk has phase 0 and so sits low: with the default gains and both phases 0, the
          // height is z_track - 0.1 - 0.025.
          s.height = ((s.micro_phase + (-0.5)) * params.micro_gain) +
                     (((s.meso_phase + (-0.5)) * params.meso_gain) + s.z_track);
          const double abs_radius = std::abs(s.radius);
          s.curvature = abs_radius <= kPlanEpsilon ? std::numeric_limits<double>::infinity() : c / abs_radius;
          if (std::isfinite(s.curvature)) curvature_sum += s.curvature;

          s.macro_reflection = s.macro_position == o - 1;
          s.meso_reflection = s.meso_position == e - 1;
          s.micro_reflection = k == m - 1;
          s.meso_role_index = meso_index % MESO_ROLES.size();
          s.micro_role_index = micro_index % MICRO_ROLES.size();
          s.meso_role = MESO_ROLES[s.meso_role_index];
          s.micro_role = MICRO_ROLES[s.micro_role_index];
          plan.steps.push_back(s);
          ++n;
        }
        segment_position += m;
        meso_position += m;
        ++micro_counter;
      }
      ++meso_counter;
    }

    MacroSummary summary;
    summary.reflection_step = start + o - 1;
    summary.index = l;
    summary.start = start;
    summary.length = o;
    summary.ideal_length = ideal;
    summary.height_gain = height_gain;
    summary.mean_curvature = curvature_sum / static_cast<double>(o);
    plan.summaries.push_back(summary);
  }
  return plan;
}

void check_plans_fit(uint64_t plans, size_t total_steps, size_t per_plan_overhead) {
  if (total_steps > std::vector<SoT3DStep>().max_size()) throw std::bad_alloc();
  const double physical = static_cast<double>(util::physical_memory_bytes());
  // A memory size of 0 switches the physical limit off. The estimate below uses double so that a
  // huge product cannot wrap round to a small one.
  if (physical == 0.0) return;
  const double per_plan = static_cast<double>(total_steps) * static_cast<double>(sizeof(SoT3DStep)) +
                          static_cast<double>(sizeof(SoT3DPlan) + per_plan_overhead);
  const double needed = static_cast<double>(plans) * per_plan;
  if (needed > physical) throw std::bad_alloc();
}

double plan_batch_rotation(uint64_t seed, uint64_t i) {
  const uint64_t base = seed + 0x9E3779B97F4A7C15ULL;
  // Unsigned wraparound is well defined here. Only the sum seed + i matters, so (5, 1) and (6, 0)
  // give the same rotation.
  uint64_t z = base + i;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return (static_cast<double>(z) * 0x1p-64) * kTwoPi;
}

void rotate_plan(SoT3DPlan& plan, double theta) {
  // The negated test also turns away NaN and negative angles. Radius, height and curvature do not
  // depend on the angle, so the loop leaves them alone.
  if (!(theta > kPlanEpsilon)) return;
  for (SoT3DStep& s : plan.steps) {
    s.angle += theta;
    s.x = std::cos(s.angle) * s.radius;
    s.y = std::sin(s.angle) * s.radius;
  }
}

SoT3DPlan generate_batch_plan(uint64_t seed, uint64_t i, size_t total_steps, const SoT3DParams& params) {
  SoT3DPlan plan = SoT3DPlan::generate(total_steps, params);
  if (!plan.steps.empty()) rotate_plan(plan, plan_batch_rotation(seed, i));
  return plan;
}

}  // namespace qn::theory
