// A fixture for tests whose children run in fresh processes: death tests in
// the "threadsafe" style, which starts the test executable anew for each
// child instead of forking the test's own (possibly threaded) process. The
// style is set for the test and restored after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qn::test_support {

class ThreadsafeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }

 private:
  std::string saved_style_;
};

}  // namespace qn::test_support
