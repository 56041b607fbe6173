/*
 * Turns three environment variables into one process-wide settings value and builds random
 * generators from it. Raw strings pass through parsers that touch no global state;
 * load_determinism_settings runs them once, exports the resulting thread count and active flag
 * back to the environment, and keeps the result for later readers. A pool sees the thread count
 * only if the settings were loaded before it was created.
 */
#include "tensor/kernels/determinism.h"

#include <mutex>
#include <vector>

#include "util/env.h"

namespace qn::tensor {

namespace {

// Unset means off, and so do these five exact spellings; another set value, such as "no" or
// "FALSE", turns the mode on.
bool parse_enabled(const std::optional<std::string>& v) {
  if (!v) return false;
  for (const char* off : {"0", "false", "False", "off", "OFF"}) {
    if (*v == off) return false;
  }
  return true;
}

// Unsigned decimal with an optional leading '+'; anything else, or overflow,
// yields nullopt.
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, because the product would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit to
    // 1844674407370955160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The default is the reverse of parse_enabled: a set value outside the five "on" spellings is
// false. So "yes" enables the mode but switches reduction off.
std::optional<bool> parse_switch(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  for (const char* on : {"1", "true", "True", "on", "ON"}) {
    if (*v == on) return true;
  }
  return false;
}

}  // namespace

namespace detail {

DeterminismSettings parse_determinism_settings(const std::optional<std::string>& enabled,
                                               const std::optional<std::string>& seed,
                                               const std::optional<std::string>& reduction) {
  DeterminismSettings s;
  s.enabled = parse_enabled(enabled);
  if (seed) {
    // A malformed or overflowing seed, such as "-1", silently keeps the default 42.
    if (auto parsed = parse_u64(*seed)) s.seed = *parsed;
  }
  // An unset switch follows the mode. A set one can be true while the mode is off, which is why
  // deterministic_reduction tests both flags.
  s.reduction = parse_switch(reduction).value_or(s.enabled);
  return s;
}

std::uint64_t label_stream_seed(std::uint64_t base_seed, std::string_view label) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(8 + label.size() + 1);
  // Shifting fixes the byte order on every host: seed 42 with label "ab" hashes the 11 bytes 2A,
  // seven 00, 61, 62, FF.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(base_seed >> (8 * i)));
  for (char ch : label) bytes.push_back(static_cast<std::uint8_t>(ch));
  bytes.push_back(0xFF);
  return qn::util::siphash13(bytes, 0, 0);
}

}  // namespace detail

const DeterminismSettings& load_determinism_settings() {
  static DeterminismSettings settings;
  static std::once_flag once;
  // Completion of call_once makes the write to settings visible to each caller, so the return
  // needs no lock.
  std::call_once(once, [] {
    using qn::util::env_get;
    DeterminismSettings s = detail::parse_determinism_settings(
        env_get(kDeterministicEnv), env_get(kDeterministicSeedEnv),
        env_get(kDeterministicReductionEnv));
    if (s.enabled) {
      // A pool created from now on runs one thread, so that summation
      // orders do not depend on the machine.
      if (s.reduction) qn::util::env_set(kNumThreadsEnv, "1");
      qn::util::env_set(kDeterministicActiveEnv, "1");
    }
    settings = s;
  });
  return settings;
}

bool deterministic_reduction() {
  const DeterminismSettings& s = load_determinism_settings();
  return s.enabled && s.reduction;
}

qn::util::ChaCha12Rng rng_for_label(std::string_view label) {
  const DeterminismSettings& s = load_determinism_settings();
  if (s.enabled) {
    // Nothing counts the calls, so asking twice for one label restarts the same stream.
    return qn::util::ChaCha12Rng::from_u64(detail::label_stream_seed(s.seed, label));
  }
  return qn::util::ChaCha12Rng::from_entropy();
}

qn::util::ChaCha12Rng seeded_rng(std::optional<std::uint64_t> seed, std::string_view label) {
  // The label plays no part here: two labels given the same seed get the same stream.
  if (seed) return qn::util::ChaCha12Rng::from_u64(*seed);
  return rng_for_label(label);
}

}  // namespace qn::tensor
