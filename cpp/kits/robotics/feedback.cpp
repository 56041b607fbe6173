/*
 * Turns runtime steps, with or without a vision snapshot, into metrics, gradients and episodes for
 * a trainer. The synchronizer reduces a sensor channel and its vision samples to a snapshot; the
 * learner flattens step and snapshot into an entry, keeps the latest entries and averages them
 * with weights that fall with age. The bridge reshapes that summary into a trainer sample, and the
 * episode builder collects samples until a flush. The learner's history outlives a flush, so a new
 * episode's averages can still include steps of the one before.
 */
#include "kits/robotics/feedback.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace qn::robotics {

namespace {

float at_least_tiny(float value) { return std::fmax(value, 1e-6f); }  // a NaN gives 1e-6

// Returns pointers to the map's own keys, so the map must outlive the result and keep its
// elements. Callers use it to make float sums and gradient order independent of the map's
// iteration order.
std::vector<const std::string*> sorted_keys(const MetricMap& map) {
  std::vector<const std::string*> keys;
  keys.reserve(map.size());
  for (const auto& [key, value] : map) keys.push_back(&key);
  // Compares the strings themselves; comparing the pointers would order by address.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return keys;
}

RoboticsError feedback_error(const char* message) { return RoboticsError::temporal_feedback(message); }

}  // namespace

// ---------------------------------------------------------------- vision feedback

MetricMap VisionFeedbackSnapshot::metrics() const {
  return {
      {"vision.energy.mean", energy_mean}, {"vision.energy.rms", energy_rms}, {"vision.alignment", alignment},
      {"vision.sensor.norm", sensor_norm}, {"vision.chroma.r", chroma_r},      {"vision.chroma.g", chroma_g},
      {"vision.chroma.b", chroma_b},
  };
}

VisionFeedbackSynchronizer::VisionFeedbackSynchronizer(std::string channel, float coherence, float tension,
                                                       std::uint32_t depth)
    : channel_(std::move(channel)) {
  set_patch(coherence, tension, depth);
}

// Zero, negative and NaN inputs for the two floats become 1e-6, and a depth of 0 becomes 1. The
// constructor also goes through here, so both paths keep the same limits.
void VisionFeedbackSynchronizer::set_patch(float coherence, float tension, std::uint32_t depth) {
  coherence_ = at_least_tiny(coherence);
  tension_ = at_least_tiny(tension);
  depth_ = std::max<std::uint32_t>(depth, 1);
}

// Each sample holds energy at index 0 and red, green and blue at 1 to 3. For a sensor vector {3,
// 4} and sample energies 1 and 3, the norm is 5, the mean 2, the rms sqrt(5) and the alignment 2 /
// 5 = 0.4. A channel absent from the frame is the one failure raised here.
RoboticsResult<VisionFeedbackSnapshot> VisionFeedbackSynchronizer::sync(const RuntimeStep& step,
                                                                        std::span<const VisionSample> samples) const {
  auto it = step.frame.coordinates.find(channel_);
  if (it == step.frame.coordinates.end())
    return std::unexpected(RoboticsError::vision_sync("channel '" + channel_ + "' missing from fused frame"));
  VisionFeedbackSnapshot s;
  s.channel = channel_;
  s.timestamp = step.frame.timestamp;
  s.sensor = it->second;
  float squared = 0.0f;
  for (float v : s.sensor) squared += v * v;
  s.sensor_norm = std::sqrt(squared);
  // Without samples the divisions by n would be 0 / 0, so the energy and chroma fields keep their
  // initial values.
  if (!samples.empty()) {
    const float n = static_cast<float>(samples.size());
    float energy = 0.0f, energy_sq = 0.0f, red = 0.0f, green = 0.0f, blue = 0.0f;
    for (const VisionSample& v : samples) {
      energy += v[0];
      energy_sq += v[0] * v[0];
      red += v[1];
      green += v[2];
      blue += v[3];
    }
    s.energy_mean = energy / n;
    s.energy_rms = std::sqrt(energy_sq / n);
    s.chroma_r = red / n;
    s.chroma_g = green / n;
    s.chroma_b = blue / n;
  }
  // A zero, empty or NaN sensor vector fails this test and gets alignment 0 instead of a division
  // by a zero or NaN norm.
  s.alignment = squared > 0.0f ? s.energy_mean / s.sensor_norm : 0.0f;
  return s;
}

// ---------------------------------------------------------------- feedback entries

