// The metadata events of the desire language stack, read back through a
// capturing observer.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desire_fixtures.h"
#include "nn/module/execution.h"
#include "nn/language/desire.h"
#include "nn/language/geometry.h"
#include "nn/events/nn_events.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using desiretest::coupled;
using desiretest::lagrangian;
using desiretest::modulo_bridge;
using desiretest::no_hint;
using tensor::MetaValue;
using namespace tensor::optest;

// Pins the metadata that normalisation, softmax, hint, window and kernel code sends to an
// observer. Tests open an OpCapture, run one operation and read its event back by name. Some
// compare the whole dump, so key names, key order and number formatting count; others compare
// chosen keys and the number of keys. An operation can have two forms of its event, one for a CPU
// or fallback result and one for the hybrid route, and these carry different keys.
constexpr float kEps32 = 1.1920929e-7f;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The two dumps differ in more than values: the zero result has no sanitize or scale backend,
// because the key is left out and not set to a placeholder.
TEST(LanguageOpEventsNormalise, TwinsAndTheirKeys) {
  {
    OpCapture capture;
    // No value is positive, so the fallback returns zeros. The count of clipped values is 2, since
    // 0.0 itself is not negative.
    EXPECT_EQ(desire_normalise(std::vector<float>{-1.0f, 0.0f, -2.0f}), std::vector<float>(3, 0.0f));
    EXPECT_EQ(only_with_shape(capture, "desire_normalise").dump(),
              R"({"backend":"probability_cpu","clipped_negative":2,"distribution_sum":0.0,)"
              R"("dominant_probability":0.0,"kind":"language_desire_normalise","non_finite_values":0,)"
              R"("positive_values":0,"raw_sum":0.0,"requested_backend":"auto","values":3,"zero_fallback":true})");
  }
  {
    OpCapture capture;
    // The sum is 4 and the largest share 3 / 4. Negative zero does not compare below 0, so it is
    // not counted as clipped.
    desire_normalise(std::vector<float>{1.0f, 3.0f, -0.0f});
    EXPECT_EQ(only_with_shape(capture, "desire_normalise").dump(),
              R"({"backend":"hybrid","clipped_negative":0,"distribution_scale_backend":"auto",)"
              R"("distribution_sum":1.0,"dominant_probability":0.75,"kind":"language_desire_normalise",)"
              R"("non_finite_values":0,"positive_values":2,"raw_sum":4.0,"requested_backend":"auto",)"
              R"("sanitize_backend":"auto","values":3,"zero_fallback":false})");
  }
}

TEST(LanguageOpEventsNormalise, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<float> weights;
    bool zero_fallback;
    std::string sanitize;  // "-" when the key is absent
    std::uint64_t non_finite, clipped_negative;
  };
  // The threshold belongs to the fallback: a sum of exactly 2^-23 gives zeros, and the next float
  // above it is scaled. NaN and +inf move the sanitizing to the CPU and count as non-finite, not
  // as clipped.
  const Case cases[] = {
      {"exactly 2^-23", {kEps32}, true, "-", 0, 0},
      {"just above 2^-23", {std::nextafter(kEps32, 1.0f)}, false, "auto", 0, 0},
      {"NaN counts once", {kNaN, 1.0f}, false, "probability_cpu", 1, 0},
      {"+inf", {kInf, 1.0f}, false, "probability_cpu", 1, 0},
      {"negative zero is not clipped", {-0.0f, -1.0f, 2.0f}, false, "auto", 0, 1},
  };
  for (const Case& c : cases) {
    OpCapture capture;
    desire_normalise(c.weights);
    const MetaValue d = only_with_shape(capture, "desire_normalise");
    EXPECT_EQ(flag(d, "zero_fallback"), c.zero_fallback) << c.name;
    // Asks whether the key exists before reading it, as the fallback event does not have it.
    EXPECT_EQ(d.contains("sanitize_backend") ? str_of(d, "sanitize_backend") : "-", c.sanitize) << c.name;
    EXPECT_EQ(cnt(d, "non_finite_values"), c.non_finite) << c.name;
    EXPECT_EQ(cnt(d, "clipped_negative"), c.clipped_negative) << c.name;
  }
  OpCapture capture;
  desire_normalise(std::vector<float>{kInf, 1.0f});
  const MetaValue d = only_with_shape(capture, "desire_normalise");
  // JSON has no number for infinity, so the sum is sent as null.
  EXPECT_TRUE(is_null(d, "raw_sum"));
  EXPECT_EQ(num(d, "distribution_sum"), 1.0);  // the +inf entry took the whole mass
  // An infinite sum is handled on the CPU, where the finite cases above report "auto".
  EXPECT_EQ(str_of(d, "distribution_scale_backend"), "cpu");
}

