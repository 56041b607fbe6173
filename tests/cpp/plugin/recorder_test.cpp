/*
 * Tests the in-memory recorder, which keeps the latest events of a bus in a ring and renders them
 * as a snapshot, a Mermaid flowchart, JSON text or a JSONL file. Constructing a recorder
 * subscribes it, publishing fills the ring, and the readers work on what is still held. Indices
 * count recorded events rather than ring slots, so after evictions the oldest one kept no longer
 * has index 0. The last tests repeat this with several threads and with a forked child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "file_test_support.h"
#include "plugin/event_json.h"
#include "plugin/recorder.h"
#include "util/fork_while_busy.h"

namespace qn::plugin {
namespace {

std::vector<std::uint64_t> indices(const RecorderSnapshot& s) {
  std::vector<std::uint64_t> out;
  for (const auto& r : s.events) out.push_back(r.idx);
  return out;
}

TEST(PluginEventRecorder, RingIndicesAndDrops) {
  struct Case {
    std::size_t capacity;
    int events;
    std::vector<std::uint64_t> kept;
    std::uint64_t dropped;
  };
  // A capacity of 0 behaves like 1: of three events only idx 2 stays and 2 are dropped. With
  // capacity 3 and five events, 0 and 1 are evicted and 2, 3 and 4 remain.
  const Case cases[] = {{0, 3, {2}, 2}, {3, 5, {2, 3, 4}, 2}, {8, 2, {0, 1}, 0}};
  for (const Case& c : cases) {
    EventBus bus;
    PluginEventRecorder rec(bus, c.capacity);
    for (int i = 0; i < c.events; ++i) bus.publish(PluginEvent::EpochStart{static_cast<std::uint64_t>(i)});
    const auto snap = rec.snapshot();
    EXPECT_EQ(indices(snap), c.kept) << c.capacity;
    EXPECT_EQ(snap.dropped_events, c.dropped) << c.capacity;
  }
}

TEST(PluginEventRecorder, ClearRestartsIndicesButNotTime) {
  EventBus bus;
  // With room for one event the second publish evicts the first, so clear has a nonzero drop count
  // to reset.
  PluginEventRecorder rec(bus, 1);
  bus.publish(PluginEvent::SystemInit{});
  bus.publish(PluginEvent::SystemInit{});
  const auto before = rec.snapshot().events.back().elapsed_ms;
  rec.clear();
  EXPECT_TRUE(rec.snapshot().events.empty());
  bus.publish(PluginEvent::custom_text("t", "x"));
  const auto snap = rec.snapshot();
  ASSERT_EQ(snap.events.size(), 1u);
  EXPECT_EQ(snap.events[0].idx, 0u);
  EXPECT_EQ(snap.dropped_events, 0u);
  // The clock still runs from the recorder's creation, so the time after clear cannot be smaller
  // than the one before it.
  EXPECT_GE(snap.events[0].elapsed_ms, before);
  EXPECT_FALSE(snap.events[0].event.get_if<PluginEventSnapshot::Custom>()->data.has_value());
  rec.close();
  bus.publish(PluginEvent::SystemInit{});
  // Closing ends the subscription but keeps the ring readable, so the event recorded earlier is
  // still there.
  EXPECT_EQ(rec.snapshot().events.size(), 1u);
  EXPECT_FALSE(bus.has_listeners("x"));
}

TEST(PluginEventRecorder, Mermaid) {
  struct Case {
    std::vector<PluginEvent> events;
    std::size_t max_nodes;
    std::string text;
  };
  // The limit of 0 nodes still draws the first one, followed by an edge to the truncation marker.
  // In labels a quote becomes #quot; and a line feed becomes a space, which keeps the text inside
  // its node.
  const std::vector<Case> cases = {
      {{}, 256, "flowchart TD"},
      {{PluginEvent::SystemInit{}, PluginEvent::SystemShutdown{}}, 0,
       "flowchart TD\n  n0[\"SystemInit\"]\n  n0 --> n_more\n  n_more[\"\u2026 truncated \u2026\"]"},
      {{PluginEvent::SystemInit{}, PluginEvent::EpochStart{1}, PluginEvent::PluginLoaded{"p"}}, 256,
       "flowchart TD\n  n0[\"SystemInit\"]\n  n1[\"EpochStart: 1\"]\n  n0 --> n1\n  n2[\"PluginLoaded: p\"]\n"
       "  n1 --> n2"},
      // A quote or a line feed cannot end the label and add statements.
      {{PluginEvent::custom_text("a\"] --> x\nclick n0 \"evil", "")}, 256,
       "flowchart TD\n  n0[\"Custom: a#quot;] --> x click n0 #quot;evil\"]"},
  };
  for (const Case& c : cases) {
    EventBus bus;
    // Larger than the longest row, so nothing is evicted and the node limit alone decides on
    // truncation.
    PluginEventRecorder rec(bus, 16);
    for (const auto& e : c.events) bus.publish(e);
    EXPECT_EQ(rec.to_mermaid(c.max_nodes), c.text);
  }
}

TEST(PluginEventRecorder, NodeIdsStartAtZeroAfterEvictions) {
  EventBus bus;
  PluginEventRecorder rec(bus, 1);
  bus.publish(PluginEvent::EpochStart{1});
  bus.publish(PluginEvent::EpochStart{2});
  // The event kept has idx 1, yet its node is n0: node ids count positions in the ring, not
  // recorder indices.
  EXPECT_EQ(rec.to_mermaid(4), "flowchart TD\n  n0[\"EpochStart: 2\"]");
}

TEST(PluginEventRecorder, SnapshotJsonIsThePrettySnapshot) {
  EventBus bus;
  PluginEventRecorder rec(bus, 4);
  EXPECT_EQ(rec.snapshot_json(), "{\n  \"dropped_events\": 0,\n  \"events\": []\n}");
  bus.publish(PluginEvent::PluginLoaded{"p"});
  EXPECT_EQ(rec.snapshot_json(), to_json_text(rec.snapshot(), util::JsonLayout::Pretty));
  EXPECT_NE(rec.snapshot_json().find("\"plugin_id\": \"p\""), std::string::npos);
}

TEST(PluginEventRecorder, WriteJsonlWritesWholeFilesOrNothing) {
  testing::TempDir dir;
  EventBus bus;
  PluginEventRecorder rec(bus, 8);

  // An empty recorder creates an empty file.
  const std::string path = dir.file("events.jsonl");
  ASSERT_TRUE(rec.write_jsonl(path).has_value());
  EXPECT_EQ(testing::read_file(path), "");

  // Writing over an existing file replaces its contents, one compact record per line.
  bus.publish(PluginEvent::SystemInit{});
  bus.publish(PluginEvent::EpochEnd{1, 0.5f});
  ASSERT_TRUE(rec.write_jsonl(path).has_value());
  const auto snap = rec.snapshot();
  // The records are expected in the order of the snapshot, with a line feed after the last one
  // too.
  EXPECT_EQ(testing::read_file(path), to_json_text(snap.events[0], util::JsonLayout::Compact) + "\n" +
                                          to_json_text(snap.events[1], util::JsonLayout::Compact) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 for a moment and put back at once. The
  // value is shared by the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file must get the usual permissions of a new file: a mask of 022, for example, gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Failures carry the operating-system text and leave nothing behind.
  const struct {
    std::string path;
    std::string error;
  } failures[] = {
      {dir.file("missing/events.jsonl"), "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {dir.file("sub"), "Is a directory (os error 21)"},
  };
  // Created only now, after the table has stored its path as plain text, and before the loop needs
  // it as a directory that cannot be overwritten.
  std::filesystem::create_directory(dir.path() / "sub");
  for (const auto& f : failures) {
    const auto written = rec.write_jsonl(f.path);
    ASSERT_FALSE(written.has_value()) << f.path;
    EXPECT_EQ(written.error().message(), f.error) << f.path;
    // The exact listing would reveal a temporary file left by a failed write, and events.jsonl
    // from the earlier success has to remain.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"events.jsonl", "sub"})) << f.path;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "sub"));
  }
  // The explicit length keeps the NUL inside the path; otherwise the name would be just "a".
  const auto nul = rec.write_jsonl(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
}

TEST(PluginEventRecorder, ConcurrentPublishersAndReaders) {
  EventBus bus;
  PluginEventRecorder rec(bus, 64);
  constexpr int kThreads = 4, kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bus, t] {
      for (int i = 0; i < kEvents; ++i) bus.publish(PluginEvent::EpochStart{static_cast<std::uint64_t>(t)});
    });
  }
  for (int i = 0; i < 50; ++i) {
    const auto snap = rec.snapshot();
    // Neighbours must differ by exactly 1 even while publishers run, so taking an index and
    // storing the event have to be one step under the same lock.
    for (std::size_t k = 1; k < snap.events.size(); ++k) ASSERT_EQ(snap.events[k].idx, snap.events[k - 1].idx + 1);
    (void)rec.to_mermaid(8);
  }
  for (auto& th : threads) th.join();
  const auto snap = rec.snapshot();
  ASSERT_EQ(snap.events.size(), 64u);
  // Only after the join are the totals fixed: 4 x 500 = 2000 events end at index 1999, and with 64
  // kept 1936 are dropped.
  EXPECT_EQ(snap.events.back().idx, std::uint64_t{kThreads * kEvents - 1});
  EXPECT_EQ(snap.dropped_events, std::uint64_t{kThreads * kEvents - 64});
}


// A child forked while other threads record events (and one reads the ring)
// can record and read.
TEST(PluginEventRecorder, ChildForkedWhileOtherThreadsRecordCanRecord) {
  EventBus bus;
  PluginEventRecorder rec(bus, 16);
  PluginEventRecorder other(bus, 16);
  // The first use of the rings prepares them (a fork during that is not covered).
  (void)other.snapshot();
  const std::string failure = qn::testfs::fork_while_busy(
      [&] {
        bus.publish(PluginEvent::custom_text("E", "x"));
        (void)other.snapshot();
      },
      [&] {
        // The child inherits what was recorded before the fork, so it clears the ring first and
        // then expects exactly its own event. Only the forking thread exists in the child; a lock
        // held by another thread at that moment would never be released there, and these calls
        // would hang.
        rec.clear();
        bus.publish(PluginEvent::custom_text("E", "child"));
        return rec.snapshot().events.size() == 1;
      },
      2, 150);
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qn::plugin
