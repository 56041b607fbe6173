// The environment helpers in a child forked while other threads use them.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/env.h"
#include "util/fork_while_busy.h"

namespace qn::util {
namespace {

TEST(EnvFork, ChildForkedWhileOtherThreadsReadAndSetVariablesCanUseThem) {
  // The helpers' first use (at the first operation, in a Python process)
  // prepares them for forks; a fork during that first use is not covered.
  (void)env_get("PATH");
  const std::string failure = qn::testfs::fork_while_busy(
      [] {
        // Alternately read and set, so that forks find the lock held by both.
        thread_local unsigned turn = 0;
        if (++turn % 2) (void)env_get("PATH");
        else env_set("QN_ENV_FORK_TEST", "1");
      },
      [] {
        env_set("QN_ENV_FORK_TEST", "child");
        return env_get("QN_ENV_FORK_TEST") == std::optional<std::string>("child");
      });
  env_unset("QN_ENV_FORK_TEST");
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qn::util
