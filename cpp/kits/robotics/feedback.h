// Training signals from runtime steps: a vision feedback synchroniser pairs
// one channel of a step with the statistics of four-component vision samples;
// the temporal feedback learner folds the last `horizon` steps into
// discount-weighted summaries; the trainer bridge reduces each summary to a
// trainer sample, and the episode builder collects samples into bounded
// episodes with averages.
//
// All arithmetic is f32. Metric and command maps are hash maps; a later key
// replaces an earlier equal one. Sums over a map run in ascending key order.
//
// Thread safety: plain values; push, flush and set_patch need exclusive access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kits/robotics/error.h"
#include "kits/robotics/runtime.h"

namespace qn::robotics {

using MetricMap = std::unordered_map<std::string, float>;

// energy, red, green, blue
using VisionSample = std::array<float, 4>;

struct VisionFeedbackSnapshot {
  std::string channel;
  WallClock::time_point timestamp;
  std::vector<float> sensor;
  float sensor_norm = 0.0f;
  float energy_mean = 0.0f;
  float energy_rms = 0.0f;
  float chroma_r = 0.0f;
  float chroma_g = 0.0f;
  float chroma_b = 0.0f;
  float alignment = 0.0f;

  // The seven "vision.*" metrics.
  MetricMap metrics() const;
};

class VisionFeedbackSynchronizer {
 public:
  // Clamped as set_patch clamps.
  explicit VisionFeedbackSynchronizer(std::string channel, float coherence = 1.0f, float tension = 1.0f,
                                      std::uint32_t depth = 1);

  // Stores max(coherence, 1e-6), max(tension, 1e-6) (NaN as 1e-6), max(depth, 1).
  void set_patch(float coherence, float tension, std::uint32_t depth);
  // VisionSync when the step's frame has no values for the channel.
  RoboticsResult<VisionFeedbackSnapshot> sync(const RuntimeStep& step, std::span<const VisionSample> samples) const;

  const std::string& channel() const { return channel_; }
  float coherence() const { return coherence_; }
  float tension() const { return tension_; }
  std::uint32_t depth() const { return depth_; }

 private:
  std::string channel_;
  float coherence_ = 1.0f;
  float tension_ = 1.0f;
  std::uint32_t depth_ = 1;
};

struct ZSpacePartialObservation {
  std::vector<float> gradient;
  MetricMap metrics;
  MetricMap commands;
  float weight = 1.0f;
};

struct TemporalFeedbackSummary {
  ZSpacePartialObservation partial;
  std::optional<float> discounted_alignment;
  MetricMap commands;  // discounted
  float discounted_energy = 0.0f;
  float discounted_gravity = 0.0f;
  float discounted_stability = 0.0f;
  float latest_sensor_norm = 0.0f;
  float anomaly_score = 0.0f;
};

// What the learner remembers of one step.
struct FeedbackEntry {
  static FeedbackEntry from(const RuntimeStep& step, const VisionFeedbackSnapshot* vision);
  // Metrics, commands and gradient of this step alone, weight 1.
  ZSpacePartialObservation partial() const;

  std::vector<std::string> anomalies;
  std::optional<float> vision_energy_mean;
  std::optional<float> vision_energy_rms;
  std::optional<float> vision_alignment;
  MetricMap desire_energy;
  MetricMap gravity_energy;
  MetricMap sensor_norms;
  MetricMap commands;
  float total = 0.0f;
  float gravitational = 0.0f;
  float stability = 0.0f;
  float sensor_norm_mean = 0.0f;
  bool failsafe = false;
  bool halted = false;
};

class TemporalFeedbackLearner {
 public:
  // TemporalFeedback for horizon 0, then for a discount outside (0, 1].
  static RoboticsResult<TemporalFeedbackLearner> create(std::size_t horizon, float discount);

  TemporalFeedbackSummary push(const RuntimeStep& step, const VisionFeedbackSnapshot* vision);

  std::size_t horizon() const { return horizon_; }
  float discount() const { return discount_; }
  std::size_t history_len() const { return history_.size(); }

 private:
  TemporalFeedbackLearner(std::size_t horizon, float discount) : horizon_(horizon), discount_(discount) {}
  std::deque<FeedbackEntry> history_;
  std::size_t horizon_;
  float discount_;
};

struct TrainerMetrics {
  std::vector<float> gradient;
  float speed = 0.0f;
  float memory = 0.0f;
  float stability = 0.0f;
  float drs = 0.0f;
};

struct ZSpaceTrainerSample {
  TrainerMetrics metrics;
  ZSpacePartialObservation partial;
};

class ZSpaceTrainerBridge {
 public:
  static RoboticsResult<ZSpaceTrainerBridge> create(std::size_t horizon, float discount);

  ZSpaceTrainerSample push(const RuntimeStep& step, const VisionFeedbackSnapshot* vision);
  const TemporalFeedbackLearner& learner() const { return learner_; }

 private:
  explicit ZSpaceTrainerBridge(TemporalFeedbackLearner learner) : learner_(std::move(learner)) {}
  TemporalFeedbackLearner learner_;
};

struct TrainerEpisode {
  std::vector<ZSpaceTrainerSample> samples;
  std::size_t length = 0;
  float average_memory = 0.0f;
  float average_stability = 0.0f;
  float average_drs = 0.0f;
};

class ZSpaceTrainerEpisodeBuilder {
 public:
  // TemporalFeedback for capacity 0 first, then the learner's checks.
  static RoboticsResult<ZSpaceTrainerEpisodeBuilder> create(std::size_t horizon, float discount,
                                                            std::size_t capacity);

  // Fails, changing nothing, when `capacity` samples are held; with
  // end_episode hands every held sample over as one episode.
  RoboticsResult<std::optional<TrainerEpisode>> push(const RuntimeStep& step, const VisionFeedbackSnapshot* vision,
                                                     bool end_episode);
  // The held samples as an episode, or nothing without samples. The learner's
  // history stays.
  std::optional<TrainerEpisode> flush();

  const ZSpaceTrainerBridge& bridge() const { return bridge_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t held() const { return samples_.size(); }

 private:
  ZSpaceTrainerEpisodeBuilder(ZSpaceTrainerBridge bridge, std::size_t capacity)
      : bridge_(std::move(bridge)), capacity_(capacity) {}
  ZSpaceTrainerBridge bridge_;
  std::vector<ZSpaceTrainerSample> samples_;
  std::size_t capacity_;
  float memory_sum_ = 0.0f;
  float stability_sum_ = 0.0f;
  float drs_sum_ = 0.0f;
};

}  // namespace qn::robotics
