/*
 * Converts dashboard severities and wall-clock times, and stores frames in a bounded ring. Times
 * are kept as floored seconds plus a non-negative nanosecond part, a form that now and
 * from_seconds both establish and to_seconds relies on. DashboardRing::push measures a frame
 * before moving it into the ring, then sends the op event and the metadata event.
 */
#include "telemetry/dashboard.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "telemetry/core_events.h"
#include "tensor/observe.h"

namespace qn::telemetry {

std::string_view dashboard_severity_name(DashboardSeverity severity) {
  switch (severity) {
    case DashboardSeverity::Info: return "info";
    case DashboardSeverity::Warning: return "warning";
    case DashboardSeverity::Critical: return "critical";
  }
  // Reached just for a value outside the three enumerators, such as one cast from an integer.
  return "info";
}

std::optional<DashboardSeverity> parse_dashboard_severity(std::string_view text) {
  if (text == "info") return DashboardSeverity::Info;
  if (text == "warning") return DashboardSeverity::Warning;
  if (text == "critical") return DashboardSeverity::Critical;
  return std::nullopt;
}

DashboardTime DashboardTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  // Division truncates towards zero, so a time before the epoch leaves a negative rest: -1 ns
  // gives 0 and -1, turned into -1 s and 999999999 ns.
  if (rest < 0) rest += 1000000000, --seconds;
  return DashboardTime{seconds, static_cast<std::uint32_t>(rest)};
}

std::optional<DashboardTime> DashboardTime::from_seconds(double value) {
  // 2^63 is exactly representable; every magnitude below it has whole seconds.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(value) || std::fabs(value) >= kLimit) return std::nullopt;
  const double magnitude = std::fabs(value);
  double whole = std::floor(magnitude);
  double nanos = std::nearbyint((magnitude - whole) * 1e9);
  // Rounding can reach a full second: 1.9999999999 gives 1e9 nanoseconds, which carry over to 2 s
  // and 0 ns.
  if (nanos >= 1e9) {
    whole += 1.0;
    nanos = 0.0;
  }
  if (whole >= kLimit) return std::nullopt;
  auto seconds = static_cast<std::int64_t>(whole);
  auto ns = static_cast<std::uint32_t>(nanos);
  if (value < 0.0 && (seconds != 0 || ns != 0)) {
    // Before the epoch: floor the seconds, keep the nanoseconds positive.
    seconds = -seconds;
    // For -1.25 the magnitude is 1 s and 250000000 ns; this yields -2 s and 750000000 ns, and
    // to_seconds adds them back to -1.25.
    if (ns != 0) {
      --seconds;
      ns = 1000000000u - ns;
    }
  }
  return DashboardTime{seconds, ns};
}

double DashboardTime::to_seconds() const { return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9; }

void DashboardRing::push(DashboardFrame frame) {
  std::uint64_t finite = 0, info = 0, warning = 0, critical = 0;
  double max_abs = 0.0;
  for (const DashboardMetric& m : frame.metrics) {
    // One NaN or infinity would spoil the maximum, so such values are left out of it but stay in
    // the frame.
    if (!std::isfinite(m.value)) continue;
    ++finite;
    max_abs = std::max(max_abs, std::fabs(m.value));
  }
  for (const DashboardEvent& e : frame.events) {
    if (e.severity == DashboardSeverity::Info) ++info;
    else if (e.severity == DashboardSeverity::Warning) ++warning;
    else ++critical;
  }
  // Taken before the move below, which leaves frame without dependable sizes.
  const std::size_t metrics = frame.metrics.size(), events = frame.events.size();
  if (frames_.size() >= capacity_) frames_.pop_front();
  frames_.push_back(std::move(frame));
  constexpr std::string_view kOp = "dashboard_frame_ingest";
  tensor::emit_op_event(kOp, {metrics, events}, {frames_.size()});
  emit_dashboard_frame_ingest_metadata(kOp, capacity_, frames_.size(), metrics, events, finite, max_abs, info,
                                       warning, critical);
}

}  // namespace qn::telemetry
