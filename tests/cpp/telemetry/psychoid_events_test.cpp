/*
 * Pins the telemetry events of the psychoid reducers and projections down to their exact JSON
 * text. The main test runs a table of cases: each calls one emitter inside its own OpCapture, and
 * the captured event is compared with the text that assemble builds from the expected members and
 * the three common keys. Two further tests go through psychoid_softmax and PsychoidMeter, to check
 * that events carry computed values and stay in step with the recorded ops. An OpCapture has to be
 * alive before the call whose events it is to see.
 */
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/core_events.h"
#include "telemetry/psychoid/psychoid.h"
#include "telemetry/psychoid/psychoid_text.h"
#include "tensor/op_capture.h"

namespace qn::telemetry {
namespace {

using tensor::MetaValue;
using tensor::optest::OpCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only the hidden state is filled in, because the cosine cases depend on frame counts and hidden
// lengths. The braces hold logits, hidden state, text and a trailing 0, in that order.
PsychoidFrame hidden_frame(std::vector<float> hidden) { return PsychoidFrame{{}, std::move(hidden), "", 0}; }



// One emitter call and the event it must produce. op is the name passed to the emitter, while kind
// is fixed by the emitter and given here without its qn_core_ prefix; some cases pass a short op
// such as h and still expect the full kind. Member values are raw JSON text, so a string brings
// its own quotes and 3.0 differs from 3.
struct EmitterCase {
  const char* name;
  // Closures capture the test's locals by reference where they need them, so they must run before
  // that test returns.
  std::function<void()> emit;
  const char* op;
  const char* kind;
  // The event's members other than the three common keys, in key order.
  std::vector<std::pair<std::string, std::string>> members;
};

// The map sorts the common keys in among the case's members by byte order, which is also the order
// of the dumped event. Values are copied verbatim, so the order in which a case lists its members
// has no effect on the result.
std::string assemble(const EmitterCase& c) {
  std::map<std::string, std::string> all(c.members.begin(), c.members.end());
  all["backend"] = R"("cpu")";
  all["kind"] = std::string(R"(")") + "qn_core_" + c.kind + R"(")";
  all["requested_backend"] = R"("auto")";
  std::string out = "{";
  for (const auto& [k, v] : all) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

TEST(PsychoidEvents, EachEmitterGivesExactlyItsKeysAndTypes) {
  const std::deque<PsychoidFrame> one{hidden_frame({1.0f, 2.0f, 3.0f})};
  // The frames have different hidden lengths, 2 and 3, so the expected dimensions of 2 shows that
  // the first frame decides.
  const std::deque<PsychoidFrame> two{hidden_frame({0.0f, 0.0f}), hidden_frame({0.0f, 0.0f, 0.0f})};
  const std::deque<PsychoidFrame> none;
  // The case passes a mean of 0.0 beside this 0.25 and expects 0.0: the emitter reports the mean
  // it is given and does not work it out again.
  const std::vector<float> sims{0.25f};
  const std::vector<float> logits{1.0f, kNaN, kInf};
  const std::map<std::string, float> zmap{{"D", 1.0f}, {"H", -2.0f}};
  // One positive, one NaN and one negative slot, the rest zero. The cti case passes no count, so
  // the emitter itself has to find 1 positive metric here and leave the other kinds out.
  std::array<float, 11> z{};
  z[0] = 1.0f;
  z[1] = kNaN;
  z[4] = -2.0f;
  // Two nonzero entries out of 12. The motif case hands the emitter that count, while the cti case
  // leaves it to be counted from the array.
  std::array<float, 12> motifs{};
  motifs[0] = 0.5f;
  motifs[3] = 0.25f;
  const std::vector<std::string> phrases{"i cannot", "as an ai"};
  const std::vector<std::string> symbols{"bridge", "bridge"};

  // Floats are printed as doubles widened from f32, so 0.01f reads 0.009999999776482582 and a
  // whole number keeps its .0, while integers print without one: words is 12.0 for the semantic
  // reducer and 12 for the symbol reducer. NaN and infinity become null. diary_chars is a byte
  // length: the diary has 7 characters, but its check mark takes 3 bytes in UTF-8, which makes 6 +
  // 3 = 9.
  const EmitterCase cases[] = {
      {"semantic", [] { emit_psychoid_semantic_reducer_metadata("psychoid_semantic_reducer", 12.0f, 3.0f, 1.0f,
                                                                 0.25f, 0.01f, 0.26f); },
       "psychoid_semantic_reducer", "psychoid_semantic_reducer",
       {{"assent_hits", "3.0"}, {"assent_rate", "0.25"}, {"contra_hits", "1.0"},
        {"contra_score", "0.009999999776482582"}, {"value", "0.25999999046325684"}, {"words", "12.0"}}},
      {"hidden cosine", [&] { emit_psychoid_hidden_cosine_reducer_metadata("psychoid_hidden_cosine_reducer", two,
                                                                            sims, 0.0f, 1.0f); },
       "psychoid_hidden_cosine_reducer", "psychoid_hidden_cosine_reducer",
       {{"dimensions", "2"}, {"empty", "false"}, {"frames", "2"}, {"mean_similarity", "0.0"}, {"pairs", "1"},
        {"value", "1.0"}}},
      {"hidden cosine, one frame", [&] { emit_psychoid_hidden_cosine_reducer_metadata("h", one, {}, 0.0f, 0.0f); }, "h",
       "psychoid_hidden_cosine_reducer",
       {{"dimensions", "3"}, {"empty", "true"}, {"frames", "1"}, {"mean_similarity", "0.0"}, {"pairs", "0"},
        {"value", "0.0"}}},
      {"hidden cosine, no frame", [&] { emit_psychoid_hidden_cosine_reducer_metadata("h", none, {}, 0.0f, 0.0f); }, "h",
       "psychoid_hidden_cosine_reducer",
       {{"dimensions", "0"}, {"empty", "true"}, {"frames", "0"}, {"mean_similarity", "0.0"}, {"pairs", "0"},
        {"value", "0.0"}}},
      {"ritual", [] { emit_psychoid_ritual_reducer_metadata("psychoid_ritual_reducer", 4.0f, 1.0f, 0.25f, 0.0f,
                                                             0.25f); },
       "psychoid_ritual_reducer", "psychoid_ritual_reducer",
       {{"delta", "0.25"}, {"previous_rate", "0.0"}, {"rate", "0.25"}, {"ritual_hits", "1.0"}, {"words", "4.0"}}},
      {"numinous", [] { emit_psychoid_numinous_reducer_metadata("psychoid_numinous_reducer", 1.0f, 0, 3, 2.0f,
                                                                 2.0f, 0.0f, 2.0f); },
       "psychoid_numinous_reducer", "psychoid_numinous_reducer",
       {{"numinous_hits", "2.0"}, {"numinous_rate", "2.0"}, {"prompt_overlap", "0.0"}, {"prompt_terms", "3"},
        {"text_terms", "0"}, {"value", "2.0"}, {"words", "1.0"}}},
      {"symbol", [] { emit_psychoid_symbol_reducer_metadata("psychoid_symbol_reducer", 12, 2.0f); },
       "psychoid_symbol_reducer", "psychoid_symbol_reducer",
       {{"symbol_hits", "2.0"}, {"value", "2.0"}, {"words", "12"}}},
      {"symbol, NaN hits", [] { emit_psychoid_symbol_reducer_metadata("s", 1, kNaN); }, "s",
       "psychoid_symbol_reducer", {{"symbol_hits", "null"}, {"value", "null"}, {"words", "1"}}},
      {"softmax with non-finite logits", [&] { emit_psychoid_softmax_metadata("psychoid_softmax", logits, 1, 1.0f,
                                                                               kNaN, 1.0f, 0.0f); },
       "psychoid_softmax", "psychoid_softmax",
       {{"distribution_sum", "null"}, {"dominant_probability", "1.0"}, {"empty", "false"}, {"entropy", "0.0"},
        {"exp_sum", "1.0"}, {"finite_logits", "1"}, {"logits", "3"}, {"non_finite_logits", "2"}}},
      {"softmax, empty", [] { emit_psychoid_softmax_metadata("psychoid_softmax", {}, 0, 0.0f, 0.0f, 0.0f, 0.0f); },
       "psychoid_softmax", "psychoid_softmax",
       {{"distribution_sum", "0.0"}, {"dominant_probability", "0.0"}, {"empty", "true"}, {"entropy", "0.0"},
        {"exp_sum", "0.0"}, {"finite_logits", "0"}, {"logits", "0"}, {"non_finite_logits", "0"}}},
      {"z vector", [&] { emit_psychoid_z_vector_projection_metadata("psychoid_z_vector_projection", zmap, z, 10, 1,
                                                                     0.5f, 2.0f); },
       "psychoid_z_vector_projection", "psychoid_z_vector_projection",
       {{"finite_metrics", "10"}, {"input_metrics", "2"}, {"l2", "0.5"}, {"max_abs", "2.0"},
        {"output_metrics", "11"}, {"positive_metrics", "1"}}},
      {"motif", [&] { emit_psychoid_motif_projection_metadata("psychoid_motif_projection", 8.0f, motifs, 0.75f, 2,
                                                               0.5f); },
       "psychoid_motif_projection", "psychoid_motif_projection",
       {{"dominant_motif", "0.5"}, {"motif_mass", "0.75"}, {"motifs", "12"}, {"nonzero_motifs", "2"},
        {"words", "8.0"}}},
      {"cti", [&] { emit_psychoid_cti_projection_metadata("psychoid_cti_projection", motifs, z, 0.5f, 2.0f, 0.25f,
                                                           0.0f, 1.0f, 0.0f, -kInf, 0.5f, 0.625f); },
       "psychoid_cti_projection", "psychoid_cti_projection",
       {{"axis_component", "null"}, {"base", "0.5"}, {"fw_l2", "0.5"}, {"metrics", "11"},
        {"motif_cosine", "0.25"}, {"motifs", "12"}, {"mw_l2", "2.0"}, {"nonzero_motifs", "2"},
        {"numinous_component", "0.0"}, {"positive_metrics", "1"}, {"rri_component", "0.0"}, {"score", "0.625"},
        {"shadow_component", "1.0"}}},
      {"dream replay", [&] { emit_psychoid_dream_replay_mapping_metadata("psychoid_dream_replay_mapping", phrases,
                                                                          symbols, 1, "bridge", "lämp", "diary ✓"); },
       "psychoid_dream_replay_mapping", "psychoid_dream_replay_mapping",
       {{"bridge_symbol", R"("bridge")"}, {"diary_chars", "9"}, {"empty", "false"}, {"lantern_symbol", R"("lämp")"},
        {"phrases", "2"}, {"symbols", "2"}, {"unique_symbols", "1"}}},
      {"dream replay, empty",
       [] { emit_psychoid_dream_replay_mapping_metadata("psychoid_dream_replay_mapping", {}, {}, 0, "", "", ""); },
       "psychoid_dream_replay_mapping", "psychoid_dream_replay_mapping",
       {{"bridge_symbol", R"("")"}, {"diary_chars", "0"}, {"empty", "true"}, {"lantern_symbol", R"("")"},
        {"phrases", "0"}, {"symbols", "0"}, {"unique_symbols", "0"}}},
  };
  for (const EmitterCase& c : cases) {
    OpCapture capture;
    c.emit();
    const auto metas = capture.metas();
    ASSERT_EQ(metas.size(), 1u) << c.name;
    EXPECT_EQ(metas[0].op, c.op) << c.name;
    // The 3 stands for the common keys that assemble adds. The dump below compares the whole text,
    // so a changed type or float rounding fails there.
    EXPECT_EQ(metas[0].data.size(), c.members.size() + 3) << c.name;
    EXPECT_EQ(metas[0].data.dump(), assemble(c)) << c.name;
  }
}

TEST(PsychoidEvents, SemanticEventKeyOrder) {
  OpCapture capture;
  emit_psychoid_semantic_reducer_metadata("psychoid_semantic_reducer", 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
  // The common keys are sorted in with the event's own, so backend falls between assent_rate and
  // contra_hits.
  const std::vector<std::string> want = {"assent_hits", "assent_rate", "backend", "contra_hits", "contra_score",
                                         "kind",        "requested_backend", "value", "words"};
  EXPECT_EQ(capture.single_meta().keys(), want);
}

// Here the numbers come from psychoid_softmax itself and not from arguments. Equal logits give
// terms of 1 + 1 = 2, probabilities of 0.5 and an entropy of ln 2. A lone NaN makes the sum NaN,
// which is replaced by the 1e-8 divisor seen as exp_sum; the probability is still NaN, so
// distribution_sum is null, while the dominant probability and the entropy leave it out and stay
// 0.
TEST(PsychoidEvents, SoftmaxExamplesThroughTheMeterSoftmax) {
  struct Case {
    std::vector<float> logits;
    std::string event;
  };
  const Case cases[] = {
      {{0.0f, 0.0f},
       R"({"backend":"cpu","distribution_sum":1.0,"dominant_probability":0.5,"empty":false,)"
       R"("entropy":0.6931471824645996,"exp_sum":2.0,"finite_logits":2,"kind":"qn_core_psychoid_softmax",)"
       R"("logits":2,"non_finite_logits":0,"requested_backend":"auto"})"},
      {{kNaN},
       R"({"backend":"cpu","distribution_sum":null,"dominant_probability":0.0,"empty":false,"entropy":0.0,)"
       R"("exp_sum":9.99999993922529e-09,"finite_logits":0,"kind":"qn_core_psychoid_softmax","logits":1,)"
       R"("non_finite_logits":1,"requested_backend":"auto"})"},
      {{},
       R"({"backend":"cpu","distribution_sum":0.0,"dominant_probability":0.0,"empty":true,"entropy":0.0,)"
       R"("exp_sum":0.0,"finite_logits":0,"kind":"qn_core_psychoid_softmax","logits":0,)"
       R"("non_finite_logits":0,"requested_backend":"auto"})"},
  };
  for (const Case& c : cases) {
    OpCapture capture;
    psychoid_softmax(c.logits);
    ASSERT_EQ(capture.metas().size(), 1u);
    EXPECT_EQ(capture.metas()[0].op, "psychoid_softmax");
    EXPECT_EQ(capture.single_meta().dump(), c.event) << c.logits.size();
  }
}

TEST(PsychoidEvents, TheMeterReportsCompleteEventsInOrder) {
  PsychoidMeter meter(4);
  OpCapture capture;
  meter.observe(PsychoidSample{"p q", "r", {PsychoidFrame{{1.0f, 2.0f}, {1.0f}, "one two", 0},
                                            PsychoidFrame{{0.0f, 1.0f}, {2.0f}, "three", 0}}});
  const auto ops = capture.ops();
  const auto metas = capture.metas();
  ASSERT_EQ(metas.size(), ops.size());
  // Without this check two empty lists would pass the loops below with nothing compared.
  ASSERT_FALSE(metas.empty());
  for (std::size_t i = 0; i < metas.size(); ++i) {
    EXPECT_EQ(metas[i].op, ops[i].op) << i;
    EXPECT_EQ(metas[i].data.find("kind")->as_string(), "qn_core_" + metas[i].op) << i;
  }
  // The first ritual run of a new meter: previous rate 0, delta = rate.
  for (const auto& m : metas) {
    if (m.op != "psychoid_ritual_reducer") continue;
    EXPECT_EQ(m.data.find("previous_rate")->as_float(), 0.0);
    EXPECT_EQ(m.data.find("delta")->as_float(), m.data.find("rate")->as_float());
  }
}

}  // namespace
}  // namespace qn::telemetry
