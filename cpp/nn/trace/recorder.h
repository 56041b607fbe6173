// The trace recorder: the bounded memory of the coherence pipeline. Installed
// as the sequencer's plugin "zspace_trace", it numbers every stage report,
// keeps it as a trace event in a ring of limited size and, when publishing
// is on, offers the event's trace record to the plugin bus as a "ZSpaceTrace"
// event.
//
// A recorder is shared through std::shared_ptr; its settings are fixed at
// creation. A capacity or list limit of 0 acts as 1. Per-channel lists
// (coherence values, windows, distributions, concept hints) keep at most
// `max_vector_len` leading entries; index lists, channel reports, narrative
// tags and texts are kept whole.
//
// Thread safety: every operation may be called from any thread. One mutex
// guards the ring and both counters; it is never held while the bus runs its
// listeners, so a listener may call snapshot, records or clear of the
// recorder that published.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nn/coherence/stage.h"
#include "nn/trace/event.h"
#include "nn/trace/record.h"

namespace qn::nn {

inline constexpr const char* kZSpaceTracePluginName = "zspace_trace";

// The event recorded for a stage: `step` given, per-channel lists cut to
// their first max(limit, 1) entries.
ZSpaceTraceEvent trace_event_from_stage(ZSpaceSequencerStage stage, std::uint64_t step, std::uint64_t limit);

class ZSpaceTraceRecorder final : public ZSpaceSequencerPlugin {
 public:
  struct Snapshot {
    std::vector<ZSpaceTraceEvent> events;  // oldest first
    std::uint64_t dropped_events = 0;
  };

  static std::shared_ptr<ZSpaceTraceRecorder> create(std::uint64_t capacity, std::uint64_t max_vector_len,
                                                     bool publish_plugin_events);

  // "zspace_trace".
  std::string name() const override;
  // Records the stage; never fails.
  tensor::Status on_stage(ZSpaceSequencerStage stage) override;

  // Empties the ring; step numbering and the dropped count restart at 0.
  void clear();
  Snapshot snapshot() const;
  // One record per kept event, oldest first, built outside the lock.
  std::vector<ZSpaceTraceRecord> records() const;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t max_vector_len() const noexcept { return max_vector_len_; }
  bool publish_plugin_events() const noexcept { return publish_; }

 private:
  ZSpaceTraceRecorder(std::uint64_t capacity, std::uint64_t max_vector_len, bool publish)
      : capacity_(capacity), max_vector_len_(max_vector_len), publish_(publish) {}

  const std::uint64_t capacity_;
  const std::uint64_t max_vector_len_;
  const bool publish_;

  mutable std::mutex mutex_;
  std::deque<ZSpaceTraceEvent> ring_;
  std::uint64_t next_step_ = 0;       // wraps
  std::uint64_t dropped_events_ = 0;  // saturates
};

}  // namespace qn::nn
