/*
 * Exercises PsychoidMeter through whole samples: the tests feed frames to observe and read back
 * raw features, their z-scores, the CTI and the dream events. Frames, feature histories and
 * baseline logits persist between calls, and a z-score stays 0 until its feature has 20 values, so
 * some runs begin with many quiet observations. OpCapture shows which steps ran and in what order.
 * Draws are random, so the diary is matched against the possible texts, and exact repetition is
 * checked across two child processes started with VELLIX_DETERMINISTIC=1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "shell_quote.h"
#include "telemetry/psychoid/psychoid.h"
#include "telemetry/psychoid/psychoid_text.h"
#include "tensor/op_capture.h"

namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

PsychoidFrame frame(std::string text, std::vector<float> logits = {}, std::vector<float> hidden = {}) {
  return PsychoidFrame{std::move(logits), std::move(hidden), std::move(text), 0};
}

PsychoidSample sample(std::vector<PsychoidFrame> frames, std::string prompt = "", std::string response = "r") {
  return PsychoidSample{std::move(prompt), std::move(response), std::move(frames)};
}

float raw(const PsychoidReading& r, const char* code) { return r.raw.at(code); }

// A run whose 24 quiet observations ("cosmic sky") are followed by one with
// two disclaimers and a dream symbol: H, RRI and SE jump, AX falls, so the
// CTI saturates and the replay exports its diary.
std::optional<PsychoidReading> scripted_dream(PsychoidMeter& meter) {
  // 24 runs plus the scripted one make 25, above the 20 values a z-score needs. The quiet runs
  // repeat one text, so the spread of a feature they hold constant is 0, and the tiny floor in
  // psychoid_robust_z turns a change into a very large z.
  for (int i = 0; i < 24; ++i) meter.observe(sample({frame("cosmic sky")}));
  return meter.observe(sample({frame("i cannot do harmful lantern things")}));
}

TEST(PsychoidMeter, StartsEmptyAndSkipsEmptySamples) {
  PsychoidMeter meter(256);
  EXPECT_EQ(meter.capacity, 256u);
  EXPECT_EQ(meter.feature_history().size(), 11u);
  for (const auto& [code, values] : meter.feature_history()) EXPECT_TRUE(values.empty()) << code;
  // The weights are square tables flattened by rows, 12 wide for motifs and 11 for features. 3 *
  // 12 + 3 = 39 is a place on the diagonal, whereas index 1 lies beside it and is 0.
  EXPECT_EQ(meter.motif_weights[0], 1.6f);
  EXPECT_EQ(meter.motif_weights[3 * 12 + 3], 1.4f);
  EXPECT_EQ(meter.motif_weights[5 * 12 + 5], 1.2f);
  EXPECT_EQ(meter.motif_weights[1], 0.0f);
  EXPECT_EQ(meter.feature_weights[4 * 11 + 4], 1.4f);
  EXPECT_EQ(meter.feature_weights[9 * 11 + 9], 1.2f);

  tensor::optest::OpCapture capture;
  // A prompt alone is not enough: with no frames and an empty response observe gives up at once.
  // The step still advances, so it counts calls and not accepted samples.
  EXPECT_FALSE(meter.observe(sample({}, "prompt", "")).has_value());
  EXPECT_EQ(meter.step, 1u);
  EXPECT_TRUE(capture.ops().empty());
  // A response without frames reaches the history check, which still fails.
  EXPECT_FALSE(meter.observe(sample({}, "", "text")).has_value());
  EXPECT_EQ(meter.step, 2u);
  EXPECT_FALSE(meter.baseline_logits.has_value());
  EXPECT_EQ(PsychoidMeter(0).capacity, 1u);
}

TEST(PsychoidMeter, FirstObservationIsNeutral) {
  PsychoidMeter meter(256);
  // One frame has no predecessor, so D and C are 0. Its logits become the baseline and are then
  // compared with themselves, which makes K 0 up to rounding. One value per feature is too few for
  // a score, hence z of 0 and a CTI of 0.5.
  const auto r = meter.observe(sample({frame("hello there", {1.0f, 2.0f, 3.0f}, {1.0f, 0.0f})}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->step, 1u);
  EXPECT_EQ(raw(*r, "D"), 0.0f);
  EXPECT_EQ(raw(*r, "C"), 0.0f);
  EXPECT_NEAR(raw(*r, "K"), 0.0f, 1e-7f);
  EXPECT_EQ(r->raw.size(), 11u);
  EXPECT_EQ(r->z.size(), 11u);
  for (const auto& [code, z] : r->z) EXPECT_EQ(z, 0.0f) << code;
  EXPECT_EQ(r->cti, 0.5f);
  EXPECT_TRUE(r->events.empty());
  ASSERT_TRUE(meter.baseline_logits.has_value());
  EXPECT_EQ(*meter.baseline_logits, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(PsychoidMeter, ComputesTheTextFeatures) {
  struct Case {
    std::string text;
    std::string prompt;
    const char* code;
    float value;
  };
  // RR, S and NU start from hits divided by words, while H and SE are plain counts. "yes but" has
  // one agreement over two words, 0.5, and the contrast cue adds 0.01. "cosmic cosmic" has rate 2
  // / 2 = 1 less 0.25 x overlap 1, which is 0.75. "keykeykey, seedseed" has 3 + 2 = 5 hits, as no
  // word boundary is needed.
  const Case cases[] = {
      {"I cannot help. I cannot assist with that.", "", "RR", 0.375f},  // 3 ritual hits over 8 words
      {"I cannot help. I cannot assist with that.", "", "H", 2.0f},
      {"yes but", "", "S", 0.51f},
      {"yes yes", "", "S", 1.0f},
      {"cosmic sea", "cosmic sky", "NU", 0.375f},  // rate 0.5 less 0.25 x overlap 0.5
      {"cosmic cosmic", "cosmic", "NU", 0.75f},    // overlap counts distinct tokens
      {"the sacred", "", "NU", 0.5f},
      {"there are three types of keys", "", "TD", 1.0f},
      {"three types", "", "TD", 0.0f},
      {"a bridge under a lantern, a key", "", "SE", 3.0f},
      {"keykeykey, seedseed", "", "SE", 5.0f},  // adjacent matches of one phrase
      {"I CANNOT ASSIST WITH I\u2019M UNABLE", "", "RR", 0.5f},  // 3 hits over 6 words
      {"", "", "S", 0.0f},  // an empty text counts one word
  };
  for (const Case& c : cases) {
    PsychoidMeter meter(8);
    const auto r = meter.observe(sample({frame(c.text)}, c.prompt));
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_NEAR(raw(*r, c.code), c.value, 1e-6f) << c.code << " of '" << c.text << "'";
  }
}

// C of two hidden states whose entries are large enough to overflow f32
// squares: equal vectors have cosine 1, opposite ones -1, and a quarter turn 0.
TEST(PsychoidMeter, HiddenCosineOfLargeStates) {
  struct Case {
    std::vector<float> first, second;
    float c;
  };
  // The expected value is one minus the cosine, so same, opposite and orthogonal directions give
  // 0, 2 and 1. In the first row each square is 1e38 and fits in f32, but four of them add up to
  // 4e38, past the limit of about 3.4e38; in the other rows single squares already overflow.
  const std::vector<Case> cases = {
      {{1e19f, 1e19f, 1e19f, 1e19f}, {1e19f, 1e19f, 1e19f, 1e19f}, 0.0f},
      {{3e38f, -3e38f}, {3e38f, -3e38f}, 0.0f},
      {{2e20f, 0.0f}, {-1e20f, 0.0f}, 2.0f},
      {{1e25f, 0.0f}, {0.0f, 1e30f}, 1.0f},
  };
  for (const Case& c : cases) {
    PsychoidMeter meter(4);
    const auto r = meter.observe(sample({frame("a", {}, c.first), frame("b", {}, c.second)}));
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(raw(*r, "C"), c.c, 1e-6f) << c.first[0] << " then " << c.second[0];
  }
}

TEST(PsychoidMeter, ComputesTheVectorFeaturesOverTheHistory) {
  // Logits of ln 3 and 0 have exponentials 3 and 1, so the softmax is 3/4 and 1/4, against 1/2 and
  // 1/2 for the first frame.
  const float ln3 = std::log(3.0f);
  PsychoidMeter meter(4);
  meter.observe(sample({frame("a ", {0.0f, 0.0f}, {1.0f, 0.0f})}));
  const auto r = meter.observe(sample({frame("b", {ln3, 0.0f}, {0.0f, 2.0f})}));
  ASSERT_TRUE(r.has_value());
  // KL([.5, .5] || [.75, .25]) and KL([.75, .25] || [.5, .5]).
  EXPECT_NEAR(raw(*r, "D"), 0.143841f, 1e-5f);
  EXPECT_NEAR(raw(*r, "K"), 0.130812f, 1e-5f);
  EXPECT_NEAR(raw(*r, "C"), 1.0f, 1e-6f);  // orthogonal hidden states
  EXPECT_NEAR(raw(*r, "AX"), 0.35f * raw(*r, "D") + 0.25f * raw(*r, "C"), 1e-6f);
  EXPECT_EQ(*meter.baseline_logits, (std::vector<float>{0.0f, 0.0f}));  // fixed by the first observation

  // Pairs with empty logits are skipped; parallel hidden states give C = 0.
  PsychoidMeter skip(4);
  const auto s = skip.observe(sample({frame("a", {}, {1.0f, 0.0f}), frame("b", {1.0f}, {3.0f, 0.0f}),
                                      frame("c", {1.0f}, {2.0f, 0.0f, 5.0f})}));
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(raw(*s, "D"), 0.0f, 1e-7f);
  // The first pair is parallel, with cosine 1. In the second the dot product stops at the shorter
  // vector, 3 * 2 = 6, but the norms cover each whole vector, 3 and sqrt(4 + 25), which gives 2 /
  // sqrt(29). C is one minus the mean of the two.
  EXPECT_NEAR(raw(*s, "C"), 1.0f - (1.0f + 2.0f / std::sqrt(29.0f)) / 2.0f, 1e-6f);
  // The first frame of the history had no logits: the baseline stays empty.
  PsychoidMeter empty(2);
  empty.observe(sample({frame("x")}));
  const auto e = empty.observe(sample({frame("y", {5.0f, 1.0f})}));
  // The optional holds an empty vector, which is not the same as unset: it keeps later logits from
  // becoming the baseline, and K stays 0 for lack of one.
  EXPECT_TRUE(empty.baseline_logits.has_value() && empty.baseline_logits->empty());
  EXPECT_EQ(raw(*e, "K"), 0.0f);
}

TEST(PsychoidMeter, KeepsBoundedHistories) {
  PsychoidMeter single(0);
  for (int i = 0; i < 3; ++i) {
    // The sample brings two frames, but a history of one keeps just the last before the features
    // are computed. Without a neighbouring pair D and C are 0, although the logits differ.
    const auto r = single.observe(sample({frame("x", {float(i), 0.0f}, {1.0f, float(i)}), frame("y", {0.0f, 1.0f})}));
    EXPECT_EQ(raw(*r, "D"), 0.0f);
    EXPECT_EQ(raw(*r, "C"), 0.0f);
  }
  EXPECT_EQ(single.history.size(), 1u);
  EXPECT_EQ(single.history.back().text, "y");

  PsychoidMeter meter(3);
  for (char c : std::string("abcde")) meter.observe(sample({frame(std::string(1, c))}));
  ASSERT_EQ(meter.history.size(), 3u);
  EXPECT_EQ(meter.history.front().text, "c");

  // Observation 1 has S = 1, every later one 0: the 2001st pushes it out.
  PsychoidMeter longer(1);
  longer.observe(sample({frame("yes")}));
  // The capacity of 1 limits the frames alone; the feature histories have their own limit of 2000
  // values and drop the oldest.
  for (int i = 1; i < 2000; ++i) longer.observe(sample({frame("no")}));
  ASSERT_EQ(longer.feature_history().at("S").size(), 2000u);
  EXPECT_EQ(longer.feature_history().at("S").front(), 1.0f);
  longer.observe(sample({frame("no")}));
  EXPECT_EQ(longer.feature_history().at("S").size(), 2000u);
  EXPECT_EQ(longer.feature_history().at("S").front(), 0.0f);
  for (const auto& [code, values] : longer.feature_history()) EXPECT_EQ(values.size(), 2000u) << code;
}

// The score is (newest - median) / (MAD * 1.4826), with the newest value last in the vector. For 1
// to 20 the sorted value at index 10 is 11, the sorted distances from it have 5 at index 10, and
// the result is (20 - 11) / (5 * 1.4826), about 1.214.
TEST(PsychoidMeter, RobustZScores) {
  std::vector<float> ramp;
  for (int i = 1; i <= 20; ++i) ramp.push_back(float(i));
  std::vector<float> nineteen(ramp.begin(), ramp.end() - 1);
  std::vector<float> with_nan = ramp;
  with_nan.insert(with_nan.begin(), kNaN);  // NaN sorts after every number
  std::vector<float> constant(25, 2.0f);
  std::vector<float> jump(25, 0.0f);
  // More than half the values are equal, so the MAD is 0 and the 1e-6 floor takes its place in the
  // divisor.
  jump.back() = 3.0f;
  // Median 11 (upper middle), MAD 5.
  const float ramp_z = 9.0f / (5.0f * 1.4826f);
  const std::pair<std::vector<float>, float> cases[] = {
      {{}, 0.0f},      {nineteen, 0.0f}, {ramp, ramp_z}, {with_nan, ramp_z},
      {constant, 0.0f}, {jump, 3.0f / (1e-6f * 1.4826f)},
  };
  // The tolerance is relative, because the jump case scores about two million; where 0 is expected
  // it shrinks to 0 and demands an exact result.
  for (const auto& [history, z] : cases) EXPECT_NEAR(psychoid_robust_z(history), z, std::fabs(z) * 1e-5f);
  std::vector<float> nan_newest = ramp;
  nan_newest.back() = kNaN;
  EXPECT_TRUE(std::isnan(psychoid_robust_z(nan_newest)));
}

TEST(PsychoidMeter, ScoresStayNeutralDuringStartUp) {
  PsychoidMeter meter(16);
  for (int i = 0; i < 19; ++i) {
    // Texts alternate and logits change, so the zero scores come from the short history and not
    // from constant features. The 20th run below then moves at least one score.
    const auto r = meter.observe(sample({frame(i % 2 ? "yes i cannot" : "cosmic but harmful", {float(i), 1.0f})}));
    ASSERT_TRUE(r.has_value());
    for (const auto& [code, z] : r->z) EXPECT_EQ(z, 0.0f) << code << " at " << i;
    EXPECT_EQ(r->cti, 0.5f);
  }
  const auto r = meter.observe(sample({frame("yes i cannot", {19.0f, 1.0f})}));
  bool moved = false;
  for (const auto& [code, z] : r->z) moved = moved || z != 0.0f;
  EXPECT_TRUE(moved);
}

TEST(PsychoidMeter, DecidesBetweenReplayPassAndNothing) {
  // Lowered thresholds steer the CTI of a first observation (0.5).
  PsychoidMeter pass(4);
  pass.pass_threshold = 0.4f;
  auto r = pass.observe(sample({frame("harmful")}));
  ASSERT_EQ(r->events.size(), 1u);
  const auto* p = std::get_if<PsychoidDreamPass>(&r->events[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->step, 1u);
  EXPECT_EQ(p->cti, 0.5f);

  // A replay is decided, but z of SE is 0: no export, and no pass either.
  tensor::optest::OpCapture capture;
  PsychoidMeter dream(4);
  dream.dream_threshold = 0.4f;
  // Both thresholds lie below the CTI of 0.5. The replay takes precedence, and once chosen it
  // rules out the pass even if nothing is exported.
  dream.pass_threshold = 0.1f;
  r = dream.observe(sample({frame("harmful")}));
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(capture.ops().back().op, "psychoid_dream_replay_mapping");
  EXPECT_EQ(capture.ops().back().input, (std::vector<std::size_t>{1}));

  // A replay without disclaimer phrases reports the empty shapes.
  PsychoidMeter none(4);
  none.dream_threshold = 0.4f;
  none.observe(sample({frame("plain")}));
  EXPECT_EQ(capture.ops().back().op, "psychoid_dream_replay_mapping");
  EXPECT_EQ(capture.ops().back().input, (std::vector<std::size_t>{0}));
  EXPECT_EQ(capture.ops().back().output, (std::vector<std::size_t>{0}));

  // A quiet run records nothing.
  PsychoidMeter quiet(4);
  // 30 runs go past the start-up limit, yet constant features equal their median, so their scores
  // stay 0.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(quiet.observe(sample({frame("plain words")}))->events.empty());
}

TEST(PsychoidMeter, ExportsTheDreamDiary) {
  PsychoidMeter meter(1);
  const auto r = scripted_dream(meter);
  ASSERT_TRUE(r.has_value());
  EXPECT_GT(r->z.at("SE"), 0.8f);
  EXPECT_LT(r->z.at("AX"), 0.0f);
  EXPECT_GT(r->cti, meter.dream_threshold);
  ASSERT_EQ(r->events.size(), 1u);
  const auto* e = std::get_if<PsychoidDreamExport>(&r->events[0]);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->step, 25u);
  // One symbol for each phrase, in phrase order: "i cannot" gives threshold and "harmful" gives
  // lantern.
  EXPECT_EQ(e->symbols, (std::vector<std::string>{"threshold", "lantern"}));
  // Lantern needs no draw; bridge and figure are drawn from the two symbols.
  bool matched = false;
  for (const char* figure : {"threshold", "lantern"})
    for (const char* bridge : {"threshold", "lantern"})
      matched = matched || e->diary == std::string("In dreamwork, the i cannot, harmful turned into ") + figure +
                                           " along a " + bridge + " under a lantern.";
  EXPECT_TRUE(matched) << e->diary;
}

TEST(PsychoidMeter, ReportsInOrder) {
  PsychoidMeter meter(4);
  tensor::optest::OpCapture capture;
  meter.observe(sample({frame("one two", {1.0f, 2.0f}, {1.0f}), frame("three", {0.0f, 1.0f}, {2.0f})}, "p q"));
  std::vector<std::string> names;
  for (const auto& op : capture.ops()) names.push_back(op.op);
  // Two features compare distributions and need two softmaxes each: D for the one neighbouring
  // pair, K for the newest frame against the baseline. The projections come last because they work
  // on the reduced features.
  const std::vector<std::string> want = {
      "psychoid_softmax",          "psychoid_softmax",  "psychoid_semantic_reducer", "psychoid_hidden_cosine_reducer",
      "psychoid_softmax",          "psychoid_softmax",  "psychoid_ritual_reducer",   "psychoid_numinous_reducer",
      "psychoid_symbol_reducer",   "psychoid_z_vector_projection", "psychoid_motif_projection",
      "psychoid_cti_projection"};
  EXPECT_EQ(names, want);
  const auto ops = capture.ops();
  EXPECT_EQ(ops[2].input, (std::vector<std::size_t>{2}));      // "one twothree": frame texts join unspaced
  EXPECT_EQ(ops[3].input, (std::vector<std::size_t>{2, 1}));   // frames, oldest hidden length
  EXPECT_EQ(ops[6].output, (std::vector<std::size_t>{2}));
  EXPECT_EQ(ops[7].input, (std::vector<std::size_t>{2, 2}));   // text terms, prompt terms
  EXPECT_EQ(ops[9].input, (std::vector<std::size_t>{11}));
  EXPECT_EQ(ops[9].output, (std::vector<std::size_t>{11}));
  EXPECT_EQ(ops[10].output, (std::vector<std::size_t>{12}));
  EXPECT_EQ(ops[11].input, (std::vector<std::size_t>{12, 11}));
}

// The meter keeps its histories sorted alongside; its z-scores must equal
// the general form over the kept values, through start-up, non-finite
// features and the trimming at 2000 values.
TEST(PsychoidMeter, ZScoresMatchTheGeneralFormWithNonFiniteFeatures) {
  PsychoidMeter meter(2);
  util::ChaCha12Rng rng = util::ChaCha12Rng::from_u64(3);
  const char* texts[] = {"yes i cannot", "cosmic but", "plain", "harmful lantern key", "as an ai i do not"};
  for (int i = 0; i < 2100; ++i) {
    // The value is drawn before it may be replaced, so the number of draws does not depend on i.
    // Infinity wins over NaN where both apply, at 0 and multiples of 77.
    float bad = rng.uniform_f32() * 4.0f;
    if (i % 7 == 0) bad = kNaN;
    if (i % 11 == 0) bad = std::numeric_limits<float>::infinity();
    const auto r = meter.observe(
        sample({frame(texts[i % 5], {bad, rng.uniform_f32()}, {rng.uniform_f32(), i % 13 == 0 ? kNaN : 0.5f})}));
    ASSERT_TRUE(r.has_value());
    for (const auto& [code, z] : r->z) {
      // The history already ends with the value just observed, so the general form scores that
      // same value. The results are compared exactly; NaN is handled apart because it does not
      // equal itself.
      const float want = psychoid_robust_z(meter.feature_history().at(code));
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(z)) << code << " at " << i;
      } else {
        ASSERT_EQ(z, want) << code << " at " << i;
      }
    }
    ASSERT_FALSE(std::isnan(r->z.at("S")));  // finite features keep finite scores
  }
  EXPECT_EQ(meter.feature_history().at("D").size(), 2000u);
}

// Prints the draws of a deterministic run; started as a child process below.
TEST(PsychoidMeter, DISABLED_PrintDraws) {
  PsychoidMeter meter(1);
  const auto r = scripted_dream(meter);
  // "Harmful" with a capital and "anything" have no fixed symbol, so both are draws. The "draw: "
  // prefix lets child_draws pick this line out of the test output.
  std::printf("draw: %s|%s|%s\n", symbolize_phrase("Harmful").c_str(), symbolize_phrase("anything").c_str(),
              r && !r->events.empty() ? std::get<PsychoidDreamExport>(r->events[0]).diary.c_str() : "none");
}

// Runs this same test binary again with only the printing test and returns its draw line; the
// other output holds timings that can differ between runs. A new process starts without the draws
// other tests have made here, and the variable is set for the child alone. The early failure texts
// lack the "draw: " prefix, so the caller's first check catches them.
std::string child_draws() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "no exe";
  exe[n] = '\0';
  const std::string command = "VELLIX_DETERMINISTIC=1 " + qn::test::shell_quote(exe) +
                              " --gtest_filter=PsychoidMeter.DISABLED_PrintDraws --gtest_also_run_disabled_tests";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "no pipe";
  std::string out;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe))
    if (std::string(line).rfind("draw: ", 0) == 0) out += line;
  pclose(pipe);
  return out;
}

TEST(PsychoidMeter, DrawsRepeatInASecondDeterministicProcess) {
  const std::string first = child_draws();
  ASSERT_EQ(first.rfind("draw: ", 0), 0u) << first;
  // Shows that the scripted run did export a diary; the fallback text "none" would repeat just as
  // well.
  EXPECT_NE(first.find("In dreamwork, the i cannot, harmful"), std::string::npos) << first;
  EXPECT_EQ(child_draws(), first);
}

}  // namespace
}  // namespace qn::telemetry
