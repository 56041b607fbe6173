// The sensor fusion hub: named channels with calibration, optional
// exponential smoothing and a staleness limit, fused reading by reading into
// frames of coordinates and per-channel health.
//
// A failing fuse changes nothing: the whole payload (lengths, required
// channels, unknown names) is checked before any channel advances.
//
// Thread safety: plain values; fuse and the configuration calls need
// exclusive access.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kits/robotics/error.h"

namespace qn::robotics {

using WallClock = std::chrono::system_clock;

struct SmoothingState {
  bool primed = false;
  float previous = 0.0f;
  float alpha = 1.0f;
};

struct SensorChannel {
  // Registration defaults: zero bias, scale 1, no smoothing, no staleness
  // limit, never seen, required.
  explicit SensorChannel(std::size_t dimension);

  // Fresh unprimed states of coefficient alpha (0 < alpha <= 1); otherwise
  // InvalidSmoothing with an empty name, which callers fill in.
  RoboticsStatus set_smoothing(float alpha);

  std::vector<float> bias;
  std::optional<std::vector<SmoothingState>> smoothing;
  std::optional<uint64_t> max_staleness_ms;
  std::optional<WallClock::time_point> last_update;
  std::size_t dimension;
  float scale = 1.0f;
  bool optional = false;
};

struct ChannelHealth {
  bool stale = false;
  bool optional = false;
};

struct FusedFrame {
  std::unordered_map<std::string, std::vector<float>> coordinates;
  std::unordered_map<std::string, ChannelHealth> health;
  WallClock::time_point timestamp;

  // Square root of the sum of squares in f32; absent without coordinates.
  std::optional<float> norm(const std::string& channel) const;
  // Seconds since the epoch (whole seconds plus nanoseconds / 1e9); 0 before it.
  double timestamp_seconds() const;
};

// Whole seconds since the epoch plus nanoseconds / 1e9; 0 before the epoch.
double seconds_since_epoch(WallClock::time_point time);

// Payload of one fusion: channel name -> raw reading.
using Payload = std::unordered_map<std::string, std::vector<float>>;

// Whole milliseconds of a positive staleness limit in seconds: value * 1000 in
// f32, truncated, saturating (NaN gives 0), at least 1.
uint64_t staleness_millis(float seconds);

class SensorFusionHub {
 public:
  RoboticsStatus register_channel(const std::string& name, std::size_t dimension, std::optional<float> smoothing,
                                  bool optional, std::optional<float> max_staleness);
  RoboticsStatus calibrate(const std::string& name, std::optional<std::span<const float>> bias,
                           std::optional<float> scale);
  // nullopt switches smoothing off.
  RoboticsStatus configure_smoothing(const std::string& name, std::optional<float> smoothing);
  RoboticsResult<FusedFrame> fuse(const Payload& payloads);
  // The same with an explicit wall-clock time (tests drive staleness with it).
  RoboticsResult<FusedFrame> fuse_at(const Payload& payloads, WallClock::time_point now);

  const std::unordered_map<std::string, SensorChannel>& channels() const { return channels_; }

 private:
  std::unordered_map<std::string, SensorChannel> channels_;
};

}  // namespace qn::robotics
