// Process-wide tensor state in a child forked while other threads use it.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/kernel_choice.h"
#include "tensor/tensor.h"
#include "util/fork_while_busy.h"

namespace qn::tensor {
namespace {

TEST(ForkWhileBusy, ChildAsksThePoolsThreadCount) {
  const std::size_t threads = pool_thread_count();
  const std::string failure =
      qn::testfs::fork_while_busy([] { (void)pool_thread_count(); }, [&] { return pool_thread_count() == threads; });
  EXPECT_EQ(failure, "");
}

// A size large enough to be tuned (into the executable's private store) and
// then answered from the process's choice cache, whose lock is held for a
// shorter part of each call than the others: more threads and forks.
TEST(ForkWhileBusy, ChildSelectsACachedCpuKernel) {
  const char* const chosen = select_cpu_kernel(72, 72, 72).name;
  const std::string failure = qn::testfs::fork_while_busy(
      [] { (void)select_cpu_kernel(72, 72, 72); },
      [&] { return std::strcmp(select_cpu_kernel(72, 72, 72).name, chosen) == 0; }, 3, 400);
  EXPECT_EQ(failure, "");
}


// Buffers of 32 MiB and more are kept for reuse after release; threads that
// take one and give it back without touching it hold the keeper's lock most
// of the time.
TEST(ForkWhileBusy, ChildAllocatesALargeBuffer) {
  constexpr std::size_t kLarge = (std::size_t{32} << 20) / sizeof(float);
  // The first one made prepares the keeper (a fork during that is not covered).
  (void)AlignedVec::alloc(kLarge);
  const std::string failure = qn::testfs::fork_while_busy([] { (void)AlignedVec::alloc(kLarge); }, [] {
    AlignedVec v = AlignedVec::alloc(kLarge);
    v.data()[kLarge - 1] = 1.0f;
    return v.size() == kLarge;
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qn::tensor
