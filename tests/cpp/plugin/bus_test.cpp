/*
 * Pins down how EventBus subscribes, delivers and removes listeners, mostly on a private bus per
 * test. Publishing calls the listeners of the event's own name in subscription order and then
 * those of "*", all on the publishing thread and from the lists as they stood when the publication
 * reached them. Most tests record calls in a vector and compare the exact sequence, so a change in
 * order shows up as well as a missing call. The last two tests put the bus under load from several
 * threads and across a fork.
 */
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_test_support.h"
#include "util/fork_while_busy.h"

namespace qn::plugin {
namespace {

using testing::Recorder;

TEST(EventBus, IdsStartAtOneAndContinueAfterClear) {
  EventBus bus;
  auto noop = make_listener([](const PluginEvent&) {});
  EXPECT_EQ(bus.subscribe("A", noop), 1u);
  EXPECT_EQ(bus.subscribe("*", noop), 2u);
  EXPECT_EQ(bus.subscribe("B", noop), 3u);
  // The count covers all names, "*" included.
  EXPECT_EQ(bus.clear_listeners(), 3u);
  EXPECT_FALSE(bus.has_listeners("A"));
  // Clearing does not reset the id sequence, so an id from before the clear cannot match a later
  // listener.
  EXPECT_EQ(bus.subscribe("A", noop), 4u);
  // A copy shares the listeners and the id sequence.
  EventBus copy = bus;
  EXPECT_TRUE(copy.same_bus(bus));
  EXPECT_EQ(copy.subscribe("A", noop), 5u);
  // One of the two came through bus (id 4) and one through copy (id 5).
  EXPECT_EQ(bus.clear_listeners("A"), 2u);
  EXPECT_EQ(bus.clear_listeners("A"), 0u);
}

TEST(EventBus, UnsubscribeNeedsTheSameName) {
  EventBus bus;
  Recorder rec;
  const auto id = bus.subscribe("TensorOp", rec.listener());
  struct Case {
    std::string_view name;
    SubscriptionId id;
    bool removed;
  };
  // The cases share one bus and run in order: the first three must leave the listener in place for
  // the fourth to remove it, and the fifth finds nothing left.
  const Case cases[] = {
      {"*", id, false}, {"EpochEnd", id, false}, {"TensorOp", id + 1, false},
      {"TensorOp", id, true}, {"TensorOp", id, false}};
  for (const Case& c : cases) EXPECT_EQ(bus.unsubscribe(c.name, c.id), c.removed) << c.name;
  bus.publish(PluginEvent::TensorOp{"x", {}, {}});
  EXPECT_TRUE(rec.labels().empty());
}

// Removing many listeners, in any order and mixed with new subscriptions,
// leaves exactly the others, still in subscription order.
TEST(EventBus, ManyRemovalsKeepTheOthersInSubscriptionOrder) {
  constexpr std::size_t kN = 300;
  struct Case {
    const char* name;
    std::vector<std::size_t> (*order)();  // positions to remove, in this order
  };
  const Case cases[] = {
      {"first to last", [] {
         std::vector<std::size_t> v(kN);
         for (std::size_t i = 0; i < kN; ++i) v[i] = i;
         return v;
       }},
      {"last to first", [] {
         std::vector<std::size_t> v(kN);
         for (std::size_t i = 0; i < kN; ++i) v[i] = kN - 1 - i;
         return v;
       }},
      {"scattered", [] {
         std::vector<std::size_t> v(kN);
         // 7919 % 300 is 119, so the order starts 0, 119, 238, 57.
         for (std::size_t i = 0; i < kN; ++i) v[i] = (i * 7919) % kN;  // a permutation: 7919 is prime
         return v;
       }},
  };
  for (const Case& c : cases) {
    EventBus bus;
    std::vector<std::size_t> seen;
    // k is captured by value because each listener needs its own tag, while seen is shared by
    // reference and is declared in the same loop body as the bus.
    auto tag = [&](std::size_t k) { return make_listener([&seen, k](const PluginEvent&) { seen.push_back(k); }); };
    std::vector<SubscriptionId> ids;
    std::vector<std::size_t> alive;  // tags in subscription order
    for (std::size_t k = 0; k < kN; ++k) {
      ids.push_back(bus.subscribe("A", tag(k)));
      alive.push_back(k);
    }
    // The tag 3000 cannot clash with the others, which run from 0 to 305.
    const SubscriptionId wild = bus.subscribe("*", tag(10 * kN));
    std::size_t next_tag = kN;
    const std::vector<std::size_t> order = c.order();
    for (std::size_t step = 0; step < order.size(); ++step) {
      const std::size_t k = order[step];
      ASSERT_TRUE(bus.unsubscribe("A", ids[k])) << c.name << " step " << step;
      // A second removal of the same id must fail and must not take a neighbour with it; the
      // comparison with alive below would show that.
      EXPECT_FALSE(bus.unsubscribe("A", ids[k])) << c.name << " step " << step;
      std::erase(alive, k);
      // Steps 0, 50, 100, 150, 200 and 250 add six late listeners. ids and next_tag grow together,
      // so ids[k] remains the id of tag k for these too.
      if (step % 50 == 0) {  // a late subscriber goes after every earlier one
        ids.push_back(bus.subscribe("A", tag(next_tag)));
        alive.push_back(next_tag++);
      }
      // Publishing at every 25th step and after the last one compares the full call sequence while
      // the list is partly emptied, not just at the end.
      if (step % 25 == 0 || step + 1 == order.size()) {
        seen.clear();
        bus.publish(PluginEvent::custom_text("A", ""));
        std::vector<std::size_t> want = alive;
        want.push_back(10 * kN);
        ASSERT_EQ(seen, want) << c.name << " step " << step;
      }
    }
    // The removal order covered only the first kN listeners; the late ones start at index kN and
    // are removed here.
    for (std::size_t k = kN; k < ids.size(); ++k) EXPECT_TRUE(bus.unsubscribe("A", ids[k])) << c.name;
    EXPECT_TRUE(bus.has_listeners("A")) << c.name;  // from "*"
    EXPECT_TRUE(bus.unsubscribe("*", wild)) << c.name;
    EXPECT_FALSE(bus.has_listeners("A")) << c.name;
    EXPECT_EQ(bus.clear_listeners(), 0u) << c.name;
  }
}

TEST(EventBus, ClearCountsOnlyTheListenersStillSubscribed) {
  EventBus bus;
  auto noop = make_listener([](const PluginEvent&) {});
  std::vector<SubscriptionId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(bus.subscribe("A", noop));
  // Indices 0, 3, 6 and 9 go, so clearing "A" must report 6 and not the 10 that were ever
  // subscribed.
  for (int i = 0; i < 10; i += 3) EXPECT_TRUE(bus.unsubscribe("A", ids[i]));  // 4 removed
  bus.subscribe("B", noop);
  EXPECT_EQ(bus.clear_listeners("A"), 6u);
  EXPECT_EQ(bus.clear_listeners(), 1u);
  // This listener was removed by the clear, so its id is no longer known.
  EXPECT_FALSE(bus.unsubscribe("A", ids[1]));
}

TEST(EventBus, HasListenersAnswersFromNameOrWildcard) {
  EventBus bus;
  EXPECT_FALSE(bus.has_listeners("A"));
  EXPECT_FALSE(bus.has_listeners("*"));
  auto noop = make_listener([](const PluginEvent&) {});
  const auto a = bus.subscribe("A", noop);
  EXPECT_TRUE(bus.has_listeners("A"));
  EXPECT_FALSE(bus.has_listeners("B"));
  const auto w = bus.subscribe("*", noop);
  // "B" has no listener of its own; the wildcard alone makes the answer true.
  EXPECT_TRUE(bus.has_listeners("B"));
  EXPECT_TRUE(bus.unsubscribe("A", a));
  EXPECT_TRUE(bus.has_listeners("A"));  // from "*" only
  EXPECT_TRUE(bus.unsubscribe("*", w));
  EXPECT_FALSE(bus.has_listeners("A"));
}

TEST(EventBus, DeliveryOrderNameThenWildcard) {
  EventBus bus;
  std::vector<std::string> seen;
  auto tag = [&](std::string t) {
    return make_listener([&seen, t](const PluginEvent& e) { seen.push_back(t + ":" + std::string(e.bus_name())); });
  };
  // w1 subscribes first and is still called after t1 and t2: subscription order counts only within
  // the name list and within the wildcard list.
  bus.subscribe("*", tag("w1"));
  bus.subscribe("TensorOp", tag("t1"));
  bus.subscribe("TensorOp", tag("t2"));
  bus.subscribe("*", tag("w2"));
  bus.publish(PluginEvent::TensorOp{"x", {}, {}});
  EXPECT_EQ(seen, (std::vector<std::string>{"t1:TensorOp", "t2:TensorOp", "w1:TensorOp", "w2:TensorOp"}));
  seen.clear();
  // A custom event named "*" reaches each wildcard listener twice.
  bus.publish(PluginEvent::custom_text("*", ""));
  // The name lookup for "*" finds the wildcard list, and the wildcard pass then walks it again.
  // That gives two full rounds and not w1 twice followed by w2 twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"w1:*", "w2:*", "w1:*", "w2:*"}));
  seen.clear();
  bus.publish(PluginEvent::SystemInit{});
  EXPECT_EQ(seen, (std::vector<std::string>{"w1:SystemInit", "w2:SystemInit"}));
}

TEST(EventBus, OneListenerUnderNameAndWildcardIsCalledTwice) {
  EventBus bus;
  Recorder rec;
  auto l = rec.listener();
  bus.subscribe("TensorOp", l);
  bus.subscribe("*", l);
  bus.publish(PluginEvent::TensorOp{"mm", {1}, {1}});
  // Subscriptions are not merged by listener: each one is a separate entry with its own call.
  EXPECT_EQ(rec.labels().size(), 2u);
}

TEST(EventBus, ListenersMayChangeTheBusDuringDelivery) {
  EventBus bus;
  std::vector<std::string> seen;
  // Captured by reference because the id exists only once subscribe returns; the listener first
  // runs at publish, when it is already set.
  SubscriptionId self = 0;
  self = bus.subscribe("A", make_listener([&](const PluginEvent&) {
    seen.push_back("self");
    // Removing the running listener must not make the delivery skip the next one, so "second"
    // still follows.
    bus.unsubscribe("A", self);
    // Added during the publication: not called for it.
    bus.subscribe("A", make_listener([&](const PluginEvent&) { seen.push_back("late"); }));
  }));
  bus.subscribe("A", make_listener([&](const PluginEvent&) { seen.push_back("second"); }));
  bus.publish(PluginEvent::custom_text("A", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"self", "second"}));
  seen.clear();
  bus.publish(PluginEvent::custom_text("A", ""));
  // "late" appears once because "self" ran only in the first publication and so added a single
  // listener.
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "late"}));
}

