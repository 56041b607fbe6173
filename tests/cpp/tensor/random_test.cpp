/*
 * Tests the random tensor constructors and the environment settings that decide which stream an
 * unseeded call draws from. Parsing is tested in-process by handing text straight to the parser.
 * Whatever depends on the loaded settings runs in a child process instead: a check function
 * prepares the environment, calls the library, collects failed checks and exits, and the parent
 * judges the exit code. The environment must be complete before the first call that loads the
 * settings, because later changes are not seen. Expected samples are recomputed from a ChaCha12
 * generator keyed as the constructor should key its own, and compared exactly.
 */
#include "tensor/random.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tensor/kernels/determinism.h"
#include "util/env.h"
#include "util/panic.h"
#include "util/rng.h"
#include "threadsafe_death_test.h"

namespace {

using qn::tensor::DeterminismSettings;
using qn::tensor::Tensor;
using qn::tensor::TensorError;

std::vector<float> values(const Tensor& t) { return {t.data().begin(), t.data().end()}; }

// Takes the generator by value, so the draws advance a copy. The cast to float comes before the
// scaling; scaling in a wider type and rounding once at the end could change last bits and break
// the exact comparisons.
std::vector<float> expected_normal(qn::util::ChaCha12Rng rng, size_t n, float mean, float std) {
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<float>(rng.standard_normal()) * std + mean);
  return out;
}

// A failed call comes back as an empty vector, so two failures compare equal. Callers that compare
// two results must check the size as well.
std::vector<float> randn_values(size_t rows, size_t cols, std::optional<uint64_t> seed) {
  auto t = qn::tensor::randn(rows, cols, 0.0f, 1.0f, seed);
  if (!t) return {};
  return values(*t);
}

