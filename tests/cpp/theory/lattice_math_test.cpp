/*
 * Checks a truncated series for pi and a projector that scales a number by a weight, a packing
 * density and the square root of a rank. The series tests rebuild the partial sums with a local
 * loop and demand exact equality, both sequentially and from eight threads. The projector tests
 * pin how construction clamps its inputs, which inputs and weights give zero, and that a
 * MaxwellProjector made from the same rank and weight holds an equal projector.
 */
#include "theory/lattice_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <thread>
#include <vector>

#include "theory/maxwell.h"

namespace {

using qn::theory::kLeechPackingDensity;
using qn::theory::LeechProjector;
using qn::theory::ramanujan_pi;

constexpr double kEps = 2.220446049250313e-16;

// The series driven by its table, without any bound: entry k after k + 1 terms.
std::vector<double> unbounded_partials(std::size_t n, double* last_term = nullptr) {
  std::vector<double> out;
  double sum = 0.0, term = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    sum = (static_cast<double>(k) * 26390.0 + 1103.0) * term + sum;
    // The estimate is the reciprocal of the scaled sum, so the first entry is 1 / (1103 *
    // 0.000288585565...), about 3.14159273, the value expected for one term.
    out.push_back(1.0 / (sum * 0.00028858556522254775));
    const double d = static_cast<double>(k) + 1.0, e = 4.0 * d;
    // For k = 0, e is 4 and the factor is 3 * (2 * 1) * 4 / 24591257856, about 9.8e-10, which is
    // why a few terms settle the result. Regrouping the products may change the rounding, and the
    // tests compare exactly.
    term = ((e - 1.0) * ((e - 2.0) * (e - 3.0)) * e) / ((d * d) * (d * d) * 24591257856.0) * term;
  }
  if (last_term) *last_term = term;
  return out;
}

TEST(RamanujanPi, KnownEstimates) {
  struct Case {
    std::size_t terms;
    double expected;
  };
  const Case cases[] = {
      {0, 3.1415927300133055},  {1, 3.1415927300133055}, {2, 3.1415926535897936},
      {3, 3.141592653589793},   {10, 3.141592653589793}, {41, 3.141592653589793},
      {42, 3.141592653589793},  {100000, 3.141592653589793},
      {std::numeric_limits<std::size_t>::max(), 3.141592653589793},
  };
  for (const Case& c : cases) EXPECT_EQ(ramanujan_pi(c.terms), c.expected) << c.terms;
}

TEST(RamanujanPi, BoundEqualsTheUnboundedSeries) {
  double term_after_bound = 1.0;
  unbounded_partials(qn::theory::kRamanujanMaxTerms, &term_after_bound);
  EXPECT_EQ(term_after_bound, 0.0);  // every later term adds exactly nothing
  const std::vector<double> table = unbounded_partials(80);
  for (std::size_t n = 1; n <= table.size(); ++n) EXPECT_EQ(ramanujan_pi(n), table[n - 1]) << n;
}

TEST(RamanujanPi, ConcurrentCallsAgreeWithSequentialOnes) {
  const std::vector<double> table = unbounded_partials(50);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &table, &mismatches] {
      for (int round = 0; round < 200; ++round) {
        // The value stays within 1 to 50, so table[n - 1] exists; thread 1 starts at n = 14. Each
        // thread writes only its own slot of mismatches, so the counters need no lock.
        const std::size_t n = 1 + static_cast<std::size_t>((round * 7 + t * 13) % 50);
        if (ramanujan_pi(n) != table[n - 1]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(LeechProjector, ConstructionClampsRankAndWeight) {
  struct Case {
    std::size_t rank;
    double weight;
    double sqrt_rank;
    double stored_weight;
  };
  const Case cases[] = {
      {0, -2.0, 1.0, 0.0},
      {1, std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0},
      {9, 0.5, 3.0, 0.5},
      {24, 1.0, std::sqrt(24.0), 1.0},
  };
  for (const Case& c : cases) {
    const LeechProjector p = LeechProjector::create(c.rank, c.weight);
    EXPECT_EQ(p.sqrt_rank, c.sqrt_rank) << c.rank;
    EXPECT_EQ(p.weight, c.stored_weight) << c.rank;
    EXPECT_EQ(p.scale, 1.0);
  }
}

TEST(LeechProjector, Enrichment) {
  const LeechProjector p = LeechProjector::create(24, 1.0);
  EXPECT_EQ(p.enrich(1.0), kLeechPackingDensity * std::sqrt(24.0));
  // The cutoff is inclusive: kEps itself gives zero, the next larger double a positive result.
  EXPECT_EQ(p.enrich(kEps), 0.0);
  EXPECT_GT(p.enrich(std::nextafter(kEps, 1.0)), 0.0);
  EXPECT_EQ(p.enrich(-3.0), 0.0);
  EXPECT_TRUE(std::isnan(p.enrich(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(LeechProjector::create(0, -2.0).enrich(100.0), 0.0);
  // The weight has a cutoff too: 5.0 is far above kEps, yet a weight equal to kEps gives zero.
  LeechProjector tiny = LeechProjector::create(4, kEps);
  EXPECT_EQ(tiny.enrich(5.0), 0.0);
}

TEST(LeechProjector, MaxwellProjectorOwnsOne) {
  const auto m = qn::theory::MaxwellProjector::create(16, 2.5);
  const LeechProjector l = LeechProjector::create(16, 2.5);
  EXPECT_EQ(m.leech().sqrt_rank, l.sqrt_rank);
  EXPECT_EQ(m.leech().weight, l.weight);
  EXPECT_EQ(m.leech().scale, l.scale);
}

TEST(AccumulatorSyncError, DisplayText) {
  EXPECT_EQ(qn::theory::AccumulatorSyncError("peer 3 lost").message(),
            "accumulator synchronization backend failed: peer 3 lost");
}

}  // namespace
