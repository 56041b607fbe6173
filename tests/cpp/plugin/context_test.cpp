/*
 * Tests the state that plugins share through a PluginContext: a string configuration map, services
 * looked up by name and type, and the event bus given at construction. Copies of a context refer
 * to the same maps, and a service is handed out as a shared object, so changes made through one
 * holder are seen by the others. The second half covers Capability, whose parse turns loosely
 * written text into a known kind or falls back to a custom one, and whose text gives the canonical
 * spelling.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/context.h"

namespace qn::plugin {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Keys = std::vector<std::string>;

TEST(PluginContext, ConfigurationMap) {
  PluginContext ctx{EventBus()};
  EXPECT_TRUE(ctx.list_config().empty());
  // Clearing returns the removed keys, so an empty map gives an empty list.
  EXPECT_TRUE(ctx.clear_config().empty());
  EXPECT_FALSE(ctx.unset_config("missing"));
  ctx.set_config("b", "2");
  ctx.set_config("a", "1");
  ctx.set_config("B", "0");
  ctx.set_config("a", "one");
  EXPECT_EQ(ctx.get_config("a"), "one");
  EXPECT_EQ(ctx.get_config("c"), std::nullopt);
  // Keys come sorted by byte value, which puts "B" before "a"; setting "a" twice keeps one entry
  // with the later value.
  EXPECT_EQ(ctx.list_config(), (Pairs{{"B", "0"}, {"a", "one"}, {"b", "2"}}));
  // Copies share the maps.
  PluginContext copy = ctx;
  copy.set_config("shared", "yes");
  EXPECT_EQ(ctx.get_config("shared"), "yes");
  EXPECT_TRUE(ctx.unset_config("shared"));
  // The key was already removed through ctx, so the copy has nothing left to unset.
  EXPECT_FALSE(copy.unset_config("shared"));
}

TEST(PluginContext, ClearWithPrefix) {
  struct Case {
    std::optional<std::string_view> prefix;
    Keys removed;
    Keys kept;
  };
  // The prefix is compared as plain text, without regard to dots: "train." spares "trainer" and
  // "train" takes it. An empty prefix matches every key, the same as passing none.
  const Case cases[] = {
      {"train.", {"train.lr", "train.steps"}, {"eval", "trainer", "z"}},
      {"train", {"train.lr", "train.steps", "trainer"}, {"eval", "z"}},
      {"none", {}, {"eval", "train.lr", "train.steps", "trainer", "z"}},
      {"", {"eval", "train.lr", "train.steps", "trainer", "z"}, {}},
      {std::nullopt, {"eval", "train.lr", "train.steps", "trainer", "z"}, {}},
  };
  for (const Case& c : cases) {
    PluginContext ctx{EventBus()};
    // The keys go in unsorted, so the expected lists also show that removed and remaining keys
    // come back sorted.
    for (const char* k : {"z", "train.steps", "eval", "trainer", "train.lr"}) ctx.set_config(k, "v");
    EXPECT_EQ(ctx.clear_config(c.prefix), c.removed);
    Keys left;
    for (const auto& [k, v] : ctx.list_config()) left.push_back(k);
    EXPECT_EQ(left, c.kept);
  }
}

TEST(PluginContext, ServicesAreTyped) {
  PluginContext ctx{EventBus()};
  // The literal is stored as an int, and a lookup has to name that same type to find it.
  ctx.register_service("n", 41);
  ASSERT_NE(ctx.get_service<int>("n"), nullptr);
  EXPECT_EQ(ctx.get_service<std::string>("n"), nullptr);  // mismatch leaves it in place
  // The returned pointer shares the stored object, so the increment turns the 41 that later
  // lookups see into 42.
  auto held = ctx.get_service<int>("n");
  ++*held;
  EXPECT_EQ(*ctx.get_service<int>("n"), 42);
  ctx.register_service("n", std::string("text"));  // replaces
  EXPECT_EQ(ctx.get_service<int>("n"), nullptr);
  EXPECT_EQ(*ctx.get_service<std::string>("n"), "text");
  EXPECT_EQ(*held, 42);  // the replaced value lives on in its other holders
  ctx.register_service("m", 1.5);
  auto names = ctx.list_services();
  // Sorted before comparing, so the test does not depend on the order in which services are
  // listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Keys{"m", "n"}));
  EXPECT_TRUE(ctx.unregister_service("m"));
  EXPECT_FALSE(ctx.unregister_service("m"));
  EXPECT_EQ(ctx.get_service<double>("m"), nullptr);
  EXPECT_EQ(ctx.get_service<int>("absent"), nullptr);
}

TEST(PluginContext, SharesTheBus) {
  EventBus bus;
  PluginContext ctx{bus};
  int seen = 0;
  ctx.event_bus().subscribe("A", make_listener([&](const PluginEvent&) { ++seen; }));
  bus.publish(PluginEvent::custom_text("A", ""));
  EXPECT_EQ(seen, 1);
}

TEST(PluginContext, ConcurrentConfigAndServices) {
  PluginContext ctx{EventBus()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&ctx, t] {
      for (int i = 0; i < 200; ++i) {
        // Keys such as "2.17" belong to one thread each, so the threads compete for the maps but
        // not for an entry.
        const std::string key = std::to_string(t) + "." + std::to_string(i);
        ctx.set_config(key, "v");
        ctx.register_service(key, i);
        (void)ctx.list_config();
        (void)ctx.get_service<int>(key);
        // The comma puts both removals under the one condition. Odd rounds remove their key, so
        // each thread leaves 100 of 200 and the four leave 400.
        if (i % 2) ctx.unset_config(key), ctx.unregister_service(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx.list_config().size(), 400u);
  EXPECT_EQ(ctx.list_services().size(), 400u);
}

TEST(Capability, ParseNames) {
  // Surrounding white space is dropped, the non-breaking space included. Known names match
  // whatever their case, with spaces, hyphens and underscores ignored. The backend and custom
  // forms take their argument after a colon or in parentheses and trim it: "Backend( wgpu )" gives
  // "Backend(wgpu)". Their prefix is stricter about case, so "BACKEND:cpu" becomes a custom
  // capability holding the whole text. In "Custom(Backend()" the last parenthesis closes
  // "Custom(", since the input had none.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"vision", "Vision"},
      {"\u00a0 Graph neural-Networks_\t", "GraphNeuralNetworks"},
      {"LOSS_functions", "LossFunctions"},
      {"data loaders", "DataLoaders"},
      {"backend:cpu", "Backend(cpu)"},
      {"Backend( wgpu )", "Backend(wgpu)"},
      {"backend()", "Backend()"},
      {"Backend(", "Custom(Backend()"},  // no closing parenthesis, not longer than the prefix
      {"custom(thing)", "Custom(thing)"},
      {"Custom: x ", "Custom(x)"},
      {"BACKEND:cpu", "Custom(BACKEND:cpu)"},
      {" Quantum ", "Custom(Quantum)"},
      {"Recommender", "Recommender"},
      {"operators", "Operators"},
  };
  for (const auto& c : cases) EXPECT_EQ(Capability::parse(c.text).text(), c.shown) << c.text;
}

TEST(Capability, TextsAndEquality) {
  using K = Capability::Kind;
  struct Case {
    Capability cap;
    std::string_view text;
  };
  const Case cases[] = {
      {Capability::backend("cuda"), "Backend(cuda)"},
      {Capability(K::Operators), "Operators"},
      {Capability(K::LossFunctions), "LossFunctions"},
      {Capability(K::Optimizers), "Optimizers"},
      {Capability(K::DataLoaders), "DataLoaders"},
      {Capability(K::Visualization), "Visualization"},
      {Capability(K::Telemetry), "Telemetry"},
      {Capability(K::Language), "Language"},
      {Capability(K::Vision), "Vision"},
      {Capability(K::ReinforcementLearning), "ReinforcementLearning"},
      {Capability(K::GraphNeuralNetworks), "GraphNeuralNetworks"},
      {Capability(K::Recommender), "Recommender"},
      {Capability::custom("x"), "Custom(x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cap.text(), c.text);
  // Equality looks at the kind as well as the argument, and the argument is compared with its
  // case.
  EXPECT_NE(Capability::backend("cuda"), Capability::custom("cuda"));
  EXPECT_NE(Capability::backend("cuda"), Capability::backend("CUDA"));
  EXPECT_EQ(Capability::backend("cuda"), Capability::backend("cuda"));
  const auto meta = PluginMetadata::create("p", "1")
                        .with_capability(Capability(K::Vision))
                        .with_capability(Capability(K::Vision));
  // Capabilities are kept as a list: adding the same one twice stores it twice.
  EXPECT_EQ(meta.capabilities.size(), 2u);
  EXPECT_FALSE(meta.name.has_value());
  EXPECT_TRUE(meta.dependencies.empty());
}

}  // namespace
}  // namespace qn::plugin
