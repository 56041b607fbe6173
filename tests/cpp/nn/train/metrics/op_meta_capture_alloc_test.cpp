// Taking the trainer's op-metadata capture while allocations fail one at a
// time: a failure is std::bad_alloc, leaves the capture free for the next
// epoch and the observer installed before it in place.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "failing_allocation.h"
#include "nn/train/metrics/op_meta_capture.h"

namespace qn::nn {
namespace {

using test_support::fail_allocation;
using test_support::stop_failing_allocations;

int g_forwarded = 0;
bool wants_all(const void*) { return true; }

TEST(OpMetaCaptureAllocation, AFailedInstallLeavesTheCaptureFreeAndThePreviousObserver) {
  auto observer = tensor::make_op_metadata_observer([](const tensor::OpMetadataEvent&) { ++g_forwarded; });
  const tensor::ObserverDemand demand{&wants_all, &g_forwarded};
  const auto before = tensor::exchange_op_metadata_observer(observer, demand);
  std::size_t failures = 0;
  for (std::size_t n = 1; n < 100; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::optional<tensor::Result<OpMetaCapture>> capture;
    fail_allocation(n);
    try {
      capture.emplace(OpMetaCapture::install());
    } catch (const std::bad_alloc&) {
    }
    const bool failed = stop_failing_allocations();
    capture.reset();
    if (!failed) break;
    ++failures;
    const auto installed = tensor::exchange_op_metadata_observer(observer, demand);
    EXPECT_EQ(installed.observer, observer);
    EXPECT_EQ(installed.demand.context, &g_forwarded);
    auto next = OpMetaCapture::install();
    EXPECT_TRUE(next) << "the next epoch takes the capture";
  }
  EXPECT_GT(failures, 0u);
  const auto after = tensor::exchange_op_metadata_observer(before.observer, before.demand);
  EXPECT_EQ(after.observer, observer);
}

}  // namespace
}  // namespace qn::nn
