#include "theory/pacing.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <limits>
#include <new>

#include "util/panic.h"

namespace {

using Chunks = std::vector<uint64_t>;

TEST(NacciPacing, ChunksFollowTheSequenceAndCutTheLast) {
  struct Case {
    uint64_t order;
    Chunks seeds;
    uint64_t total;
    Chunks chunks;
  };
  const Case cases[] = {
      {2, {1, 1}, 10, {2, 3, 5}},
      {2, {1, 1}, 20, {2, 3, 5, 8, 2}},
      {3, {1, 1, 2}, 10, {4, 6}},
      {4, {1, 1, 2, 4}, 10, {8, 2}},
      {1, {2}, 5, {2, 2, 1}},
      {2, {0, 0}, 4, {1, 1, 2}},      // a zero sum counts as 1
      {2, {5, 1, 1}, 10, {2, 3, 5}},  // only the last `order` seeds count
      {3, {2}, 6, {4, 2}},            // padded in front with ones: (1, 1, 2)
      {2, {1, 1}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::theory::nacci_chunks(c.order, c.seeds, c.total), c.chunks);
}

TEST(NacciPacing, NamedSeedSets) {
  EXPECT_EQ(qn::theory::fibonacci_pacing(10), (Chunks{2, 3, 5}));
  EXPECT_EQ(qn::theory::pack_tribonacci_chunks(10), (Chunks{4, 6}));
  EXPECT_EQ(qn::theory::pack_tetranacci_chunks(10), (Chunks{8, 2}));
  EXPECT_EQ(qn::theory::pack_nacci_chunks(5, 40), (Chunks{6, 11, 21, 2}));
  EXPECT_EQ(qn::theory::pack_nacci_chunks(1, 5), (Chunks{2, 2, 1}));
}

TEST(NacciPacing, OrderZeroPanicsEvenForAnEmptyBudget) {
  EXPECT_THROW(qn::theory::pack_nacci_chunks(0, 0), qn::Panic);
  EXPECT_THROW(qn::theory::nacci_pacing(0, {}, 5), qn::Panic);
}

}  // namespace

namespace {

TEST(NacciPacing, HugeOrdersNeedNoWindowStorage) {
  // Order 2^40: the window is 2^40 - 1 ones and a 2; its first ideal exceeds the budget.
  EXPECT_EQ(qn::theory::pack_nacci_chunks(uint64_t{1} << 40, 1000), (Chunks{1000}));
  EXPECT_EQ(qn::theory::pack_nacci_chunks(3, 100), (Chunks{4, 7, 13, 24, 44, 8}));
}

TEST(NacciPacing, BudgetsNeedingMoreChunksThanMemoryHoldAreRefusedAtOnce) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t order;
    uint64_t total;
  };
  const Case cases[] = {
      {1, kAll},                  // chunks of 2 for ever: 2^63 of them
      {1, uint64_t{1} << 50},     // 2^49 chunks
      {uint64_t{1} << 63, kAll},  // the second ideal wraps to 1 and stays there
  };
  auto peak_rss_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long before = peak_rss_kib();
  for (const auto& c : cases) EXPECT_THROW(qn::theory::pack_nacci_chunks(c.order, c.total), std::bad_alloc);
  // Refused before any chunk is stored, not once memory has run out.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
  // A budget that fits keeps its chunks: 1000 of 2 and the cut last one.
  Chunks twos(1000, 2);
  twos.push_back(1);
  EXPECT_EQ(qn::theory::pack_nacci_chunks(1, 2001), twos);
}

}  // namespace
