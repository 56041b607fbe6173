// Dashboard records (named measurements, events with a severity, frames of
// both stamped with a wall-clock time) and the bounded ring of frames whose
// push measures each frame and reports the ingest.
//
// Thread safety: plain values; the ring needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::telemetry {

enum class DashboardSeverity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };
// "info", "warning", "critical".
std::string_view dashboard_severity_name(DashboardSeverity severity);
// The severity of an ASCII-lowercased "info", "warning" or "critical".
std::optional<DashboardSeverity> parse_dashboard_severity(std::string_view text);

struct DashboardMetric {
  std::string name;
  double value = 0.0;  // stored as given, finite or not
  std::optional<std::string> unit;
  std::optional<double> trend;
};

struct DashboardEvent {
  std::string message;
  DashboardSeverity severity = DashboardSeverity::Info;
};

// A wall-clock time point as whole seconds (floored, negative before the
// UNIX epoch) plus nanoseconds in [0, 1e9).
struct DashboardTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static DashboardTime now();
  // The epoch plus `seconds` (minus for negative values), to the nearest
  // nanosecond; nothing when the value is not finite or no time point holds it.
  static std::optional<DashboardTime> from_seconds(double seconds);
  // Signed seconds since the epoch.
  double to_seconds() const;
};

struct DashboardFrame {
  std::vector<DashboardMetric> metrics;  // push order
  std::vector<DashboardEvent> events;    // push order
  DashboardTime timestamp;
};

class DashboardRing {
 public:
  // A capacity of 0 acts as 1.
  explicit DashboardRing(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Drops the oldest frame when full, appends, and reports the op
  // "dashboard_frame_ingest".
  void push(DashboardFrame frame);
  const std::deque<DashboardFrame>& frames() const { return frames_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::deque<DashboardFrame> frames_;  // oldest first
  std::size_t capacity_;
};

}  // namespace qn::telemetry
