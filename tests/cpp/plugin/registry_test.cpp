/*
 * Drives plugin registration, dependency reports, unload ordering, event publishing and concurrent
 * use of a registry. Fixture tests share one registry, a recorder that listens to "*" before the
 * first plugin is added, and a journal that receives the plugins' load and unload hooks, so hooks
 * and events can be checked against each other. Dependencies must already be registered when a
 * plugin arrives, so tests that need cycles or dangling names register first and then rewrite the
 * dependencies through a raw pointer. Two tests cover threads: one forces a fixed interleaving
 * with atomics, the other lets four workers collide freely.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace qn::plugin {
namespace {

using testing::failure;
using testing::Recorder;
using testing::scripted;
using testing::ScriptedPlugin;
using Ids = std::vector<std::string>;
using Journal = std::shared_ptr<std::vector<std::string>>;

// Folds success and failure into one string, so a table row can hold either "ok" or the exact
// error message.
std::string error_text(const Status& s) { return s ? std::string("ok") : s.error().message(); }

// Takes its argument by value, so the caller's list keeps its order. Used where the order of a
// listing is not what the test checks.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct Fixture : ::testing::Test {
  PluginRegistry registry;
  Recorder events;
  Journal journal = std::make_shared<std::vector<std::string>>();
  void SetUp() override { registry.event_bus().subscribe("*", events.listener()); }
  // The ids in deps must already be registered, or the assertion fails. ASSERT_TRUE returns only
  // from this helper, so the calling test carries on after a failure. The unload status is what
  // the plugin's on_unload reports later.
  void add(const std::string& id, Ids deps = {}, Status unload = {}) {
    ASSERT_TRUE(registry.register_plugin(scripted(id, std::move(deps), journal, {}, std::move(unload))));
  }
};

using PluginRegistryTest = Fixture;

TEST_F(PluginRegistryTest, RegisterAndUnregisterTexts) {
  struct Case {
    std::string action;  // "reg <id> <dep>..." or "unreg <id>"
    std::string result;
  };
  // The rows run in order against one registry, so each result depends on those before it: "reg b
  // a" is refused until "reg a" has succeeded. "self" fails because a plugin is not yet registered
  // while its own dependencies are checked. "unreg a" succeeds although b still needs a, since
  // plain unregister does not look at dependents.
  const Case cases[] = {
      {"reg b a", "Plugin 'b' depends on 'a' which is not registered"},
      {"reg self self", "Plugin 'self' depends on 'self' which is not registered"},
      {"reg a", "ok"},
      {"reg a", "Plugin 'a' is already registered"},
      {"reg b a", "ok"},
      {"unreg zzz", "Plugin 'zzz' not found"},
      {"unreg a", "ok"},
      {"unreg a", "Plugin 'a' not found"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.action);
    std::string verb, id, dep;
    in >> verb >> id;
    // Words after the id become dependencies: "reg b a" gives verb "reg", id "b" and deps {"a"}.
    Ids deps;
    while (in >> dep) deps.push_back(dep);
    const Status s = verb == "reg" ? registry.register_plugin(scripted(id, deps, journal))
                                   : registry.unregister(id);
    EXPECT_EQ(error_text(s), c.result) << c.action;
  }
  // on_load ran only for registrations that passed the checks; the duplicate's did not.
  EXPECT_EQ(*journal, (Ids{"load:a", "load:b", "unload:a"}));
  EXPECT_EQ(events.labels(), (Ids{"PluginLoaded: a", "PluginLoaded: b", "PluginUnloaded: a"}));
  EXPECT_EQ(registry.list_plugins(), (Ids{"b"}));

  // With a gone, b is left with a dangling dependency. Passing false reports it; passing true
  // considers only names inside the registry, so the same state counts as ok.
  const auto all = registry.validate_dependencies(false);
  EXPECT_FALSE(all.ok);
  ASSERT_EQ(all.missing.size(), 1u);
  EXPECT_EQ(all.missing.at("b"), (Ids{"a"}));
  const auto internal = registry.validate_dependencies(true);
  EXPECT_TRUE(internal.ok);
  EXPECT_TRUE(internal.missing.empty());
}

TEST_F(PluginRegistryTest, FailingHooks) {
  // A failing on_load passes its own message through, and the plugin is never inserted.
  EXPECT_EQ(error_text(registry.register_plugin(scripted("x", {}, journal, failure("load broke")))), "load broke");
  EXPECT_EQ(registry.get("x"), nullptr);
  add("y", {}, failure("unload broke"));
  EXPECT_EQ(error_text(registry.unregister("y")), "unload broke");
  EXPECT_EQ(registry.get("y"), nullptr);  // stays removed
  // Neither failure publishes an event: x has no PluginLoaded and y has no PluginUnloaded, even
  // though y has left the registry.
  EXPECT_EQ(events.labels(), (Ids{"PluginLoaded: y"}));
}

TEST_F(PluginRegistryTest, LookupsAndCapabilities) {
  struct CapPlugin : Plugin {
    std::string id;
    std::vector<Capability> caps;
    PluginMetadata metadata() const override {
      PluginMetadata m = PluginMetadata::create(id, "2");
      m.capabilities = caps;
      return m;
    }
  };
  auto make = [](std::string id, std::vector<Capability> caps) {
    auto p = std::make_unique<CapPlugin>();
    p->id = std::move(id);
    p->caps = std::move(caps);
    return p;
  };
  // Both plugins use the string "cuda", one as a backend and one as a custom capability, so a
  // lookup that compared only the text would return both.
  ASSERT_TRUE(registry.register_plugin(make("gpu", {Capability::backend("cuda"), Capability(Capability::Kind::Vision)})));
  ASSERT_TRUE(registry.register_plugin(make("ext", {Capability::custom("cuda")})));
  auto ids_of = [](const std::vector<PluginHandle>& handles) {
    Ids ids;
    for (const auto& h : handles) ids.push_back(PluginRegistry::metadata_of(h).id);
    return sorted(ids);
  };
  EXPECT_EQ(ids_of(registry.find_by_capability(Capability::backend("cuda"))), (Ids{"gpu"}));
  EXPECT_EQ(ids_of(registry.find_by_capability(Capability::custom("cuda"))), (Ids{"ext"}));
  // A capability that no plugin offers gives an empty list, not an error.
  EXPECT_EQ(ids_of(registry.find_by_capability(Capability(Capability::Kind::Operators))), Ids{});
  auto handle = registry.get("gpu");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(PluginRegistry::metadata_of(handle).version, "2");
  ASSERT_TRUE(registry.unregister("gpu"));
  // A handle keeps the plugin alive after it left the registry.
  EXPECT_EQ(PluginRegistry::metadata_of(handle).id, "gpu");
  EXPECT_EQ(registry.get("gpu"), nullptr);
  ASSERT_TRUE(registry.initialize_all());
  EXPECT_EQ(events.labels().back(), "SystemInit");
  EXPECT_TRUE(registry.context().event_bus().same_bus(registry.event_bus()));
}

TEST_F(PluginRegistryTest, DependencyGraphListsEveryPluginSorted) {
  add("a");
  add("c", {"a"});
  // The registry takes ownership below, while the raw pointer is kept to change the dependencies
  // later. It is valid only as long as the plugin stays registered.
  auto* b = new ScriptedPlugin("b", {{"c", "a"}, {}, {}}, nullptr);
  ASSERT_TRUE(registry.register_plugin(std::unique_ptr<Plugin>(b)));
  // The new list is unsorted, repeats c and names the unregistered z. The full graph sorts it and
  // drops the repeat, giving a, c, z; the internal graph also drops z.
  b->set_deps({"z", "c", "a", "c"});
  const auto graph = registry.dependency_graph(false);
  EXPECT_EQ(graph.size(), 3u);
  EXPECT_EQ(graph.at("a"), Ids{});
  EXPECT_EQ(graph.at("b"), (Ids{"a", "c", "z"}));
  EXPECT_EQ(graph.at("c"), (Ids{"a"}));
  EXPECT_EQ(registry.dependency_graph(true).at("b"), (Ids{"a", "c"}));
}

// Registers plugins, then rewrites their dependencies (cycles cannot be
// registered directly).
struct CycleCase {
  const char* name;
  // In registration order; each list holds the dependencies set after registration.
  std::vector<std::pair<std::string, Ids>> plugins;
  // Compared exactly, so both the order of the cycles and the starting member of each one matter.
  std::vector<Ids> cycles;
};

TEST_F(PluginRegistryTest, CycleReports) {
  // Each expected cycle starts at its smallest id and follows the dependency direction: in
  // "reversed", a needs c and c needs b, which gives a, c, b. Shorter cycles come first, and equal
  // lengths are ordered by their elements. Two cycles that share a node are reported separately.
  const CycleCase cases[] = {
      {"three", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}, {{"a", "b", "c"}}},
      {"reversed", {{"b", {"a"}}, {"c", {"b"}}, {"a", {"c"}}}, {{"a", "c", "b"}}},
      {"self", {{"s", {"s"}}}, {{"s"}}},
      {"shorter first", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"x", {"y"}}, {"y", {"x"}}},
       {{"x", "y"}, {"a", "b", "c"}}},
      {"equal length by elements", {{"q", {"r"}}, {"r", {"q"}}, {"d", {"e"}}, {"e", {"d"}}},
       {{"d", "e"}, {"q", "r"}}},
      {"none", {{"a", {}}, {"b", {"a"}}}, {}},
      {"two through one node", {{"a", {"b", "c"}}, {"b", {"a"}}, {"c", {"a"}}}, {{"a", "b"}, {"a", "c"}}},
  };
  for (const CycleCase& c : cases) {
    PluginRegistry reg;
    std::vector<ScriptedPlugin*> raw;
    for (const auto& [id, deps] : c.plugins) {
      auto* p = new ScriptedPlugin(id, {}, nullptr);
      raw.push_back(p);
      ASSERT_TRUE(reg.register_plugin(std::unique_ptr<Plugin>(p)));
    }
    // Runs only after the whole set is registered, because the dependencies point forwards and
    // backwards. raw and c.plugins share the same index.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i]->set_deps(c.plugins[i].second);
    const auto report = reg.validate_dependencies(false);
    EXPECT_EQ(report.cycles, c.cycles) << c.name;
    EXPECT_EQ(report.ok, c.cycles.empty()) << c.name;
    EXPECT_TRUE(report.missing.empty()) << c.name;
  }
}

TEST(UnloadOrder, Table) {
  struct Case {
    const char* name;
    Ids members;
    DependencyGraph graph;
    Ids order;
  };
  // Dependents come before what they depend on. In "forest", b is the only member with a
  // dependency and comes first, then the free d and a follow in descending order. In "prefix sorts
  // first", a needs ab, so it goes first although descending names alone would put ab ahead. A
  // cycle still yields each member once.
  const Case cases[] = {
      {"chain", {"a", "b", "c"}, {{"b", {"a"}}, {"c", {"a", "b"}}}, {"c", "b", "a"}},
      {"siblings", {"a", "b", "c"}, {{"b", {"a"}}, {"c", {"a"}}}, {"c", "b", "a"}},
      {"single", {"solo"}, {}, {"solo"}},
      {"cycle", {"a", "b"}, {{"a", {"b"}}, {"b", {"a"}}}, {"b", "a"}},
      {"outside names ignored", {"a", "b"}, {{"a", {"zz"}}, {"b", {"a", "q"}}}, {"b", "a"}},
      {"forest", {"a", "b", "d"}, {{"b", {"a"}}}, {"b", "d", "a"}},
      {"prefix sorts first", {"a", "ab"}, {{"a", {"ab"}}}, {"a", "ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unload_order(c.members, c.graph), c.order) << c.name;
}

TEST_F(PluginRegistryTest, UnregisterSafe) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Ids>> plugins;
    std::string request;
    bool strict;
    std::string result;  // unloaded ids joined by ",", or the error text
    Ids left;
  };
  // Trimming covers the ideographic space U+3000 and the no-break space U+00A0 as well as ASCII
  // blanks. An id that trims to nothing is an error even when strict is false. An unknown id
  // succeeds with an empty list unless strict is set, and the error then quotes the trimmed id.
  const Case cases[] = {
      {"dependents first", {{"A", {}}, {"B", {"A"}}, {"C", {"A", "B"}}}, "A", false, "C,B,A", {}},
      {"siblings", {{"A", {}}, {"B", {"A"}}, {"C", {"A"}}}, "A", false, "C,B,A", {}},
      {"leaf", {{"A", {}}, {"B", {"A"}}}, "B", false, "B", {"A"}},
      {"blanks trimmed", {{"A", {}}}, " \t A\u3000", false, "A", {}},
      {"blank id", {{"A", {}}}, " \u00a0 ", false, "plugin_id must not be empty", {"A"}},
      {"unknown lenient", {{"A", {}}}, "Z", false, "", {"A"}},
      {"unknown strict", {{"A", {}}}, " Z ", true, "Plugin 'Z' not found", {"A"}},
  };
  for (const Case& c : cases) {
    PluginRegistry reg;
    for (const auto& [id, deps] : c.plugins) ASSERT_TRUE(reg.register_plugin(scripted(id, deps)));
    const auto got = reg.unregister_safe(c.request, c.strict);
    std::string text;
    if (got) {
      // The comma is added only once text is non-empty, so C, B, A becomes "C,B,A" and an empty
      // result stays "".
      for (const auto& id : *got) text += (text.empty() ? "" : ",") + id;
    } else {
      text = got.error().message();
    }
    EXPECT_EQ(text, c.result) << c.name;
    EXPECT_EQ(sorted(reg.list_plugins()), c.left) << c.name;
  }
}

TEST_F(PluginRegistryTest, UnregisterSafeCycleAndMissingDependency) {
  // A and B depend on each other (rewritten after registration); Q depends on
  // an id that was never registered.
  auto* a = new ScriptedPlugin("A", {}, nullptr);
  auto* b = new ScriptedPlugin("B", {}, nullptr);
  ASSERT_TRUE(registry.register_plugin(std::unique_ptr<Plugin>(a)));
  ASSERT_TRUE(registry.register_plugin(std::unique_ptr<Plugin>(b)));
  add("Q");
  // A carries both a cycle edge and the unregistered name "ghost", and neither stops the unload. Q
  // has no dependencies and must survive it.
  a->set_deps({"B", "ghost"});
  b->set_deps({"A"});
  journal->clear();
  const auto got = registry.unregister_safe("A", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Ids{"B", "A"}));
  EXPECT_EQ(registry.list_plugins(), (Ids{"Q"}));
}

TEST_F(PluginRegistryTest, FailingUnloadMidway) {
  // C depends on B, B on A; B's on_unload fails.
  add("A");
  add("B", {"A"}, failure("B refuses"));
  add("C", {"B"});
  journal->clear();
  const auto got = registry.unregister_safe("A", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "B refuses");
  // A's hook never runs, because the sequence C, B, A stops at B.
  EXPECT_EQ(*journal, (Ids{"unload:C", "unload:B"}));
  // B is gone although its hook failed; only A, which was not reached, remains.
  EXPECT_EQ(registry.list_plugins(), (Ids{"A"}));
  const Ids labels = events.labels();
  EXPECT_EQ(labels.back(), "PluginUnloaded: C");
}

TEST_F(PluginRegistryTest, Shutdown) {
  // Shutting down an empty registry still succeeds and publishes its event.
  ASSERT_TRUE(registry.shutdown());
  EXPECT_EQ(events.labels(), (Ids{"SystemShutdown"}));
  add("A");
  add("B", {"A"});
  add("D");
  journal->clear();
  ASSERT_TRUE(registry.shutdown());
  EXPECT_EQ(*journal, (Ids{"unload:B", "unload:D", "unload:A"}));
  const Ids labels = events.labels();
  // SystemShutdown is published before the unloads begin. Stepping back four labels stays in range
  // because the first shutdown and the three loads already supply four.
  EXPECT_EQ(Ids(labels.end() - 4, labels.end()),
            (Ids{"SystemShutdown", "PluginUnloaded: B", "PluginUnloaded: D", "PluginUnloaded: A"}));
  // Still in service.
  add("E");
  EXPECT_EQ(registry.list_plugins(), (Ids{"E"}));
}

TEST_F(PluginRegistryTest, ShutdownStopsAtTheFirstFailure) {
  add("A");
  add("B", {"A"}, failure("no"));
  add("C");
  journal->clear();
  const Status s = registry.shutdown();
  EXPECT_EQ(error_text(s), "no");
  EXPECT_EQ(*journal, (Ids{"unload:B"}));  // order B, C, A
  // B leaves the registry despite its failure, while C and A stay loaded.
  EXPECT_EQ(sorted(registry.list_plugins()), (Ids{"A", "C"}));
}

// on_load of the first registration blocks until a second registration of the
// same id has been inserted; the first then finds its id taken.
TEST_F(PluginRegistryTest, RegistrationRaceKeepsTheFirstInsertedPlugin) {
  struct Slow : Plugin {
    std::string tag;
    // Both flags may be null; the fast plugin passes null and so runs through on_load without
    // waiting.
    std::atomic<bool>* release;
    std::atomic<bool>* entered;
    Journal journal;
    PluginMetadata metadata() const override {
      auto m = PluginMetadata::create("dup", "1");
      m.metadata["tag"] = tag;
      return m;
    }
    Status on_load(PluginContext&) override {
      // Must be set before the wait below: the test thread does not register the rival, or set
      // release, until it sees this flag.
      if (entered) entered->store(true);
      while (release && !release->load()) std::this_thread::yield();
      // The journal has no lock. The slow plugin writes only after release is set, which happens
      // after the fast registration has finished, so the two writes cannot overlap.
      journal->push_back("load:" + tag);
      return {};
    }
    Status on_unload(PluginContext&) override {
      journal->push_back("unload:" + tag);
      return {};
    }
  };
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  auto slow = std::make_unique<Slow>();
  slow->tag = "slow";
  slow->release = &release;
  slow->entered = &entered;
  slow->journal = journal;
  Status slow_result;
  // slow_result is written on this thread and read only after join.
  std::thread t([&] { slow_result = registry.register_plugin(std::move(slow)); });
  // on_load runs after the duplicate check.
  while (!entered.load()) std::this_thread::yield();
  auto fast = std::make_unique<Slow>();
  fast->tag = "fast";
  fast->release = nullptr;
  fast->entered = nullptr;
  fast->journal = journal;
  // This returns while the other on_load is still blocked, so a registry that held its lock across
  // hooks would hang here.
  ASSERT_TRUE(registry.register_plugin(std::move(fast)));
  release = true;
  t.join();
  EXPECT_EQ(error_text(slow_result), "Plugin 'dup' is already registered");
  EXPECT_EQ(PluginRegistry::metadata_of(registry.get("dup")).metadata.at("tag"), "fast");
  // The losing plugin was already loaded, so its on_unload runs to undo that. It gets no events,
  // as the next check shows.
  EXPECT_EQ(*journal, (Ids{"load:fast", "load:slow", "unload:slow"}));
  EXPECT_EQ(events.labels(), (Ids{"PluginLoaded: dup"}));
}

TEST(PluginRegistryThreads, RegisterUnregisterPublishAndSubscribeAtOnce) {
  PluginRegistry registry;
  std::atomic<std::uint64_t> seen{0};
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread appends only to its own slot, so the outer vector
  // needs no lock.
  std::vector<std::vector<SubscriptionId>> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string id = std::to_string(t) + "_" + std::to_string(i % 5);
        (void)registry.register_plugin(scripted(id, i % 2 ? Ids{"0_0"} : Ids{}));
        ids[t].push_back(registry.event_bus().subscribe("*", make_listener([&](const PluginEvent&) { seen++; })));
        (void)registry.dependency_graph(false);
        (void)registry.validate_dependencies(true);
        registry.context().set_config(id, "x");
        // The safe form also unloads dependents, so removing "0_0" can take out plugins that
        // belong to other threads.
        if (i % 3 == 0) (void)registry.unregister_safe(id, false);
        else (void)registry.unregister(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<SubscriptionId> unique;
  for (const auto& v : ids) unique.insert(v.begin(), v.end());
  // Four threads with 100 subscriptions each must give 400 distinct ids; a repeat would shrink the
  // set.
  EXPECT_EQ(unique.size(), 400u);
  EXPECT_GT(seen.load(), 0u);
  ASSERT_TRUE(registry.shutdown());
  EXPECT_TRUE(registry.list_plugins().empty());
}

}  // namespace
}  // namespace qn::plugin
