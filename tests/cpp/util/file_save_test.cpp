#include "util/file_save.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/temp_dir.h"
#include "util/utf8.h"
#include "util/test_locales.h"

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

// A link whose file does not exist yet gets that file, as writing through the
// link would; the link stays a link. Relative links are read against their
// own directory, also along a chain.
TEST(FileSave, ALinkToAMissingFileCreatesThatFile) {
  qn::testfs::TempDir dir;
  fs::create_directory(dir.path() / "data");
  fs::create_directory(dir.path() / "links");
  const struct {
    const char* what;
    fs::path link;
    fs::path points_to;  // the link's text
    fs::path created;
  } cases[] = {
      {"relative", dir.path() / "links" / "rel", "../data/a.bin", dir.path() / "data" / "a.bin"},
      {"absolute", dir.path() / "links" / "abs", dir.path() / "data" / "b.bin", dir.path() / "data" / "b.bin"},
      {"through another link", dir.path() / "links" / "chain", "rel2", dir.path() / "data" / "c.bin"},
  };
  fs::create_symlink("../data/c.bin", dir.path() / "links" / "rel2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_symlink(c.points_to, c.link);
    ASSERT_TRUE(qn::util::save_file_whole(c.link, "body", "t"));
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(read_text(c.created), "body");
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"data", "links"}));
  // A loop of links is refused and leaves both links.
  fs::create_symlink("loop2", dir.path() / "loop1");
  fs::create_symlink("loop1", dir.path() / "loop2");
  const auto looped = qn::util::save_file_whole(dir.path() / "loop1", "x", "t");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().err, ELOOP);
  EXPECT_EQ(looped.error().step, FileSaveError::Step::Target);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop1"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop2"));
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
      // Not the file named by the part before the NUL.
      {"a name holding a NUL byte", dir.path() / std::string("cut\0off", 7), EINVAL, FileSaveError::Step::Target},
      {"a directory name holding a NUL byte", dir.path() / std::string("sub\0x", 5) / "f", EINVAL,
       FileSaveError::Step::Target},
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

// The temporary's name keeps plain digits when the program has made a locale
// with digit grouping its global C++ locale: the failed create names it, and
// its pid, counter and random part read back as parse_temp_name expects.
TEST(FileSave, TemporaryNamesIgnoreTheGlobalLocale) {
  const std::optional<std::locale> grouping = qn::testlocale::grouping_locale();
  if (!grouping) GTEST_SKIP() << "no installed locale with digit grouping";
  qn::testfs::TempDir dir;
  const fs::path target = dir.path() / "no" / "data.json";
  const std::locale previous = std::locale::global(*grouping);
  std::vector<std::string> temps;
  for (int i = 0; i < 1100; ++i) {  // counters past 999 too
    const auto got = qn::util::save_file_whole(target, "x", "json");
    if (got || got.error().step != FileSaveError::Step::Create) break;
    temps.push_back(fs::path(got.error().what.substr(std::string("create ").size())).filename().string());
  }
  std::locale::global(previous);
  ASSERT_EQ(temps.size(), 1100u);
  const std::string prefix = "data.json.tmp." + std::to_string(::getpid()) + ".";
  for (const std::string& temp : {temps.front(), temps.back()}) {
    EXPECT_TRUE(temp.starts_with(prefix)) << temp;
    const auto parsed = qn::util::parse_temp_name(temp, target, "json");
    ASSERT_TRUE(parsed) << temp;
    EXPECT_EQ(parsed->pid, ::getpid());
  }
}

mode_t kind_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & S_IFMT;
}

