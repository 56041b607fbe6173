#include "util/file_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "util/fork_safe_mutex.h"
#include "util/interrupt.h"

namespace qn::util {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// The temporary name's first part for a target: "<stem>.<ext>.tmp.". The stem
// is cut to leave room for the rest of the name (pid, counter and random part
// at their longest) within the system's limit on a name, so that a target
// whose own name is near that limit can still be saved.
std::string temp_prefix(const std::filesystem::path& target, std::string_view tmp_ext) {
  constexpr std::size_t kNameMax = 255;                  // NAME_MAX
  constexpr std::size_t kTail = 5 + 10 + 1 + 20 + 1 + 16;  // ".tmp." pid "." counter "." random
  const std::string name = target.filename().string();
  std::string stem = name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  const std::size_t used = 1 + tmp_ext.size() + kTail;
  const std::size_t limit = std::min(stem.size(), used < kNameMax ? kNameMax - used : 0);
  // A cut inside a UTF-8 sequence would give the temporary a name that is not
  // UTF-8, so the cut moves back to the start of that character (at most
  // three continuation bytes; a stem that is not UTF-8 is cut at the limit).
  auto continues = [&](std::size_t i) {
    return i < stem.size() && (static_cast<unsigned char>(stem[i]) & 0xC0) == 0x80;
  };
  std::size_t keep = limit;
  while (keep > 0 && limit - keep < 3 && continues(keep)) --keep;
  stem.resize(continues(keep) ? limit : keep);
  std::string out = stem;
  out += '.';
  out += tmp_ext;
  out += ".tmp.";
  return out;
}

std::atomic<std::uint64_t> g_temp_counter{0};

std::filesystem::path temp_name(const std::filesystem::path& target, std::string_view tmp_ext,
                                std::uint64_t counter) {
  std::random_device rd;
  const std::uint64_t salt = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::ostringstream os;
  // Plain digits whatever the program's global C++ locale (one with digit
  // grouping would write "12.345" and parse_temp_name would not know it).
  os.imbue(std::locale::classic());
  os << temp_prefix(target, tmp_ext) << ::getpid() << '.' << counter << '.' << std::hex << salt;
  return target.parent_path() / os.str();
}

// Counters of this process's temporaries from before their file is created
// until it is renamed away or removed. A temporary named with this process's
// id whose counter is not here is not in use: it was left by an earlier
// process that had the same id.
class InFlightTemps {
 public:
  void add(std::uint64_t counter) {
    std::lock_guard lock(mutex_);
    counters_.insert(counter);
  }
  void remove(std::uint64_t counter) {
    std::lock_guard lock(mutex_);
    counters_.erase(counter);
  }
  bool contains(std::uint64_t counter) {
    std::lock_guard lock(mutex_);
    return counters_.count(counter) != 0;
  }

