/*
 * Builds the robotics errors and renders them as text. Each factory stores a kind and one string,
 * plus the offending float or the two counts where the kind needs them. message() later picks the
 * sentence by kind and fills it from those fields, so a factory and its case there must agree on
 * which fields are set.
 */
#include "kits/robotics/error.h"

#include "util/fmt_float.h"

namespace qn::robotics {

using K = RoboticsError::Kind;

RoboticsError RoboticsError::channel_exists(std::string name) { return {K::ChannelExists, std::move(name)}; }
RoboticsError RoboticsError::unknown_channel(std::string name) { return {K::UnknownChannel, std::move(name)}; }
RoboticsError RoboticsError::zero_dimension(std::string name) { return {K::ZeroDimension, std::move(name)}; }
RoboticsError RoboticsError::missing_channel(std::string name) { return {K::MissingChannel, std::move(name)}; }
RoboticsError RoboticsError::relativity_bridge(std::string m) { return {K::RelativityBridge, std::move(m)}; }
RoboticsError RoboticsError::vision_sync(std::string m) { return {K::VisionSync, std::move(m)}; }
RoboticsError RoboticsError::temporal_feedback(std::string m) { return {K::TemporalFeedback, std::move(m)}; }

// Goes through the private constructor first and then sets value_, which the text-only kinds leave
// at 0.
RoboticsError RoboticsError::invalid_smoothing(std::string name, float value) {
  RoboticsError e(K::InvalidSmoothing, std::move(name));
  e.value_ = value;
  return e;
}

RoboticsError RoboticsError::invalid_staleness(std::string name, float seconds) {
  RoboticsError e(K::InvalidStaleness, std::move(name));
  e.value_ = seconds;
  return e;
}

// message() prints expected_ before got_; both are std::size_t, so swapped arguments would compile
// and only show up in the text.
RoboticsError RoboticsError::payload_length(std::string name, std::size_t expected, std::size_t got) {
  RoboticsError e(K::PayloadLength, std::move(name));
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

RoboticsError RoboticsError::bias_length(std::string name, std::size_t expected, std::size_t got) {
  RoboticsError e(K::BiasLength, std::move(name));
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

// Copies the whole error, so the kind, value and counts survive and only the text changes. On one
// of the three message kinds this would replace the message itself.
RoboticsError RoboticsError::with_name(std::string name) const {
  RoboticsError e = *this;
  e.text_ = std::move(name);
  return e;
}

std::string RoboticsError::message() const {
  // The quoted form serves the channel kinds; the last three cases append text_ unquoted.
  const std::string q = "'" + text_ + "'";
  switch (kind_) {
    case K::ChannelExists: return "sensor channel " + q + " already registered";
    case K::UnknownChannel: return "sensor channel " + q + " is not registered";
    case K::ZeroDimension: return "sensor channel " + q + " must have a non-zero dimension";
    case K::InvalidSmoothing:
      return "smoothing coefficient for channel " + q + " must be in the range (0, 1]; got " +
             util::format_f32_shortest(value_);
    case K::InvalidStaleness:
      return "staleness threshold for channel " + q + " must be positive; got " + util::format_f32_shortest(value_);
    case K::PayloadLength:
      // For channel "imu" with 3 expected and 2 received: payload for channel 'imu' must contain 3
      // values (got 2).
      return "payload for channel " + q + " must contain " + std::to_string(expected_) + " values (got " +
             std::to_string(got_) + ")";
    case K::MissingChannel: return "payload for required channel " + q + " is missing";
    case K::BiasLength:
      return "bias for channel " + q + " must contain " + std::to_string(expected_) + " values (got " +
             std::to_string(got_) + ")";
    case K::RelativityBridge: return "failed to bridge general relativity metric: " + text_;
    case K::VisionSync: return "failed to synchronise vision feedback: " + text_;
    case K::TemporalFeedback: return "temporal feedback trainer error: " + text_;
  }
  // Reached only if kind_ holds none of the enumerators, since each case returns.
  return {};
}

}  // namespace qn::robotics