// Device nodes of the test's own (the null and full memory devices' numbers)
// are written straight and stay devices; the full one reports its own error.
TEST(FileSave, ADeviceIsWrittenInPlaceAndStaysADevice) {
  qn::testfs::TempDir dir;
  const struct {
    const char* name;
    unsigned minor;
    int err;  // 0: the save succeeds
  } cases[] = {
      {"null", 3, 0},
      {"full", 7, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path node = dir.char_device(c.name, 1, c.minor);
    if (node.empty()) GTEST_SKIP() << "mknod not allowed here: " << std::strerror(errno);
    const fs::path link = dir.path() / (std::string(c.name) + ".link");
    fs::create_symlink(c.name, link);
    for (const fs::path& target : {node, link}) {
      SCOPED_TRACE(target.filename().string());
      const auto got = qn::util::save_file_whole(target, "bytes", "t");
      if (c.err == 0) {
        EXPECT_TRUE(got);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().err, c.err);
        EXPECT_EQ(got.error().step, FileSaveError::Step::Write);
        EXPECT_EQ(got.error().what, "write " + node.string());
        EXPECT_EQ(qn::util::os_error_text(got.error().err), "No space left on device (os error 28)");
      }
      EXPECT_EQ(kind_of(node), static_cast<mode_t>(S_IFCHR));
      EXPECT_EQ(kind_of(link), static_cast<mode_t>(S_IFLNK));
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"full", "full.link", "null", "null.link"}));
}

// A FIFO gets the bytes in order and stays a FIFO; a socket, which cannot be
// opened as a file, is an open failure and stays in place.
TEST(FileSave, AFifoIsWrittenInPlaceAndASocketRefused) {
  qn::testfs::TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The reader's end is opened first and a writer's end held over the save,
  // so the reader sees the end only once both closed: a save that replaced
  // the FIFO leaves it empty instead of waiting forever.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  ASSERT_EQ(::fcntl(read_end, F_SETFL, 0), 0);
  const int held = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  std::string large(200000, 'f');
  const std::string_view pieces[] = {"<", large, ">"};
  const auto got = qn::util::save_file_whole(fifo, pieces, "t");
  ::close(held);
  reader.join();
  ::close(read_end);
  EXPECT_TRUE(got);
  EXPECT_EQ(received, "<" + large + ">");
  EXPECT_EQ(kind_of(fifo), static_cast<mode_t>(S_IFIFO));

  const fs::path sock = dir.path() / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const auto refused = qn::util::save_file_whole(sock, "x", "t");
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().err, ENXIO);
  EXPECT_EQ(refused.error().step, FileSaveError::Step::Target);
  EXPECT_EQ(kind_of(sock), static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"pipe", "sock"}));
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

