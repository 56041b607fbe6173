// A psi run while the calling thread's allocations fail one at a time: each
// failure is an exception of the run (std::bad_alloc, or the spawn panic),
// never the end of the process, and the run after it gives the usual result.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#define QN_FAILING_ALLOCATION_ELSEWHERE  // the replacements live in another source of this executable
#include "failing_allocation.h"
#include "nn/psi/run.h"
#include "psi_test_support.h"
#include "util/panic.h"

namespace qn::nn::psi {
namespace {

using test_support::fail_allocation;
using test_support::stop_failing_allocations;

using psi_test::small_config;

std::vector<PsiBranchState> small_branches() {
  PsiBranchState alpha{"alpha"};
  alpha.gamma = 1.1;
  return {PsiBranchState{"beta"}, alpha};
}

TEST(PsiRunAllocation, AFailedAllocationWhileTheStagesStartIsAnExceptionOfTheRun) {
  const PsiSynchroResult expected = PsiSynchro::run(small_config(), small_branches());
  std::size_t failures = 0;
  for (std::size_t n = 1; n < 400; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const PsiSynchroConfig config = small_config();
    std::vector<PsiBranchState> branches = small_branches();
    fail_allocation(n);
    try {
      (void)PsiSynchro::run(config, std::move(branches));
    } catch (const std::bad_alloc&) {
    } catch (const Panic&) {
    }
    if (!stop_failing_allocations()) break;  // the run made fewer than n allocations
    ++failures;
  }
  EXPECT_GT(failures, 0u);
  const PsiSynchroResult again = PsiSynchro::run(small_config(), small_branches());
  ASSERT_EQ(again.heatmaps.size(), expected.heatmaps.size());
  for (std::size_t i = 0; i < again.heatmaps.size(); ++i)
    EXPECT_EQ(again.heatmaps[i].branch_id, expected.heatmaps[i].branch_id);
}

}  // namespace
}  // namespace qn::nn::psi
