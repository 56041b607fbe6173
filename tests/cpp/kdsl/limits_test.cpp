// Hostile programs: deep nesting, deep recursion and runaway loops must end
// with an error value, never a stack overflow or a hang. The cases run on a
// thread with a 4 MiB stack (half the usual default) so that a missing bound
// shows up as a crash.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "kdsl/eval.h"
#include "kdsl_test_util.h"

namespace qn::kdsl {
namespace {

using testing::hints_of;
using testing::show;

// AddressSanitizer's redzones make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kTestStack = size_t{32} << 20;
#else
constexpr size_t kTestStack = size_t{4} << 20;
#endif

void run_on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTestStack);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(VellixKLimits, ParenthesesNestedTooDeep) {
  run_on_small_stack([] {
    const std::string text = "wg: " + repeat("(", 100000) + "1" + repeat(")", 100000) + ";";
    auto r = vellixk_eval(text, {});
    ASSERT_FALSE(r.has_value());
    // The statement's expression is level 1; parenthesis i opens level i + 2.
    EXPECT_EQ(show(r.error()), "error: parse error at pos " + std::to_string(4 + kMaxNesting));
  });
}

TEST(VellixKLimits, ModestNestingIsAccepted) {
  run_on_small_stack([] {
    const std::size_t n = 100;
    EXPECT_EQ(hints_of("wg: " + repeat("(", n) + "k" + repeat(")", n) + ";"), "workgroup=0");
    EXPECT_EQ(hints_of("let v = " + repeat("[", n) + "1" + repeat("]", n) + "; wg: 3;"), "workgroup=3");
    EXPECT_EQ(hints_of(repeat("if true { ", n) + "wg: 2;" + repeat(" }", n)), "workgroup=2");
  });
}

struct DeepCase {
  std::string name;
  std::string text;
};

TEST(VellixKLimits, EveryNestingFormIsBounded) {
  const std::size_t n = 50000;
  const DeepCase cases[] = {
      {"brackets", "wg: " + repeat("[", n) + "1" + repeat("]", n) + ";"},
      {"braces", "wg: " + repeat("{", n) + "1" + repeat("}", n) + ";"},
      {"bang", "wg: " + repeat("!", n) + "k;"},
      {"minus", "wg: " + repeat("-", n) + "k;"},
      {"blocks", repeat("if k { ", n) + repeat("}", n)},
      {"loops", repeat("while k > 1 { ", n) + repeat("}", n)},
      {"else-if", "if k { }" + repeat(" else if k { }", n)},
      {"match", "wg: " + repeat("match k { _ => ", n) + "1" + repeat(" }", n) + ";"},
      {"index", "let x = [1]; wg: x" + repeat("[x", n) + repeat("]", n) + ";"},
      {"call args", "wg: " + repeat("min(1, ", n) + "k" + repeat(")", n) + ";"},
      {"unclosed", "wg: " + repeat("(", n)},
      {"operator chain", "wg: k" + repeat(" + k", n) + ";"},
      {"comparison chain", "wg: k" + repeat(" || k", n) + ";"},
  };
  for (const auto& c : cases) {
    run_on_small_stack([&] {
      auto r = vellixk_eval(c.text, {});
      ASSERT_FALSE(r.has_value()) << c.name;
      ASSERT_FALSE(is_fault(r.error())) << c.name;
      EXPECT_EQ(std::get<KdslError>(r.error()).kind, KdslError::Kind::Parse) << c.name;
    });
  }
}

TEST(VellixKLimits, LongFlatProgramsAreFine) {
  run_on_small_stack([] {
    const std::size_t n = 100000;
    // Constant operands fold as they are parsed, so the tree stays flat.
    EXPECT_EQ(hints_of("wg: 1" + repeat(" + 1", n - 1) + ";"), "workgroup=100000");
    EXPECT_EQ(hints_of(repeat("wg: 1; ", n) + "kl: 2;"), "workgroup=1 lanes=2");
    EXPECT_EQ(hints_of("let xs = [" + repeat("1, ", n) + "1]; wg: len(xs);"), "workgroup=100001");
    // A long parameter list, each parameter checked against the earlier ones
    // (a check that compared it with each of them took minutes here).
    const std::size_t arity = 3 * n;
    std::string params = "p0";
    for (std::size_t i = 1; i < arity; ++i) params += ", p" + std::to_string(i);
    EXPECT_EQ(hints_of("fn f(" + params + ") => p0 + p" + std::to_string(arity - 1) + "; wg: f(" +
                       repeat("1, ", arity - 1) + "1);"),
              "workgroup=2");
  });
}

struct RunCase {
  std::string name;
  std::string program;
  std::string expected;
};

TEST(VellixKLimits, RunawayEvaluationEndsWithAFault) {
  const RunCase cases[] = {
      {"unbounded recursion", "fn f(n) => f(n + 1); wg: f(0);", "fault: call depth limit exceeded"},
      {"mutual depth through args", "fn f(n) => sel(n > 0, f(n - 1) + 1, 0); wg: f(100000);",
       "fault: call depth limit exceeded"},
      {"nested loops", "for i in 0..65536 { for j in 0..65536 { } }", "fault: evaluation step limit exceeded"},
      {"exponential recursion", "fn fib(n) => sel(n < 2, n, fib(n - 1) + fib(n - 2)); wg: fib(60);",
       "fault: evaluation step limit exceeded"},
      {"deepening list", "let x = [0]; for i in 0..100000 { set x = [x]; }", "fault: list nesting limit exceeded"},
      {"doubling list", "let x = [0]; for i in 0..64 { set x = [x, x]; }", "fault: list size limit exceeded"},
      {"comparing large lists",
       "let x = [0]; for i in 0..18 { set x = [x, x]; } for i in 0..65536 { let b = x == x; }",
       "fault: evaluation step limit exceeded"},
  };
  for (const auto& c : cases) {
    run_on_small_stack([&] { EXPECT_EQ(hints_of(c.program), c.expected) << c.name; });
  }
}

TEST(VellixKLimits, BoundedWorkStaysWithinLimits) {
  run_on_small_stack([] {
    EXPECT_EQ(hints_of("fn f(n) => sel(n > 0, f(n - 1) + 1, 0); wg: f(500);"), "workgroup=500");
    EXPECT_EQ(hints_of("fn fib(n) => sel(n < 2, n, fib(n - 1) + fib(n - 2)); wg: fib(20);"), "workgroup=6765");
    EXPECT_EQ(hints_of("let s = 0; for i in 0..65536 { set s = s + i; } wg: s / 65536;"), "workgroup=32768");
  });
}

// Every kept event holds its own copy of a list once the trace is converted,
// so a trace whose events keep recording a maximal list would cost max_events
// times that list to turn into JSON or Python objects: the traced run faults
// instead, while the untraced run of the same program is unaffected.
TEST(VellixKLimits, TraceOfLargeListsIsBounded) {
  // x ends as a list of 2 with about 2^20 nodes; y as a flat list of 1000.
  const std::string maximal = "let x = [0, 0]; for i in 0..18 { set x = [x, x]; } ";
  const std::string modest = "let y = [" + repeat("0, ", 999) + "0]; ";
  struct TraceCase {
    const char* name;
    std::string program;
    std::size_t max_events;
    std::string traced;
    std::string untraced;
  };
  const TraceCase cases[] = {
      {"set of a maximal list in every event", maximal + "for i in 0..1000 { set x = x; } wg: len(x);", 256,
       "fault: trace size limit exceeded", "workgroup=2"},
      {"let of a maximal list in every event", maximal + "for i in 0..8 { let z = x; } wg: len(x);", 256,
       "fault: trace size limit exceeded", "workgroup=2"},
      {"events past max_events are only counted", maximal + "for i in 0..1000 { set x = x; } wg: len(x);", 20,
       "workgroup=2", "workgroup=2"},
      {"modest lists in every event", modest + "for i in 0..300 { set y = y; } wg: len(y);", 256, "workgroup=1000",
       "workgroup=1000"},
  };
  for (const auto& c : cases) {
    auto r = vellixk_eval_with_trace(c.program, {}, c.max_events);
    EXPECT_EQ(r ? show(r->hints) : show(r.error()), c.traced) << c.name;
    EXPECT_EQ(hints_of(c.program), c.untraced) << c.name << " (untraced)";
  }
}

TEST(VellixKLimits, StuckWhileLoopStopsAndTheRunGoesOn) {
  auto r = vellixk_eval_with_trace("let x = 1; while x > 0 { } wg: 5;", {}, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(show(r->hints), "workgroup=5");
  EXPECT_EQ(show(r->trace), "Let x=1; While 65536; Assign wg=5");
}

}  // namespace
}  // namespace qn::kdsl
