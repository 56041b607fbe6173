// The C++ benchmarks' result check: a result that is not close to its
// reference ends the benchmark with status 1 before it is timed.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../benchmarks/cpp/timing.h"

namespace {

// One input to the check that must be refused; the name serves as trace label and as the name
// handed to check_close.
struct Case {
  const char* name;
  std::vector<float> got;
  std::vector<float> reference;
};

TEST(BenchCheckClose, ResultsOffTheReferenceEndTheBenchmark) {
  const Case cases[] = {
      {"one NaN", {1.0f, NAN, 3.0f}, {1.0f, 2.0f, 3.0f}},
      {"all NaN", {NAN, NAN, NAN}, {1.0f, 2.0f, 3.0f}},
      {"NaN reference", {1.0f, 2.0f, 3.0f}, {1.0f, NAN, 3.0f}},
      {"an infinity", {1.0f, 2.0f, INFINITY}, {1.0f, 2.0f, 3.0f}},
      {"one percent off", {1.0f, 2.0f, 3.03f}, {1.0f, 2.0f, 3.0f}},
      {"one value short", {1.0f, 2.0f}, {1.0f, 2.0f, 3.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check runs in a child process, so its exit ends only the child and the loop goes on to
    // the next case. The child must end with status 1 and its stderr must match the pattern.
    EXPECT_EXIT(qn::bench::check_close(c.got, c.reference, c.name, "ref"), testing::ExitedWithCode(1),
                "differs from ref");
  }
}

TEST(BenchCheckClose, TheLargestDifferenceKeepsANaN) {
  struct Pair {
    double largest, value;
    double expected;  // NaN: NaN expected
  };
  // Argument order matters once NaN is involved: comparisons with NaN are false, so std::max(1.0,
  // NAN) would give 1.0 and lose it.
  const Pair pairs[] = {{0.0, 2.0, 2.0}, {2.0, 1.0, 2.0}, {INFINITY, 1.0, INFINITY},
                        {1.0, NAN, NAN},  {NAN, 1.0, NAN}, {NAN, INFINITY, NAN}};
  for (const Pair& p : pairs) {
    const double got = qn::bench::larger_or_nan(p.largest, p.value);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(p.expected)) EXPECT_TRUE(std::isnan(got)) << p.largest << " " << p.value;
    else EXPECT_EQ(got, p.expected) << p.largest << " " << p.value;
  }
}

TEST(BenchCheckClose, ResultsWithinTheToleranceGoOn) {
  const std::vector<float> reference{1.0f, -2.0f, 3.0f}, got{1.0f, -2.0001f, 3.0002f};
  // The relative errors here are about 0.00005 and 0.00007. A refusal would exit the whole test
  // program, so returning from both calls is the result being tested.
  qn::bench::check_close(got, reference, "close", "ref");
  qn::bench::check_close(reference, reference, "equal", "ref");
  SUCCEED();
}

}  // namespace
