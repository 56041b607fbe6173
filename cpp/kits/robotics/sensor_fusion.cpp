/*
 * Keeps registered sensor channels and fuses a payload into calibrated, optionally smoothed
 * vectors with a health mark per channel. Fusion works in two passes: the first only checks the
 * payload against the registered channels, the second updates smoothing memory and update times
 * while filling the frame. That split is what keeps a refused payload from leaving channels half
 * updated. Registration and smoothing changes likewise validate before they store.
 */
#include "kits/robotics/sensor_fusion.h"

#include <cmath>
#include <limits>

namespace qn::robotics {

namespace {

// Time from `since` to `now`; zero when `now` lies before it.
WallClock::duration elapsed(WallClock::time_point since, WallClock::time_point now) {
  // A wall clock can be set back, and the zero keeps such a jump from giving a negative gap.
  return now > since ? now - since : WallClock::duration::zero();
}

// Compares whole milliseconds and then the remainder, so with a limit of 5 a gap of exactly 5 ms
// passes and 5 ms plus 1 ns exceeds it. The gap must not be negative, because it is cast to
// unsigned; elapsed ensures that.
bool exceeds(WallClock::duration gap, uint64_t limit_ms) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(gap).count();
  const uint64_t ms = static_cast<uint64_t>(ns) / 1'000'000;
  const uint64_t rest = static_cast<uint64_t>(ns) % 1'000'000;
  return ms > limit_ms || (ms == limit_ms && rest > 0);
}

}  // namespace

SensorChannel::SensorChannel(std::size_t dim) : bias(dim, 0.0f), dimension(dim) {}

RoboticsStatus SensorChannel::set_smoothing(float alpha) {
  // The negated form also refuses NaN. The name is left empty because a channel doesn't know its
  // own; the hub adds it with with_name.
  if (!(alpha > 0.0f && alpha <= 1.0f)) return std::unexpected(RoboticsError::invalid_smoothing("", alpha));
  // Builds one fresh state per component, so changing alpha forgets the previous values and the
  // next reading passes unsmoothed.
  smoothing = std::vector<SmoothingState>(dimension, SmoothingState{false, 0.0f, alpha});
  return {};
}

uint64_t staleness_millis(float seconds) {
  const float ms = seconds * 1000.0f;
  uint64_t whole;
  // Tests the range before converting, as casting a NaN, negative or too large float to an integer
  // is undefined. The large bound is 2^64.
  if (std::isnan(ms) || ms <= 0.0f) whole = 0;
  else if (ms >= 18446744073709551616.0f) whole = std::numeric_limits<uint64_t>::max();
  else whole = static_cast<uint64_t>(ms);
  // The result is at least 1: 0.25 s gives 250, while 0.0004 s truncates to 0 and becomes 1.
  return whole == 0 ? 1 : whole;
}

std::optional<float> FusedFrame::norm(const std::string& channel) const {
  auto it = coordinates.find(channel);
  // Absent means the frame has no reading for the channel, which differs from a reading of length
  // 0.
  if (it == coordinates.end()) return std::nullopt;
  float sum = 0.0f;
  for (float v : it->second) sum += v * v;
  return std::sqrt(sum);
}

double FusedFrame::timestamp_seconds() const { return seconds_since_epoch(timestamp); }

