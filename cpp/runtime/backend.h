// Backend kinds, their default device capabilities, backend resolution and the
// device report. In this build only the cpu backend has real kernels and a
// ready runtime; the GPU backends report "feature_disabled" and an mps request
// resolves to the cpu.
//
// Thread safety: plain values and pure functions; the events go to the
// process-wide observer slots on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qn::tensor {
class MetaValue;
}

namespace qn::runtime {

enum class BackendKind : std::uint8_t { Wgpu = 0, Mps = 1, Cuda = 2, Hip = 3, Cpu = 4 };

inline constexpr BackendKind kAllBackends[] = {BackendKind::Wgpu, BackendKind::Mps, BackendKind::Cuda,
                                               BackendKind::Hip, BackendKind::Cpu};

// "wgpu", "mps", "cuda", "hip", "cpu".
std::string_view backend_label(BackendKind kind);

// ASCII case-insensitive: "wgpu", "webgpu", "auto" and no label give wgpu;
// "mps"; "cuda"; "hip", "rocm"; "cpu". Anything else gives nullopt.
std::optional<BackendKind> parse_backend_kind(std::optional<std::string_view> label);

// The runtime recommendation text of a backend.
std::string_view backend_reason(BackendKind kind);

struct DeviceCaps {
  BackendKind backend = BackendKind::Cpu;
  bool subgroup = false;
  std::uint32_t lane_width = 1;  // 0 is read as 1 everywhere
  std::uint32_t max_workgroup = 128;
  std::optional<std::uint32_t> shared_mem_per_workgroup;

  static DeviceCaps for_backend(BackendKind kind);

  // max(lane_width, 1).
  std::uint32_t lanes() const { return lane_width == 0 ? 1 : lane_width; }
  std::uint32_t align_workgroup(std::uint32_t size) const;
  // In [0, 1.25]; 0 for a requested size of 0.
  float workgroup_score(std::uint32_t requested) const;
  // (tile, compaction tile) for a column count.
  std::pair<std::uint32_t, std::uint32_t> tile_defaults(std::uint32_t cols) const;

  friend bool operator==(const DeviceCaps&, const DeviceCaps&) = default;
};

// Each given value replaces its field; a lane_width or max_workgroup of 0
// becomes 1, a shared_mem_per_workgroup of 0 makes the field absent.
struct CapsOverrides {
  std::optional<std::uint32_t> lane_width;
  std::optional<bool> subgroup;
  std::optional<std::uint32_t> max_workgroup;
  std::optional<std::uint32_t> shared_mem_per_workgroup;
};
DeviceCaps apply_caps_overrides(DeviceCaps caps, const CapsOverrides& overrides);

enum class MpsHostClass : std::uint8_t { NonMacHost = 0, AppleSiliconMac = 1, IntelMac = 2 };
std::string_view mps_host_class_label(MpsHostClass host);

struct MpsProbe {
  DeviceCaps planner_caps;
  bool feature_enabled = false;
  bool platform_supported = false;
  bool backend_wired = false;
  bool initialized = false;
  MpsHostClass host_class = MpsHostClass::NonMacHost;
  BackendKind recommended_backend = BackendKind::Cpu;

  // The probe of this build: cpu caps, every flag false, a non-Mac host.
  static MpsProbe detect();

  std::string_view status() const;
  bool placeholder() const { return !backend_wired; }
  bool available() const { return platform_supported && feature_enabled && backend_wired; }
  std::string_view planner_route() const;
  std::string_view recommendation() const;
  std::string_view error() const;
};

struct BackendResolution {
  BackendKind requested = BackendKind::Wgpu;
  BackendKind effective = BackendKind::Wgpu;
  std::optional<MpsProbe> mps_probe;  // only for an mps request
};

// mps resolves to cpu with the probe; every other kind to itself. Emits the
// "backend_resolution" op event and its metadata event.
BackendResolution resolve_backend(BackendKind requested);

// One readiness member of a backend: a key suffix and a flag or a text.
struct BackendReportEntry {
  std::string_view suffix;  // "_backend_feature_enabled", ...
  std::optional<bool> flag;
  std::string_view text;  // when flag is absent
};
// The six readiness members in their fixed order.
std::array<BackendReportEntry, 6> backend_report_entries(BackendKind kind);

// The six readiness members of a backend, keys prefix + suffix.
void backend_report_attributes(tensor::MetaValue& data, std::string_view prefix, BackendKind kind);

// Readiness of a backend in this build (the values behind the attributes).
bool backend_feature_enabled(BackendKind kind);
std::string_view backend_runtime_status(BackendKind kind);

struct DeviceReport {
  DeviceCaps caps;
  std::optional<std::uint32_t> requested_workgroup;
  std::optional<std::uint32_t> aligned_workgroup;
  std::optional<float> occupancy_score;
  std::optional<std::uint32_t> preferred_tile;
  std::optional<std::uint32_t> preferred_compaction_tile;
  std::optional<MpsProbe> mps_probe;
  BackendKind requested = BackendKind::Wgpu;
};

struct DeviceReportRequest {
  std::optional<std::uint32_t> workgroup;
  std::optional<std::uint32_t> cols;
  std::optional<std::uint32_t> tile_hint;
  std::optional<std::uint32_t> compaction_hint;
};

// Emits the "backend_device_report" op event and its metadata event.
DeviceReport build_device_report(BackendKind requested, const DeviceCaps& caps,
                                 const std::optional<MpsProbe>& probe, const DeviceReportRequest& request);

namespace detail {
// v aligned into [lane', cap]: lane' when v < lane_width, else min(v, cap);
// rounded up to a multiple of lane'; cap - cap % lane' when above cap; at
// least lane'.
std::uint32_t align_into(std::uint32_t v, std::uint32_t lane_width, std::uint32_t cap);
// Smallest multiple of `step` (>= 1) not below v, saturating at the largest
// multiple that fits.
std::uint32_t round_up(std::uint32_t v, std::uint32_t step);
// a * b saturating at the largest u32.
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b);
}  // namespace detail

}  // namespace qn::runtime
