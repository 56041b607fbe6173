#include "util/file_save.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

namespace qn::util {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::filesystem::path temp_path_beside(const std::filesystem::path& target, std::string_view tmp_ext) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = target.filename().string();
  std::string stem = name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  std::random_device rd;
  const std::uint64_t salt = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::ostringstream os;
  os << stem << '.' << tmp_ext << ".tmp." << ::getpid() << '.' << counter.fetch_add(1) << '.' << std::hex << salt;
  return target.parent_path() / os.str();
}

namespace {

using Step = FileSaveError::Step;

std::unexpected<FileSaveError> save_failed(int err, std::string what, Step step) {
  return std::unexpected(FileSaveError{err, std::move(what), step});
}

// Writes every piece, resuming after short writes.
int write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const std::string_view p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

std::size_t total_size(std::span<const std::string_view> pieces) {
  std::size_t n = 0;
  for (const std::string_view p : pieces) n += p.size();
  return n;
}

// Reserves the blocks of a large file on ext4 before it is written (the size
// grows with the write), which spares the write ext4's per-block delayed
// allocation. Not elsewhere: tmpfs, for one, would zero every page first. A
// refusal changes nothing: the write then reports any real failure (no space,
// a file size limit) itself.
void reserve_blocks(int fd, std::size_t size) {
  constexpr std::size_t kReserveFrom = std::size_t{1} << 20;
  struct statfs fs {};
  if (size < kReserveFrom || ::fstatfs(fd, &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return;
  (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

// Writes the pieces straight into an existing target that is not a regular
// file; its own write errors (ENOSPC from a full device, EPIPE) are the result.
std::expected<void, FileSaveError> save_in_place(const std::filesystem::path& target,
                                                 std::span<const std::string_view> pieces) {
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return save_failed(errno, "open " + target.string(), Step::Target);
  if (const int err = write_pieces(fd, pieces); err != 0) {
    ::close(fd);
    return save_failed(err, "write " + target.string(), Step::Write);
  }
  if (::close(fd) != 0) return save_failed(errno, "close " + target.string(), Step::Close);
  return {};
}

}  // namespace

std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target, std::string_view text,
                                                   std::string_view tmp_ext) {
  const std::string_view pieces[] = {text};
  return save_file_whole(target, pieces, tmp_ext);
}

std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& given,
                                                   std::span<const std::string_view> pieces,
                                                   std::string_view tmp_ext) {
  if (given.empty()) return save_failed(ENOENT, "open ", Step::Target);
  // A symbolic link stands for the file it names.
  std::filesystem::path target = given;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(given, ec))) {
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, ec);
    if (!ec) target = resolved;
  }
  // An existing target must be a file the caller may write; its mode carries over.
  struct stat st {};
  bool keep_mode = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return save_failed(EISDIR, "open " + target.string(), Step::Target);
    if (::access(target.c_str(), W_OK) != 0) return save_failed(errno, "open " + target.string(), Step::Target);
    // A device, FIFO or socket is written as it is: a rename would replace
    // the node itself with a regular file.
    if (!S_ISREG(st.st_mode)) return save_in_place(target, pieces);
    keep_mode = true;
  }
  const std::filesystem::path tmp = temp_path_beside(target, tmp_ext);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return save_failed(errno, "create " + tmp.string(), Step::Create);
  if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return save_failed(err, "chmod " + tmp.string(), Step::Create);
  }
  reserve_blocks(fd, total_size(pieces));
  if (const int err = write_pieces(fd, pieces); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return save_failed(err, "write " + tmp.string(), Step::Write);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return save_failed(err, "close " + tmp.string(), Step::Close);
  }
  // An existing target is exchanged with the new file, then its old content
  // (now under the temporary name) removed: as atomic for readers as a rename,
  // without the forced write-out of the new file that ext4 starts when a
  // rename replaces a file. Where exchanging is not supported, a plain rename.
  if (keep_mode && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return save_failed(err, "rename " + tmp.string() + " to " + target.string(), Step::Rename);
  }
  return {};
}

std::expected<std::string, FileReadError> read_file_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadError{errno, false});
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // Straight into the reserved room while there is some.
    const std::size_t room = out.capacity() - out.size();
    ssize_t n;
    if (room >= sizeof buf) {
      const std::size_t old = out.size();
      out.resize_and_overwrite(out.capacity(), [&](char* p, std::size_t) {
        n = ::read(fd, p + old, room);
        return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
      });
    } else {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileReadError{err, true});
    }
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

}  // namespace qn::util