FeedbackEntry FeedbackEntry::from(const RuntimeStep& step, const VisionFeedbackSnapshot* vision) {
  FeedbackEntry e;
  e.anomalies = step.telemetry.anomalies;
  // A null pointer leaves the three optionals empty, which later code tells apart from a measured
  // value of 0.
  if (vision) {
    e.vision_energy_mean = vision->energy_mean;
    e.vision_energy_rms = vision->energy_rms;
    e.vision_alignment = vision->alignment;
  }
  e.desire_energy = step.energy.per_channel;
  e.gravity_energy = step.energy.gravitational_per_channel;
  // The name comes from the same frame's coordinates; the dereference relies on norm() having a
  // value for each such channel.
  for (const auto& [name, values] : step.frame.coordinates) e.sensor_norms[name] = *step.frame.norm(name);
  e.commands = step.commands;
  e.total = step.energy.total;
  e.gravitational = step.energy.gravitational;
  e.stability = step.telemetry.stability;
  if (!e.sensor_norms.empty()) {
    float sum = 0.0f;
    // Float addition depends on order, so the norms are summed by sorted name to give a repeatable
    // mean.
    for (const std::string* name : sorted_keys(e.sensor_norms)) sum += e.sensor_norms.at(*name);
    e.sensor_norm_mean = sum / static_cast<float>(e.sensor_norms.size());
  }
  e.failsafe = step.telemetry.failsafe;
  e.halted = step.halted;
  return e;
}

ZSpacePartialObservation FeedbackEntry::partial() const {
  ZSpacePartialObservation p;
  MetricMap& m = p.metrics;
  // A put on an existing key replaces its value, so the later one wins.
  auto put = [&m](std::string key, float value) { m.insert_or_assign(std::move(key), value); };
  put("psi.energy", total);
  put("psi.stability", stability);
  put("psi.failsafe", failsafe ? 1.0f : 0.0f);
  put("psi.anomalies", static_cast<float>(anomalies.size()));
  put("desire.energy.total", total);
  put("gravity.energy.total", gravitational);
  put("sensor.norm.mean", sensor_norm_mean);
  for (const auto& [name, value] : desire_energy) put("desire.energy." + name, value);
  for (const auto& [name, value] : gravity_energy) put("gravity.energy." + name, value);
  for (const auto& [name, value] : sensor_norms) put("sensor.norm." + name, value);
  if (vision_energy_mean) put("vision.energy.mean", *vision_energy_mean);
  if (vision_energy_rms) put("vision.energy.rms", *vision_energy_rms);
  if (vision_alignment) put("vision.alignment", *vision_alignment);
  p.commands = commands;
  // The gradient is desire minus gravity energy per desire channel in name order, then alignment
  // and rms when present. Desire {arm: 2, base: 1} with gravity {arm: 0.5} gives {1.5, 1}. A
  // channel found only in gravity_energy adds no element, and the length varies with the channels
  // and with vision.
  for (const std::string* name : sorted_keys(desire_energy)) {
    auto g = gravity_energy.find(*name);
    p.gradient.push_back(desire_energy.at(*name) - (g == gravity_energy.end() ? 0.0f : g->second));
  }
  if (vision_alignment) p.gradient.push_back(*vision_alignment);
  if (vision_energy_rms) p.gradient.push_back(*vision_energy_rms);
  p.weight = 1.0f;
  return p;
}

// ---------------------------------------------------------------- learner

RoboticsResult<TemporalFeedbackLearner> TemporalFeedbackLearner::create(std::size_t horizon, float discount) {
  // A horizon of 0 would make push() pop from an empty history.
  if (horizon == 0) return std::unexpected(feedback_error("temporal horizon must be positive"));
  // Written as a negation so that NaN is refused too.
  if (!(discount > 0.0f && discount <= 1.0f))
    return std::unexpected(feedback_error("discount factor must be in the range (0, 1]"));
  return TemporalFeedbackLearner(horizon, discount);
}

// Walks the history from newest to oldest with weights 1, d, d * d and so on, then divides by
// their sum. With discount 0.5, a newest energy of 4 and an older one of 1, the result is (4 +
// 0.5) / 1.5 = 3.
TemporalFeedbackSummary TemporalFeedbackLearner::push(const RuntimeStep& step, const VisionFeedbackSnapshot* vision) {
  // Dropping the oldest entry before adding keeps the history at no more than horizon_ entries.
  if (history_.size() >= horizon_) history_.pop_front();
  history_.push_back(FeedbackEntry::from(step, vision));

  float A = 0.0f, Wa = 0.0f, E = 0.0f, G = 0.0f, S = 0.0f, W = 0.0f;
  MetricMap commands;
  float w = 1.0f;
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    const FeedbackEntry& e = *it;
    // Alignment has its own weight sum, so steps without vision do not pull its average toward 0.
    if (e.vision_alignment) {
      A += *e.vision_alignment * w;
      Wa += w;
    }
    // Commands are divided by the full W below, so a step lacking a command counts as 0 for it. In
    // the example above, a command of 3 present only in the newest step averages to 3 / 1.5 = 2.
    for (const auto& [name, value] : e.commands) commands[name] += value * w;
    E += w * e.total;
    G += w * e.gravitational;
    S += e.stability * w;
    W += w;
    w *= discount_;
  }
  // The newest entry has weight 1, so W is at least 1 here.
  if (W > 0.0f) {
    E /= W;
    G /= W;
    S /= W;
    for (auto& [name, value] : commands) value /= W;
  }

  const FeedbackEntry& latest = history_.back();
  TemporalFeedbackSummary summary;
  // The base metrics and the gradient describe the newest step alone; the discounted values are
  // added to them under keys of their own.
  summary.partial = latest.partial();
  summary.partial.weight = std::fmax(W, 1.0f);
  MetricMap& m = summary.partial.metrics;
  m.insert_or_assign("feedback.energy.discounted", E);
  m.insert_or_assign("feedback.gravity.discounted", G);
  m.insert_or_assign("feedback.stability.discounted", S);
  // With no vision in the whole history the key is left out and discounted_alignment is not
  // assigned.
  if (Wa > 0.0f) {
    summary.discounted_alignment = A / Wa;
    m.insert_or_assign("vision.alignment.discounted", A / Wa);
  }
  // Must run before the move below, which gives the map away.
  for (const auto& [name, value] : commands) m.insert_or_assign("feedback.command." + name, value);
  summary.commands = std::move(commands);
  summary.discounted_energy = E;
  summary.discounted_gravity = G;
  summary.discounted_stability = S;
  summary.latest_sensor_norm = latest.sensor_norm_mean;
  // Counts the newest step only: two anomalies on a halted step without failsafe score 3.
  summary.anomaly_score =
      static_cast<float>(latest.anomalies.size()) + (latest.failsafe ? 1.0f : 0.0f) + (latest.halted ? 1.0f : 0.0f);
  return summary;
}

