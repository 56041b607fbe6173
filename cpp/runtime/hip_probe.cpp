/*
 * Decides from files on disk whether a HIP runtime is present and turns the visibility variables
 * into a device list. hip_runtime joins the two: it returns the runtime held in the slot, or else
 * detects, builds and stores one. hip_probe_report takes the same path and, when it fails,
 * describes the devices afresh. A stored runtime is not rebuilt, so later changes to the
 * environment do not reach it.
 */
#include "runtime/hip_probe.h"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "util/env.h"
#include "util/text_trim.h"

namespace qn::runtime {

namespace {

constexpr const char* kNotDetected = "HIP runtime not detected; set QUENLITH_FORCE_HIP=1 or install ROCm";

// One run's search: every path is asked for at most once.
class FileSearch {
 public:
  // False means either a missing file or a path already asked for. That is enough because callers
  // stop at the first hit, so a repeated path is known to have failed before.
  bool found(const std::filesystem::path& path) {
    if (!visited_.insert(path.native()).second) return false;
    // stat follows symbolic links, so a dangling link counts as absent.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

 private:
  std::set<std::string> visited_;
};

// The set drops duplicates and the listed order, neither of which matters to an existence test.
// Empty pieces stay: "a::b" gives "", "a" and "b".
std::set<std::string> split_path_list(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(':', start);
    out.insert(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Takes decimal digits after at most one '+': "+7" gives 7, while "", "+", "-1" and the
// overflowing "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The mutex guards runtime, which is null until the first successful detection.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<const HipRuntime> runtime;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

namespace detail {

// The force variable is tested first and skips the file search. Then come the install roots, the
// library directories and last PATH, with a return at the first hit.
bool hip_detect_with_opt(const std::filesystem::path& opt_dir) {
  if (util::env_is_one_of("QUENLITH_FORCE_HIP", {"1", "true", "TRUE"})) return true;
  std::set<std::string> roots;
  for (const char* var : {"ROCM_PATH", "ROCM_HOME", "ROCM_ROOT", "HIP_PATH", "HIP_HOME", "HIP_ROOT"}) {
    if (auto v = util::env_get(var)) roots.insert(*v);
  }
  for (const char* fixed : {"/opt/rocm", "/usr/local/rocm", "/usr/lib/rocm"}) roots.insert(fixed);
  std::error_code ec;
  // With error codes a missing or unreadable directory does not throw; the loop ends and the roots
  // gathered so far are still searched.
  for (std::filesystem::directory_iterator it(opt_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string name = it->path().filename().native();
    if (name.size() >= 4 && name.starts_with("rocm") && util::is_valid_utf8(name)) roots.insert(it->path().native());
  }
  FileSearch search;
  for (const std::string& root : roots) {
    const std::filesystem::path r(root);
    for (const auto& lib : {r / "lib", r / "lib64", r / "hip" / "lib", r / "hip" / "lib64"}) {
      if (search.found(lib / "libamdhip64.so") || search.found(lib / "libhiprtc.so")) return true;
    }
    if (search.found(r / "bin" / "hipcc") || search.found(r / "bin" / "rocminfo")) return true;
  }
  std::set<std::string> lib_dirs;
  for (const char* var :
       {"LD_LIBRARY_PATH", "LIBRARY_PATH", "HIP_LIBRARY_PATH", "HIPLD_LIBRARY_PATH", "ROCM_LIBRARY_PATH"}) {
    if (auto v = util::env_get(var)) lib_dirs.merge(split_path_list(*v));
  }
  for (const std::string& dir : lib_dirs) {
    const std::filesystem::path d(dir);
    if (search.found(d / "libamdhip64.so") || search.found(d / "libhiprtc.so")) return true;
  }
  // PATH is searched for the tools only, not for the libraries.
  if (auto path = util::env_get("PATH")) {
    for (const std::string& dir : split_path_list(*path)) {
      const std::filesystem::path d(dir);
      if (search.found(d / "hipcc") || search.found(d / "rocminfo")) return true;
    }
  }
  return false;
}

}  // namespace detail

bool hip_detect() { return detail::hip_detect_with_opt("/opt"); }

// The second variable is read only when the first yields no value. A first value that lists no
// device still wins and gives an empty list.
std::vector<HipDevice> hip_visible_devices() {
  auto text = util::env_get("ROCM_VISIBLE_DEVICES");
  if (!text) text = util::env_get("HIP_VISIBLE_DEVICES");
  std::vector<HipDevice> out;
  if (!text) return out;
  std::uint32_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text->find(',', start);
    const std::string_view piece =
        std::string_view(*text).substr(start, end == std::string::npos ? std::string_view::npos : end - start);
    const std::string_view trimmed = util::trim_unicode_whitespace(piece);
    if (!trimmed.empty()) {
      // An entry that is not a number takes its position as id, and empty pieces still advance the
      // position: "3,,x" gives ids 3 and 2.
      out.push_back({parse_u32(trimmed).value_or(index), "ROCm-device-" + std::string(trimmed), false});
    }
    if (end == std::string::npos) break;
    start = end + 1;
    ++index;
  }
  return out;
}

std::shared_ptr<const HipRuntime> hip_runtime_cached() {
  std::lock_guard lock(slot().mutex);
  return slot().runtime;
}

// Detection runs outside the lock, so two threads may both do it. The second check under the lock
// keeps the first stored runtime, and both callers get that same object.
std::expected<std::shared_ptr<const HipRuntime>, HipError> hip_runtime() {
  if (auto cached = hip_runtime_cached()) return cached;
  if (!hip_detect()) return std::unexpected(HipError{kNotDetected});
  auto fresh = std::make_shared<HipRuntime>();
  fresh->devices = hip_visible_devices();
  if (fresh->devices.empty()) fresh->devices.push_back({0, "rocm-probe", false});
  std::lock_guard lock(slot().mutex);
  if (!slot().runtime) slot().runtime = std::move(fresh);
  return slot().runtime;
}

HipProbeReport hip_probe_report() {
  const bool detected = hip_detect();
  HipProbeReport report;
  auto runtime = hip_runtime();
  if (runtime) {
    report.devices = (*runtime)->devices;
    report.available = true;
    report.initialized = true;
    return report;
  }
  report.devices = hip_visible_devices();
  // Reached with detected true only if detection succeeded above and then failed inside
  // hip_runtime.
  if (report.devices.empty() && detected) report.devices.push_back({0, "rocm-probe", false});
  report.available = detected;
  report.initialized = false;
  report.error = runtime.error().display();
  return report;
}

}  // namespace qn::runtime
