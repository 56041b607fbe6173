/*
 * Runs the JSONL writer against real files and a live event bus. Opening a writer subscribes it;
 * published events then become numbered JSON lines that sit in a buffer until a flush, a full
 * buffer or the close sends them out. The tests read the file back between these steps, so the
 * order of publish, flush and read is what they assert. Inner scopes release the writer before the
 * final checks, because its destruction writes what is left and ends the subscription.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "file_test_support.h"
#include "plugin/event_json.h"
#include "plugin/jsonl_writer.h"
#include "util/json_reader.h"

namespace qn::plugin {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::TempDir;

// Turns an open failure into an exception, which fails the calling test with the error text
// instead of letting it use a missing writer.
std::unique_ptr<PluginEventJsonlWriter> open_writer(const EventBus& bus, const std::string& path, bool capture) {
  auto w = PluginEventJsonlWriter::open(bus, path, capture);
  if (!w) throw std::runtime_error(w.error().message());
  return std::move(*w);
}

// The line without its elapsed_ms value, which depends on the clock.
std::string without_elapsed(const std::string& line) {
  // For example "elapsed_ms":17 becomes "elapsed_ms":_, which leaves the rest of the line to be
  // compared exactly.
  return std::regex_replace(line, std::regex(R"("elapsed_ms":\d+)"), R"("elapsed_ms":_)");
}

TEST(PluginEventJsonlWriter, LinesAndTensorOpCapture) {
  struct Case {
    bool capture;
    std::vector<std::string> lines;
  };
  // The same three events are published for both rows. Without capture the TensorOp is skipped
  // before it takes an index, so the custom event gets idx 1 rather than 2 and the numbering has
  // no gap.
  const Case cases[] = {
      {false,
       {R"({"idx":0,"elapsed_ms":_,"event":{"kind":"SystemInit"}})",
        R"({"idx":1,"elapsed_ms":_,"event":{"kind":"Custom","data":{"event_type":"TensorOpMeta","data":{"k":1}}}})"}},
      {true,
       {R"({"idx":0,"elapsed_ms":_,"event":{"kind":"SystemInit"}})",
        R"({"idx":1,"elapsed_ms":_,"event":{"kind":"TensorOp","data":{"op_name":"add","input_shape":[2,2,2,2],)"
        R"("output_shape":[2,2]}}})",
        R"({"idx":2,"elapsed_ms":_,"event":{"kind":"Custom","data":{"event_type":"TensorOpMeta","data":{"k":1}}}})"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EventBus bus;
    const std::string path = dir.file("w.jsonl");
    {
      auto writer = open_writer(bus, path, c.capture);
      EXPECT_EQ(read_file(path), "");  // created at once
      bus.publish(PluginEvent::SystemInit{});
      bus.publish(PluginEvent::TensorOp{"add", {2, 2, 2, 2}, {2, 2}});
      bus.publish(PluginEvent::custom_json("TensorOpMeta", MetaValue::object().put_uint("k", 1)));
    }  // released: the rest is written and the listener removed
    EXPECT_FALSE(bus.has_listeners("x"));
    std::vector<std::string> lines;
    for (const auto& l : read_lines(path)) lines.push_back(without_elapsed(l));
    EXPECT_EQ(lines, c.lines) << c.capture;
  }
}

TEST(PluginEventJsonlWriter, LinesReachTheFileOnFlushFullBufferOrClose) {
  TempDir dir;
  EventBus bus;
  const std::string path = dir.file("w.jsonl");
  auto writer = open_writer(bus, path, false);
  for (int i = 0; i < 3; ++i) bus.publish(PluginEvent::EpochStart{static_cast<std::uint64_t>(i)});
  // Three short lines do not fill the buffer, so nothing may be in the file before the flush.
  EXPECT_EQ(read_file(path), "");
  ASSERT_TRUE(writer->flush().has_value());
  EXPECT_EQ(read_lines(path).size(), 3u);

  // Filling the buffer sends out whole earlier lines only.
  std::size_t published = 3;
  // Size after the flush, used as the baseline: the loop below publishes until the file grows,
  // which marks the first spill of the buffer. The limit of 1000 events ends the test if no spill
  // ever happens.
  const std::size_t bytes = read_file(path).size();
  const std::string payload(100, 'x');
  while (read_file(path).size() == bytes) {
    bus.publish(PluginEvent::custom_text(payload, ""));
    ++published;
    ASSERT_LT(published, 1000u);
  }
  const std::string text = read_file(path);
  EXPECT_EQ(text.back(), '\n');
  // The line that did not fit is still in the buffer, so the file holds fewer lines than were
  // published, and its last byte is a line feed because no line is split.
  EXPECT_LT(read_lines(path).size(), published);
  EXPECT_LE(text.size() - bytes, PluginEventJsonlWriter::kBufferSize);

  // A line of a whole buffer or more goes straight to the file, after the buffered lines.
  bus.publish(PluginEvent::custom_text(std::string(PluginEventJsonlWriter::kBufferSize, 'y'), ""));
  ++published;
  auto lines = read_lines(path);
  // An exact count is possible here because the oversized line pushes the buffered ones out before
  // it and is not buffered itself.
  ASSERT_EQ(lines.size(), published);
  EXPECT_NE(lines.back().find("yyyy"), std::string::npos);

  bus.publish(PluginEvent::SystemShutdown{});
  writer->close();
  lines = read_lines(path);
  ASSERT_EQ(lines.size(), published + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto doc = util::parse_json_strict(lines[i]);
    ASSERT_TRUE(doc.has_value()) << lines[i];
    // Child 0 of the root is idx, the first member of a record. Comparing it with the line number
    // proves that order was kept across the flush, the spill, the direct write and the close.
    EXPECT_EQ(doc->child(doc->root(), 0).unsigned_, i);
  }
  bus.publish(PluginEvent::SystemInit{});  // after close: not written
  writer.reset();
  EXPECT_EQ(read_lines(path).size(), published + 1);
}

TEST(PluginEventJsonlWriter, FailuresAreReportedOnceAndNeverReachThePublisher) {
  TempDir dir;
  // This device can be opened, but writing to it fails for lack of space, so the errors appear
  // only after the subscription exists.
  const std::string full = dir.char_device("full", 1, 7).string();
  if (full.empty()) GTEST_SKIP() << "mknod not allowed here";
  EventBus bus;
  ::testing::internal::CaptureStderr();
  {
    auto writer = open_writer(bus, full, false);
    for (int i = 0; i < 300; ++i) bus.publish(PluginEvent::custom_text(std::string(100, 'x'), ""));
    // The flush returns the error to its caller, while publish gives no sign of it. The event
    // after the flush checks that publishing still works on a failed writer.
    const auto flushed = writer->flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().message(), "No space left on device (os error 28)");
    bus.publish(PluginEvent::SystemInit{});
  }
  // The comparison is exact, so a second report from the later publish or from the release of the
  // writer would fail it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quenlith] plugin event JSONL writer error: No space left on device (os error 28)\n");

  // A failure first seen at close is reported once too.
  ::testing::internal::CaptureStderr();
  {
    auto writer = open_writer(bus, full, true);
    bus.publish(PluginEvent::SystemInit{});
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quenlith] plugin event JSONL writer error: No space left on device (os error 28)\n");
}

TEST(PluginEventJsonlWriter, OpenFailuresSubscribeNothing) {
  TempDir dir;
  EventBus bus;
  // The last path is built with an explicit length of 3; without it the string would stop at the
  // NUL and name an ordinary file "w".
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing/w.jsonl"), "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {std::string("w\0x", 3), "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto w = PluginEventJsonlWriter::open(bus, c.path, false);
    ASSERT_FALSE(w.has_value()) << c.path;
    EXPECT_EQ(w.error().message(), c.error);
    EXPECT_FALSE(bus.has_listeners("SystemInit"));
  }
  // A failed open must also leave no file and must not create the missing directory.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(PluginEventJsonlWriter, ConcurrentPublishersWriteWholeLinesWithEveryIndexOnce) {
  TempDir dir;
  EventBus bus;
  const std::string path = dir.file("w.jsonl");
  constexpr int kThreads = 4, kEvents = 400;
  {
    auto writer = open_writer(bus, path, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop variable changes while the threads
      // run.
      threads.emplace_back([&bus, t] {
        for (int i = 0; i < kEvents; ++i) {
          bus.publish(PluginEvent::TensorOp{"op" + std::to_string(t), {static_cast<std::size_t>(i)}, {1}});
        }
      });
    }
    // These flushes compete with the publishers for the buffer; their results do not matter here.
    for (int i = 0; i < 20; ++i) (void)writer->flush();
    // Joining comes before the end of the scope, since events published after the writer is
    // released would not be recorded.
    for (auto& th : threads) th.join();
  }
  std::set<std::uint64_t> seen;
  for (const auto& line : read_lines(path)) {
    auto doc = util::parse_json_strict(line);
    ASSERT_TRUE(doc.has_value()) << line;
    seen.insert(doc->child(doc->root(), 0).unsigned_);
  }
  // The 4 threads publish 400 events each. A set of 1600 distinct unsigned indices whose largest
  // is 1599 can only be 0 to 1599, so none was skipped.
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kEvents});
  EXPECT_EQ(*seen.rbegin(), std::uint64_t{kThreads * kEvents - 1});
}

TEST(PluginEventJsonlWriter, ElapsedMillisecondsCountFromCreation) {
  TempDir dir;
  EventBus bus;
  auto writer = open_writer(bus, dir.file("w.jsonl"), false);
  const auto before = writer->elapsed_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // sleep_for waits at least the given time but may wait longer, so only a lower bound can be
  // checked.
  EXPECT_GE(writer->elapsed_ms(), before + 20);
}

}  // namespace
}  // namespace qn::plugin
