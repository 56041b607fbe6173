// A FIFO fed by a writer thread: a head, then (when endless) zeros until the
// reader closes its end or `cap` bytes have gone, so that a test can show a
// reader stops where its input is certain to fail instead of reading an
// endless stream. Broken-pipe signals are ignored while a feed runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qn::testfs {

class FifoFeed {
 public:
  static constexpr std::size_t kCap = std::size_t{256} << 20;

  // Makes the FIFO at `path` and starts writing `head` to it.
  FifoFeed(const std::string& path, std::string head, bool endless = true) : head_(std::move(head)) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path);
    previous_ = ::signal(SIGPIPE, SIG_IGN);
    writer_ = std::thread([this, path, endless] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const std::string filler(std::size_t{1} << 20, '\0');
      std::string_view next = head_;
      while (written_ < kCap) {
        if (next.empty()) {
          if (!endless) break;
          next = filler;
        }
        const ssize_t n = ::write(fd, next.data(), next.size());
        if (n <= 0) break;
        written_ += static_cast<std::size_t>(n);
        next.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~FifoFeed() {
    if (writer_.joinable()) writer_.join();
    ::signal(SIGPIPE, previous_);
  }
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

  // Waits for the writer (after the reader has closed the FIFO) and returns
  // the bytes it wrote.
  std::size_t finish() {
    if (writer_.joinable()) writer_.join();
    return written_;
  }

 private:
  std::string head_;
  std::size_t written_ = 0;
  sighandler_t previous_ = SIG_DFL;
  std::thread writer_;
};

}  // namespace qn::testfs
