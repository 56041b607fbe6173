// SoT-3D step plans: `total_steps` steps laid out on a golden-angle sweep with
// exponentially growing radius and rising height, grouped into Fibonacci-paced
// macro segments, balanced tribonacci meso chunks and balanced tetranacci micro
// chunks. Plans are plain values; generation is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qn::theory {

inline constexpr std::array<const char*, 3> MESO_ROLES = {"explore", "structure", "verify"};
inline constexpr std::array<const char*, 4> MICRO_ROLES = {"diverge", "ground", "design", "test"};
inline constexpr std::array<size_t, 3> TRIBONACCI_SEEDS = {1, 1, 2};
inline constexpr std::array<size_t, 4> TETRANACCI_SEEDS = {1, 1, 2, 4};
// Double-precision machine epsilon: radii at or below it count as zero.
inline constexpr double kPlanEpsilon = 2.220446049250313e-16;

// Generation parameters; no value is checked or clamped.
struct SoT3DParams {
  double base_radius = 1.0;
  double radial_growth = 0.05;
  double base_height = 1.0;
  double meso_gain = 0.2;
  double micro_gain = 0.05;
};

struct SoT3DStep {
  const char* meso_role = MESO_ROLES[0];
  const char* micro_role = MICRO_ROLES[0];
  size_t index = 0;
  double angle = 0.0;  // index × golden angle (plus a batch rotation), never reduced
  double radius = 0.0;
  double x = 0.0;
  double y = 0.0;
  double height = 0.0;
  double z_track = 0.0;
  double curvature = 0.0;  // +inf when |radius| <= epsilon
  size_t macro_index = 0;
  size_t macro_length = 0;
  size_t macro_position = 0;
  double macro_phase = 0.0;
  size_t meso_index = 0;
  size_t meso_length = 0;
  size_t meso_position = 0;
  double meso_phase = 0.0;
  size_t meso_role_index = 0;
  size_t micro_index = 0;
  size_t micro_length = 0;
  size_t micro_position = 0;
  double micro_phase = 0.0;
  size_t micro_role_index = 0;
  bool macro_reflection = false;
  bool meso_reflection = false;
  bool micro_reflection = false;
};

struct MacroSummary {
  std::optional<size_t> reflection_step;  // index of the segment's last step
  size_t index = 0;
  size_t start = 0;
  size_t length = 0;
  size_t ideal_length = 0;
  double height_gain = 0.0;     // base_height / phi^index
  double mean_curvature = 0.0;  // non-finite curvatures count as 0
};

struct SoT3DPlan {
  std::vector<SoT3DStep> steps;
  std::vector<MacroSummary> summaries;
  SoT3DParams params;
  size_t total_steps = 0;

  // One pass over the steps. Degenerate inputs give degenerate numbers, never
  // an error; a request whose step records cannot be held in memory throws
  // std::bad_alloc before anything is built.
  static SoT3DPlan generate(size_t total_steps, const SoT3DParams& params);
};

// (length, ideal_length) of each macro segment: the ideals run 1, 1, 2, 3, 5, ...
// and the last segment is cut to what remains.
std::vector<std::pair<size_t, size_t>> macro_pacing(size_t total_steps);

// Chunks adding up to `length`, each the n-bonacci term (of `order`, continued
// from `seeds`) nearest to half the remainder; ties go to the larger term.
// `seeds.size()` must equal `order` (a mismatch is a panic).
std::vector<size_t> pack_nacci_balanced(size_t length, size_t order, std::span<const size_t> seeds);

// Throws std::bad_alloc when `plans` plans of `total_steps` steps (each with
// `per_plan_overhead` further bytes) cannot fit in physical memory: such a
// request would otherwise be granted lazily and end the process while filling.
void check_plans_fit(uint64_t plans, size_t total_steps, size_t per_plan_overhead);

// The rotation of plan `i` in a batch keyed by `seed`: the SplitMix64 output
// of seed + 0x9E3779B97F4A7C15 + i, scaled to [0, 2π).
double plan_batch_rotation(uint64_t seed, uint64_t i);

// Adds `theta` to every angle and recomputes x and y; a rotation at or below
// epsilon leaves the plan as it is.
void rotate_plan(SoT3DPlan& plan, double theta);

// Plan `i` of the batch keyed by `seed`: the generated plan, rotated when it
// has steps.
SoT3DPlan generate_batch_plan(uint64_t seed, uint64_t i, size_t total_steps, const SoT3DParams& params);

}  // namespace qn::theory
