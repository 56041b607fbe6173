/*
 * Pins the exact JSON text that the attribute helpers produce, by comparing dump() output, so
 * number format, key order and null handling cannot drift unnoticed. Some helpers return a
 * finished value; the put_ ones write into an object the caller has already created. The last test
 * turns to emission, where the payload comes from a callback that runs only if an observer will
 * receive it. It needs an empty observer slot at the start and restores the slot at the end.
 */
#include "tensor/op_attrs.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>


namespace qn::tensor {
namespace {

namespace a = attrs;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(OpEventEncoding, FloatsWidenExactlyAndNonFiniteFollowTheirType) {
  struct Case {
    float value;
    const char* number;
    const char* number_or_zero;
  };
  // 0.1f is not 0.1: widened to double it prints as 0.10000000149011612, while the double 0.1
  // further down prints as 0.1.
  const Case cases[] = {
      {0.1f, "0.10000000149011612", "0.10000000149011612"},
      {12.0f, "12.0", "12.0"},
      {-0.0f, "-0.0", "-0.0"},
      {kNaN, "null", "0.0"},
      {kInf, "null", "0.0"},
      {-kInf, "null", "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a::number(c.value).dump(), c.number) << c.value;
    EXPECT_EQ(a::number_or_zero(c.value).dump(), c.number_or_zero) << c.value;
    // Float to double is exact, so the double overloads must give the same text for each case.
    EXPECT_EQ(a::number(static_cast<double>(c.value)).dump(), c.number) << c.value;
    EXPECT_EQ(a::number_or_zero(static_cast<double>(c.value)).dump(), c.number_or_zero) << c.value;
  }
  // -0.0 compares equal to 0.0, so only the sign bit can show that the zero kept its sign.
  EXPECT_TRUE(std::signbit(a::number(-0.0f).as_float()));
  EXPECT_EQ(a::number(0.1).dump(), "0.1");
  // A count stays an integer, a whole float stays a float.
  EXPECT_EQ(a::count(12).dump(), "12");
  // A detour through double would round this to 18446744073709551616, so it proves counts stay
  // unsigned integers.
  EXPECT_EQ(a::count(kMax).dump(), "18446744073709551615");
  EXPECT_EQ(a::optional_number(std::optional<double>()).dump(), "null");
  EXPECT_EQ(a::optional_number(std::optional<double>(2.0)).dump(), "2.0");
  EXPECT_EQ(a::optional_count(std::nullopt).dump(), "null");
  // Empty text that is present stays an empty string; only an absent value becomes null.
  EXPECT_EQ(a::optional_text(std::string_view("")).dump(), "\"\"");
}

TEST(OpEventEncoding, SaturatingCountArithmetic) {
  // The true product, 2.5e19, is above the limit of about 1.8e19.
  EXPECT_EQ(a::sat_mul(5000000000ull, 5000000000ull), kMax);
  EXPECT_EQ(a::sat_mul(4, 5), 20u);
  EXPECT_EQ(a::sat_mul({3, 4, 5}), 60u);
  EXPECT_EQ(a::sat_mul({}), 1u);
  // Left to right: a 0 factor anywhere gives 0, also after saturating.
  EXPECT_EQ(a::sat_mul({kMax, 2, 0}), 0u);
  EXPECT_EQ(a::sat_mul({0, kMax, kMax}), 0u);
  // 2^32 * 2^32 is 2^64, one past kMax, and would wrap to 0 in plain arithmetic.
  EXPECT_EQ(a::sat_mul({1ull << 32, 1ull << 32, 1}), kMax);
  EXPECT_EQ(a::sat_add(kMax, 1), kMax);
  // Lands exactly on the limit without overflowing.
  EXPECT_EQ(a::sat_add(kMax - 1, 1), kMax);
  EXPECT_EQ(a::sat_add(2, 3), 5u);
  // Clamps at 0 where unsigned subtraction would wrap to 2^64 - 2.
  EXPECT_EQ(a::sat_sub(3, 5), 0u);
  EXPECT_EQ(a::sat_sub(5, 3), 2u);
}

TEST(OpEventEncoding, KeysSerialiseSortedAndALaterWriteWins) {
  MetaValue d = MetaValue::object();
  a::put_count(d, "rows", 2);
  a::put_number(d, "cols", 1.5f);
  d.put_str("backend", "cpu");
  a::put_count(d, "rows", 7);
  EXPECT_EQ(d.dump(), R"({"backend":"cpu","cols":1.5,"rows":7})");
}

TEST(OpEventEncoding, FallbackObjectsAndLabelTables) {
  EXPECT_EQ(a::network_fallback("wgpu", "boom").dump(), R"({"from":"wgpu","message":"boom"})");
  EXPECT_EQ(a::network_fallback(std::nullopt, std::nullopt).dump(), R"({"from":null,"message":null})");
  MetaValue d = MetaValue::object();
  // With no message the object is left untouched, unlike network_fallback, which writes explicit
  // nulls.
  a::put_network_fallback_message(d, std::nullopt);
  EXPECT_FALSE(d.contains("fallback"));
  a::put_network_fallback_message(d, std::string("lost device"));
  EXPECT_EQ(d.dump(), R"({"fallback":{"from":"wgpu","message":"lost device"}})");

  // Code 3 gets the same label as code 0. The two tables differ only at code 2, wgpu against gpu.
  const char* tensor_labels[] = {"auto", "cpu", "wgpu", "auto"};
  const char* softmax_labels[] = {"auto", "cpu", "gpu", "auto"};
  for (std::uint8_t code = 0; code < 4; ++code) {
    EXPECT_EQ(a::tensor_backend_code_label(code), tensor_labels[code]);
    EXPECT_EQ(a::softmax_backend_label(code), softmax_labels[code]);
  }
  const char* kinds[] = {"wgpu", "mps", "cuda", "hip", "cpu"};
  for (std::uint8_t code = 0; code < 5; ++code) EXPECT_EQ(a::backend_kind_code_label(code), kinds[code]);

  EXPECT_EQ(a::core_kind("graph_flow_drain"), "qn_core_graph_flow_drain");
  EXPECT_EQ(a::core_object("atlas_route_summary").dump(),
            R"({"backend":"cpu","kind":"qn_core_atlas_route_summary","requested_backend":"auto"})");
  MetaValue w = MetaValue::object();
  a::put_core_common(w, "wasm_tuner_choice", "wgpu");
  EXPECT_EQ(w.dump(), R"({"backend":"wgpu","kind":"qn_core_wasm_tuner_choice","requested_backend":"auto"})");
}

TEST(OpEventEncoding, NoBuilderRunsWithoutAnObserverAndNestedEventsAreDropped) {
  // An observer left behind by another test would make the builders run and spoil the count below.
  ASSERT_FALSE(op_metadata_observer_present());
  int built = 0;
  for (int i = 0; i < 1000000; ++i) {
    emit_op_metadata("unobserved", [&] {
      ++built;
      return MetaValue::object();
    });
  }
  EXPECT_EQ(built, 0);

  // An observer that itself emits: the nested event is lost (its builder does
  // not run), the outer one arrives once.
  std::atomic<int> delivered{0};
  auto previous = install_op_metadata_observer(make_op_metadata_observer([&](const OpMetadataEvent& e) {
    ++delivered;
    if (e.op_name == "outer") {
      emit_op_metadata("inner", [&] {
        ++built;
        return MetaValue::object();
      });
    }
  }));
  emit_op_metadata("outer", [] { return MetaValue::object(); });
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(built, 0);
  // The observer captures this test's locals by reference, so it must be replaced before they go
  // out of scope.
  install_op_metadata_observer(previous);
}

}  // namespace
}  // namespace qn::tensor
