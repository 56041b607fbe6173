// Every test of this executable runs with the deterministic mode on, so twin
// agents of equal dimensions draw the same streams.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DeterministicEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setenv("VELLIX_DETERMINISTIC", "1", 1); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new DeterministicEnvironment);

}  // namespace