namespace {

// A child process that waits until the returned write end is closed; its pid
// stays a running process until then.
struct LiveChild {
  pid_t pid = -1;
  int release = -1;
  LiveChild() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release = fds[1];
  }
  ~LiveChild() {
    ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// The pid of a child that has exited and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

// A save removes the temporaries its target's earlier savers left when they
// were killed: exactly the names of the target's temporary pattern whose
// process no longer runs, and those of this process's id that no save of
// this process holds. A running process's temporaries and every other name
// stay.
TEST(FileSave, StaleTemporariesOfTheTargetAreRemoved) {
  qn::testfs::TempDir dir;
  const fs::path target = dir.write("data.json", "old");
  LiveChild child;
  ASSERT_GT(child.pid, 0);
  const std::string dead = std::to_string(gone_pid());
  const std::string live = std::to_string(child.pid);
  const std::string self = std::to_string(::getpid());
  // Beyond the largest pid_max the kernel allows (2^22).
  const std::string never = "4194305";
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"data.json.tmp." + dead + ".0.1f", true},
      {"data.json.tmp." + dead + ".17.abcdef0123456789", true},
      {"data.json.tmp." + never + ".3.0", true},
      {"data.json.tmp." + self + ".18446744073709551615.9", true},
      {"data.json.tmp." + live + ".0.1f", false},
      {"data.json.tmp.1.0.1f", false},
      {"other.json.tmp." + dead + ".0.1f", false},
      {"data.state.tmp." + dead + ".0.1f", false},
      {"data.json.tmp." + dead + ".0.1f.x", false},
      {"data.json.tmp." + dead + ".0.1F", false},
      {"data.json.tmp." + dead + ".0", false},
      {"data.json.tmp." + dead + ".00.1f", false},
      {"data.json.tmp." + dead + ".0.01f", false},
      {"data.json.tmp.0" + dead + ".0.1f", false},
      {"data.json.tmp.0.0.1f", false},
      {"data.json.tmp.-" + dead + ".0.1f", false},
      {"data.json.tmp.99999999999.0.1f", false},
      {"data.json.tmp." + dead + ".0.1f0123456789abcdef", false},
      {"xdata.json.tmp." + dead + ".0.1f", false},
  };
  std::vector<std::string> want = {"data.json"};
  for (const auto& c : cases) {
    dir.write(c.name, "partial");
    if (!c.removed) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  ASSERT_TRUE(qn::util::save_file_whole(target, "new", "json"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(dir.entries(), want);
  for (const auto& c : cases) {
    if (!c.removed) {
      EXPECT_EQ(read_text(dir.path() / c.name), "partial") << c.name;
    }
  }
}

// Names up to the system's limit of 255 bytes save and replace like short
// ones, their temporaries cut to fit; a longer name is the system's refusal
// and leaves nothing. Temporaries of a long name left by a dead saver are
// still found and removed.
TEST(FileSave, NamesUpToTheLimitAreSaved) {
  qn::testfs::TempDir dir;
  const struct {
    std::string name;
    bool fits;
  } cases[] = {
      {std::string(255, 'm'), true},
      {std::string(250, 'n') + ".json", true},
      {"." + std::string(254, 'd'), true},
      {std::string(200, 'k') + ".bin", true},
      {std::string(256, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const fs::path target = dir.path() / c.name;
    const auto first = qn::util::save_file_whole(target, "one", "tmp");
    ASSERT_EQ(first.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(first.error().err, ENAMETOOLONG);
      continue;
    }
    ASSERT_TRUE(qn::util::save_file_whole(target, "two", "tmp"));
    EXPECT_EQ(read_text(target), "two");
  }
  const std::vector<std::string> saved = {std::string(200, 'k') + ".bin", "." + std::string(254, 'd'),
                                          std::string(250, 'n') + ".json", std::string(255, 'm')};
  std::vector<std::string> want = saved;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dir.entries(), want);
  // The one stem length whose temporaries the saver recognises gives a name
  // within the limit.
  const fs::path longest = dir.path() / std::string(255, 'm');
  const std::string tail = ".tmp.tmp." + std::to_string(gone_pid()) + ".0.1f";
  std::vector<std::string> recognised;
  for (std::size_t n = 1; n <= 255; ++n) {
    const std::string name = std::string(n, 'm') + tail;
    if (qn::util::parse_temp_name(name, longest, "tmp")) recognised.push_back(name);
  }
  ASSERT_EQ(recognised.size(), 1u);
  ASSERT_LE(recognised[0].size(), 255u);
  dir.write(recognised[0], "partial");
  ASSERT_TRUE(qn::util::save_file_whole(longest, "three", "tmp"));
  EXPECT_EQ(dir.entries(), want);
}

// A long name of multi-byte characters gets a temporary whose stem is cut
// between characters, never inside one, so the temporary's name is UTF-8
// like the target's; a stale temporary of that name is still removed.
TEST(FileSave, TemporariesOfLongUtf8NamesAreCutBetweenCharacters) {
  qn::testfs::TempDir dir;
  const std::string e_acute = "\xC3\xA9", han = "\xE4\xB8\xAD", emoji = "\xF0\x9F\x98\x80";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string names[] = {
      repeat(e_acute, 120) + ".json",        // the stem limit falls after the first byte of a character
      repeat(han, 80) + ".json",             // after its first or second byte
      "a" + repeat(han, 79) + ".json",       //
      repeat(emoji, 60) + ".json",           // after its first, second or third byte
      "ab" + repeat(emoji, 59) + ".json",    //
      repeat("x", 240) + ".json",            // ASCII: cut at the limit
  };
  const std::string tail = ".json.tmp." + std::to_string(gone_pid()) + ".0.1f";
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir.path() / name;
    const std::string stem = name.substr(0, name.rfind('.'));
    std::vector<std::string> recognised;
    for (std::size_t n = 1; n <= stem.size(); ++n) {
      const std::string temp = stem.substr(0, n) + tail;
      if (qn::util::parse_temp_name(temp, target, "json")) recognised.push_back(temp);
    }
    ASSERT_EQ(recognised.size(), 1u);
    // 197 bytes of stem leave room for ".json.tmp." and the longest pid,
    // counter and random part; a character boundary is at most 3 bytes back.
    const std::size_t kept = recognised[0].size() - tail.size();
    EXPECT_LE(kept, 197u);
    EXPECT_GE(kept, 194u);
    EXPECT_TRUE(qn::util::check_utf8(recognised[0]).valid) << recognised[0];
    dir.write(recognised[0], "partial");
    ASSERT_TRUE(qn::util::save_file_whole(target, "saved", "json"));
    EXPECT_EQ(read_text(target), "saved");
    EXPECT_FALSE(fs::exists(dir.path() / recognised[0]));
    fs::remove(target);
  }
}

// A directory below `root` whose path is `length` bytes long, of components
// of at most 200 bytes (a last one of one byte at least).
fs::path directory_of_length(const fs::path& root, std::size_t length) {
  std::string path = root.string();
  while (path.size() < length) {
    const std::size_t left = length - path.size();
    path += "/" + std::string(left <= 201 ? left - 1 : std::min<std::size_t>(200, left - 3), 'd');
  }
  fs::create_directories(path);
  return path;
}

// A path up to the system's limit of 4095 bytes saves and replaces like a
// short one, though its temporary's full path would be longer; one byte more
// is the system's refusal and leaves nothing.
TEST(FileSave, PathsUpToTheLimitAreSaved) {
  qn::testfs::TempDir dir;
  const struct {
    std::size_t name;    // bytes of the file name
    std::size_t length;  // bytes of the whole path
    bool fits;
  } cases[] = {
      {1, 4095, true},
      {20, 4095, true},
      {1, 4090, true},
      {1, 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name) + " / " + std::to_string(c.length));
    const fs::path parent = directory_of_length(dir.path(), c.length - c.name - 1);
    const fs::path target = parent / std::string(c.name, 'f');
    ASSERT_EQ(target.native().size(), c.length);
    const auto first = qn::util::save_file_whole(target, "one", "state");
    ASSERT_EQ(first.has_value(), c.fits) << (first ? "" : first.error().what);
    if (!c.fits) {
      EXPECT_EQ(first.error().err, ENAMETOOLONG);
      EXPECT_TRUE(fs::is_empty(parent));
      continue;
    }
    const auto second = qn::util::save_file_whole(target, "two", "state");
    ASSERT_TRUE(second) << second.error().what;
    EXPECT_EQ(read_text(target), "two");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(c.name, 'f')});
    fs::remove(target);
  }
}

// Saves of one target from several threads of this process never take each
// other's temporaries for stale ones: every save succeeds and leaves a whole
// file.
TEST(FileSave, ThreadsSavingOneTargetKeepEachOthersTemporaries) {
  qn::testfs::TempDir dir;
  const fs::path target = dir.path() / "shared.bin";
  const std::string bodies[] = {std::string(1 << 16, 'a'), std::string(1 << 16, 'b'), std::string(1 << 16, 'c')};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const std::string& body : bodies) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (!qn::util::save_file_whole(target, body, "bin")) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = read_text(target);
  EXPECT_TRUE(text == bodies[0] || text == bodies[1] || text == bodies[2]);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"shared.bin"});
}