TEST(LanguageOpEventsSoftmax, TensorPathLabelsFollowTheContext) {
  {
    DesireLagrangian l = lagrangian(3);
    OpCapture capture;
    ASSERT_TRUE(l.step(std::vector<float>{1.0f, 0.0f, -1.0f}, 0, no_hint()));
    const MetaValue d = only_with_shape(capture, "desire_softmax");
    // The count catches a key that is added or dropped without a check of its own below.
    EXPECT_EQ(d.keys().size(), 15u);
    EXPECT_TRUE(flag(d, "tensor_softmax"));
    // On the tensor path the sum of exponentials is not reported; the key stays in the event with
    // a null value. The CPU path sends a number.
    EXPECT_TRUE(is_null(d, "exp_sum"));
    // One setting decides these four labels, so they have to agree with one another.
    for (const char* key : {"requested_backend", "softmax_backend", "exp_backend", "distribution_scale_backend"}) {
      EXPECT_EQ(str_of(d, key), "auto") << key;
    }
    EXPECT_EQ(str_of(d, "backend"), "hybrid");
    EXPECT_EQ(cnt(d, "logits"), 3u);
    EXPECT_EQ(cnt(d, "finite_logits"), 3u);
    EXPECT_EQ(cnt(d, "non_finite_logits"), 0u);
    EXPECT_NEAR(num(d, "distribution_sum"), 1.0, 1e-6);
    EXPECT_GT(num(d, "entropy"), 0.0);
    EXPECT_FALSE(flag(d, "empty"));
  }
  {
    DesireLagrangian l = lagrangian(3);
    ExecutionContext ctx;
    // The same step with this setting reports "gpu" in the four labels, and the tensor path is
    // still the one taken. The guard lives in the inner block, so the setting ends with it.
    ctx.softmax = 2;
    auto guard = ExecutionContext::enter(ctx);
    OpCapture capture;
    ASSERT_TRUE(l.step(std::vector<float>{1.0f, 0.0f, -1.0f}, 0, no_hint()));
    const MetaValue d = only_with_shape(capture, "desire_softmax");
    EXPECT_TRUE(flag(d, "tensor_softmax"));
    for (const char* key : {"requested_backend", "softmax_backend", "exp_backend", "distribution_scale_backend"}) {
      EXPECT_EQ(str_of(d, key), "gpu") << key;
    }
  }
}

TEST(LanguageOpEventsSoftmax, CpuPathAndEmptyList) {
  // The coupling is 0 and gamma infinite, and their product is NaN for each token. No logit is
  // left to exponentiate, which is why exp_sum is 0.
  DesireLagrangian l = coupled({0, 0, 0}, kInf);  // every adjusted logit is NaN
  OpCapture capture;
  ASSERT_TRUE(l.step(std::vector<float>{0.0f, 1.0f, 2.0f}, 0, no_hint()));
  const MetaValue d = only_with_shape(capture, "desire_softmax");
  EXPECT_FALSE(flag(d, "tensor_softmax"));
  EXPECT_EQ(cnt(d, "non_finite_logits"), 3u);
  EXPECT_EQ(str_of(d, "exp_backend"), "probability_cpu");
  EXPECT_EQ(num(d, "exp_sum"), 0.0);

  // Drops the step's events, so the one read below can only come from the direct call.
  capture.clear();
  // Called with the name alone, so the default arguments describe an empty list: counts and sums
  // of 0 and "empty" set to true.
  emit_desire_softmax_cpu_metadata("desire_softmax");
  EXPECT_EQ(tensor::optest::only_meta(capture, "desire_softmax").dump(),
            R"({"backend":"probability_cpu","distribution_sum":0.0,"dominant_probability":0.0,"empty":true,)"
            R"("entropy":0.0,"exp_sum":0.0,"finite_logits":0,"kind":"language_desire_softmax","logits":0,)"
            R"("non_finite_logits":0,"requested_backend":"auto","tensor_softmax":false})");
}

