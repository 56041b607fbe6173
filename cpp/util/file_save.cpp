#include "util/file_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <random>
#include <sstream>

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

std::expected<void, FileSaveError> save_file_whole(const std::filesystem::path& target, std::string_view text,
                                                   std::string_view tmp_ext) {
  const std::filesystem::path tmp = temp_path_beside(target, tmp_ext);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FileSaveError{errno, "create " + tmp.string()});
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(FileSaveError{err, "write " + tmp.string()});
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(FileSaveError{err, "close " + tmp.string()});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(FileSaveError{err, "rename " + tmp.string() + " to " + target.string()});
  }
  return {};
}

}  // namespace qn::util
