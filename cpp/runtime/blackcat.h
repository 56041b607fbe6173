// The BlackCat bandit runtime: a contextual bandit (one linear model per arm of
// each named decision group, greedy or upper-confidence), a continuous search
// of a parameter vector under a fractional roughness penalty, and the reward,
// statistics, events and promotion lines of every training step.
//
// Nothing in the system creates one; owners (a trainer, the autopilot) build
// it with their groups and configuration. Thread safety: plain owned data,
// used on the owner's thread; events go to the bus listeners on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/monitoring.h"

namespace qn::runtime {

using StepStats = telemetry::StepStats;

struct ArmModel {
  std::size_t d = 0;
  std::vector<double> a;  // d x d, row-major
  std::vector<double> b;  // d

  // A = identity, b = 0.
  static ArmModel identity(std::size_t d);
  // A_ij += x_i x_j, b_i += reward x_i, over the entries x has (missing
  // entries count as 0).
  void update(const std::vector<double>& x, double reward);
};

double bandit_score_greedy(const ArmModel& m, const std::vector<double>& x);
double bandit_score_ucb(const ArmModel& m, const std::vector<double>& x);

struct ArmGroup {
  std::vector<std::string> arms;
  std::vector<ArmModel> models;
  std::size_t last_pick = 0;
  bool ucb = false;

  // A group of the given arms, each with an identity model of dimension d.
  static ArmGroup make(std::vector<std::string> arms, std::size_t d, bool ucb);
};

// Index of the first strictly best score (a NaN never wins); 0 without arms.
std::size_t bandit_argmax(const ArmGroup& group, const std::vector<double>& x);

struct Ema {
  double alpha = 0.1;
  double value = 0.0;
  bool initialised = false;
  void update(double x);
};

struct BlackCatConfig {
  std::map<std::string, ArmGroup> groups;
  std::vector<double> theta;
  std::vector<double> direction;
  std::size_t dim = 0;
  double step = 0.05;
  double step_scale = 1.0;
  double frac_order = 0.5;
  double frac_weight = 0.01;
  bool frac_scaled = false;
  std::uint8_t frac_count = 2;
  double steer_gain = 0.1;
  double steer_floor = 0.05;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  double weight = 1.0, weight_min = 0.1, weight_max = 2.0;
  double w_time = 1.0, w_mem = 0.1, w_retry = 1.0;
  double ref_time = 100.0, ref_mem = 1024.0, ref_retry = 1.0;
  double ema_alpha = 0.2;
  double extra_alpha = 0.2;
  std::filesystem::path promotion_path = "blackcat_promotions.txt";
};

class BlackCatRuntime {
 public:
  explicit BlackCatRuntime(BlackCatConfig config);

  void begin_step();
  std::optional<std::chrono::steady_clock::duration> step_elapsed() const;
  double frac_penalty() const;
  std::map<std::string, std::string> choose(std::vector<double> context);
  double post_step(const StepStats& stats);
  bool maybe_promote(const std::string& name, std::uint32_t wins, std::uint32_t trials, double threshold);

  // State, for owners and tests.
  std::map<std::string, ArmGroup> groups;
  std::vector<double> last_context;
  std::size_t context_len = 1;
  std::map<std::string, std::string> last_picks;
  std::vector<double> theta;
  std::vector<double> direction;
  std::vector<double> anchor;
  std::size_t dim = 0;
  double step = 0.0, step_scale = 1.0;
  double frac_order = 0.0, frac_weight = 0.0;
  bool frac_scaled = false;
  std::uint8_t frac_count = 2;
  double steer_gain = 0.0, steer_floor = 0.0;
  std::uint64_t rng_state = 1;
  double weight = 1.0, weight_min = 0.0, weight_max = 1.0;
  double w_time = 1.0, w_mem = 0.0, w_retry = 0.0;
  double ref_time = 1.0, ref_mem = 1.0, ref_retry = 1.0;
  std::optional<std::chrono::steady_clock::time_point> step_start;
  Ema ema_penalty, ema_time, ema_mem, ema_retry;
  double extra_alpha = 0.2;
  std::map<std::string, Ema> extra_emas;
  std::uint64_t steps = 0;
  double reward_mean = 0.0, reward_m2 = 0.0, last_reward = 0.0;
  std::filesystem::path promotion_path;
  telemetry::MonitoringState monitoring;

  // One standard normal from the xorshift64 generator.
  double next_normal();

 private:
  double penalty_of(const std::vector<double>& values) const;
  void update_direction(const std::vector<double>& context, double gain);
};

// The Wilson score lower bound of wins out of trials at z = 1.96 (0 for no trials).
double wilson_lower_bound(std::uint32_t wins, std::uint32_t trials);

}  // namespace qn::runtime
