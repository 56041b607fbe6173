/*
 * Keeps the latest events of a bus in a bounded ring and exports them. The listener copies each
 * event, numbers it and drops the oldest records beyond the capacity, while the exports first take
 * a snapshot under the lock and then format it without the lock. The ring state is shared with the
 * listener, so it lives as long as either side holds it.
 */
#include "plugin/recorder.h"

#include <limits>
#include <mutex>

#include "plugin/event_json.h"
#include "util/fork_safe_mutex.h"

namespace qn::plugin {

namespace {

// One lock guards the rings of every recorder, held across a fork: a child
// forked while another thread recorded an event can record. Nothing holding
// it takes it again or runs user code.
util::ForkSafeMutex& ring_mutex() {
  static util::ForkSafeMutex m;
  return m;
}
[[maybe_unused]] const bool kRingMutexAtLoad = (ring_mutex(), true);  // see util::ForkSafeMutex

}  // namespace

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto spent = std::chrono::steady_clock::now() - start;
  // The cast drops the fraction, so 1999 microseconds count as 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);  // a steady clock stays far below the u64 limit in ms
}

std::string mermaid_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned copy matters where char is signed: bytes of 0x80 and above would be negative,
    // pass the test below 0x20 and turn UTF-8 text into spaces.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') out += "#quot;";
    else if (u < 0x20 || u == 0x7f) out += ' ';
    else out += c;
  }
  return out;
}

PluginEventRecorder::PluginEventRecorder(EventBus bus, std::size_t capacity)
    : bus_(std::move(bus)), state_(std::make_shared<State>()), start_(std::chrono::steady_clock::now()) {
  // A capacity of 0 is raised to 1, so the newest event is always kept.
  state_->capacity = capacity == 0 ? 1 : capacity;
  id_ = bus_.subscribe(kWildcard, make_listener([state = state_, start = start_](const PluginEvent& e) {
    // Time and copy are taken before the lock, so with several publishing threads a higher index
    // can carry a slightly smaller time.
    const std::uint64_t elapsed = elapsed_ms_since(start);
    PluginEventSnapshot copy = PluginEventSnapshot::from_event(e);
    std::lock_guard lock(ring_mutex());
    state->ring.push_back(PluginEventRecord{std::move(copy), state->next_idx++, elapsed});
    while (state->ring.size() > state->capacity) {
      state->ring.pop_front();
      // The counter stops at its maximum instead of wrapping to 0.
      if (state->dropped_events != std::numeric_limits<std::uint64_t>::max()) ++state->dropped_events;
    }
  }));
}

PluginEventRecorder::~PluginEventRecorder() { close(); }

void PluginEventRecorder::close() {
  if (closed_) return;
  closed_ = true;
  bus_.unsubscribe(kWildcard, id_);
}

RecorderSnapshot PluginEventRecorder::snapshot() const {
  std::lock_guard lock(ring_mutex());
  // Copies the records under the lock, so the result is one consistent moment and later events do
  // not touch it.
  return RecorderSnapshot{{state_->ring.begin(), state_->ring.end()}, state_->dropped_events};
}

void PluginEventRecorder::clear() {
  std::deque<PluginEventRecord> removed;  // released after the lock
  std::lock_guard lock(ring_mutex());
  // Swapping is quick, so the lock is not held while many records are destroyed. Numbering
  // restarts at 0, but elapsed times still count from construction.
  removed.swap(state_->ring);
  state_->next_idx = 0;
  state_->dropped_events = 0;
}

std::string PluginEventRecorder::snapshot_json() const {
  return to_json_text(snapshot(), util::JsonLayout::Pretty);
}

std::string PluginEventRecorder::jsonl_text() const {
  const RecorderSnapshot snap = snapshot();
  std::string text;
  util::JsonTextWriter w(text, util::JsonLayout::Compact);
  for (const PluginEventRecord& r : snap.events) {
    write_json(w, r);
    text.push_back('\n');
  }
  return text;
}

Status PluginEventRecorder::write_jsonl(const std::string& path) const { return save_jsonl_whole(path, jsonl_text()); }

std::string PluginEventRecorder::to_mermaid(std::size_t max_nodes) const {
  const RecorderSnapshot snap = snapshot();
  const std::size_t m = max_nodes == 0 ? 1 : max_nodes;
  std::string out = "flowchart TD";
  // Nodes are taken from the oldest end, and max_nodes of 0 counts as 1.
  const std::size_t shown = std::min(m, snap.events.size());
  for (std::size_t i = 0; i < shown; ++i) {
    out += "\n  n" + std::to_string(i) + "[\"" + mermaid_label(snap.events[i].event.label()) + "\"]";
    if (i > 0) out += "\n  n" + std::to_string(i - 1) + " --> n" + std::to_string(i);
  }
  // With three events and a limit of 2, n0 and n1 are drawn and n1 points to n_more. The extra
  // node is not counted in the limit, and m - 1 is valid because m is at least 1.
  if (snap.events.size() > m) {
    out += "\n  n" + std::to_string(m - 1) + " --> n_more";
    out += "\n  n_more[\"\u2026 truncated \u2026\"]";
  }
  return out;
}

}  // namespace qn::plugin
