/*
 * Checks the process-wide slots behind the publish, store, clear and latest functions, and the
 * atlas frame that published records are merged into. A test publishes a record, reads its slot
 * back, then looks at what happened to the latest frame and the bounded history. These tests never
 * reset the hub, so in a shared process a test finds what earlier ones wrote. Some therefore skip
 * on a touched hub, while others note a value or count first and compare with it. The last test
 * runs writers and a reader on the same slots at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/telemetry_hub.h"
#include "tensor/op_capture.h"

// Under ctest every test runs in its own process and the hub starts empty;
// when the whole executable runs in one process (the ThreadSanitizer run)
// the tests that need an untouched hub skip, the others look at differences.
namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Puts the same number in the one LOSS entry and in the total, so a merged frame must show equal
// psi.loss and psi.total metrics. No weighting is applied here.
PsiReading reading(std::uint64_t step, float loss) {
  PsiReading r;
  r.step = step;
  r.breakdown[PsiComponent{PsiComponent::LOSS}] = loss;
  r.total = loss;
  return r;
}

// Looks at two slots only. A feedback that carries no time, or a region report, fills neither, so
// this can still return false after such a write.
bool hub_touched() { return latest_atlas_frame().has_value() || latest_psi_reading().has_value(); }

TEST(TelemetryHub, ReadersStartEmpty) {
  if (hub_touched()) GTEST_SKIP() << "hub already written in this process";
  EXPECT_FALSE(latest_psi_reading().has_value());
  EXPECT_TRUE(latest_psi_events().empty());
  EXPECT_FALSE(latest_collapse_loop_report().has_value());
  EXPECT_FALSE(latest_atlas_frame().has_value());
  EXPECT_TRUE(atlas_history().empty());
}

TEST(TelemetryHub, PsiReadingIsStoredAndMerged) {
  if (hub_touched()) GTEST_SKIP() << "hub already written in this process";
  PsiReading r = reading(3, 0.5f);
  publish_psi_reading(r);
  r.total = 99.0f;  // the hub holds its own copy
  ASSERT_TRUE(latest_psi_reading().has_value());
  EXPECT_EQ(latest_psi_reading()->total, 0.5f);
  publish_psi_reading(reading(4, 0.25f));
  const std::optional<AtlasFrame> frame = latest_atlas_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->timestamp, 4.0f);
  EXPECT_EQ(frame->metric_value("psi.loss"), 0.25f);
  EXPECT_EQ(frame->metric_value("psi.total"), 0.25f);
  // Notes pile up across merges: the frame for step 4 still carries the note from step 3, while
  // its metrics hold the newer values.
  EXPECT_EQ(frame->notes, (std::vector<std::string>{"psi.step:3", "psi.step:4"}));
  ASSERT_EQ(atlas_history().size(), 2u);
  // Each merge leaves its own snapshot in the history, so the older entry keeps time 3 after the
  // latest frame has moved on to 4.
  EXPECT_EQ(atlas_history()[0].timestamp, 3.0f);
  EXPECT_EQ(latest_collapse_loop_report(), std::nullopt);
}

TEST(TelemetryHub, PsiEventsReplaceAndEmptyMergesNothing) {
  // One upward crossing at step 6, value 0.6 over threshold 0.5, which the frame counts as
  // psi.events.up = 1. The nonzero step also gives the frame a time if this is the first write to
  // the hub.
  const std::vector<PsiEvent> events = {{6, PsiComponent{2}, 0.6f, 0.5f, true}};
  publish_psi_events(events);
  ASSERT_EQ(latest_psi_events().size(), 1u);
  const std::optional<AtlasFrame> before = latest_atlas_frame();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->metric_value("psi.events.up"), 1.0f);
  const std::size_t recorded = atlas_history().size();
  // An empty list still replaces the stored events, but it must leave the frame and the history as
  // they were. The checks compare with the values taken just before, because earlier tests may
  // have filled both.
  publish_psi_events({});
  EXPECT_TRUE(latest_psi_events().empty());
  EXPECT_EQ(atlas_history().size(), recorded);
  EXPECT_EQ(latest_atlas_frame()->notes, before->notes);
  EXPECT_EQ(latest_atlas_frame()->metrics.size(), before->metrics.size());
}

TEST(TelemetryHub, FrameWaitsForPositiveTimestamp) {
  if (hub_touched()) GTEST_SKIP() << "hub already written in this process";
  SoftlogicZFeedback fb;
  fb.z_signal = 0.4f;
  publish_softlogic_feedback(fb);  // sets only z_signal: no frame yet
  EXPECT_TRUE(latest_softlogic_feedback().has_value());
  EXPECT_FALSE(latest_atlas_frame().has_value());
  publish_psi_reading(reading(0, 1.0f));  // step 0 gives no timestamp either
  EXPECT_FALSE(latest_atlas_frame().has_value());
  CollapseReport c;
  c.step = 2;
  c.total = 1.5f;
  publish_collapse_report(c);
  // With a frame in place, a feedback that has no time of its own is merged under the existing
  // timestamp, so the time stays 2 while z_signal becomes 0.4.
  publish_softlogic_feedback(fb);
  const std::optional<AtlasFrame> frame = latest_atlas_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->timestamp, 2.0f);
  EXPECT_EQ(frame->z_signal, 0.4f);
  EXPECT_EQ(frame->collapse_total, 1.5f);
  EXPECT_EQ(frame->metric_value("softlogic.z_signal"), 0.4f);
  // The two entries are the collapse report and the second feedback. The first feedback and the
  // step 0 reading produced no frame and so left no history entry.
  EXPECT_EQ(atlas_history().size(), 2u);
  ASSERT_TRUE(latest_collapse_report().has_value());
  EXPECT_EQ(latest_collapse_report()->step, 2u);
}

TEST(TelemetryHub, HistoriesKeepTheirNewestEntries) {
  // Steps above anything another test publishes, so each frame's time is its step.
  const std::uint64_t base = 1000000;
  // 25 readings are one more than the history holds: the oldest survivor is base + 2, which makes
  // 24 entries up to base + 25. Steps near one million are exactly representable as float, so the
  // timestamps can be compared for equality.
  for (std::uint64_t step = base + 1; step <= base + 25; ++step) publish_psi_reading(reading(step, 1.0f));
  const std::vector<AtlasFrame> history = atlas_history();
  ASSERT_EQ(history.size(), kAtlasHistoryLimit);
  EXPECT_EQ(history.front().timestamp, static_cast<float>(base + 2));
  EXPECT_EQ(history.back().timestamp, static_cast<float>(base + 25));
  // Loop support adds up over merges, so the value already in the frame is taken first. The 65
  // reports of 0.5 below then add 65 * 0.5 = 32.5.
  const float support = latest_atlas_frame()->loop_support;
  for (int i = 1; i <= 65; ++i) {
    LoopReport r;
    r.timestamp = static_cast<float>(base + 100 + i);
    r.loop_support = 0.5f;
    publish_loop_report(r);
  }
  const std::vector<LoopReport> loops = loop_history();
  ASSERT_EQ(loops.size(), kLoopHistoryLimit);
  // The reports carry times base + 101 to base + 165. Dropping the first leaves 64, starting at
  // base + 102.
  EXPECT_EQ(loops.front().timestamp, static_cast<float>(base + 102));
  EXPECT_EQ(latest_atlas_frame()->timestamp, static_cast<float>(base + 165));
  EXPECT_FLOAT_EQ(latest_atlas_frame()->loop_support, support + 32.5f);
}

TEST(TelemetryHub, PsychoidDesireKeepCopies) {
  PsychoidReading p;
  p.step = 8;
  p.raw = {{"D", 1.0f}};
  p.events.push_back(PsychoidDreamPass{8, 0.9f});
  publish_psychoid_reading(p);
  ASSERT_TRUE(latest_psychoid_reading().has_value());
  // The stored reading comes back without its events although one was published, while the raw
  // values are kept unchanged.
  EXPECT_TRUE(latest_psychoid_reading()->events.empty());
  EXPECT_EQ(latest_psychoid_reading()->raw, p.raw);
  DesireStepTelemetry d;
  d.phase = DesirePhase::Integration;
  publish_desire_step(d);
  ASSERT_TRUE(latest_desire_step().has_value());
  EXPECT_EQ(latest_desire_step()->phase, DesirePhase::Integration);
  const std::optional<AtlasFrame> frame = latest_atlas_frame();
  ASSERT_TRUE(frame.has_value());
  // The desire step was published last, so its note must be the last one. The psychoid metric
  // checked next came from the earlier publish and has to survive this merge.
  EXPECT_EQ(frame->notes.back(), "desire.phase:integration");
  EXPECT_EQ(frame->metric_value("psychoid.raw.total"), 1.0f);
}

TEST(TelemetryHub, RegionLossSlotsStoreClearAndReport) {
  using Store = void (*)(AttributionReport);
  using Clear = void (*)();
  using Read = std::optional<AttributionReport> (*)();
  // One row per slot: the three functions that work on it and the op name its store must record.
  // Running the same steps over each row shows up a function wired to another slot or a wrong op
  // name.
  struct Case {
    Store store;
    Clear clear;
    Read read;
    const char* op;
  };
  const Case cases[] = {
      {store_region_loss_report, clear_region_loss_report, latest_region_loss_report, "region_loss_report_store"},
      {store_region_loss_trend_report, clear_region_loss_trend_report, latest_region_loss_trend_report,
       "region_loss_trend_report_store"},
      {store_region_loss_volatility_report, clear_region_loss_volatility_report,
       latest_region_loss_volatility_report, "region_loss_volatility_report_store"},
  };
  const std::size_t recorded = atlas_history().size();
  const std::optional<AtlasFrame> frame = latest_atlas_frame();
  for (const Case& c : cases) {
    c.clear();  // on an empty slot: nothing happens
    EXPECT_FALSE(c.read().has_value());
    // One row by three columns of non-finite values: the store must accept them as they are. The
    // recorded shapes depend on the dimensions alone, input {1, 3} and output {3}.
    AttributionReport report = AttributionReport::make({"loss"}, 1, 3, {kNaN, kInf, -kInf});
    // Created inside the loop and after the first clear and read, so the count of one covers just
    // the store that follows.
    tensor::optest::OpCapture capture;
    c.store(report);
    ASSERT_EQ(capture.ops().size(), 1u);
    EXPECT_EQ(capture.ops()[0].op, c.op);
    EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(capture.ops()[0].output, std::vector<std::size_t>{3});
    ASSERT_TRUE(c.read().has_value());
    c.clear();
    EXPECT_FALSE(c.read().has_value());
    // Drops the op of the first store, so the next count shows that storing into a cleared slot
    // records exactly one op again. Each slot is left filled when its pass ends.
    capture.clear();
    c.store(report);
    EXPECT_EQ(capture.ops().size(), 1u);
    EXPECT_TRUE(c.read().has_value());
  }
  // Region reports merge nothing into the atlas.
  EXPECT_EQ(atlas_history().size(), recorded);
  EXPECT_EQ(latest_atlas_frame().has_value(), frame.has_value());
}

TEST(TelemetryHub, ConcurrentPublishersAndReaders) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The steps of the
    // three writers do not overlap: 1 to 300, 1001 to 1300 and 2001 to 2300.
    threads.emplace_back([t] {
      for (int i = 1; i <= 300; ++i) {
        const std::uint64_t step = static_cast<std::uint64_t>(t * 1000 + i);
        publish_psi_reading(reading(step, 0.1f * i));
        publish_psi_events(std::vector<PsiEvent>{{step, PsiComponent{1}, 0.6f, 0.5f, true}});
        SoftlogicZFeedback fb;
        fb.events = {"e" + std::to_string(i)};
        publish_softlogic_feedback(fb);
        PsychoidReading p;
        p.step = step;
        publish_psychoid_reading(p);
        publish_collapse_report(CollapseReport{std::nullopt, CollapseNone{}, step, 1.0f});
        LoopReport l;
        l.timestamp = static_cast<float>(step);
        publish_loop_report(l);
        publish_desire_step(DesireStepTelemetry{});
        store_region_loss_report(AttributionReport::make({"loss"}, 1, 1, {1.0f}));
        clear_region_loss_trend_report();
      }
    });
  }
  // A plain counter is enough: only the reader thread changes it, and the main thread looks at it
  // after joining that thread.
  std::size_t reads = 0;
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Every writer publishes records with exactly one entry of a known kind, so another size or
      // component would mean a mixed or half-written copy. The reader may run before the first
      // publish, so empty slots are passed over, and whatever an earlier test left behind must
      // satisfy these checks too.
      if (auto r = latest_psi_reading()) EXPECT_EQ(r->breakdown.size(), 1u);
      for (const PsiEvent& e : latest_psi_events()) EXPECT_EQ(e.component.bits, 1u);
      if (auto fb = latest_softlogic_feedback()) EXPECT_EQ(fb->events.size(), 1u);
      ++reads;
    }
  });
  // The writers are threads 0 to 2 and the reader is the last. The stop flag is set only after the
  // writers are done, and it must be set before joining the reader, whose loop has no other way
  // out.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(atlas_history().size(), kAtlasHistoryLimit);
  EXPECT_EQ(loop_history().size(), kLoopHistoryLimit);
  EXPECT_LE(latest_atlas_frame()->notes.size(), AtlasFrame::kMaxNotes);
}

}  // namespace
}  // namespace qn::telemetry
