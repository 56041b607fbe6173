/*
 * Computes pi estimates from a cached series and scales geodesic magnitudes by a lattice density.
 * ramanujan_pi clamps the request, extends the shared cache under its mutex and reads one entry,
 * while LeechProjector keeps no shared state.
 */
#include "theory/lattice_math.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace qn::theory {

namespace {

constexpr double kF64Epsilon = 2.220446049250313e-16;

// Partial sums of sum_k a_k (1103 + 26390 k), a_k = (4k)! / ((k!)^4 396^(4k)).
struct RamanujanCache {
  std::mutex mutex;
  std::vector<double> partials;  // entry k: the estimate after k + 1 terms
  double sum = 0.0;
  double term = 1.0;
  const double divisor = 24591257856.0;              // 396^4
  const double prefactor = 0.00028858556522254775;   // 2 sqrt(2) / 9801

  void extend_to(std::size_t n) {
    while (partials.size() < n) {
      const double k = static_cast<double>(partials.size());
      // The sum must take the current term before the term advances. The first pass gives 1103 *
      // prefactor, whose reciprocal is about 3.1415927.
      sum = (k * 26390.0 + 1103.0) * term + sum;
      partials.push_back(1.0 / (sum * prefactor));
      const double d = k + 1.0;
      const double e = 4.0 * d;
      // Multiplies by a_(k+1) / a_k, so no factorial is formed; the first ratio is 24 / 396^4.
      term = ((e - 1.0) * ((e - 2.0) * (e - 3.0)) * e) / ((d * d) * (d * d) * divisor) * term;
    }
  }
};

RamanujanCache& ramanujan_cache() {
  static RamanujanCache* cache = new RamanujanCache();  // never freed: callers may run at exit
  return *cache;
}

}  // namespace

double ramanujan_pi(std::size_t terms) {
  const std::size_t n = std::clamp<std::size_t>(terms, 1, kRamanujanMaxTerms);
  RamanujanCache& cache = ramanujan_cache();
  // The lock also covers the read, since another caller's push_back may move the vector's storage.
  std::lock_guard lock(cache.mutex);
  cache.extend_to(n);
  return cache.partials[n - 1];
}

LeechProjector LeechProjector::create(std::size_t rank, double weight) {
  LeechProjector p;
  p.sqrt_rank = std::sqrt(static_cast<double>(std::max<std::size_t>(rank, 1)));
  p.weight = weight > 0.0 ? weight : 0.0;
  return p;
}

double LeechProjector::enrich(double geodesic) const {
  if (geodesic <= kF64Epsilon || weight <= kF64Epsilon) return 0.0;
  return ((weight * kLeechPackingDensity) * geodesic * sqrt_rank) * scale;
}

}  // namespace qn::theory
