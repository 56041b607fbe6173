/*
 * Appends each bus event as one JSON line to a buffered file. The listener takes a snapshot of the
 * event, then numbers and writes it under the mutex of a State that it shares with the writer
 * object. Formatting goes directly into the buffer, which drain empties to the descriptor when a
 * line overflows it, on flush, on close and when the State is destroyed.
 */
#include "plugin/jsonl_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "plugin/event_json.h"
#include "plugin/recorder.h"
#include "util/file_save.h"
#include "util/interrupt.h"

namespace qn::plugin {

// Owned jointly by the writer and its listener, so the descriptor stays open until the last of
// them lets go. Apart from construction and destruction, its members are used with the mutex held.
// The buffer is declared before json because json is built on it.
struct PluginEventJsonlWriter::State {
  explicit State(int file) : fd(file), json(buffer, util::JsonLayout::Compact) { buffer.reserve(kBufferSize); }
  ~State() {
    // Whatever is left goes out now; a failure not reported before is reported once.
    if (auto err = drain(buffer.size())) report(*err);
    ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Writes buffer[0, n) and removes what was written from the front; the
  // error text when a write fails or accepts nothing.
  std::optional<std::string> drain(std::size_t n) {
    // Counts the bytes accepted so far, since write may take only part of a request; the loop
    // carries on from there.
    std::size_t done = 0;
    std::optional<std::string> err;
    while (done < n) {
      const ssize_t got = ::write(fd, buffer.data() + done, n - done);
      // A signal arrived before anything was written, so the same range is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = util::os_error_text(errno);
        break;
      }
      // Without this exit a write that keeps accepting nothing would loop forever.
      if (got == 0) {
        err = "failed to write the buffered data";
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    // Runs after a failure too, so bytes already in the file are not sent again by the next drain.
    buffer.erase(0, done);
    return err;
  }

  void report(const std::string& text) {
    if (error_reported) return;
    error_reported = true;
    const std::string line = "[quenlith] plugin event JSONL writer error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  // Appends the record's line; a line that does not fit sends the earlier
  // lines out first. A line the file did not take at all is abandoned; one
  // it took in part keeps its rest buffered, so it stays whole in the file.
  void write_line(const PluginEventRecord& record) {
    // Start of the new line in the buffer. It serves to cut off a half-formatted line and to tell
    // earlier lines from this one.
    const std::size_t mark = buffer.size();
    try {
      json.reset();
      write_json(json, record);
      buffer.push_back('\n');
    } catch (const std::exception& e) {
      buffer.resize(mark);
      report(e.what());
      return;
    }
    if (buffer.size() <= kBufferSize) return;
    const std::size_t line = buffer.size() - mark;
    // With 8000 bytes buffered and a new line of 300, the total of 8300 exceeds 8192, so the first
    // 8000 go out and the 300 stay for later.
    if (mark > 0) {
      if (auto err = drain(mark)) {
        // The new line sits at the end, so shortening by its length drops just that line and keeps
        // the unwritten rest of the earlier ones.
        buffer.resize(buffer.size() - line);
        report(*err);
        return;
      }
    }
    if (buffer.size() < kBufferSize) return;
    if (auto err = drain(buffer.size())) {
      // An unchanged size means the file took no byte of the line, so it can be dropped without
      // leaving a fragment.
      if (buffer.size() == line) buffer.clear();
      report(*err);
    }
  }

  std::mutex mutex;
  int fd;
  std::string buffer;
  util::JsonTextWriter json;  // writes into `buffer`
  std::uint64_t next_idx = 0;
  bool error_reported = false;
};

tensor::Result<std::unique_ptr<PluginEventJsonlWriter>> PluginEventJsonlWriter::open(EventBus bus,
                                                                                     const std::string& path,
                                                                                     bool capture_tensor_ops) {
  const auto start = std::chrono::steady_clock::now();
  if (util::holds_nul(path)) return tensor::fail(tensor::TensorError::generic(util::kNulInFileName));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && util::retry_after_interrupt());
  if (fd < 0) return tensor::fail(tensor::TensorError::generic(util::os_error_text(errno)));
  auto state = std::make_shared<State>(fd);
  return std::unique_ptr<PluginEventJsonlWriter>(
      new PluginEventJsonlWriter(std::move(bus), std::move(state), start, capture_tensor_ops));
}

PluginEventJsonlWriter::PluginEventJsonlWriter(EventBus bus, std::shared_ptr<State> state,
                                               std::chrono::steady_clock::time_point start, bool capture_tensor_ops)
    : bus_(std::move(bus)), state_(std::move(state)), start_(start), capture_tensor_ops_(capture_tensor_ops) {
  id_ = bus_.subscribe(kWildcard, make_listener([state = state_, start, capture_tensor_ops](const PluginEvent& e) {
    // Skipped before an index is taken, so ignored tensor events leave no gap in the numbering.
    if (!capture_tensor_ops && e.get_if<PluginEvent::TensorOp>()) return;
    try {
      const std::uint64_t elapsed = elapsed_ms_since(start);
      PluginEventRecord record{PluginEventSnapshot::from_event(e), 0, elapsed};
      // Numbering and writing share one lock, which keeps the lines in index order; the snapshot
      // is made before it to keep the locked part short.
      std::lock_guard lock(state->mutex);
      record.idx = state->next_idx++;
      state->write_line(record);
    } catch (const std::exception& ex) {
      // Unwinding has already released the lock taken in the try block, so locking again here
      // cannot block on itself.
      std::lock_guard lock(state->mutex);
      state->report(ex.what());
    }
  }));
}

PluginEventJsonlWriter::~PluginEventJsonlWriter() { close(); }

tensor::Status PluginEventJsonlWriter::flush() {
  std::lock_guard lock(state_->mutex);
  if (auto err = state_->drain(state_->buffer.size())) return tensor::fail(tensor::TensorError::generic(*err));
  return {};
}

std::uint64_t PluginEventJsonlWriter::elapsed_ms() const { return elapsed_ms_since(start_); }

void PluginEventJsonlWriter::close() {
  if (closed_) return;
  closed_ = true;
  {
    // The lock ends with this block, so unsubscribe is not called while holding the mutex that the
    // listener needs.
    std::lock_guard lock(state_->mutex);
    if (auto err = state_->drain(state_->buffer.size())) state_->report(*err);
  }
  bus_.unsubscribe(kWildcard, id_);
}

}  // namespace qn::plugin
