// The JSON Lines writer: a listener on "*" that appends one compact record
// line ({"idx", "elapsed_ms", "event"}, see plugin/event_json.h) per event to
// an 8192-byte buffer over a file. Bytes reach the file only when a line does
// not fit in the free part of the buffer (a line of a whole buffer or more
// goes straight to the file), on flush, on close and when the writer is
// released. Lines that fit are never split between two writes.
//
// Failures never reach the publisher: the first one (in the listener, at
// close or at release) is printed once to standard error as
// "[quenlith] plugin event JSONL writer error: <text>"; later ones are not.
//
// Thread safety: the listener runs on every publishing thread; one mutex
// serialises it with flush, so each line is written whole before the next
// one starts. Indices never repeat or skip; elapsed_ms of consecutive lines
// can decrease slightly when several threads publish at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "plugin/bus.h"
#include "tensor/error.h"

namespace qn::plugin {

class PluginEventJsonlWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates or truncates `path` (permissions 0666 before the process mask)
  // and subscribes to "*". With capture_tensor_ops false, TensorOp events are
  // skipped (they take no index); every other event is written. Fails with
  // "<description> (os error N)" and subscribes nothing.
  static tensor::Result<std::unique_ptr<PluginEventJsonlWriter>> open(EventBus bus, const std::string& path,
                                                                      bool capture_tensor_ops);
  ~PluginEventJsonlWriter();  // close()
  PluginEventJsonlWriter(const PluginEventJsonlWriter&) = delete;
  PluginEventJsonlWriter& operator=(const PluginEventJsonlWriter&) = delete;

  // Writes the buffered bytes to the file, retrying interrupted writes; on
  // failure the bytes not written stay buffered.
  tensor::Status flush();
  std::uint64_t elapsed_ms() const;
  bool capture_tensor_ops() const noexcept { return capture_tensor_ops_; }
  // Flushes (a failure is reported once on standard error) and unsubscribes.
  // Events that arrive while closing are written when the writer is released.
  void close();

 private:
  struct State;
  PluginEventJsonlWriter(EventBus bus, std::shared_ptr<State> state, std::chrono::steady_clock::time_point start,
                         bool capture_tensor_ops);

  EventBus bus_;
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point start_;
  bool capture_tensor_ops_ = false;
  SubscriptionId id_ = 0;
  bool closed_ = false;
};

}  // namespace qn::plugin