 private:
  // Held across a fork: a child forked while another thread saved can save.
  ForkSafeMutex mutex_;
  std::unordered_set<std::uint64_t> counters_;
};

InFlightTemps& in_flight_temps() {
  static InFlightTemps* temps = new InFlightTemps;  // never destroyed: saves may run during exit
  return *temps;
}
[[maybe_unused]] const bool kInFlightTempsAtLoad = (in_flight_temps(), true);  // see ForkSafeMutex

// Digits of a decimal number without leading zeros (the number 0 alone
// excepted), at most 20 and within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// The random part: 1 to 16 lower-case hexadecimal digits without leading zeros.
bool is_salt(std::string_view text) {
  if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<TempName> parse_temp_name(std::string_view name, const std::filesystem::path& target,
                                        std::string_view tmp_ext) {
  const std::string prefix = temp_prefix(target, tmp_ext);
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const auto first = rest.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid = parse_decimal(rest.substr(0, first));
  const auto counter = parse_decimal(rest.substr(first + 1, second - first - 1));
  if (!pid || !counter || !is_salt(rest.substr(second + 1))) return std::nullopt;
  // Process ids are positive and fit pid_t; kill() reads anything else as a group.
  if (*pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return TempName{static_cast<pid_t>(*pid), *counter};
}

std::size_t remove_stale_temps(const std::filesystem::path& target, std::string_view tmp_ext) {
  const std::filesystem::path parent = target.parent_path();
  // Closed however the scan ends (parsing a name may fail to allocate).
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(parent.empty() ? "." : parent.c_str()), &::closedir);
  DIR* dir = listing.get();
  if (!dir) return 0;
  const pid_t self = ::getpid();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const auto temp = parse_temp_name(e->d_name, target, tmp_ext);
    if (!temp) continue;
    if (temp->pid == self) {
      if (in_flight_temps().contains(temp->counter)) continue;
    } else if (::kill(temp->pid, 0) == 0 || errno != ESRCH) {
      continue;  // running (EPERM: another user's), or no answer to trust
    }
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

namespace {

using Step = FileSaveError::Step;

// Replaces `path` by the file its chain of symbolic links ends at, a relative
// link read against the directory holding it; the end may not exist. ELOOP
// for a chain longer than the system follows, another errno when a link
// cannot be read; 0 otherwise.
int follow_links(std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (hops == kMaxLinks) return ELOOP;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return ec.value();
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

std::unexpected<FileSaveError> save_failed(int err, std::string what, Step step) {
  return std::unexpected(FileSaveError{err, std::move(what), step});
}

// The write list of the non-empty pieces. It is built before the file is
// opened: a failed allocation then leaves no descriptor and no temporary.
std::vector<iovec> write_list(std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const std::string_view p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  return iov;
}

// Writes the whole list (consuming it), resuming after short writes.
int write_pieces(int fd, std::vector<iovec>& iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0 && retry_after_interrupt()) continue;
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

// Takes a counter out of the in-flight set when the save that holds it ends,
// after its temporary is renamed away or removed.
struct InFlightRelease {
  std::uint64_t counter;
  ~InFlightRelease() { in_flight_temps().remove(counter); }
};

// Closes a directory descriptor when the save that opened it ends.
struct DirRelease {
  int fd;
  ~DirRelease() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the pieces straight into an existing target that is not a regular
// file; its own write errors (ENOSPC from a full device, EPIPE) are the result.
std::expected<void, FileSaveError> save_in_place(const std::filesystem::path& target,
                                                 std::span<const std::string_view> pieces) {
  std::vector<iovec> iov = write_list(pieces);
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && retry_after_interrupt());
  if (fd < 0) return save_failed(errno, "open " + target.string(), Step::Target);
  if (const int err = write_pieces(fd, iov); err != 0) {
    ::close(fd);
    return save_failed(err, "write " + target.string(), Step::Write);
  }
  if (::close(fd) != 0) return save_failed(errno, "close " + target.string(), Step::Close);
  return {};
}

}  // namespace

std::error_code create_parent_directories(const std::filesystem::path& target) {
  std::string_view named(target.native());
  while (named.size() > 1 && named.back() == '/') named.remove_suffix(1);
  const std::filesystem::path parent = std::filesystem::path(named).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  return ec;
}

std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target, std::string_view text,
                                                   std::string_view tmp_ext, SpecialTarget special) {
  const std::string_view pieces[] = {text};
  return save_file_whole(target, pieces, tmp_ext, special);
}

std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& given,
                                                   std::span<const std::string_view> pieces,
                                                   std::string_view tmp_ext, SpecialTarget special) {
  if (given.empty()) return save_failed(ENOENT, "open ", Step::Target);
  // A NUL byte ends the name a system call reads: the save would go to
  // another file.
  if (holds_nul(given.native())) return save_failed(EINVAL, "open " + given.string(), Step::Target);
  // A symbolic link stands for the file it names, also when that file does
  // not exist yet (the save creates it, as writing through the link would).
  std::filesystem::path target = given;
  if (const int err = follow_links(target); err != 0) return save_failed(err, "open " + given.string(), Step::Target);
  // An existing target must be a file the caller may write; its mode carries over.
  struct stat st {};
  bool keep_mode = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return save_failed(EISDIR, "open " + target.string(), Step::Target);
    if (::access(target.c_str(), W_OK) != 0) return save_failed(errno, "open " + target.string(), Step::Target);
    // A device, FIFO or socket is written as it is: a rename would replace
    // the node itself with a regular file.
    if (!S_ISREG(st.st_mode)) {
      if (special == SpecialTarget::Refuse) return save_failed(EINVAL, "open " + target.string(), Step::Target);
      return save_in_place(target, pieces);
    }
    keep_mode = true;
  }
  remove_stale_temps(target, tmp_ext);
  std::vector<iovec> iov = write_list(pieces);
  const std::uint64_t counter = g_temp_counter.fetch_add(1);
  in_flight_temps().add(counter);
  const InFlightRelease release{counter};
  const std::filesystem::path tmp = temp_name(target, tmp_ext, counter);
  // The temporary is reached through its directory by its name alone: its
  // full path is longer than the target's and may pass the system's limit on
  // a path (PATH_MAX) where the target's does not.
  const std::string tmp_leaf = tmp.filename().string();
  const std::filesystem::path parent = target.parent_path();
  int dir = AT_FDCWD;
  if (!parent.empty()) {
    dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return save_failed(errno, "create " + tmp.string(), Step::Create);
  }
  const DirRelease dir_release{dir};
  const int fd = ::openat(dir, tmp_leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return save_failed(errno, "create " + tmp.string(), Step::Create);
  if (keep_mode && ::fchmod(fd, st.st_mode & 07777) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir, tmp_leaf.c_str(), 0);
    return save_failed(err, "chmod " + tmp.string(), Step::Create);
  }
  reserve_blocks(fd, total_size(pieces));
  if (const int err = write_pieces(fd, iov); err != 0) {
    ::close(fd);
    ::unlinkat(dir, tmp_leaf.c_str(), 0);
    return save_failed(err, "write " + tmp.string(), Step::Write);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp_leaf.c_str(), 0);
    return save_failed(err, "close " + tmp.string(), Step::Close);
  }
  // An existing target is exchanged with the new file, then its old content
  // (now under the temporary name) removed: as atomic for readers as a rename,
  // without the forced write-out of the new file that ext4 starts when a
  // rename replaces a file. Where exchanging is not supported, a plain rename.
  if (keep_mode && ::renameat2(dir, tmp_leaf.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(dir, tmp_leaf.c_str(), 0);
    return {};
  }
  if (::renameat(dir, tmp_leaf.c_str(), AT_FDCWD, target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp_leaf.c_str(), 0);
    return save_failed(err, "rename " + tmp.string() + " to " + target.string(), Step::Rename);
  }
  return {};
}

namespace {

// Reads an open descriptor to its end and closes it. With `stream_stop`, a
// descriptor that is not a regular file (it has no known end) is read only
// up to and including the first byte for which it holds.
std::expected<std::string, FileReadError> read_to_end(int fd, bool (*stream_stop)(unsigned char) = nullptr) {
  std::string out;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  const auto stop = regular ? nullptr : stream_stop;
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
      if (retry_after_interrupt()) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileReadError{err, true});
    }
    if (n == 0) break;
    if (stop) {
      const std::size_t from = out.size() - static_cast<std::size_t>(n);
      const auto at = std::find_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                                   [stop](char c) { return stop(static_cast<unsigned char>(c)); });
      if (at != out.end()) {
        out.erase(at + 1, out.end());
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

int open_for_reading(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && answer_interrupt() == InterruptAnswer::Retry);
  return fd;
}

std::expected<std::string, FileReadError> read_file_whole(const std::filesystem::path& path) {
  const int fd = open_for_reading(path);
  if (fd < 0) return std::unexpected(FileReadError{errno, false});
  return read_to_end(fd);
}

std::expected<std::string, FileReadError> read_json_text_whole(const std::filesystem::path& path) {
  const int fd = open_for_reading(path);
  if (fd < 0) return std::unexpected(FileReadError{errno, false});
  // A stream without a known end (/dev/zero, a pipe fed without pause) is
  // read only as far as a reader can get through it: up to a control byte
  // other than tab, line feed and carriage return.
  return read_to_end(fd, [](unsigned char b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; });
}

std::expected<std::string, FileReadError> read_regular_file_whole(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the type is then
  // checked on the open file, so a swap after a check by name cannot slip by.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(FileReadError{errno, false});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileReadError{err, true});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{EINVAL, true, static_cast<unsigned>(st.st_mode & S_IFMT)});
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return read_to_end(fd);
}

unsigned special_file_type(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return 0;
  return static_cast<unsigned>(st.st_mode & S_IFMT);
}

const char* file_type_name(unsigned file_type) {
  switch (file_type) {
    case S_IFDIR: return "directory";
    case S_IFIFO: return "FIFO";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFSOCK: return "socket";
    case S_IFLNK: return "symbolic link";
    default: return "special file";
  }
}

}  // namespace qn::util