TEST(LanguageOpEventsAutomation, TwinsAndSilentDecay) {
  DesireLagrangian l = lagrangian(2);
  {
    OpCapture capture;
    l.blend_automation_bias(std::vector<float>{0.0f, 0.0f}, 0.35f);  // sums to at most 1e-6: decay only
    // Neither an operation nor metadata may be sent when the bias just decays, so observers see
    // events for real blends only.
    EXPECT_TRUE(capture.ops().empty());
    EXPECT_TRUE(capture.metas().empty());
  }
  {
    OpCapture capture;
    // The vector is scaled to {0.25, 0.75} before it is blended, so at a rate of 1 the event
    // reports a raw sum of 1 and not 4.
    l.blend_automation_bias(std::vector<float>{1.0f, 3.0f}, 1.0f);
    EXPECT_EQ(only_with_shape(capture, "desire_automation_vector_normalise").dump(),
              R"({"backend":"hybrid","distribution_scale_backend":"auto","distribution_sum":1.0,)"
              R"("dominant_probability":0.75,"kind":"language_desire_automation_vector_normalise",)"
              R"("negative_values":0,"non_finite_values":0,"positive_values":2,"raw_sum":1.0,)"
              R"("requested_backend":"auto","sanitize_backend":"auto","sanitized_sum":1.0,"values":2,)"
              R"("zero_fallback":false})");
  }
  {
    // A new object is needed: the blend above has left a bias that sums to 1 and would swamp the
    // tiny one tested here.
    DesireLagrangian fresh = lagrangian(2);
    OpCapture capture;
    // A tiny rate leaves a bias of 1e-7 in all: the CPU twin reports that small sum.
    fresh.blend_automation_bias(std::vector<float>{1.0f, 1.0f}, 1e-7f);
    const MetaValue d = only_with_shape(capture, "desire_automation_vector_normalise");
    EXPECT_EQ(d.keys().size(), 13u);
    EXPECT_TRUE(flag(d, "zero_fallback"));
    EXPECT_EQ(str_of(d, "backend"), "probability_cpu");
    EXPECT_EQ(str_of(d, "sanitize_backend"), "auto");
    EXPECT_EQ(num(d, "dominant_probability"), 0.0);
    // The sum is the small bias that remains, although the fallback is flagged and the dominant
    // probability is 0. Compared as a float, because the stored number is a widened one.
    EXPECT_FLOAT_EQ(static_cast<float>(num(d, "distribution_sum")), 1e-7f);
    EXPECT_FALSE(d.contains("distribution_scale_backend"));
  }
}

