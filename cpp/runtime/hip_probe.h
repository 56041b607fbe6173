// The HIP runtime probe: whether a ROCm/HIP runtime is installed and which
// devices the process may use, from files on disk and the device-visibility
// variables; no ROCm library is loaded. The first successful detection stays
// in a process-wide slot; failures are not kept.
//
// Thread safety: detection runs without locks; the slot takes its mutex only
// to read or store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn::runtime {

struct HipDevice {
  std::uint32_t id = 0;
  std::string name;
  bool multi_node = false;
  friend bool operator==(const HipDevice&, const HipDevice&) = default;
};

struct HipRuntime {
  std::vector<HipDevice> devices;
};

struct HipError {
  std::string message;
  std::string display() const { return "Other: " + message; }
};

struct HipProbeReport {
  bool available = false;
  bool initialized = false;
  std::vector<HipDevice> devices;
  std::optional<std::string> error;
};

// True when QUENLITH_FORCE_HIP is "1", "true" or "TRUE", or a runtime file is
// found under the ROCm roots, the library-path directories or PATH.
bool hip_detect();
std::vector<HipDevice> hip_visible_devices();
std::expected<std::shared_ptr<const HipRuntime>, HipError> hip_runtime();
std::shared_ptr<const HipRuntime> hip_runtime_cached();
HipProbeReport hip_probe_report();

namespace detail {
// hip_detect with the directory scanned for "rocm*" installations given.
bool hip_detect_with_opt(const std::filesystem::path& opt_dir);
}  // namespace detail

}  // namespace qn::runtime