// ---------------------------------------------------------------- bridge and episodes

RoboticsResult<ZSpaceTrainerBridge> ZSpaceTrainerBridge::create(std::size_t horizon, float discount) {
  RoboticsResult<TemporalFeedbackLearner> learner = TemporalFeedbackLearner::create(horizon, discount);
  if (!learner) return std::unexpected(std::move(learner.error()));
  return ZSpaceTrainerBridge(std::move(*learner));
}

ZSpaceTrainerSample ZSpaceTrainerBridge::push(const RuntimeStep& step, const VisionFeedbackSnapshot* vision) {
  TemporalFeedbackSummary summary = learner_.push(step, vision);
  ZSpaceTrainerSample sample;
  TrainerMetrics& t = sample.metrics;
  t.gradient = summary.partial.gradient;
  // Without desire channels and vision the gradient is empty, so one element, energy minus
  // gravity, stands in. The partial moved below keeps its empty gradient.
  if (t.gradient.empty()) t.gradient.push_back(summary.discounted_energy - summary.discounted_gravity);
  t.speed = summary.latest_sensor_norm;
  t.memory = summary.discounted_gravity + summary.discounted_energy;
  t.stability = summary.discounted_stability;
  t.drs = summary.anomaly_score;
  sample.partial = std::move(summary.partial);
  return sample;
}

RoboticsResult<ZSpaceTrainerEpisodeBuilder> ZSpaceTrainerEpisodeBuilder::create(std::size_t horizon, float discount,
                                                                                std::size_t capacity) {
  // Capacity is checked first, so its error wins when the horizon or discount is bad as well.
  if (capacity == 0) return std::unexpected(feedback_error("episode capacity must be positive"));
  RoboticsResult<ZSpaceTrainerBridge> bridge = ZSpaceTrainerBridge::create(horizon, discount);
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  return ZSpaceTrainerEpisodeBuilder(std::move(*bridge), capacity);
}

RoboticsResult<std::optional<TrainerEpisode>> ZSpaceTrainerEpisodeBuilder::push(const RuntimeStep& step,
                                                                                const VisionFeedbackSnapshot* vision,
                                                                                bool end_episode) {
  // Tested before the bridge sees the step, so a refused push alters neither the history nor the
  // sums. With capacity 2, a third push fails unless the second ended the episode or flush() was
  // called in between.
  if (samples_.size() >= capacity_) return std::unexpected(feedback_error("episode capacity exceeded before flush"));
  ZSpaceTrainerSample sample = bridge_.push(step, vision);
  memory_sum_ += sample.metrics.memory;
  stability_sum_ += sample.metrics.stability;
  drs_sum_ += sample.metrics.drs;
  samples_.push_back(std::move(sample));
  // The sample was just stored, so this flush yields an episode.
  if (end_episode) return flush();
  return std::optional<TrainerEpisode>();
}

std::optional<TrainerEpisode> ZSpaceTrainerEpisodeBuilder::flush() {
  // Returning here also keeps the averages below from dividing by 0.
  if (samples_.empty()) return std::nullopt;
  TrainerEpisode episode;
  episode.length = samples_.size();
  const float n = static_cast<float>(episode.length);
  episode.average_memory = memory_sum_ / n;
  episode.average_stability = stability_sum_ / n;
  episode.average_drs = drs_sum_ / n;
  episode.samples = std::move(samples_);
  // A moved-from vector has unspecified contents, so it is cleared before the next episode. The
  // sums are reset with it because they must cover exactly the stored samples.
  samples_.clear();
  memory_sum_ = stability_sum_ = drs_sum_ = 0.0f;
  return episode;
}

}  // namespace qn::robotics