TEST(LanguageOpEventsConceptHint, DistributionEvents) {
  struct Case {
    const char* name;
    std::vector<float> hint;
    std::size_t concepts;
    bool uniform;
    std::uint64_t truncated, non_finite;
    std::string sanitize;
  };
  // A sum of exactly 2^-23 still falls back. A hint shorter than the concepts has smoothing on the
  // missing ones, 2 x 1e-6 in the second case, which is above the threshold. In the longer hint
  // the NaN and the 4 are cut off before they are examined: two truncated values and none that is
  // non-finite.
  const Case cases[] = {
      {"raw sum exactly 2^-23", {kEps32}, 1, true, 0, 0, "auto"},
      {"shorter hint never falls back", {0.0f}, 3, false, 0, 0, "auto"},
      {"all zero over every concept", {0.0f, 0.0f}, 2, true, 0, 0, "auto"},
      {"longer hint, NaN in the excess", {1.0f, 1.0f, kNaN, 4.0f}, 2, false, 2, 0, "auto"},
      {"NaN inside", {kNaN, 1.0f}, 2, false, 0, 1, "semantic_cpu"},
  };
  for (const Case& c : cases) {
    const SemanticBridge bridge = modulo_bridge(c.concepts, c.concepts);
    OpCapture capture;
    concept_hint_distribution(ConceptHint{ConceptHint::Distribution{c.hint}}, bridge);
    const MetaValue d = only_with_shape(capture, "concept_hint_distribution");
    EXPECT_EQ(d.keys().size(), 16u) << c.name;
    EXPECT_EQ(flag(d, "uniform_fallback"), c.uniform) << c.name;
    EXPECT_EQ(cnt(d, "truncated_values"), c.truncated) << c.name;
    EXPECT_EQ(cnt(d, "non_finite_values"), c.non_finite) << c.name;
    EXPECT_EQ(cnt(d, "input_len"), c.hint.size()) << c.name;
    EXPECT_EQ(str_of(d, "semantic_sanitize_backend"), c.sanitize) << c.name;
    EXPECT_EQ(str_of(d, "source"), "distribution");
    EXPECT_FALSE(flag(d, "empty_hint"));
    // The fallback writes the uniform values without a scaling step, and its scale backend reads
    // "host". On the hybrid route the requested and the scale backend have to match.
    if (c.uniform) {
      EXPECT_EQ(str_of(d, "backend"), "semantic_cpu") << c.name;
      EXPECT_EQ(str_of(d, "requested_backend"), "auto") << c.name;
      EXPECT_EQ(str_of(d, "distribution_scale_backend"), "host") << c.name;
    } else {
      EXPECT_EQ(str_of(d, "backend"), "hybrid") << c.name;
      EXPECT_EQ(str_of(d, "requested_backend"), str_of(d, "distribution_scale_backend")) << c.name;
      // A lower bound is enough, since the floor can lift the sum slightly above 1: {0} over three
      // concepts gives 0.5 + 0.5 + 2^-23.
      EXPECT_GE(num(d, "distribution_sum"), 1.0 - 1e-6) << c.name;
    }
  }
}

TEST(LanguageOpEventsConceptHint, EmptyHints) {
  {
    OpCapture capture;
    // The bridge is built while the capture is open, so its kernel events are recorded too and the
    // event has to be picked by name.
    concept_hint_distribution(no_hint(), modulo_bridge(3, 3));
    const MetaValue d = only_with_shape(capture, "concept_hint_distribution");
    // Two fewer keys than for a filled hint: the sanitize and the scale backend have nothing to
    // describe here.
    EXPECT_EQ(d.keys().size(), 14u);
    EXPECT_TRUE(flag(d, "empty_hint"));
    EXPECT_TRUE(flag(d, "uniform_fallback"));
    EXPECT_FLOAT_EQ(static_cast<float>(num(d, "dominant_probability")), 1.0f / 3.0f);
    EXPECT_EQ(str_of(d, "backend"), "semantic_cpu");
  }
  // No concepts (unreachable through a bridge, which needs one): an empty sum stays -0.0.
  OpCapture capture;
  // Default facts stand for zero concepts and no input. The minus sign of the sum is part of the
  // expected text, so starting that sum from +0.0 would fail.
  ConceptHintDistributionFacts facts;
  emit_concept_hint_distribution_cpu_metadata("concept_hint_distribution", facts);
  EXPECT_EQ(tensor::optest::only_meta(capture, "concept_hint_distribution").dump(),
            R"({"backend":"semantic_cpu","clipped_negative":0,"concepts":0,"distribution_sum":-0.0,)"
            R"("dominant_probability":0.0,"empty_hint":true,"input_len":0,"kind":"language_concept_hint_distribution",)"
            R"("non_finite_values":0,"raw_sum":0.0,"requested_backend":"auto","source":"distribution",)"
            R"("truncated_values":0,"uniform_fallback":true})");
}

