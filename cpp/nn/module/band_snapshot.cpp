/*
 * Stamps a step's band energies with the wall-clock time and the k of each plan, by value, so
 * later schedule changes leave the record untouched.
 */
#include "nn/module/band_snapshot.h"

#include <time.h>

namespace qn::nn {

BandSnapshot BandSnapshot::capture(const RoundtableSchedule& schedule, const BandEnergy& bands) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  BandSnapshot out;
  out.timestamp = {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
  out.bands = bands;
  out.above_k = schedule.above.k;
  out.here_k = schedule.here.k;
  out.beneath_k = schedule.beneath.k;
  return out;
}

}  // namespace qn::nn
