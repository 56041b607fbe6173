// RoboticsError: the one error of the robotics kit. Each variant displays a
// fixed text filled from its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace qn::robotics {

class RoboticsError {
 public:
  enum class Kind : uint8_t {
    ChannelExists,
    UnknownChannel,
    ZeroDimension,
    InvalidSmoothing,
    InvalidStaleness,
    PayloadLength,
    MissingChannel,
    BiasLength,
    RelativityBridge,
    VisionSync,
    TemporalFeedback,
  };

  static RoboticsError channel_exists(std::string name);
  static RoboticsError unknown_channel(std::string name);
  static RoboticsError zero_dimension(std::string name);
  static RoboticsError invalid_smoothing(std::string name, float value);
  static RoboticsError invalid_staleness(std::string name, float seconds);
  static RoboticsError payload_length(std::string name, std::size_t expected, std::size_t got);
  static RoboticsError missing_channel(std::string name);
  static RoboticsError bias_length(std::string name, std::size_t expected, std::size_t got);
  static RoboticsError relativity_bridge(std::string message);
  static RoboticsError vision_sync(std::string message);
  static RoboticsError temporal_feedback(std::string message);

  Kind kind() const { return kind_; }
  // The channel name, or the message of the three message variants.
  const std::string& text() const { return text_; }
  // The same error for another channel (InvalidSmoothing raised without one).
  RoboticsError with_name(std::string name) const;
  std::string message() const;

 private:
  RoboticsError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  float value_ = 0.0f;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
};

template <class T>
using RoboticsResult = std::expected<T, RoboticsError>;
using RoboticsStatus = std::expected<void, RoboticsError>;

}  // namespace qn::robotics
