// The trainer's record of one step's band split, handed to
// Module::before_band_backward just before the band-wise backward pass.
// A plain value; it owns nothing.
#pragma once

#include <cstdint>

#include "nn/module/gradient_bands.h"

namespace qn::nn {

// Wall-clock time of the system real-time clock.
struct BandSnapshotTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const BandSnapshotTime&, const BandSnapshotTime&) = default;
};

struct BandSnapshot {
  BandSnapshotTime timestamp;
  BandEnergy bands;          // the step's band energies
  std::uint32_t above_k = 0;  // k of the schedule's three band plans
  std::uint32_t here_k = 0;
  std::uint32_t beneath_k = 0;

  // Reads the real-time clock once, copies the energies and reads the k of
  // the schedule's three plans now. Never fails; a clock set back gives an
  // earlier timestamp.
  static BandSnapshot capture(const RoundtableSchedule& schedule, const BandEnergy& bands);

  friend bool operator==(const BandSnapshot&, const BandSnapshot&) = default;
};

}  // namespace qn::nn
