// The plugin event recorder: a listener on "*" that keeps the newest events
// of a bus as snapshot records (running index, milliseconds since creation)
// in a bounded ring, counting the records it had to drop.
//
// Thread safety: the listener runs on publishing threads, possibly several at
// once; one process-wide mutex guards the rings of all recorders (held for
// one push and at most one pop, or one copy, no user code under it). All
// methods may be called from any thread, also in a child forked while
// another thread records.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "plugin/bus.h"
#include "tensor/error.h"

namespace qn::plugin {

using tensor::Status;

struct PluginEventRecord {
  PluginEventSnapshot event;
  std::uint64_t idx = 0;
  std::uint64_t elapsed_ms = 0;

  // {"elapsed_ms", "event", "idx"} (objects ordered by key).
  MetaValue to_json_value() const;
};

struct RecorderSnapshot {
  std::vector<PluginEventRecord> events;  // oldest first
  std::uint64_t dropped_events = 0;

  // {"dropped_events", "events"} (objects ordered by key).
  MetaValue to_json_value() const;
};

// Whole milliseconds since `start` on the monotonic clock, saturating.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// A flowchart label: `"` written as "#quot;" and every control character as a
// blank, so a label can never add chart statements.
std::string mermaid_label(std::string_view text);

class PluginEventRecorder {
 public:
  // Subscribes to "*" on `bus`; capacity 0 is read as 1.
  PluginEventRecorder(EventBus bus, std::size_t capacity);
  ~PluginEventRecorder();  // close()
  PluginEventRecorder(const PluginEventRecorder&) = delete;
  PluginEventRecorder& operator=(const PluginEventRecorder&) = delete;

  RecorderSnapshot snapshot() const;
  void clear();
  std::uint64_t elapsed_ms() const { return elapsed_ms_since(start_); }
  // "flowchart TD", then at most max(max_nodes, 1) nodes chained oldest first.
  std::string to_mermaid(std::size_t max_nodes) const;
  // The current snapshot as one pretty JSON document (members in written
  // order: "dropped_events", then "events").
  std::string snapshot_json() const;
  // The current snapshot's records, one compact JSON object per line (each
  // with its line feed): the text write_jsonl saves.
  std::string jsonl_text() const;
  // Writes the current snapshot's records to `path`, one compact JSON object
  // per line, whole or not at all: the lines go to a temporary file beside the
  // target, which then replaces it. Errors are "<description> (os error N)".
  Status write_jsonl(const std::string& path) const;
  // Unsubscribes; later events are not recorded.
  void close();

 private:
  struct State {
    std::deque<PluginEventRecord> ring;
    std::uint64_t next_idx = 0;
    std::uint64_t dropped_events = 0;
    std::size_t capacity = 1;
  };

  EventBus bus_;
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point start_;
  SubscriptionId id_ = 0;
  bool closed_ = false;
};

}  // namespace qn::plugin
