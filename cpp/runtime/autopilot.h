// The runtime autopilot: one BlackCat runtime with a device description and a
// profile name. Before a step it builds the bandit context and asks for
// suggestions; after it, it reports the step, keeps smoothed figures and
// rewrites its profile file ~/.quenlith/profile.d/<key>.prof. File errors are
// never reported; the in-memory state is updated regardless.
//
// Nothing in the system creates one. Thread safety: used on its owner's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/backend.h"
#include "runtime/blackcat.h"

namespace qn::runtime {

enum class AutopilotMode : std::uint8_t { Auto = 0, Hint = 1, Off = 2 };
std::string_view autopilot_mode_name(AutopilotMode mode);

class Autopilot {
 public:
  Autopilot(BlackCatRuntime runtime, std::string profile_key, std::size_t context_dim, DeviceCaps caps,
            AutopilotMode mode);

  std::vector<double> build_context(std::uint32_t batch, std::uint32_t tiles, std::uint32_t depth,
                                    const std::vector<std::pair<std::string, double>>& extras,
                                    double device_load) const;
  const std::map<std::string, std::string>& suggest(std::vector<double> context);
  void report(const StepStats& stats);

  // The profile file of this autopilot's key.
  std::filesystem::path profile_path() const;

  BlackCatRuntime runtime;
  std::string profile_key;
  std::map<std::string, std::string> chosen;
  float step_ms_p50 = 0.0f;
  float mem_mb_p95 = 0.0f;
  float retry_rate = 0.0f;
  std::map<std::string, std::string> suggestions;
  std::size_t context_dim = 0;
  DeviceCaps caps;
  AutopilotMode mode = AutopilotMode::Auto;
};

// home/.quenlith/profile.d, created with its parents on every call (errors
// ignored); home is HOME when set and non-empty, else the user database, else ".".
std::filesystem::path autopilot_profile_dir();

// The profile key with every character that is not an ASCII letter or digit
// (each byte of a multi-byte character) replaced by "_", plus ".prof".
std::string profile_file_name(std::string_view profile_key);

}  // namespace qn::runtime
