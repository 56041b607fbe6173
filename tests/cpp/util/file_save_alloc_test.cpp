// Saves whose allocations fail one at a time: every failure is std::bad_alloc
// and leaves the directory as it was (no temporary beside the target, the old
// target untouched) and no descriptor open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "failing_allocation.h"
#include "util/file_save.h"
#include "util/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qn::test_support::fail_allocation;
using qn::test_support::stop_failing_allocations;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FileSaveAllocation, EveryFailedAllocationLeavesTheDirectoryAsItWas) {
  for (const std::optional<std::string>& old : {std::optional<std::string>{}, std::optional<std::string>{"old"}}) {
    SCOPED_TRACE(old ? "over an existing file" : "a new file");
    qn::testfs::TempDir dir;
    // A name past the short-string size: its temporaries' prefix is allocated.
    const fs::path target = dir.path() / "a-target-with-a-longer-name.txt";
    const std::string_view pieces[] = {"head:", "body", ":tail"};
    std::size_t failures = 0;
    for (std::size_t n = 1; n < 200; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      fs::remove(target);
      if (old) std::ofstream(target) << *old;
      const std::vector<std::string> entries_before = dir.entries();
      const std::size_t fds = open_descriptors();
      bool threw = false;
      fail_allocation(n);
      try {
        (void)qn::util::save_file_whole(target, pieces, "t");
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const bool failed = stop_failing_allocations();
      if (!failed) break;  // the save needed fewer allocations
      EXPECT_EQ(open_descriptors(), fds);
      if (!threw) {
        // The failure was handled inside: the file is the old one or the new.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{target.filename().string()});
        continue;
      }
      ++failures;
      EXPECT_EQ(dir.entries(), entries_before);
      if (old) {
        EXPECT_EQ(read_text(target), *old);
      }
    }
    EXPECT_GT(failures, 0u);
    ASSERT_TRUE(qn::util::save_file_whole(target, pieces, "t"));
    EXPECT_EQ(read_text(target), "head:body:tail");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{target.filename().string()});
  }
}

}  // namespace
