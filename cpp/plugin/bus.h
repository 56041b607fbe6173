// The plugin event bus: listeners subscribe to one bus name or to the
// wildcard "*", and every publication is delivered synchronously on the
// publisher's thread, after the bus lock is released.
//
// Copies of an EventBus share its listener map and its id counter. Ids start
// at 1 and are never reused. The bus does not isolate listeners: an exception
// thrown by a listener ends that delivery and reaches the publisher (nothing
// on that path is noexcept).
//
// Thread safety: every operation may be called from any thread, also from
// inside a listener. One process-wide mutex guards the maps of all buses; it
// is held only while a map is read or changed, never while a listener runs,
// so no user code runs under it and a broken ("poisoned") lock state cannot
// arise. A child forked while another thread publishes can use every bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "plugin/event.h"

namespace qn::plugin {

using SubscriptionId = std::uint64_t;
using EventListener = std::shared_ptr<const std::function<void(const PluginEvent&)>>;

template <class F>
EventListener make_listener(F&& f) {
  return std::make_shared<const std::function<void(const PluginEvent&)>>(std::forward<F>(f));
}

inline constexpr std::string_view kWildcard = "*";

class EventBus {
 public:
  EventBus();

  // Appends the listener under `event_type` (taken as given) and returns its id.
  SubscriptionId subscribe(std::string_view event_type, EventListener listener);
  // True when a listener with that id was registered under that exact name.
  bool unsubscribe(std::string_view event_type, SubscriptionId id);
  // True when a listener under the name itself or under "*" would receive it.
  bool has_listeners(std::string_view event_type) const;
  // Removes the listeners of one name, or of every name; returns how many.
  std::size_t clear_listeners(std::optional<std::string_view> event_type = std::nullopt);
  // Delivers to the listeners of the event's bus name, then to those of "*".
  void publish(const PluginEvent& event) const;

  // True when both handles are copies of one bus.
  bool same_bus(const EventBus& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
};

}  // namespace qn::plugin
