// Process-wide deterministic-execution settings and the seeded generators of
// named random streams.
//
// Thread safety: the settings are loaded once under a one-time guard and are
// read without locking afterwards. Generators are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/rng.h"

namespace qn::tensor {

struct DeterminismSettings {
  std::uint64_t seed = 42;
  bool enabled = false;
  bool reduction = false;
};

// Environment variables of the deterministic mode.
inline constexpr const char* kDeterministicEnv = "VELLIX_DETERMINISTIC";
inline constexpr const char* kDeterministicSeedEnv = "VELLIX_DETERMINISTIC_SEED";
inline constexpr const char* kDeterministicReductionEnv = "VELLIX_DETERMINISTIC_REDUCTION";
inline constexpr const char* kDeterministicActiveEnv = "VELLIX_DETERMINISTIC_ACTIVE";
// Thread count of the shared data-parallel pool.
inline constexpr const char* kNumThreadsEnv = "QUENLITH_NUM_THREADS";

// Reads the settings on the first call (later calls return the same value;
// concurrent first callers wait). When the mode is on it sets the pool's
// thread count to "1" (reduction switch on) and VELLIX_DETERMINISTIC_ACTIVE.
const DeterminismSettings& load_determinism_settings();

// True when deterministic mode and its reduction switch are both on: CPU
// reductions must then keep a fixed, sequential summation order.
bool deterministic_reduction();

// Generator of a named stream: in deterministic mode derived from the base
// seed and the label, otherwise keyed from operating-system entropy.
qn::util::ChaCha12Rng rng_for_label(std::string_view label);

// With an explicit seed, a generator keyed by that seed alone (the settings
// are not loaded); without one, rng_for_label(label).
qn::util::ChaCha12Rng seeded_rng(std::optional<std::uint64_t> seed, std::string_view label);

namespace detail {

// Settings from the raw variable values (nullopt = unset).
DeterminismSettings parse_determinism_settings(const std::optional<std::string>& enabled,
                                               const std::optional<std::string>& seed,
                                               const std::optional<std::string>& reduction);

// The 64-bit seed of a label's stream: SipHash-1-3 (keys 0, 0) of the base
// seed (8 bytes little-endian), the label's bytes and one 0xFF byte.
std::uint64_t label_stream_seed(std::uint64_t base_seed, std::string_view label);

}  // namespace detail

}  // namespace qn::tensor