// The deterministic settings load once per process, so every case that
// depends on the environment runs in a freshly started copy of this test
// binary (the "threadsafe" death-test style re-executes it) and reports its
// failed checks on stderr with a non-zero exit code.
class ChildChecks {
 public:
  // Records the failure and carries on, so one child run reports every check that failed.
  void expect(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
  }
  // _exit skips atexit handlers and static destructors and does not flush stdio, hence the
  // explicit flush before it.
  [[noreturn]] void finish() {
    for (const auto& f : failures_) std::fprintf(stderr, "child check failed: %s\n", f.c_str());
    std::fflush(stderr);
    _exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::vector<std::string> failures_;
};

struct EnvVar {
  const char* name;
  const char* value;  // nullptr: unset
};

// Clears the four settings variables first so that nothing inherited from the parent's environment
// leaks into a case, then applies the case's own list, which may override anything set here.
void prepare_env(std::initializer_list<EnvVar> vars) {
  for (const char* name : {qn::tensor::kDeterministicEnv, qn::tensor::kDeterministicSeedEnv,
                           qn::tensor::kDeterministicReductionEnv,
                           qn::tensor::kDeterministicActiveEnv}) {
    qn::util::env_unset(name);
  }
  // Any count other than 1 would do: check_load must be able to tell an untouched count from one
  // that loading has forced to "1".
  qn::util::env_set(qn::tensor::kNumThreadsEnv, "5");
  for (const auto& v : vars) {
    if (v.value) qn::util::env_set(v.name, v.value);
    else qn::util::env_unset(v.name);
  }
}

class FreshProcessTest : public qn::test_support::ThreadsafeDeathTest {};

// ---------------------------------------------------------------- settings

TEST(DeterminismSettingsParse, VariableValues) {
  using S = std::optional<std::string>;
  struct Case {
    const char* name;
    // An absent variable (nullopt) differs from one set to empty text: for `enabled`, absent
    // leaves the mode off while "" turns it on.
    S enabled, seed, reduction;
    DeterminismSettings expected;
  };
  const S none;
  // Expected values are in the order seed, enabled, reduction. The two switches default in
  // opposite directions: unknown text such as "no" turns the mode on, while unknown text such as
  // "yes" turns reduction off. An unset reduction follows the mode. Seed text that is not wholly
  // an unsigned 64-bit number gives 42: 18446744073709551615 (2^64 - 1) is kept, one more falls
  // back.
  const Case cases[] = {
      {"all_unset", none, none, none, {42, false, false}},
      {"enabled_one", S("1"), none, none, {42, true, true}},
      {"enabled_empty_text", S(""), none, none, {42, true, true}},
      {"enabled_upper_FALSE", S("FALSE"), none, none, {42, true, true}},
      {"enabled_other_word", S("no"), none, none, {42, true, true}},
      {"off_0", S("0"), none, none, {42, false, false}},
      {"off_false", S("false"), none, none, {42, false, false}},
      {"off_False", S("False"), none, none, {42, false, false}},
      {"off_off", S("off"), none, none, {42, false, false}},
      {"off_OFF", S("OFF"), none, none, {42, false, false}},
      {"seed_plain", S("1"), S("7"), none, {7, true, true}},
      {"seed_plus_sign", S("1"), S("+7"), none, {7, true, true}},
      {"seed_zero", S("1"), S("0"), none, {0, true, true}},
      {"seed_max", S("1"), S("18446744073709551615"), none, {UINT64_MAX, true, true}},
      {"seed_overflow", S("1"), S("18446744073709551616"), none, {42, true, true}},
      {"seed_negative", S("1"), S("-5"), none, {42, true, true}},
      {"seed_empty", S("1"), S(""), none, {42, true, true}},
      {"seed_lone_plus", S("1"), S("+"), none, {42, true, true}},
      {"seed_trailing_garbage", S("1"), S("7x"), none, {42, true, true}},
      {"seed_leading_space", S("1"), S(" 7"), none, {42, true, true}},
      {"seed_read_when_off", none, S("9"), none, {9, false, false}},
      {"reduction_0", S("1"), none, S("0"), {42, true, false}},
      {"reduction_True", S("1"), none, S("True"), {42, true, true}},
      {"reduction_ON", S("1"), none, S("ON"), {42, true, true}},
      {"reduction_yes_is_false", S("1"), none, S("yes"), {42, true, false}},
      {"reduction_empty_is_false", S("1"), none, S(""), {42, true, false}},
      {"reduction_on_mode_off", none, none, S("on"), {42, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeterminismSettings s =
        qn::tensor::detail::parse_determinism_settings(c.enabled, c.seed, c.reduction);
    EXPECT_EQ(s.seed, c.expected.seed);
    EXPECT_EQ(s.enabled, c.expected.enabled);
    EXPECT_EQ(s.reduction, c.expected.reduction);
  }
}

TEST(DeterminismSettingsParse, LabelStreamSeedKnownAnswers) {
  // SipHash-1-3 (keys 0, 0) of seed (8 bytes LE) || label || 0xFF.
  struct Case {
    uint64_t seed;
    const char* label;
    uint64_t expected;
  };
  // The stream tests below call label_stream_seed on the expected side too, so they would not
  // notice a change in the hash. These fixed answers would, and such a change would alter the
  // numbers of every unseeded call in deterministic mode.
  const Case cases[] = {
      {42, "qn-tensor/tensor/normal", 0xb4fcc0d677d9d17full},
      {7, "qn-tensor/tensor/normal", 0xea228aa559269b29ull},
      {42, "qn-tensor/tensor/uniform", 0xaf0cebef4efd8fa7ull},
      {0, "", 0x8316b05a82fd61e3ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(qn::tensor::detail::label_stream_seed(c.seed, c.label), c.expected);
  }
}

struct LoadCase {
  const char* name;
  // An initializer_list does not own its elements. They live as long as the `cases` array that the
  // braces initialize, so a LoadCase must not be copied out of that scope.
  std::initializer_list<EnvVar> env;
  DeterminismSettings expected;
  // The effective switch, as opposed to the parsed `expected.reduction`: it needs the mode on as
  // well, so mode off with reduction "1" parses as true but is false here.
  bool deterministic_reduction;
  const char* threads_after;  // QUENLITH_NUM_THREADS starts as "5"
  const char* active_after;   // nullptr: stays unset
};

// Loading must come before the environment is read back, since the thread count and the active
// marker are side effects of the load.
[[noreturn]] void check_load(const LoadCase& c) {
  prepare_env(c.env);
  ChildChecks chk;
  const DeterminismSettings& s = qn::tensor::load_determinism_settings();
  chk.expect(s.seed == c.expected.seed, "seed " + std::to_string(s.seed));
  chk.expect(s.enabled == c.expected.enabled, "enabled");
  chk.expect(s.reduction == c.expected.reduction, "reduction");
  chk.expect(qn::tensor::deterministic_reduction() == c.deterministic_reduction,
             "deterministic_reduction");
  const auto threads = qn::util::env_get(qn::tensor::kNumThreadsEnv);
  chk.expect(threads == std::optional<std::string>(c.threads_after),
             "thread count " + threads.value_or("<unset>"));
  const auto active = qn::util::env_get(qn::tensor::kDeterministicActiveEnv);
  chk.expect(c.active_after ? active == std::optional<std::string>(c.active_after)
                            : !active.has_value(),
             "active " + active.value_or("<unset>"));
  // Loaded once: later environment changes are not seen.
  qn::util::env_set(qn::tensor::kDeterministicSeedEnv, "12345");
  qn::util::env_set(qn::tensor::kDeterministicEnv, s.enabled ? "0" : "1");
  const DeterminismSettings& again = qn::tensor::load_determinism_settings();
  chk.expect(&again == &s && again.seed == s.seed && again.enabled == s.enabled,
             "settings reloaded");
  chk.finish();
}

TEST_F(FreshProcessTest, LoadReadsEnvironmentAndAppliesSideEffects) {
  using qn::tensor::kDeterministicEnv, qn::tensor::kDeterministicSeedEnv,
      qn::tensor::kDeterministicReductionEnv;
  // The thread count drops to "1" only where the effective reduction is on, while the active
  // marker follows the mode alone. Traced for seed_given: "on" is not one of the off words, so the
  // mode is on; "+7" parses to 7; the unset reduction follows the mode; so the count goes from "5"
  // to "1" and the marker becomes "1".
  const LoadCase cases[] = {
      {"mode_unset", {}, {42, false, false}, false, "5", nullptr},
      {"mode_on", {{kDeterministicEnv, "1"}}, {42, true, true}, true, "1", "1"},
      {"upper_FALSE_turns_on_and_negative_seed_is_default",
       {{kDeterministicEnv, "FALSE"}, {kDeterministicSeedEnv, "-5"}},
       {42, true, true}, true, "1", "1"},
      {"seed_given", {{kDeterministicEnv, "on"}, {kDeterministicSeedEnv, "+7"}},
       {7, true, true}, true, "1", "1"},
      {"mode_on_reduction_off",
       {{kDeterministicEnv, "1"}, {kDeterministicReductionEnv, "0"}},
       {42, true, false}, false, "5", "1"},
      {"mode_off_reduction_on",
       {{kDeterministicEnv, "off"}, {kDeterministicReductionEnv, "1"}},
       {42, false, true}, false, "5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The re-executed child runs this test body again from the top up to its own death test, so
    // nothing in the loop outside check_load may load the settings.
    EXPECT_EXIT(check_load(c), ::testing::ExitedWithCode(0), "");
  }
}

// ----------------------------------------------------------------- streams

[[noreturn]] void check_deterministic_streams(const char* seed_text, uint64_t base_seed) {
  // A null seed_text leaves the seed variable unset, which selects the default base seed 42.
  prepare_env({{qn::tensor::kDeterministicEnv, "1"}, {qn::tensor::kDeterministicSeedEnv, seed_text}});
  ChildChecks chk;
  const auto first = randn_values(2, 2, std::nullopt);
  // Each unseeded call restarts the label's stream from its beginning instead of continuing where
  // the previous call stopped.
  const auto second = randn_values(2, 2, std::nullopt);
  // Without this check, two failed calls would pass the next comparison as equal empty vectors.
  chk.expect(first.size() == 4, "randn failed");
  chk.expect(first == second, "two unseeded calls differ");

  using qn::util::ChaCha12Rng;
  using qn::tensor::detail::label_stream_seed;
  const auto from_label = expected_normal(
      ChaCha12Rng::from_u64(label_stream_seed(base_seed, qn::tensor::kRandomNormalLabel)), 4, 0, 1);
  chk.expect(first == from_label, "stream is not the label's stream of the base seed");
  const auto of_seed_42 = expected_normal(
      ChaCha12Rng::from_u64(label_stream_seed(42, qn::tensor::kRandomNormalLabel)), 4, 0, 1);
  // With base seed 42 both sides are true; with 7 both must be false, so a different base seed has
  // to give different numbers.
  chk.expect((base_seed == 42) == (first == of_seed_42), "relation to the seed-42 stream");

  // The uniform constructor has a stream of its own.
  auto u = qn::tensor::rand(1, 3, 0.0f, 1.0f, std::nullopt);
  ChaCha12Rng urng =
      ChaCha12Rng::from_u64(label_stream_seed(base_seed, qn::tensor::kRandomUniformLabel));
  chk.expect(u.has_value(), "rand failed");
  if (u) {
    // With bounds 0 and 1 the scaling changes nothing, so each value must equal the raw draw. The
    // generator advances once per element, in storage order.
    for (float v : values(*u)) chk.expect(v == urng.uniform_f32(), "uniform stream");
  }
  chk.finish();
}

TEST_F(FreshProcessTest, DeterministicModeRepeatsTheStreamOfTheBaseSeed) {
  EXPECT_EXIT(check_deterministic_streams(nullptr, 42), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check_deterministic_streams("7", 7), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void check_entropy_streams() {
  prepare_env({});
  ChildChecks chk;
  const auto first = randn_values(2, 2, std::nullopt);
  const auto second = randn_values(2, 2, std::nullopt);
  // Both sizes matter: if just one call failed, its empty result would differ from the other and
  // satisfy the next check.
  chk.expect(first.size() == 4 && second.size() == 4, "randn failed");
  chk.expect(first != second, "unseeded calls repeat without deterministic mode");
  chk.finish();
}

TEST_F(FreshProcessTest, WithoutDeterministicModeUnseededCallsDiffer) {
  EXPECT_EXIT(check_entropy_streams(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void check_explicit_seed(const char* mode) {
  prepare_env({{qn::tensor::kDeterministicEnv, mode}});
  ChildChecks chk;
  const auto seeded = randn_values(2, 2, 5);
  // An explicit seed goes into from_u64 directly, without the label hash that unseeded calls use
  // in deterministic mode.
  chk.expect(seeded == expected_normal(qn::util::ChaCha12Rng::from_u64(5), 4, 0, 1),
             "explicit seed does not key the generator by the seed alone");
  // An explicit seed does not even load the settings.
  chk.expect(!qn::util::env_get(qn::tensor::kDeterministicActiveEnv).has_value(),
             "settings loaded by a seeded call");
  chk.finish();
}

TEST_F(FreshProcessTest, ExplicitSeedGivesTheSameValuesWithModeOnOrOff) {
  // Here loading the settings would set the active marker, so its absence shows that the seeded
  // call never loaded them. With "0" the marker stays unset either way, and the run shows that the
  // values are the same.
  EXPECT_EXIT(check_explicit_seed("1"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(check_explicit_seed("0"), ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------ constructors

TEST(RandomTensor, ErrorsInCheckOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    bool normal;
    size_t rows, cols;
    float a, b;  // mean/std or min/max
    TensorError expected;
  };
  // Cases named "before" break two rules at once, and the shape error must win. In the overflow
  // case 2^33 * 2^33 = 2^66 wraps to 0 in 64 bits, so an unchecked product would look like an
  // empty tensor. The NaN cases need a bounds test that demands min < max, because min >= max is
  // false for NaN.
  const Case cases[] = {
      {"randn_no_rows", true, 0, 3, 0, 1, TensorError::invalid_dimensions(0, 3)},
      {"randn_no_cols", true, 3, 0, 0, 1, TensorError::invalid_dimensions(3, 0)},
      {"randn_shape_before_std", true, 0, 3, 0, 0, TensorError::invalid_dimensions(0, 3)},
      {"randn_std_zero", true, 2, 2, 0, 0, TensorError::invalid_value("random_normal_std")},
      {"randn_std_negative", true, 2, 2, 0, -1, TensorError::invalid_value("random_normal_std")},
      {"randn_volume_overflow", true, size_t{1} << 33, size_t{1} << 33, 0, 1,
       TensorError::invalid_dimensions(uint64_t{1} << 33, uint64_t{1} << 33)},
      {"rand_no_rows", false, 0, 4, 0, 1, TensorError::invalid_dimensions(0, 4)},
      {"rand_shape_before_bounds", false, 4, 0, 1, 1, TensorError::invalid_dimensions(4, 0)},
      {"rand_equal_bounds", false, 2, 2, 1, 1, TensorError::invalid_value("random_uniform_bounds")},
      {"rand_reversed_bounds", false, 2, 2, 2, 1, TensorError::invalid_value("random_uniform_bounds")},
      {"rand_nan_min", false, 2, 2, nan, 1, TensorError::invalid_value("random_uniform_bounds")},
      {"rand_nan_max", false, 2, 2, 0, nan, TensorError::invalid_value("random_uniform_bounds")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit seed 1 keeps these calls independent of the process-wide settings.
    auto r = c.normal ? qn::tensor::randn(c.rows, c.cols, c.a, c.b, 1)
                      : qn::tensor::rand(c.rows, c.cols, c.a, c.b, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.expected.kind());
    EXPECT_EQ(r.error().message(), c.expected.message());
  }
}

// Pins the wording itself. The table above builds its expected messages with the same TensorError
// factories, so it would follow a changed text.
TEST(RandomTensor, ErrorTexts) {
  EXPECT_EQ(qn::tensor::randn(0, 3, 0, 1).error().message(), "invalid tensor dimensions (0 x 3)");
  EXPECT_EQ(qn::tensor::randn(2, 2, 0, 0).error().message(), "invalid value: random_normal_std");
  EXPECT_EQ(qn::tensor::rand(1, 1, 1, 1).error().message(), "invalid value: random_uniform_bounds");
}

TEST(RandomTensor, SeededNormalIsScaledAndShifted) {
  auto t = qn::tensor::randn(3, 5, 3.0f, 2.0f, 11);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rows(), 3u);
  EXPECT_EQ(t->cols(), 5u);
  EXPECT_TRUE(t->layout().is_row_major());
  // Single-precision multiply then add on the f32-rounded standard normal.
  EXPECT_EQ(values(*t), expected_normal(qn::util::ChaCha12Rng::from_u64(11), 15, 3.0f, 2.0f));

  // With 65536 samples the standard error of the mean is 2 / 256, about 0.008, so the 0.05
  // tolerance is roughly six times that. The fixed seed makes the outcome repeatable.
  auto big = qn::tensor::randn(1, 1 << 16, 3.0f, 2.0f, 12);
  ASSERT_TRUE(big.has_value());
  double sum = 0, sq = 0;
  for (float v : big->data()) {
    sum += v;
    sq += double(v) * v;
  }
  const double n = big->data().size();
  const double mean = sum / n;
  EXPECT_NEAR(mean, 3.0, 0.05);
  // Standard deviation as the root of the mean square minus the squared mean: ideally 13 - 9 = 4,
  // giving 2.
  EXPECT_NEAR(std::sqrt(sq / n - mean * mean), 2.0, 0.05);
}

TEST(RandomTensor, UniformStaysInsideHalfOpenRange) {
  struct Case {
    const char* name;
    size_t cols;
    float min, max;
  };
  // The narrow cases leave few legal results. 1.0000002f is two float steps above 1, so only 1 and
  // the next float may appear; at 2^24 the next float is already max, so every sample must equal
  // min.
  const Case cases[] = {
      {"unit", 4, 0.0f, 1.0f},
      {"shifted", 4096, -2.0f, 3.0f},
      {"tiny_width", 256, 1.0f, 1.0000002f},
      // Width 2 at 2^24, where the spacing of floats is 2: min + width * (1 - 2^-23)
      // rounds to max, so the width must shrink before sampling.
      {"rounding_reaches_max", 256, 16777216.0f, 16777218.0f},
      {"negative_range", 1024, -1e30f, -1e29f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = qn::tensor::rand(1, c.cols, c.min, c.max, 21);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->cols(), c.cols);
    for (float v : t->data()) {
      ASSERT_GE(v, c.min);
      ASSERT_LT(v, c.max);
    }
  }
  // The draw is u * width + min with u from one 32-bit word.
  auto t = qn::tensor::rand(2, 3, -2.0f, 3.0f, 4);
  ASSERT_TRUE(t.has_value());
  auto rng = qn::util::ChaCha12Rng::from_u64(4);
  for (float v : t->data()) EXPECT_EQ(v, rng.uniform_f32() * 5.0f + -2.0f);
}

// These bounds are ordered, so they pass the min < max check, but the width is not finite: 3e38 -
// (-3e38) = 6e38 exceeds the largest float, about 3.4e38. The call then throws a Panic instead of
// returning a TensorError.
TEST(RandomTensor, UniformRangeOverflowIsUnrecoverable) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bounds[] = {{-3e38f, 3e38f}, {0.0f, inf}, {-inf, 0.0f}};
  for (const auto& [lo, hi] : bounds) {
    SCOPED_TRACE(lo);
    EXPECT_THROW((void)qn::tensor::rand(1, 2, lo, hi, 1), qn::Panic);
  }
}

}  // namespace
