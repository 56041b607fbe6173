#include "util/file_save.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qn::util::FileSaveError;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileSave, PiecesAreWrittenInOrderAndReplaceTheFileKeepingItsMode) {
  qn::testfs::TempDir dir;
  const fs::path target = dir.path() / "out.txt";
  std::string large(300000, 'z');
  const std::string_view pieces[] = {"head:", "", large, ":tail"};
  ASSERT_TRUE(qn::util::save_file_whole(target, pieces, "t"));
  EXPECT_EQ(read_text(target), "head:" + large + ":tail");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(qn::util::save_file_whole(target, "second", "t"));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0604u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.txt"});
}

// Files of a MB and more have their blocks reserved before the write: the
// result is exactly the bytes given, whether it replaces a larger or a
// smaller file, and no temporary is left.
TEST(FileSave, LargeFilesReplaceLargerAndSmallerOnes) {
  qn::testfs::TempDir dir;
  const fs::path target = dir.path() / "big.bin";
  const std::size_t sizes[] = {(6u << 20) + 3, 100, (1u << 20) - 1, 1u << 20, (5u << 20) + 1, 2u << 20};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    std::string body(sizes[i] - 2, static_cast<char>('a' + i));
    const std::string_view pieces[] = {"<", body, ">"};
    ASSERT_TRUE(qn::util::save_file_whole(target, pieces, "t"));
    EXPECT_EQ(read_text(target), "<" + body + ">");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.bin"});
  }
}

TEST(FileSave, ASymbolicLinkStandsForItsFile) {
  qn::testfs::TempDir dir;
  const fs::path real = dir.write("real.txt", "old");
  fs::create_symlink("real.txt", dir.path() / "link.txt");
  ASSERT_TRUE(qn::util::save_file_whole(dir.path() / "link.txt", "new", "t"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(read_text(real), "new");
}

TEST(FileSave, FailuresNameTheirStepAndLeaveNothing) {
  qn::testfs::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  const struct {
    const char* what;
    fs::path target;
    int err;
    FileSaveError::Step step;
  } cases[] = {
      {"a missing directory", dir.path() / "no" / "f", ENOENT, FileSaveError::Step::Create},
      {"a directory as target", dir.path() / "sub", EISDIR, FileSaveError::Step::Target},
      {"an empty path", fs::path(), ENOENT, FileSaveError::Step::Target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = qn::util::save_file_whole(c.target, "x", "t");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().err, c.err);
    EXPECT_EQ(got.error().step, c.step);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir.path() / "sub"));
}

TEST(FileRead, WholeFilesAndTheirFailures) {
  qn::testfs::TempDir dir;
  std::string text(200000, 'q');
  text += "end";
  const fs::path p = dir.write("f.txt", text);
  EXPECT_EQ(qn::util::read_file_whole(p).value(), text);
  EXPECT_EQ(qn::util::read_file_whole(dir.write("empty", "")).value(), "");
  const auto missing = qn::util::read_file_whole(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_FALSE(missing.error().opened);
  const auto directory = qn::util::read_file_whole(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().err, EISDIR);
  EXPECT_TRUE(directory.error().opened);
}

}  // namespace
