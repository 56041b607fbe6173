/*
 * Checks how text labels become backend choices for matrix products and for single tensor
 * operations, and which warnings the parsing leaves in the log. The table-driven loops install a
 * capturing log sink, parse one label, then compare both the returned enum and the captured
 * records. The capture lives for one iteration, so a record count belongs to exactly one label.
 */
#include "tensor/backend_labels.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace {

using qn::tensor::LabelOp;
using qn::tensor::MatmulBackend;
using qn::tensor::TensorBackend;

// Captures warning events for the lifetime of the fixture.
struct LogCapture {
  std::vector<qn::util::LogRecord> records;
  qn::util::LogSink previous;
  LogCapture() {
    // The sink holds this object's address, so the capture must stay in place until the destructor
    // has put the previous sink back.
    previous = qn::util::set_log_sink([this](const qn::util::LogRecord& r) { records.push_back(r); });
  }
  ~LogCapture() { qn::util::set_log_sink(previous); }
};

TEST(BackendLabels, MatmulLabels) {
  struct Case {
    std::optional<std::string_view> label;
    MatmulBackend expected;
    bool warns;
  };
  // Matching is exact: a known label in capitals, with an underscore for the hyphen, or with a
  // trailing space counts as unknown and gives Auto plus a warning. A missing label also gives
  // Auto, but silently.
  const Case cases[] = {
      {std::nullopt, MatmulBackend::Auto, false}, {"auto", MatmulBackend::Auto, false},
      {"faer", MatmulBackend::Dense, false},      {"cpu", MatmulBackend::Dense, false},
      {"simd", MatmulBackend::CpuSimd, false},    {"cpu-simd", MatmulBackend::CpuSimd, false},
      {"naive", MatmulBackend::Naive, false},     {"wgpu", MatmulBackend::Wgpu, false},
      {"mps", MatmulBackend::Dense, false},       {"AUTO", MatmulBackend::Auto, true},
      {"cpu_simd", MatmulBackend::Auto, true},    {"Auto ", MatmulBackend::Auto, true},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_EQ(qn::tensor::parse_backend_label(c.label), c.expected) << c.label.value_or("<none>");
    // A fatal check, because records[0] is read next and would be out of range on an empty list.
    ASSERT_EQ(capture.records.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      const auto& r = capture.records[0];
      EXPECT_EQ(r.level, qn::util::LogLevel::Warn);
      EXPECT_EQ(r.target, "quenlith::tensor");
      ASSERT_EQ(r.fields.size(), 2u);
      EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"message", "unknown backend label, falling back to auto"}));
      EXPECT_EQ(r.fields[1], (std::pair<std::string, std::string>{"backend", std::string(*c.label)}));
    }
  }
}

TEST(BackendLabels, TensorLabelsWarnPerOperation) {
  EXPECT_EQ(qn::tensor::parse_tensor_backend_label("cpu", LabelOp::Softmax), TensorBackend::Cpu);
  EXPECT_EQ(qn::tensor::parse_tensor_backend_label("wgpu", LabelOp::Hardmax), TensorBackend::Wgpu);
  EXPECT_EQ(qn::tensor::parse_tensor_backend_label(std::nullopt, LabelOp::Attention), TensorBackend::Auto);
  const std::pair<LabelOp, const char*> ops[] = {
      {LabelOp::Softmax, "unknown softmax backend label, falling back to auto"},
      {LabelOp::Hardmax, "unknown hardmax backend label, falling back to auto"},
      {LabelOp::Attention, "unknown attention backend label, falling back to auto"},
  };
  for (const auto& [op, message] : ops) {
    LogCapture capture;
    // "faer" is a valid matmul label, so this also shows that the two parsers accept different
    // sets.
    EXPECT_EQ(qn::tensor::parse_tensor_backend_label("faer", op), TensorBackend::Auto);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].fields[0].second, message);
  }
}

}  // namespace
