/*
 * Checks how a tensor utility call is routed between CPU and GPU by comparing its value count with
 * a threshold taken from the environment. The tests request a backend through an execution
 * context, set the variable for a limited scope and read the reported metadata through a capture
 * that must be alive before the route is asked for. The last test calls the emitter directly,
 * without a routing decision.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;
using tensor::optest::OpCapture;
using tensor::optest::ScopedEnv;

constexpr const char* kVar = "QUENLITH_TENSOR_UTIL_WGPU_MIN_VALUES";

ExecutionContext with_route(std::uint8_t tensor_util) {
  ExecutionContext c;
  c.tensor_util = tensor_util;
  return c;
}

std::string expected_event(std::string_view selected, std::string_view status, std::uint64_t threshold,
                           std::uint64_t values) {
  return R"({"choice_source":"threshold_guard","requested_backend":"wgpu","selected_backend":")" +
         std::string(selected) + R"(","status":")" + std::string(status) +
         R"(","threshold":)" + std::to_string(threshold) + R"(,"values":)" + std::to_string(values) + "}";
}

TEST(TensorUtilRouteEvent, ReportsTheThresholdDecisionWithSixKeys) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t threshold;
  };
  // A leading plus is accepted, while a trailing space, a minus, a lone plus and a number beyond
  // 64 bits fall back to 1024. A threshold of 0 is taken as given and sends even 0 values to the
  // GPU, since 0 < 0 is false.
  const Case cases[] = {
      {std::nullopt, 1024}, {"+2048", 2048}, {"2048 ", 1024}, {"-1", 1024}, {"", 1024},
      {"+", 1024},          {"99999999999999999999", 1024},   {"0", 0},
  };
  auto guard = ExecutionContext::enter(with_route(2));
  for (const Case& c : cases) {
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    ScopedEnv env(kVar, c.value);
    for (std::uint64_t values : {std::uint64_t{0}, std::uint64_t{1023}, std::uint64_t{1024}, std::uint64_t{2047},
                                 std::uint64_t{2048}}) {
      OpCapture capture;
      const std::uint8_t route = tensor_util_route(static_cast<std::size_t>(values));
      // The comparison is strict: at the threshold 1024, a count of 1023 goes to the CPU and 1024
      // to the GPU.
      const bool cpu = values < c.threshold;
      EXPECT_EQ(route, cpu ? 1 : 2) << label << " " << values;
      const auto metas = capture.metas();
      ASSERT_EQ(metas.size(), 1u) << label;
      EXPECT_EQ(metas[0].op, "tensor_util_route");
      EXPECT_EQ(metas[0].data.size(), 6u);
      EXPECT_EQ(metas[0].data.dump(),
                expected_event(cpu ? "cpu" : "wgpu", cpu ? "cpu_threshold" : "wgpu", c.threshold, values))
          << label << " " << values;
      EXPECT_TRUE(capture.ops().empty()) << "the route sends no shape event";
    }
  }
}

TEST(TensorUtilRouteEvent, NothingIsReportedUnlessTheGpuIsRequested) {
  OpCapture capture;
  EXPECT_EQ(tensor_util_route(4096), 0);
  for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}}) {
    auto guard = ExecutionContext::enter(with_route(code));
    EXPECT_EQ(tensor_util_route(4096), code);
  }
  EXPECT_TRUE(capture.metas().empty());
}

TEST(TensorUtilRouteEvent, TheEmitterCopiesItsInputs) {
  OpCapture capture;
  emit_tensor_util_route_metadata("custom_route", 2, 1, "cpu_threshold", 5000000000ull, 18446744073709551615ull);
  const MetaValue d = capture.single_meta();
  EXPECT_EQ(capture.metas()[0].op, "custom_route");
  // 5000000000 does not fit in 32 bits, and 18446744073709551615 is 2^64 - 1, which a double
  // cannot hold exactly, so both must travel as unsigned 64-bit integers.
  EXPECT_EQ(d.find("values")->as_uint(), 5000000000ull);
  EXPECT_EQ(d.find("threshold")->as_uint(), 18446744073709551615ull);
  EXPECT_EQ(d.find("selected_backend")->as_string(), "cpu");
}

}  // namespace
}  // namespace qn::nn