TEST(LanguageOpEventsConceptHint, WindowEvents) {
  const SemanticBridge bridge = modulo_bridge(4, 2);
  {
    OpCapture capture;
    // The three tokens take three different ways: 9 is outside the vocabulary, 1 contributes, and
    // 2 is skipped for its weight of 0.
    concept_hint_distribution(ConceptHint{ConceptHint::Window{{{9, kNaN}, {1, 2.0f}, {2, 0.0f}}}}, bridge);
    const MetaValue d = only_with_shape(capture, "concept_hint_distribution");
    EXPECT_EQ(d.keys().size(), 23u);
    EXPECT_EQ(str_of(d, "source"), "window");
    EXPECT_EQ(str_of(d, "semantic_inference_backend"), "semantic_bridge_window_distribution");
    EXPECT_EQ(cnt(d, "non_finite_values"), 1u);  // counted although token 9 is outside the vocabulary
    EXPECT_EQ(cnt(d, "clipped_negative"), 1u);
    EXPECT_EQ(cnt(d, "skipped_tokens"), 1u);
    EXPECT_EQ(cnt(d, "contributions"), 1u);
    EXPECT_EQ(cnt(d, "truncated_values"), 0u);
    // Matches window length x concepts + concepts: 3 x 2 + 2 = 8. The empty window below leaves
    // the last term, 2.
    EXPECT_EQ(cnt(d, "estimated_inference_values"), 8u);
    EXPECT_EQ(str_of(d, "inference_mode"), "sparse_window_accumulate_then_scale");
  }
  OpCapture capture;
  concept_hint_distribution(ConceptHint{ConceptHint::Window{}}, bridge);
  const MetaValue d = only_with_shape(capture, "concept_hint_distribution");
  // An empty window sets the same flag as an empty distribution hint, though the event comes from
  // the window form.
  EXPECT_TRUE(flag(d, "empty_hint"));
  EXPECT_EQ(cnt(d, "input_len"), 0u);
  EXPECT_EQ(cnt(d, "estimated_inference_values"), 2u);
}

TEST(LanguageOpEventsSemanticBridge, TwinsAndEdgeCases) {
  {
    const SemanticBridge one = modulo_bridge(2, 1);
    OpCapture capture;
    // With one concept and no tokens the smoothing is the whole total, so it lands on the
    // threshold and counts as a fallback. The uniform result over one concept is 1.
    semantic_bridge_window_distribution(one, {}, kEps32);  // raw total exactly 2^-23
    EXPECT_EQ(only_with_shape(capture, "semantic_bridge_window_distribution").dump(),
              R"({"backend":"semantic_cpu","concepts":1,"contributions":0,"distribution_scale_backend":"none",)"
              R"("distribution_sum":1.0,"dominant_probability":1.0,"empty_window":true,)"
              R"("estimated_accumulation_values":1,"estimated_distribution_scale_values":0,)"
              R"("estimated_sparse_scan_values":0,"inference_mode":"uniform_fallback",)"
              R"("kind":"language_semantic_bridge_window_distribution","raw_total":1.1920928955078125e-07,)"
              R"("requested_backend":"auto","route_blocker":"sparse_semantic_window_scan",)"
              R"("semantic_accumulation_backend":"auto","semantic_sparse_scan_backend":"semantic_cpu",)"
              R"("skipped_non_positive_weights":0,"skipped_tokens":0,"smoothing":1.1920928955078125e-07,)"
              R"("uniform_fallback":true,"vocab_size":2,"window_len":0})");
  }
  const SemanticBridge bridge = modulo_bridge(4, 2);
  {
    OpCapture capture;
    // Without smoothing the raw total is exactly 1 + 3 = 4, and concept 1 holds 3 / 4 of it.
    semantic_bridge_window_distribution(bridge, std::vector<TokenWeight>{{0, 1.0f}, {1, 3.0f}}, 0.0f);
    const MetaValue d = only_with_shape(capture, "semantic_bridge_window_distribution");
    EXPECT_EQ(d.keys().size(), 23u);
    EXPECT_EQ(str_of(d, "backend"), "hybrid");
    EXPECT_EQ(str_of(d, "requested_backend"), "auto");
    EXPECT_EQ(str_of(d, "distribution_scale_backend"), "auto");
    EXPECT_EQ(num(d, "raw_total"), 4.0);
    EXPECT_EQ(num(d, "dominant_probability"), 0.75);
    EXPECT_EQ(cnt(d, "contributions"), 2u);
    // Two tokens x two concepts + two concepts = 6 values; the scale then touches one value per
    // concept.
    EXPECT_EQ(cnt(d, "estimated_accumulation_values"), 6u);
    EXPECT_EQ(cnt(d, "estimated_distribution_scale_values"), 2u);
  }
  {
    OpCapture capture;
    // Valid tokens are 0 to 3, so both are skipped. With no smoothing either, the total is 0 and
    // the result uniform.
    semantic_bridge_window_distribution(bridge, std::vector<TokenWeight>{{4, 1.0f}, {7, 1.0f}}, 0.0f);
    const MetaValue d = only_with_shape(capture, "semantic_bridge_window_distribution");
    EXPECT_EQ(cnt(d, "contributions"), 0u);
    EXPECT_EQ(cnt(d, "skipped_tokens"), 2u);
    EXPECT_TRUE(flag(d, "uniform_fallback"));
  }
  {
    // A NaN raw total goes to the hybrid twin, which describes the uniform result.
    OpCapture capture;
    const auto r = semantic_bridge_window_distribution(bridge, std::vector<TokenWeight>{{0, kNaN}}, 1e-6f);
    EXPECT_TRUE(r.uniform_fallback);
    const MetaValue d = only_with_shape(capture, "semantic_bridge_window_distribution");
    // The backend label does not tell whether the result is uniform; the flag on the returned
    // value does. The total is null because JSON has no NaN, and 0.5 is the share of each of the
    // two concepts.
    EXPECT_EQ(str_of(d, "backend"), "hybrid");
    EXPECT_TRUE(is_null(d, "raw_total"));
    EXPECT_EQ(num(d, "dominant_probability"), 0.5);
  }
}

