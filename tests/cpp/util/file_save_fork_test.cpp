// Whole-file saves in a child forked while other threads save.
#include <string>

#include <gtest/gtest.h>

#include "util/file_save.h"
#include "util/fork_while_busy.h"
#include "util/temp_dir.h"

namespace qn::util {
namespace {

TEST(FileSaveFork, ChildForkedWhileOtherThreadsSaveCanSave) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator takes locks that a fork does not wait for: a
  // child forked while another thread allocates can wait for one of them.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  // Each save records its temporary in a process-wide set under a lock;
  // the lock is held only briefly, so many forks are needed to meet it held.
  const qn::testfs::TempDir dir;
  ASSERT_TRUE(save_file_whole(dir.file("first"), "x", "tmp").has_value());  // the set's first use
  const std::string failure = qn::testfs::fork_while_busy(
      [&] {
        thread_local const std::string target = dir.file("busy" + std::to_string(gettid()));
        (void)save_file_whole(target, "busy", "tmp");
      },
      [&] { return save_file_whole(dir.file("child" + std::to_string(getpid())), "child", "tmp").has_value(); }, 2, 600);
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qn::util
