// Small numeric helpers shared by layers, round-table metrics and the Maxwell
// projector: Ramanujan's 1/pi series behind one process-wide cache, the Leech
// lattice enrichment of a geodesic magnitude, and the error a gradient
// accumulator's synchronisation backend returns.
//
// Thread safety: ramanujan_pi may be called from any thread (one mutex guards
// the cache). LeechProjector and AccumulatorSyncError are plain values.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace qn::theory {

// Leech lattice packing density pi^12 / 12!.
inline constexpr double kLeechPackingDensity = 0.0019295743094039225;

// Terms after which the series estimate can no longer change: the term factor
// has underflowed to 0.0 by then, so every later partial sum repeats this one.
inline constexpr std::size_t kRamanujanMaxTerms = 41;

// The pi estimate after max(terms, 1) terms of Ramanujan's series. Partial
// results are cached for the life of the process; arguments beyond
// kRamanujanMaxTerms return the last cached value without growing the cache.
double ramanujan_pi(std::size_t terms);

// Scales a non-negative geodesic magnitude by the Leech packing density.
struct LeechProjector {
  double sqrt_rank = 1.0;  // sqrt(max(rank, 1))
  double weight = 0.0;     // max(weight, 0); NaN gives 0
  double scale = 1.0;

  static LeechProjector create(std::size_t rank, double weight);

  // 0 when the geodesic or the weight is at most the f64 epsilon (NaN passes
  // both tests and gives NaN); else ((weight * density) * geodesic * sqrt_rank) * scale.
  double enrich(double geodesic) const;
};

// The failure of a gradient accumulator's synchronisation backend.
class AccumulatorSyncError {
 public:
  explicit AccumulatorSyncError(std::string message) : message_(std::move(message)) {}
  // "accumulator synchronization backend failed: " followed by the backend's text.
  std::string message() const { return "accumulator synchronization backend failed: " + message_; }

 private:
  std::string message_;
};

}  // namespace qn::theory
