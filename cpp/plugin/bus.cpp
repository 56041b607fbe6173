#include "plugin/bus.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/fork_safe_mutex.h"

namespace qn::plugin {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The listeners of one name in subscription order, which is also id order
// (ids are taken under the bus lock), so unsubscribe finds an id by binary
// search. A removed entry keeps its place with a null listener until the
// removed ones outnumber the live ones, then they are swept out in one pass:
// removing N listeners in any order costs O(N log N), not O(N^2).
struct ListenerList {
  std::vector<std::pair<SubscriptionId, EventListener>> entries;
  std::size_t live = 0;
};

// One lock guards the maps of every bus, held across a fork: a child forked
// while another thread published can use every bus. No bus takes it while
// holding it.
util::ForkSafeMutex& bus_mutex() {
  static util::ForkSafeMutex m;
  return m;
}
[[maybe_unused]] const bool kBusMutexAtLoad = (bus_mutex(), true);  // see util::ForkSafeMutex

}  // namespace

struct EventBus::State {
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
  std::lock_guard lock(bus_mutex());
  auto& list = state_->map[std::move(name)];
  const SubscriptionId id = next_id_->fetch_add(1, std::memory_order_relaxed);
  list.entries.emplace_back(id, std::move(listener));
  ++list.live;
  state_->counted(event_type, 1);
  return id;
}

bool EventBus::unsubscribe(std::string_view event_type, SubscriptionId id) {
  EventListener removed;  // released after the lock
  std::lock_guard lock(bus_mutex());
  auto it = state_->map.find(event_type);
  if (it == state_->map.end()) return false;
  ListenerList& list = it->second;
  auto entry = std::lower_bound(list.entries.begin(), list.entries.end(), id,
                                [](const auto& e, SubscriptionId wanted) { return e.first < wanted; });
  if (entry == list.entries.end() || entry->first != id || !entry->second) return false;
  removed = std::move(entry->second);
  --list.live;
  if (list.live == 0) {
    state_->map.erase(it);
  } else if (list.entries.size() - list.live > list.live) {
    std::erase_if(list.entries, [](const auto& e) { return !e.second; });
  }
  state_->counted(event_type, -1);
  return true;
}

bool EventBus::has_listeners(std::string_view event_type) const {
  if (state_->count.load(std::memory_order_acquire) == 0) return false;
  if (state_->wildcard.load(std::memory_order_acquire) > 0) return true;
  std::lock_guard lock(bus_mutex());
  auto it = state_->map.find(event_type);
  if (it != state_->map.end() && it->second.live > 0) return true;
  auto wild = state_->map.find(kWildcard);
  return wild != state_->map.end() && wild->second.live > 0;
}

std::size_t EventBus::clear_listeners(std::optional<std::string_view> event_type) {
  std::unordered_map<std::string, ListenerList, TextHash, std::equal_to<>> removed;
  std::size_t n = 0;
  {
    std::lock_guard lock(bus_mutex());
    if (event_type) {
      auto it = state_->map.find(*event_type);
      if (it == state_->map.end()) return 0;
      n = it->second.live;
      state_->counted(*event_type, -static_cast<std::ptrdiff_t>(n));
      removed.emplace(std::move(it->first), std::move(it->second));
      state_->map.erase(it);
    } else {
      for (const auto& [name, list] : state_->map) n += list.live;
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
    std::lock_guard lock(bus_mutex());
    if (state_->map.empty()) return;
    auto it = state_->map.find(name);
    auto wild = state_->map.find(kWildcard);
    if (it != state_->map.end())
      for (const auto& entry : it->second.entries)
        if (entry.second) delivery.push(entry.second);
    if (wild != state_->map.end())
      for (const auto& entry : wild->second.entries)
        if (entry.second) delivery.push(entry.second);
  }
  // Each reference is released right after its call.
  delivery.deliver([&](const std::function<void(const PluginEvent&)>& listener) { listener(event); });
}

}  // namespace qn::plugin