TEST(LanguageOpEventsSparseKernel, RowEvents) {
  {
    OpCapture capture;
    // An epsilon of 0.5 is exact in binary, so the dumped numbers stay short. The empty row
    // reports the epsilon as its denominator. The zero row has smoothing 2 x 0.5 = 1 and
    // denominator 0 + 1, which gives each entry 0.5 / 1.
    ASSERT_TRUE(SparseKernel::from_rows({{}, {{0, 0.0f}, {1, 0.0f}}}, 0.5f));
    const auto rows = metas_named(capture, "sparse_kernel_probability_row");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dump(),
              R"({"backend":"probability_cpu","denominator":0.5,"distribution_sum":0.0,"dominant_probability":0.0,)"
              R"("empty":true,"entries":0,"epsilon":0.5,"kind":"language_sparse_kernel_probability_row",)"
              R"("raw_sum":0.0,"requested_backend":"auto","row_index":0,"smoothing":0.0})");
    // All-zero weights: smoothing and denominator entries x epsilon, each probability 1 / entries.
    EXPECT_EQ(rows[1].dump(),
              R"({"backend":"hybrid","denominator":1.0,"distribution_scale_backend":"auto","distribution_sum":1.0,)"
              R"("dominant_probability":0.5,"empty":false,"entries":2,"epsilon":0.5,)"
              R"("kind":"language_sparse_kernel_probability_row","raw_sum":0.0,"requested_backend":"auto",)"
              R"("row_index":1,"row_sum_backend":"auto","smoothing":1.0})");
  }
  OpCapture capture;
  // Rows are checked and reported one at a time, so an event may already have been sent when the
  // call fails. Observers cannot take a row event as proof that a kernel was built.
  EXPECT_FALSE(SparseKernel::from_rows({{{0, 1.0f}}, {{0, -1.0f}}}, 1e-6f));
  const auto rows = metas_named(capture, "sparse_kernel_probability_row");
  ASSERT_EQ(rows.size(), 1u);  // the failing row sends nothing; the earlier row keeps its event
  EXPECT_EQ(cnt(rows[0], "row_index"), 0u);
}

}  // namespace
}  // namespace qn::nn