TEST(EventBus, RemovedDuringDeliveryIsStillCalledOnce) {
  EventBus bus;
  std::vector<std::string> seen;
  SubscriptionId victim = 0;
  bus.subscribe("A", make_listener([&](const PluginEvent&) {
    seen.push_back("first");
    bus.unsubscribe("A", victim);
  }));
  victim = bus.subscribe("A", make_listener([&](const PluginEvent&) { seen.push_back("victim"); }));
  bus.publish(PluginEvent::custom_text("A", ""));
  bus.publish(PluginEvent::custom_text("A", ""));
  // The first publication had already picked up the victim when it was removed. A listener can
  // therefore run once more after unsubscribe, and what it captures has to outlive a publication
  // under way.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "victim", "first"}));
}

TEST(EventBus, NestedPublicationIsDeliveredFirst) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.subscribe("outer", make_listener([&](const PluginEvent&) {
    seen.push_back("outer-begin");
    // publish returns only after the inner event has been delivered, wildcard included. The
    // wildcard listener gets "outer" last because it waits for the name listener to return.
    bus.publish(PluginEvent::custom_text("inner", ""));
    seen.push_back("outer-end");
  }));
  bus.subscribe("*", make_listener([&](const PluginEvent& e) { seen.push_back("w:" + std::string(e.bus_name())); }));
  bus.publish(PluginEvent::custom_text("outer", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-begin", "w:inner", "outer-end", "w:outer"}));
}

TEST(EventBus, ThrowingListenerReachesThePublisherAndStopsTheDelivery) {
  EventBus bus;
  int after = 0;
  bus.subscribe("A", make_listener([](const PluginEvent&) { throw std::runtime_error("boom"); }));
  bus.subscribe("A", make_listener([&](const PluginEvent&) { ++after; }));
  // publish passes the exception on without catching it, so the second listener is not reached.
  EXPECT_THROW(bus.publish(PluginEvent::custom_text("A", "")), std::runtime_error);
  EXPECT_EQ(after, 0);
  // The bus stays usable.
  EXPECT_TRUE(bus.has_listeners("A"));
}

TEST(EventBus, ConcurrentSubscribersGetUniqueIdsAndPublishersSeeConsistentLists) {
  EventBus bus;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<std::uint64_t> delivered{0};
  // One list per thread, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<SubscriptionId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 1, 3 and 5 use "*"; threads 0, 2 and 4 use "E0", "E2" and "E4".
      const std::string name = t % 2 ? "*" : "E" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const auto id = bus.subscribe(name, make_listener([&](const PluginEvent&) { delivered.fetch_add(1); }));
        ids[t].push_back(id);
        // Wildcard threads publish as "E0", which mixes their deliveries with the subscription
        // changes of thread 0.
        bus.publish(PluginEvent::custom_text(name == "*" ? "E0" : name, "x"));
        (void)bus.has_listeners(name);
        if (i % 3 == 0) {
          EXPECT_TRUE(bus.unsubscribe(name, id));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<SubscriptionId> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 6 threads with 300 rounds make 1800 ids. With 1800 distinct values, a minimum of 1 and a
  // maximum of 1800, no id is repeated or skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<SubscriptionId>(kThreads * kRounds));
  EXPECT_GT(delivered.load(), 0u);
  // Rounds 0, 3, up to 297 unsubscribe again, 100 per thread, which leaves 6 * 200 = 1200
  // listeners.
  EXPECT_EQ(bus.clear_listeners(), static_cast<std::size_t>(kThreads * (kRounds - kRounds / 3)));
}

// A child forked while other threads publish, subscribe and unsubscribe on a
// bus can use that bus and any other.
TEST(EventBus, ChildForkedWhileOtherThreadsUseABusCanUseIt) {
  EventBus bus;
  std::atomic<std::uint64_t> delivered{0};
  bus.subscribe("E", make_listener([&](const PluginEvent&) { delivered.fetch_add(1); }));
  // fork copies only the calling thread, so a lock held by another thread at that moment would
  // stay locked in the child and block its first use of the bus.
  const std::string failure = qn::testfs::fork_while_busy(
      [&] {
        const auto id = bus.subscribe("F", make_listener([](const PluginEvent&) {}));
        bus.publish(PluginEvent::custom_text("E", "x"));
        EXPECT_TRUE(bus.unsubscribe("F", id));
      },
      [&] {
        // The busy threads do not exist in the child, so the counter can grow only through the
        // publish below and the comparison with before + 1 is exact.
        const std::uint64_t before = delivered.load();
        bus.publish(PluginEvent::custom_text("E", "child"));
        // A new bus is tried as well, to cover state that is not tied to the busy one.
        EventBus other;
        other.subscribe("G", make_listener([](const PluginEvent&) {}));
        return delivered.load() == before + 1 && other.has_listeners("G");
      });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qn::plugin
