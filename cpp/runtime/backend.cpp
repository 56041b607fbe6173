/*
 * Turns a backend kind into device limits, and those limits into workgroup and tile sizes that fit
 * the hardware lanes. The size calculations rest on the same saturating integer helpers, which
 * keep results at whole multiples of the lane width without wrapping. Resolution and the device
 * report fill a plain value first and emit their events last, so observers see the finished
 * result. No state is kept between calls.
 */
#include "runtime/backend.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "runtime/heuristic_events.h"
#include "tensor/observe.h"

namespace qn::runtime {

namespace detail {

std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  // One factor is widened before multiplying; a 32-bit product would already have wrapped. 65536 *
  // 65536 is one above the largest value and gives 4294967295.
  const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

std::uint32_t round_up(std::uint32_t v, std::uint32_t step) {
  // This also keeps a step of 0 away from the division below.
  if (step <= 1) return v;
  // For 33 and a step of 32 this is 64 / 32 * 32 = 64. The sum is 64-bit because adding step - 1
  // to a large v could wrap.
  const std::uint64_t r = (static_cast<std::uint64_t>(v) + step - 1) / step * step;
  if (r > std::numeric_limits<std::uint32_t>::max()) {
    // Saturating at the plain maximum would break the multiple: with a step of 32 the result is
    // 4294967264, not 4294967295.
    return std::numeric_limits<std::uint32_t>::max() / step * step;
  }
  return static_cast<std::uint32_t>(r);
}

std::uint32_t align_into(std::uint32_t v, std::uint32_t lane_width, std::uint32_t cap) {
  const std::uint32_t lane = std::max<std::uint32_t>(lane_width, 1);
  std::uint32_t a = v < lane_width ? lane : std::min(v, cap);
  a = round_up(a, lane);
  // Rounding up can overshoot a cap that is not a multiple of the lane. With v and cap at 1000 and
  // a lane of 32, 1000 rounds up to 1024, which is too big, so the result is 1000 - 8 = 992.
  if (a > cap) a = cap - cap % lane;
  // A cap below one lane would leave 0 here, and callers divide by the result; one full lane is
  // the least returned, even above the cap.
  return std::max(a, lane);
}

}  // namespace detail

using detail::round_up;
using detail::sat_mul;

std::string_view backend_label(BackendKind kind) {
  switch (kind) {
    case BackendKind::Wgpu: return "wgpu";
    case BackendKind::Mps: return "mps";
    case BackendKind::Cuda: return "cuda";
    case BackendKind::Hip: return "hip";
    case BackendKind::Cpu: return "cpu";
  }
  return "cpu";
}

std::optional<BackendKind> parse_backend_kind(std::optional<std::string_view> label) {
  if (!label) return BackendKind::Wgpu;
  std::string lower(*label);
  // Lowering by hand touches only A to Z, so the result does not depend on the process locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "wgpu" || lower == "webgpu" || lower == "auto") return BackendKind::Wgpu;
  if (lower == "mps") return BackendKind::Mps;
  if (lower == "cuda") return BackendKind::Cuda;
  if (lower == "hip" || lower == "rocm") return BackendKind::Hip;
  if (lower == "cpu") return BackendKind::Cpu;
  return std::nullopt;
}

std::string_view backend_reason(BackendKind kind) {
  switch (kind) {
    case BackendKind::Wgpu: return "rebuild with the wgpu feature to enable WGPU training kernels";
    case BackendKind::Mps:
      return "mps backend is a placeholder today; use backend='wgpu' on macOS until native MPS kernels are wired";
    case BackendKind::Cuda: return "rebuild with the cuda feature to request CUDA";
    case BackendKind::Hip: return "rebuild with the hip feature to request HIP";
    case BackendKind::Cpu: return "cpu backend is available";
  }
  return "cpu backend is available";
}

DeviceCaps DeviceCaps::for_backend(BackendKind kind) {
  // The values are positional: backend, subgroup, lane width, largest workgroup, shared memory. An
  // absent shared memory size makes tile_defaults skip its memory limit.
  switch (kind) {
    case BackendKind::Wgpu: return {kind, true, 32, 256, std::nullopt};
    case BackendKind::Mps: return {kind, false, 32, 256, std::nullopt};
    case BackendKind::Cuda: return {kind, true, 32, 1024, 98304u};
    case BackendKind::Hip: return {kind, true, 32, 1024, 65536u};
    case BackendKind::Cpu: return {kind, false, 1, 128, std::nullopt};
  }
  return {BackendKind::Cpu, false, 1, 128, std::nullopt};
}

std::uint32_t DeviceCaps::align_workgroup(std::uint32_t size) const {
  const std::uint32_t lane = lanes();
  // The cap is raised to at least one lane, so a device whose largest workgroup is below its lane
  // width still gets a usable size.
  return detail::align_into(size, lane_width, std::max(max_workgroup, lane));
}

float DeviceCaps::workgroup_score(std::uint32_t requested) const {
  if (requested == 0) return 0.0f;
  const std::uint32_t lane = lanes();
  const std::uint32_t maxw = std::max(max_workgroup, lane);
  const std::uint32_t a = align_workgroup(requested);
  // Fullness of the largest workgroup weighs 0.6 and closeness of the request to its aligned size
  // 0.4. With lane 32, maximum 256 and subgroups, a request of 100 aligns to 128: fullness 0.5,
  // distance 28 / 128 = 0.21875, score 0.3125 + 0.3 = 0.6125.
  const float util = static_cast<float>(std::min(a, maxw)) / static_cast<float>(maxw);
  const float dist = std::fabs(static_cast<float>(requested) - static_cast<float>(a)) / static_cast<float>(a);
  float score = (1.0f - std::min(dist, 0.6f)) * 0.4f + util * 0.6f;
  if (subgroup) {
    // Four lanes are neutral, fewer are marked down and five or more earn the full 1.25. The
    // example of 128 has four, so 0.6125 stays; a request of 256 has eight and scores 1.25.
    const float groups = static_cast<float>(std::max<std::uint32_t>(a / lane, 1));
    score *= std::min(groups * 0.25f, 1.25f);
  }
  return std::clamp(score, 0.0f, 1.25f);
}

std::pair<std::uint32_t, std::uint32_t> DeviceCaps::tile_defaults(std::uint32_t cols) const {
  const std::uint32_t lane = lanes();
  const bool wide = lane_width >= 2;
  // The tile starts at the largest power of two not above cols, then each limit below narrows it
  // in turn. For the default cuda caps and 10000 columns it starts at 8192, which the clamp, the
  // lane rounding and the limit of 1024 * 32 leave alone.
  std::uint32_t t = cols == 0 ? 0 : std::bit_floor(cols);
  t = std::clamp<std::uint32_t>(t, 256, 16384);
  if (wide) t = round_up(t, lane);
  t = std::min(t, sat_mul(std::max(max_workgroup, lane), lane));
  // The floor of 128 is itself rounded up to whole lanes, so raising the tile to it keeps the
  // alignment.
  const std::uint32_t m128 = wide ? round_up(128, lane) : 128;
  t = std::max(t, m128);
  if (shared_mem_per_workgroup) {
    // The memory limit allows 8 * lane bytes-worth of units per tile entry: 98304 / 256 = 384
    // brings the cuda example down from 8192 to 384.
    std::uint32_t q = std::max(*shared_mem_per_workgroup / sat_mul(8, lane), lane);
    if (wide) q = std::max(round_up(q, lane), lane);
    t = std::max(std::min(t, q), m128);
  }
  std::uint32_t c = cols > 65536 ? 1024 : cols >= 8193 ? 512 : 256;
  // Compaction starts from its own table and is held to the tile: the example's 512 becomes 384,
  // and the result is 384 for both.
  c = std::min(c, t);
  if (shared_mem_per_workgroup && *shared_mem_per_workgroup < 49152) c = std::min<std::uint32_t>(c, 512);
  c = std::max<std::uint32_t>(c, 128);
  if (wide) c = round_up(c, lane);
  // The last min repeats the limit because the floor and the lane rounding above may have raised
  // the compaction tile again.
  return {t, std::min(std::max(t, lane), c)};
}

DeviceCaps apply_caps_overrides(DeviceCaps caps, const CapsOverrides& o) {
  // An absent override leaves its field alone, so 0 is the one way to ask for the removal of the
  // shared memory limit. The backend kind is not changed by any override.
  if (o.lane_width) caps.lane_width = std::max<std::uint32_t>(*o.lane_width, 1);
  if (o.subgroup) caps.subgroup = *o.subgroup;
  if (o.max_workgroup) caps.max_workgroup = std::max<std::uint32_t>(*o.max_workgroup, 1);
  if (o.shared_mem_per_workgroup) {
    if (*o.shared_mem_per_workgroup == 0) caps.shared_mem_per_workgroup.reset();
    else caps.shared_mem_per_workgroup = *o.shared_mem_per_workgroup;
  }
  return caps;
}

std::string_view mps_host_class_label(MpsHostClass host) {
  switch (host) {
    case MpsHostClass::NonMacHost: return "non-mac-host";
    case MpsHostClass::AppleSiliconMac: return "apple-silicon-mac";
    case MpsHostClass::IntelMac: return "intel-mac";
  }
  return "non-mac-host";
}

MpsProbe MpsProbe::detect() {
  MpsProbe probe;
  probe.planner_caps = DeviceCaps::for_backend(BackendKind::Cpu);
  return probe;
}

std::string_view MpsProbe::status() const {
  // The build is checked before the host, here and in error(), so both give the same first reason
  // when neither condition holds.
  if (!feature_enabled) return "build-feature-disabled";
  return platform_supported ? "placeholder" : "unsupported-host";
}

std::string_view MpsProbe::planner_route() const {
  // This and recommendation() branch on the same field, so the route and the advice cannot
  // disagree.
  return recommended_backend == BackendKind::Wgpu ? "metal-via-wgpu" : "cpu-fallback";
}

std::string_view MpsProbe::recommendation() const {
  if (recommended_backend == BackendKind::Wgpu) return "use backend='wgpu' today; native MPS kernels are not wired yet";
  return "use backend='cpu' today; enable the 'wgpu' feature to route Metal hosts through WGPU";
}

std::string_view MpsProbe::error() const {
  if (!feature_enabled) return "mps feature is not enabled in this build";
  if (!platform_supported) return "mps backend requires a macOS host";
  return "mps backend is a placeholder; kernels are not wired yet";
}

BackendResolution resolve_backend(BackendKind requested) {
  BackendResolution r;
  r.requested = requested;
  r.effective = requested;
  // Only mps is redirected. A cuda request stays cuda even though backend_feature_enabled is false
  // for it, so a caller that needs a runnable backend must check that separately.
  if (requested == BackendKind::Mps) {
    r.effective = BackendKind::Cpu;
    r.mps_probe = MpsProbe::detect();
  }
  tensor::emit_op_event("backend_resolution", {1}, {1});
  emit_backend_resolution_metadata("backend_resolution", r.effective, r.requested, r);
  return r;
}

bool backend_feature_enabled(BackendKind kind) { return kind == BackendKind::Cpu; }

std::string_view backend_runtime_status(BackendKind kind) {
  return kind == BackendKind::Cpu ? "cpu" : "feature_disabled";
}

std::array<BackendReportEntry, 6> backend_report_entries(BackendKind kind) {
  const bool cpu = kind == BackendKind::Cpu;
  // In each entry either the flag is set or it is nullopt and the text counts; the consumer picks
  // the value type by that.
  return {{{"_backend_feature_enabled", backend_feature_enabled(kind), {}},
           {"_backend_real_kernels_compiled", cpu, {}},
           {"_backend_placeholder", kind == BackendKind::Mps, {}},
           {"_backend_runtime_status", std::nullopt, backend_runtime_status(kind)},
           {"_backend_runtime_ready", cpu, {}},
           {"_backend_runtime_recommendation", std::nullopt, backend_reason(kind)}}};
}

void backend_report_attributes(tensor::MetaValue& data, std::string_view prefix, BackendKind kind) {
  for (const BackendReportEntry& e : backend_report_entries(kind)) {
    const std::string key = std::string(prefix) + std::string(e.suffix);
    // This tests whether a flag is present, not whether it is true; a false flag is still written
    // as a bool.
    if (e.flag) data.put_bool(key, *e.flag);
    else data.put_str(key, e.text);
  }
}

DeviceReport build_device_report(BackendKind requested, const DeviceCaps& caps,
                                 const std::optional<MpsProbe>& probe, const DeviceReportRequest& request) {
  DeviceReport report;
  report.caps = caps;
  report.requested = requested;
  report.mps_probe = probe;
  // The workgroup and column parts are independent, and a part that was not requested leaves its
  // report fields absent.
  if (request.workgroup) {
    report.requested_workgroup = request.workgroup;
    report.aligned_workgroup = caps.align_workgroup(*request.workgroup);
    report.occupancy_score = caps.workgroup_score(*request.workgroup);
  }
  if (request.cols) {
    const std::uint32_t cols = *request.cols;
    const bool cpu = caps.backend == BackendKind::Cpu;
    std::uint32_t tile = request.tile_hint.value_or(0);
    // A hint of 0 counts as no hint. These thresholds are separate from tile_defaults: 10000
    // columns on the default cuda caps give 1024 here and 384 there.
    if (tile == 0) tile = cols > 131072 ? 4096 : cols > 65536 ? 2048 : cols > 8192 ? 1024 : cols >= 4097 ? 512 : 256;
    // A lane wider than the usual limit raises the cap, so one lane always fits. On the default
    // cpu caps 100000 columns pick 2048, which the cap brings down to 1024.
    const std::uint32_t cap = std::max<std::uint32_t>(caps.lane_width, cpu ? 1024 : 8192);
    report.preferred_tile = detail::align_into(tile, caps.lane_width, cap);
    std::uint32_t compaction = request.compaction_hint.value_or(0);
    if (compaction == 0) compaction = cols > 65536 ? 1024 : cols >= 8193 ? 512 : 256;
    const std::uint32_t cap2 = std::max<std::uint32_t>(caps.lane_width, cpu ? 1024 : 4096);
    report.preferred_compaction_tile = detail::align_into(compaction, caps.lane_width, cap2);
  }
  tensor::emit_op_event("backend_device_report", {1, 6}, {1, 8});
  emit_backend_device_report_metadata("backend_device_report", report);
  return report;
}

}  // namespace qn::runtime
