/*
 * Runs small programs through parsing and evaluation and compares the outcome, rendered as text,
 * with an expected string. Value and statement rules are read from the last value given to the
 * variable v, which a helper picks out of the trace; hint rules are read from the returned hint
 * set. Errors and faults are rendered too, so a table row can expect a failure just like a value.
 * Further tests cover the trace and its size limit, reuse of one parsed program, and calls from
 * several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kdsl/eval.h"
#include "kdsl_test_util.h"

namespace qn::kdsl {
namespace {

using testing::hints_of;
using testing::show;
using testing::value_of_v;

struct Case {
  std::string program;
  std::string expected;
};

// The fields all differ, so a program name wired to the wrong field shows up in the row that lists
// them. Many rows lean on k = 8: fact(k) is 40320, and sel(k - 8, ...) takes its false branch.
VellixKContext sample_context() {
  VellixKContext ctx;
  ctx.rows = 128;
  ctx.cols = 64;
  ctx.k = 8;
  ctx.subgroup = true;
  ctx.subgroup_capacity = 32;
  ctx.kernel_capacity = 1024;
  ctx.tile_cols = 16;
  ctx.radix = 4;
  ctx.segments = 3;
  return ctx;
}

// Values computed at run time: the operands sit in variables so that nothing
// is folded while parsing.
TEST(VellixKEval, ValueRules) {
  // Indexes round to the nearest integer, halves away from zero, and negative ones count from the
  // end: 1.5 becomes 2, and -0.5 becomes -1, the last item. clamp(5, 10, 0) gives 0 because the
  // lower bound is applied first and the upper one wins. A NaN loses to a number, so clamp(NaN, 1,
  // 3) is 1. The remainder takes the sign of the dividend. 0.49999999999999994 must round to 0,
  // which floor(x + 0.5) would miss, since that sum rounds up to 1.
  const Case cases[] = {
      {"let t = true; let v = t + t;", "2"},
      {"let a = [1, 2]; let v = a == [1, 2];", "true"},
      {"let a = [1]; let v = a == 1;", "false"},
      {"let a = 1; let v = a == true;", "true"},
      {"let a = 0.0; let v = a == -0.0;", "true"},
      {"let x = sqrt(0 - k - 1); let v = x != x;", "true"},
      {"let x = 7; let v = x % -3;", "1"},
      {"let x = -7; let v = x % 3;", "-1"},
      {"let x = 1; let v = x % 0;", "nan"},
      {"let x = 1; let v = x / 0;", "inf"},
      {"let x = 0; let v = -x;", "-0"},
      {"let t = true; let v = t > 0.5;", "true"},
      {"let n = sqrt(0 - 1); let v = n < 1 || n >= 1;", "false"},
      {"let a = [1]; let v = false && a;", "false"},
      {"let a = [1]; let v = true || a;", "true"},
      {"let a = 2; let v = a && 0;", "false"},
      {"let xs = [1]; let v = sel(true, 1, xs[5]);", "1"},
      {"let xs = [1, [2]]; let v = sel(k, 5, xs);", "5"},
      {"let xs = [1, [2]]; let v = sel(k - 8, 5, xs);", "[1, [2]]"},
      {"let xs = [10, 20, 30]; let v = xs[-1];", "30"},
      {"let xs = [10, 20, 30]; let v = xs[1.5];", "30"},
      {"let xs = [10, 20, 30]; let v = xs[-0.5];", "30"},
      {"let m = [[1, 2], [3, 4]]; let v = m[1][0];", "3"},
      {"let x = 5; let v = clamp(x, 10, 0);", "0"},
      {"let x = sqrt(0 - 1); let v = clamp(x, 1, 3);", "1"},
      {"let x = sqrt(0 - 1); let v = min(x, 2);", "2"},
      {"let x = sqrt(0 - 1); let v = max(x, x);", "nan"},
      {"let x = 3; let v = max(x, 9, -1, 4);", "9"},
      {"let x = 3; let v = min(x, 9, -1, 4);", "-1"},
      {"let x = 2.5; let v = round(x);", "3"},
      {"let x = -2.5; let v = round(x);", "-3"},
      {"let x = 0.49999999999999994; let v = round(x);", "0"},
      {"let x = -1.5; let v = [floor(x), ceil(x), abs(x)];", "[-2, -1, 1.5]"},
      {"let x = -0.0; let v = abs(x);", "0"},
      {"let x = 0; let v = log2(x);", "-inf"},
      {"let x = 1024; let v = log2(x);", "10"},
      {"let x = 2; let v = pow(x, 10);", "1024"},
      {"let x = -4; let v = sqrt(x) == sqrt(x);", "false"},
      {"let xs = []; let v = len(xs);", "0"},
      {"let xs = []; let v = sum(xs);", "0"},
      {"let xs = [true, 2]; let v = sum(xs);", "3"},
      {"let v = [r, c, k, sg, sgc, kc, tile_cols, radix, segments];", "[128, 64, 8, true, 32, 1024, 16, 4, 3]"},
      {"fn add(a, b) => a + b; let v = add(k, 2);", "10"},
      {"fn fact(n) => sel(n <= 1, 1, n * fact(n - 1)); let v = fact(k);", "40320"},
      {"fn four() => 2 + 2; let v = four() + four();", "8"},
      {"fn kk() => k * 2; let v = kk();", "16"},
      {"fn first(a, b) => a; let xs = [1]; let v = first(1, xs[3]);", "fault: list index out of bounds"},
      {"let x = k; let v = match x { 1 | 2 => 8, 3..=8 => 16, _ => 32 };", "16"},
      {"let x = k; let v = match x { 0..8 => 1, _ => 2 };", "2"},
      {"let x = k; let v = match x { 8 if c > 100 => 1, 8 => 3, _ => 2 };", "3"},
      {"let x = [1, 2]; let v = match x { [1, 2] => 7, _ => 0 };", "7"},
      {"let x = k; let v = match x { 9 | _ => 4 };", "4"},
      {"let x = [1, 2]; let v = match x { 0..=3 => 1, _ => 2 };", "fault: cannot coerce list to number"},
      {"let x = 7; let v = match x { 0..5 => 1, _ if false => 2 };", "fault: non-exhaustive match expression"},
      {"let a = [1]; let v = -a;", "fault: cannot coerce list to number"},
      {"let a = [1]; let v = a + 1;", "fault: cannot coerce list to number"},
      {"let a = [1]; let v = a < 2;", "fault: cannot coerce list to number"},
      {"let a = [1]; let v = !a;", "fault: cannot coerce list to boolean"},
      {"let a = [1]; if a { }", "fault: cannot coerce list to boolean"},
      {"let a = [1]; let v = true && a;", "fault: cannot coerce list to boolean"},
      {"let xs = [10]; let v = xs[-2];", "fault: list index out of bounds"},
      {"let xs = [10]; let v = xs[1];", "fault: list index out of bounds"},
      {"let x = 5; let v = x[0];", "fault: expected list value"},
      {"let x = 5; let v = len(x);", "fault: expected list value"},
      {"let xs = [[1]]; let v = sum(xs);", "fault: cannot coerce list to number"},
      {"let xs = [1]; let v = xs[xs];", "fault: cannot coerce list to number"},
  };
  // sel evaluates only the branch it picks, which lets fact(n) stop at n <= 1, but function
  // arguments are evaluated before the call, so first(1, xs[3]) faults although b is unused.
  // Comparing a list with a number for equality is just false, while ordering and arithmetic on a
  // list fault. In a match, 0..8 excludes 8, a list pattern compares whole lists, and a range
  // pattern needs a number.
  const VellixKContext ctx = sample_context();
  for (const auto& c : cases) EXPECT_EQ(value_of_v(c.program, ctx), c.expected) << "program: " << c.program;
}

TEST(VellixKEval, Statements) {
  // Bounds round like indexes, so 0.5..2.5 runs as 1..3 and visits 1, 2; a NaN start counts as 0.
  // A start above the end counts down: 3..0 visits 3, 2, 1, which v * 10 + i spells out as digits.
  // The loop over a million values ends after 65536 passes without a fault, leaving 65535 in v. A
  // let inside a block hides the outer v without changing it, so the later set computes 5 + 1 and
  // not 6 + 1.
  const Case cases[] = {
      {"let v = 0; for i in 0..3 { set v = v * 10 + i + 1; }", "123"},
      {"let v = 0; for i in 0..=3 { set v = v * 10 + i; }", "123"},
      {"let v = 0; for i in 3..0 { set v = v * 10 + i; }", "321"},
      {"let v = 0; for i in 3..=0 { set v = v * 10 + i + 1; }", "4321"},
      {"let v = 0; for i in 2..2 { set v = 1; }", "0"},
      {"let v = 0; for i in 2..=2 { set v = v + i; }", "2"},
      {"let v = 0; for i in 0..=0 { set v = v + 1; }", "1"},
      {"let n = sqrt(0 - 1); let v = 0; for i in n..=0 { set v = v + 1; }", "1"},
      {"let v = 0; for i in 0.5..2.5 { set v = v * 10 + i; }", "12"},
      {"let v = 0; for i in 0..5 { if i == 3 { break; } set v = v + 1; }", "3"},
      {"let v = 0; for i in 0..5 { if i % 2 == 0 { continue; } set v = v + i; }", "4"},
      {"let v = 0; for i in 0..4 { set v = i; } set v = v * 10;", "30"},
      {"let v = 0; let x = 0; while x < 5 { set x = x + 1; set v = v + x; }", "15"},
      {"let v = 0; for i in 0..1000000 { set v = i; }", "65535"},
      {"let v = 0; for i in 0..3 { for j in 0..3 { if j == 1 { break; } set v = v + 1; } }", "3"},
      {"let v = 1; if k > 4 { set v = 2; } else { set v = 3; }", "2"},
      {"let v = 1; if k > 10 { set v = 2; } else if k > 5 { set v = 3; } else { set v = 4; }", "3"},
      {"let v = 5; if true { let v = 6; } set v = v + 1;", "6"},
      {"let xs = [1]; for i in xs..3 { }", "fault: cannot coerce list to number"},
      {"let xs = [1]; for i in 0..xs { }", "fault: cannot coerce list to number"},
      // Both bounds are evaluated before either is converted.
      {"let xs = [1]; for i in xs..xs[3] { }", "fault: list index out of bounds"},
  };
  const VellixKContext ctx = sample_context();
  for (const auto& c : cases) EXPECT_EQ(value_of_v(c.program, ctx), c.expected) << "program: " << c.program;
}

TEST(VellixKEval, HintConversion) {
  // Numeric hints are rounded and clamped to the field's range: 63.5 becomes 64, -1 becomes 0,
  // infinity becomes 4294967295, and algo stops at 255. NaN gives 0 there, but u2 converts by
  // truth, where both 0.4 and NaN count as true. A later assignment replaces an earlier one, so
  // the loop ends with 3 * 16 = 48.
  const Case cases[] = {
      {"", ""},
      {"fn f() => 1;", ""},
      {"wg: 63.5;", "workgroup=64"},
      {"wg: -1;", "workgroup=0"},
      {"wg: 2.5;", "workgroup=3"},
      {"wg: 1e;", "error: token"},
      {"wg: 1000000000000;", "workgroup=4294967295"},
      {"wg: sqrt(0 - 1);", "workgroup=0"},
      {"wg: 1 / 0;", "workgroup=4294967295"},
      {"algo: 1000;", "algo=255"},
      {"midk: 254.5; bottomk: -3;", "midk_mode=255 bottomk_mode=0"},
      {"u2: 0.4;", "use_2ce=1"},
      {"u2: 0;", "use_2ce=0"},
      {"u2: sqrt(0 - 1);", "use_2ce=1"},
      {"ctile: true;", "compaction_tile=1"},
      {"wg: 4; wg: 8;", "workgroup=8"},
      {"for i in 0..4 { wg: i * 16; }", "workgroup=48"},
      {"segments: 1; radix: 2; tile_cols: 3; ctile: 4; bottomk: 5; midk: 6; algo: 7; ch: 8; kl: 9; wg: 10; u2: 1",
       "use_2ce=1 workgroup=10 lanes=9 channel_stride=8 algo=7 midk_mode=6 bottomk_mode=5 compaction_tile=4 "
       "tile_cols=3 radix=2 segments=1"},
      {"soft(wg, 8, 0.5, true); soft(wg, 16, 2, k > 4)", "soft=[wg:8@0.5, wg:16@2]"},
      {"soft(wg, 8, 0.5, k > 100)", ""},
      {"soft(algo, 300, -1, true); soft(u2, 0, 0, true)", "soft=[algo:255@-1, u2:0@0]"},
      {"let w = 0.1; soft(kl, 2.5, w, sg)", "soft=[kl:3@0.1]"},
      {"let w = pow(10, 300); soft(kl, 1, w, true)", "soft=[kl:1@inf]"},
      {"wg: 32; soft(wg, 8, 1, true)", "workgroup=32 soft=[wg:8@1]"},
      {"let xs = [1]; wg: xs;", "fault: cannot coerce list to number"},
      {"let xs = [1]; u2: xs;", "fault: cannot coerce list to boolean"},
      {"wg: [1];", "fault: cannot coerce list to number"},
      {"let xs = [1]; soft(wg, xs, 1, true)", "fault: cannot coerce list to number"},
      {"let xs = [1]; soft(wg, 1, xs, true)", "fault: cannot coerce list to number"},
      {"let xs = [1]; soft(wg, 1, 1, xs)", "fault: cannot coerce list to boolean"},
      {"let xs = [1]; soft(wg, 1, xs, false)", ""},
  };
  // A soft hint with a false condition is dropped without converting its weight, so a list weight
  // does not fault there. The value is clamped like a hard hint but the weight is not: soft(algo,
  // 300, -1, true) gives 255 at -1. Weights end up as float, so 1e300 turns into inf.
  const VellixKContext ctx = sample_context();
  for (const auto& c : cases) EXPECT_EQ(hints_of(c.program, ctx), c.expected) << "program: " << c.program;
}

TEST(VellixKEval, SameProgramAgainstDifferentContexts) {
  // The program is parsed once and run three times. The third run must equal the first although
  // another context came between, so a run may leave nothing behind in it.
  auto p = vellixk_parse("wg: sel(r > 64, 256, 64); soft(kl, c / 2, 1, sg)");
  ASSERT_TRUE(p.has_value());
  VellixKContext small;
  small.rows = 10;
  small.cols = 6;
  auto a = run_program(*p, small);
  auto b = run_program(*p, sample_context());
  auto a2 = run_program(*p, small);
  ASSERT_TRUE(a && b && a2);
  // 10 > 64 is false, so sel gives 64, and with subgroup left at its default the soft hint is
  // dropped.
  EXPECT_EQ(show(*a), "workgroup=64");
  // 128 > 64 picks 256, and c / 2 is 64 / 2 = 32.
  EXPECT_EQ(show(*b), "workgroup=256 soft=[kl:32@1]");
  EXPECT_EQ(show(*a2), show(*a));
}

// used_max is the limit in force during the run, which can differ from the max_events asked for;
// dropped counts the events beyond it.
struct TraceCase {
  std::string program;
  std::size_t max_events;
  std::string events;
  std::size_t used_max;
  std::uint64_t dropped;
};

TEST(VellixKTrace, Events) {
  // Values are recorded before conversion to the hint: 63.5 and not 64, 300 and not 255. A loop's
  // own event follows those of its body, and its count includes passes cut short, hence x3 for the
  // loop that breaks at i = 2. A limit of 0 is raised to 1, so the first wg is kept and the second
  // counted as dropped.
  const TraceCase cases[] = {
      {"wg: 63.5; let x = [1, true]; set x = 2;", 256, "Assign wg=63.5; Let x=[1, true]; Set x=2", 256, 0},
      {"soft(wg, 8, 0.5, k > 100); soft(algo, 300, 0.25, true)", 256, "Soft wg skipped; Soft algo=300@0.25", 256, 0},
      {"if k > 1 { wg: 1; } else { wg: 2; }", 256, "If true; Assign wg=1", 256, 0},
      {"for i in 0..3 { if i == 1 { continue; } if i == 2 { break; } }", 256,
       "If false; If false; If true; Continue; If false; If true; Break; For i 0..3 x3", 256, 0},
      {"let x = 0; while x < 2 { set x = x + 1; }", 256, "Let x=0; Set x=1; Set x=2; While 2", 256, 0},
      {"while false { }", 256, "While 0", 256, 0},
      {"let x = 0; while x == 0 { break; }", 256, "Let x=0; Break; While 1", 256, 0},
      {"for i in 5..=3 { }", 256, "For i 5..=3 x3", 256, 0},
      {"wg: 1; wg: 2;", 0, "Assign wg=1", 1, 1},
      {"", 0, "", 1, 0},
  };
  const VellixKContext ctx = sample_context();
  for (const auto& c : cases) {
    auto r = vellixk_eval_with_trace(c.program, ctx, c.max_events);
    ASSERT_TRUE(r.has_value()) << c.program;
    EXPECT_EQ(show(r->trace), c.events) << c.program;
    EXPECT_EQ(r->trace.max_events, c.used_max) << c.program;
    EXPECT_EQ(r->trace.dropped_events, c.dropped) << c.program;
  }
}

TEST(VellixKTrace, KeepsFirstEventsAndCountsTheRest) {
  auto r = vellixk_eval_with_trace("let x = 0; for i in 0..300 { set x = i; }", sample_context(), 256);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->trace.events.size(), 256u);
  EXPECT_EQ(show(r->trace.events[0]), "Let x=0");
  EXPECT_EQ(show(r->trace.events[1]), "Set x=0");
  // The Let takes slot 0 and pass i takes slot i + 1, so slot 255 holds i = 254.
  EXPECT_EQ(show(r->trace.events[255]), "Set x=254");
  // 302 events in all: the Let, 300 Sets and the For.
  EXPECT_EQ(r->trace.dropped_events, 46u);
}

TEST(VellixKTrace, ParseErrorsAndFaultsGiveNoTrace) {
  // The traced and the plain entry point must fail with the same text. In the last row a hint has
  // already been assigned when the list faults, and the call still returns only the fault.
  const Case cases[] = {
      {"wg: ;", "error: token"},
      {"wg: 1 #", "error: parse error at pos 6"},
      {"let xs = [1]; wg: 1; wg: xs;", "fault: cannot coerce list to number"},
  };
  for (const auto& c : cases) {
    auto traced = vellixk_eval_with_trace(c.program, {}, 256);
    ASSERT_FALSE(traced.has_value()) << c.program;
    EXPECT_EQ(show(traced.error()), c.expected);
    auto plain = vellixk_eval(c.program, {});
    ASSERT_FALSE(plain.has_value()) << c.program;
    EXPECT_EQ(show(plain.error()), c.expected);
  }
}

}  // namespace
}  // namespace qn::kdsl

namespace qn::kdsl {
namespace {

TEST(VellixKEval, ConcurrentCallsAreIndependent) {
  // f(3) adds r three times and the loop runs it 100 times, so s = 300 * r. With r = t + 1, thread
  // 1 must see 600, and a value leaking in from another context would change the sum.
  const std::string program =
      "fn f(n) => sel(n > 0, f(n - 1) + r, 0); let s = 0; for i in 0..100 { set s = s + f(3); } wg: s; "
      "soft(kl, c, 0.5, true)";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot with no resizing and no lock.
  std::vector<std::string> results(8);
  for (std::uint32_t t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      VellixKContext ctx;
      ctx.rows = t + 1;
      ctx.cols = 10 * t;
      std::string last;
      for (int rep = 0; rep < 50; ++rep) last = testing::hints_of(program, ctx);
      results[t] = last;
    });
  }
  // Joining must come before the checks, as it makes the writes to results visible here.
  for (auto& th : threads) th.join();
  for (std::uint32_t t = 0; t < 8; ++t) {
    EXPECT_EQ(results[t], "workgroup=" + std::to_string(300 * (t + 1)) + " soft=[kl:" + std::to_string(10 * t) +
                              "@0.5]");
  }
}

}  // namespace
}  // namespace qn::kdsl
