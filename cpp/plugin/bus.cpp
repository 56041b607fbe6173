#include "plugin/bus.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qn::plugin {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using ListenerList = std::vector<std::pair<SubscriptionId, EventListener>>;

}  // namespace

struct EventBus::State {
  mutable std::mutex mutex;
  std::unordered_map<std::string, ListenerList, TextHash, std::equal_to<>> map;
  // Subscriptions held in all and under "*", so an empty bus (or one with a
  // wildcard listener) answers has_listeners without the lock.
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> wildcard{0};

  // Called under the lock after the list of `name` changed by `delta`.
  void counted(std::string_view name, std::ptrdiff_t delta) {
    count.fetch_add(static_cast<std::size_t>(delta), std::memory_order_release);
    if (name == kWildcard) wildcard.fetch_add(static_cast<std::size_t>(delta), std::memory_order_release);
  }
};

namespace {

// The listeners of one delivery; a few fit without an allocation.
class DeliveryList {
 public:
  void push(const EventListener& l) {
    if (n_ < inline_.size()) inline_[n_++] = l;
    else overflow_.push_back(l);
  }
  template <class F>
  void deliver(F&& call) {
    for (std::size_t i = 0; i < n_; ++i) {
      EventListener l = std::move(inline_[i]);
      call(*l);
    }
    for (auto& entry : overflow_) {
      EventListener l = std::move(entry);
      call(*l);
    }
  }

 private:
  std::array<EventListener, 6> inline_;
  std::size_t n_ = 0;
  std::vector<EventListener> overflow_;
};

}  // namespace

EventBus::EventBus()
    : state_(std::make_shared<State>()), next_id_(std::make_shared<std::atomic<std::uint64_t>>(1)) {}

SubscriptionId EventBus::subscribe(std::string_view event_type, EventListener listener) {
  std::string name(event_type);
  const SubscriptionId id = next_id_->fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(state_->mutex);
  auto& list = state_->map[std::move(name)];
  list.emplace_back(id, std::move(listener));
  state_->counted(event_type, 1);
  return id;
}

bool EventBus::unsubscribe(std::string_view event_type, SubscriptionId id) {
  ListenerList removed;  // released after the lock
  std::lock_guard lock(state_->mutex);
  auto it = state_->map.find(event_type);
  if (it == state_->map.end()) return false;
  ListenerList& list = it->second;
  const std::size_t before = list.size();
  ListenerList kept;
  kept.reserve(list.size());
  for (auto& entry : list) (entry.first == id ? removed : kept).push_back(std::move(entry));
  list = std::move(kept);
  const auto removed_count = static_cast<std::ptrdiff_t>(before - list.size());
  if (list.empty()) state_->map.erase(it);
  state_->counted(event_type, -removed_count);
  return !removed.empty();
}

bool EventBus::has_listeners(std::string_view event_type) const {
  if (state_->count.load(std::memory_order_acquire) == 0) return false;
  if (state_->wildcard.load(std::memory_order_acquire) > 0) return true;
  std::lock_guard lock(state_->mutex);
  auto it = state_->map.find(event_type);
  if (it != state_->map.end() && !it->second.empty()) return true;
  auto wild = state_->map.find(kWildcard);
  return wild != state_->map.end() && !wild->second.empty();
}

std::size_t EventBus::clear_listeners(std::optional<std::string_view> event_type) {
  std::unordered_map<std::string, ListenerList, TextHash, std::equal_to<>> removed;
  std::size_t n = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (event_type) {
      auto it = state_->map.find(*event_type);
      if (it == state_->map.end()) return 0;
      n = it->second.size();
      state_->counted(*event_type, -static_cast<std::ptrdiff_t>(n));
      removed.emplace(std::move(it->first), std::move(it->second));
      state_->map.erase(it);
    } else {
      for (const auto& [name, list] : state_->map) n += list.size();
      removed.swap(state_->map);
      state_->count.store(0, std::memory_order_release);
      state_->wildcard.store(0, std::memory_order_release);
    }
  }
  return n;  // the removed listeners are released here, outside the lock
}

void EventBus::publish(const PluginEvent& event) const {
  if (state_->count.load(std::memory_order_acquire) == 0) return;
  const std::string_view name = event.bus_name();
  DeliveryList delivery;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->map.empty()) return;
    auto it = state_->map.find(name);
    auto wild = state_->map.find(kWildcard);
    if (it != state_->map.end())
      for (const auto& entry : it->second) delivery.push(entry.second);
    if (wild != state_->map.end())
      for (const auto& entry : wild->second) delivery.push(entry.second);
  }
  // Each reference is released right after its call.
  delivery.deliver([&](const std::function<void(const PluginEvent&)>& listener) { listener(event); });
}

}  // namespace qn::plugin
