/*
 * Checks a registry that keeps samples, events and summaries in separate histories, each with its
 * own limit. When a history is full, its oldest record makes room for the new one, and reading
 * returns the oldest first. The limits must also hold while several threads record and read at
 * once. The remaining tests cover metric building, the round table settings and cloud target keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "telemetry/ecosystem.h"

namespace qn::telemetry {
namespace {

// The row count serves as a serial number, so the samples left in a history show which ones were
// dropped.
RoundtableSample sample_rows(std::uint32_t rows) {
  RoundtableSample s;
  s.rows = rows;
  s.config = RoundtableConfigSummary::make(8, 4, 2, 0.5f);
  return s;
}

TEST(EcosystemRegistry, KeepsTheNewestRecordsOldestFirst) {
  EcosystemRegistry registry;
  for (std::uint32_t i = 0; i < 300; ++i) registry.record_sample(sample_rows(i));
  const auto samples = registry.samples();
  ASSERT_EQ(samples.size(), 256u);
  // Of 300 samples the last 256 stay, so the first is number 300 - 256 = 44. In the same way 600
  // events leave 88 in front, and 4100 summaries leave 4.
  EXPECT_EQ(samples.front().rows, 44u);
  EXPECT_EQ(samples.back().rows, 299u);

  for (int i = 0; i < 600; ++i) registry.record_event(EcosystemEvent{{{"i", std::to_string(i)}}, "plan", {}});
  const auto events = registry.events();
  ASSERT_EQ(events.size(), 512u);
  EXPECT_EQ(events.front().tags.at("i"), "88");
  for (int i = 0; i < 4100; ++i) registry.record_summary(EcosystemMetric::make("m", i));
  const auto summaries = registry.summaries();
  ASSERT_EQ(summaries.size(), 4096u);
  EXPECT_EQ(summaries.front().value, 4.0);
  EXPECT_EQ(registry.samples().size(), 256u);  // other histories untouched
  EXPECT_EQ(registry.reserved_size(), 0u);
}

TEST(EcosystemRegistry, ZeroCapacityKeepsAHistoryEmpty) {
  // The second number limits samples, the third events and the fourth summaries. A limit of 0
  // means that nothing is kept, not that the history is unlimited.
  EcosystemRegistry registry(EcosystemCapacities{2048, 0, 2, 4096});
  registry.record_sample(sample_rows(1));
  EXPECT_TRUE(registry.samples().empty());
  for (int i = 0; i < 3; ++i) registry.record_event(EcosystemEvent{{}, std::to_string(i), {}});
  ASSERT_EQ(registry.events().size(), 2u);
  // Events 0, 1 and 2 went into two places, so 0 was dropped.
  EXPECT_EQ(registry.events().front().kind, "1");
}

TEST(EcosystemRegistry, StaysBoundedUnderConcurrentRecording) {
  EcosystemRegistry& global = EcosystemRegistry::global();
  EXPECT_EQ(&global, &EcosystemRegistry::global());
  // The threads fill a local registry with small limits, which leaves the process-wide one alone.
  // Each history receives 4 x 500 = 2000 records, more than any of its limits, so the final sizes
  // are exact.
  EcosystemRegistry registry(EcosystemCapacities{2048, 64, 32, 128});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes while threads run. The
    // registry is shared by reference and must outlive them.
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 500; ++i) {
        registry.record_summary(EcosystemMetric::make("thread." + std::to_string(t), i));
        registry.record_event(EcosystemEvent{{}, "e", {}});
        registry.record_sample(sample_rows(static_cast<std::uint32_t>(i)));
        // Reading during the run checks that a limit is not exceeded even for a moment by a
        // growing history.
        if (i % 50 == 0) {
          EXPECT_LE(registry.summaries().size(), 128u);
          EXPECT_LE(registry.events().size(), 32u);
          EXPECT_LE(registry.samples().size(), 64u);
        }
      }
    });
  }
  // All threads must be joined before the final counts are read, and destroying a std::thread that
  // is still joinable would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(registry.summaries().size(), 128u);
  EXPECT_EQ(registry.events().size(), 32u);
  EXPECT_EQ(registry.samples().size(), 64u);
}

TEST(EcosystemMetric, BuildsWithUnitAndTags) {
  // Setting the same tag again replaces its value, so "mid" remains and "top" is gone.
  EcosystemMetric m = EcosystemMetric::make("roundtable.rows", 64.0).with_unit("rows").with_tag("band", "top").with_tag(
      "band", "mid");
  EXPECT_EQ(m.name, "roundtable.rows");
  EXPECT_EQ(m.unit, "rows");
  EXPECT_EQ(m.tags, (std::map<std::string, std::string>{{"band", "mid"}}));
  EXPECT_TRUE(EcosystemMetric::make("x", 1.0).tags.empty());
  const RoundtableConfigSummary c = RoundtableConfigSummary::make(8, 4, 2, 0.25f);
  EXPECT_TRUE(c.flags.empty());
  EXPECT_EQ(c.top_k, 8u);
  EXPECT_EQ(c.bottom_k, 2u);
  EXPECT_EQ(c.here_tolerance, 0.25f);
}

TEST(CloudTarget, KeyIsTheSameForEveryKind) {
  // The kind is not part of the key. Two targets of different kinds with the same namespace and
  // name share "ns/orders", so code that has to tell them apart must compare the kind too.
  for (auto kind : {CloudTarget::Kind::EventHub, CloudTarget::Kind::StorageQueue, CloudTarget::Kind::Kinesis,
                    CloudTarget::Kind::Sqs})
    EXPECT_EQ((CloudTarget{kind, "ns", "orders"}.key()), "ns/orders") << cloud_target_kind_name(kind);
  EXPECT_EQ(cloud_target_kind_name(CloudTarget::Kind::StorageQueue), "storage_queue");
}

}  // namespace
}  // namespace qn::telemetry