double seconds_since_epoch(WallClock::time_point time) {
  const auto since = time.time_since_epoch();
  // Times before the epoch read as 0, so callers don't get a negative timestamp.
  if (since < WallClock::duration::zero()) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Whole seconds and the nanosecond remainder are converted apart, so the large count is not
  // first squeezed into a double as nanoseconds.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

RoboticsStatus SensorFusionHub::register_channel(const std::string& name, std::size_t dimension,
                                                 std::optional<float> smoothing, bool optional,
                                                 std::optional<float> max_staleness) {
  if (dimension == 0) return std::unexpected(RoboticsError::zero_dimension(name));
  if (channels_.contains(name)) return std::unexpected(RoboticsError::channel_exists(name));
  // Built aside and stored only at the end, so a refused smoothing or staleness value leaves no
  // channel behind.
  SensorChannel channel(dimension);
  if (smoothing) {
    if (auto ok = channel.set_smoothing(*smoothing); !ok) return std::unexpected(ok.error().with_name(name));
  }
  if (max_staleness) {
    if (*max_staleness <= 0.0f) return std::unexpected(RoboticsError::invalid_staleness(name, *max_staleness));
    channel.max_staleness_ms = staleness_millis(*max_staleness);
  }
  channel.optional = optional;
  channels_.emplace(name, std::move(channel));
  return {};
}

RoboticsStatus SensorFusionHub::calibrate(const std::string& name, std::optional<std::span<const float>> bias,
                                          std::optional<float> scale) {
  auto it = channels_.find(name);
  if (it == channels_.end()) return std::unexpected(RoboticsError::unknown_channel(name));
  SensorChannel& channel = it->second;
  // Checked before either write, so a wrong bias length leaves the scale untouched too.
  if (bias && bias->size() != channel.dimension)
    return std::unexpected(RoboticsError::bias_length(name, channel.dimension, bias->size()));
  if (bias) channel.bias.assign(bias->begin(), bias->end());
  // Bias and scale are replaced independently; an absent argument keeps the current value.
  if (scale) channel.scale = *scale;
  return {};
}

RoboticsStatus SensorFusionHub::configure_smoothing(const std::string& name, std::optional<float> smoothing) {
  auto it = channels_.find(name);
  if (it == channels_.end()) return std::unexpected(RoboticsError::unknown_channel(name));
  // No value turns smoothing off and drops its memory, unlike a new alpha, which restarts it.
  if (!smoothing) {
    it->second.smoothing.reset();
    return {};
  }
  if (auto ok = it->second.set_smoothing(*smoothing); !ok) return std::unexpected(ok.error().with_name(name));
  return {};
}

RoboticsResult<FusedFrame> SensorFusionHub::fuse(const Payload& payloads) {
  return fuse_at(payloads, WallClock::now());
}

RoboticsResult<FusedFrame> SensorFusionHub::fuse_at(const Payload& payloads, WallClock::time_point now) {
  // Check the whole payload first, in the order fusion would meet the faults.
  for (const auto& [name, channel] : channels_) {
    // A present channel must match its dimension even when optional; only its absence is forgiven.
    auto it = payloads.find(name);
    if (it != payloads.end()) {
      if (it->second.size() != channel.dimension)
        return std::unexpected(RoboticsError::payload_length(name, channel.dimension, it->second.size()));
    } else if (!channel.optional) {
      return std::unexpected(RoboticsError::missing_channel(name));
    }
  }
  // Unknown names are reported only after the registered channels have passed.
  for (const auto& entry : payloads)
    if (!channels_.contains(entry.first)) return std::unexpected(RoboticsError::unknown_channel(entry.first));

  FusedFrame frame;
  frame.timestamp = now;
  frame.coordinates.reserve(channels_.size());
  frame.health.reserve(channels_.size());
  for (auto& [name, channel] : channels_) {
    auto it = payloads.find(name);
    if (it == payloads.end()) {
      // A missing optional channel gets a health entry but no coordinates. With a limit it is
      // stale if it never reported or its last reading is too old; without one it is not stale.
      // Its smoothing memory stays for the next reading.
      const bool stale = channel.max_staleness_ms &&
                         (!channel.last_update || exceeds(elapsed(*channel.last_update, now), *channel.max_staleness_ms));
      frame.health.emplace(name, ChannelHealth{stale, true});
      continue;
    }
    const std::vector<float>& raw = it->second;
    std::vector<float> values(channel.dimension);
    for (std::size_t i = 0; i < channel.dimension; ++i) {
      // Bias comes off before scaling: raw 3, bias 1 and scale 2 give 4.
      float v = (raw[i] - channel.bias[i]) * channel.scale;
      if (channel.smoothing) {
        SmoothingState& s = (*channel.smoothing)[i];
        // Alpha weighs the new value: alpha 0.25, previous 4 and new 8 give 2 + 3 = 5. The first
        // reading has nothing to blend with and passes through.
        if (s.primed) v = v * s.alpha + (1.0f - s.alpha) * s.previous;
        s.primed = true;
        // Stores the smoothed value, not the raw one, so older readings fade out gradually.
        s.previous = v;
      }
      values[i] = v;
    }
    // Judges the gap that this reading ends, so it must run before last_update is overwritten, or
    // the gap would be zero. A first reading has no gap and isn't stale.
    const bool stale = channel.max_staleness_ms && channel.last_update &&
                       exceeds(elapsed(*channel.last_update, now), *channel.max_staleness_ms);
    channel.last_update = now;
    frame.coordinates.emplace(name, std::move(values));
    frame.health.emplace(name, ChannelHealth{stale, channel.optional});
  }
  return frame;
}

}  // namespace qn::robotics
