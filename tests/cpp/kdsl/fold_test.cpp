/*
 * Checks what the parser computes ahead of time. The programs are parsed and not run, and the
 * tests look at the expression left in a statement and the constant stored beside it. Constant
 * subexpressions collapse to their value, while operands that depend on the context, a variable or
 * a user function stay expressions. A constant operand that cannot be evaluated makes the parse
 * itself return a fault.
 */
#include <gtest/gtest.h>

#include <string>

#include "kdsl/program.h"
#include "kdsl_test_util.h"

namespace qn::kdsl {
namespace {

using testing::show;

const char* kind_name(Expr::Kind k) {
  // Indexed by the enum's numeric value, so the order must follow Expr::Kind.
  static const char* kNames[] = {"Number", "Bool", "Context", "Local", "Neg", "Not",
                                 "Binary", "Call", "Match", "List", "Index"};
  return kNames[static_cast<int>(k)];
}

// The kind of the last statement's value after folding, and its constant:
// "Number 14" or "Binary -", or the parse error / fault.
std::string folded_last(std::string_view text) {
  auto p = vellixk_parse(text);
  if (!p) return show(p.error());
  // The text must hold at least one statement, as back() needs a non-empty list. Earlier lets and
  // functions only set the scene for the last one.
  const FoldedExpr& f = p->statements.back().value;
  return std::string(kind_name(f.expr.kind)) + " " + (f.constant ? show(*f.constant) : "-");
}

struct FoldCase {
  std::string text;
  std::string expected;
};

TEST(VellixKFolding, StatementOperands) {
  // A constant condition replaces sel by the chosen branch even if that branch is not constant, so
  // sel(true, r, 5) leaves a bare Context node. match needs a constant subject and result, with no
  // undecided arm ahead of the matching one: 7 cannot match 1, so that arm's guard on k does not
  // matter, while k => 9 ahead of 3 => 2 blocks folding. The match with no catch-all arm is
  // rejected at its closing brace, position 24.
  const FoldCase cases[] = {
      {"wg: 2 + 3 * 4;", "Number 14"},
      {"wg: r + 1;", "Binary -"},
      {"wg: sel(true, r, 5);", "Context -"},
      {"wg: sel(false, r, 5);", "Number 5"},
      {"wg: sel(r > 1, 8, 16);", "Call -"},
      {"let xs = [1, 2, 3]; wg: len(xs);", "Call -"},
      {"wg: len([1, 2, 3]);", "Number 3"},
      {"wg: [1, 2, 3][-1];", "Number 3"},
      {"wg: [1, 2, 3][1.5];", "Number 3"},
      {"wg: [1, [2, 3]];", "List [1, [2, 3]]"},
      {"wg: [1, k];", "List -"},
      {"wg: [1, 2][k];", "Index -"},
      {"wg: -0;", "Number -0"},
      {"wg: !0;", "Bool true"},
      {"wg: sum([]);", "Number -0"},
      {"wg: sum([true, 2]);", "Number 3"},
      {"wg: false && [1];", "Bool false"},
      {"wg: true || [1];", "Bool true"},
      {"wg: k > 1 && false;", "Binary -"},
      {"wg: min(sqrt(-1), 2);", "Number 2"},
      {"wg: clamp(5, 10, 0);", "Number 0"},
      {"wg: max(1, k);", "Call -"},
      {"wg: match 3 { 1 | 2 => 8, 3..=5 => 16, _ => 32 };", "Number 16"},
      {"wg: match 7 { 1 if k > 2 => 1, _ => 2 };", "Number 2"},
      {"wg: match 1 { 1 if false => 1, _ => 2 };", "Number 2"},
      {"wg: match 1 { 1 if k > 0 => 1, _ => 2 };", "Match -"},
      {"wg: match 2 { 2 => c, _ => 0 };", "Match -"},
      {"wg: match 3 { k => 1, _ => 2 };", "Match -"},
      {"wg: match 3 { 1 => 1, k => 9, 3 => 2, _ => 3 };", "Match -"},
      {"wg: match k { _ => 1 };", "Match -"},
      {"wg: match [1, 2] { [1, 2] => 5, _ => 6 };", "Number 5"},
      {"wg: match 5 { 0..5 => 1, 5..=5 => 2, _ => 3 };", "Number 2"},
      {"wg: match 7 { 0..5 => 1 };", "error: parse error at pos 24"},
      {"fn twice(x) => x * 2; wg: twice(2);", "Call -"},
      {"fn four() => 2 + 2; wg: four();", "Call -"},
      {"let x = 2; wg: x;", "Local -"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded_last(c.text), c.expected) << "text: " << c.text;
}

TEST(VellixKFolding, ConstantFaultsStopTheParse) {
  // Operands of sel are folded before a branch is picked, so [1][5] faults here even in the unused
  // branch. The same kind of index through a variable is left for run time, where sel skips it.
  const FoldCase cases[] = {
      {"wg: [1, 2][2];", "fault: list index out of bounds"},
      {"wg: [10][-2];", "fault: list index out of bounds"},
      {"wg: 5[0];", "fault: expected list value"},
      {"wg: -[1];", "fault: cannot coerce list to number"},
      {"wg: [1] + 1;", "fault: cannot coerce list to number"},
      {"wg: [1] < 2;", "fault: cannot coerce list to number"},
      {"wg: ![1];", "fault: cannot coerce list to boolean"},
      {"wg: true && [1];", "fault: cannot coerce list to boolean"},
      {"if [1] { }", "fault: cannot coerce list to boolean"},
      {"while [1] { }", "fault: cannot coerce list to boolean"},
      {"soft(wg, 1, [1], true)", "fault: cannot coerce list to number"},
      {"soft(wg, 1, 1, [1])", "fault: cannot coerce list to boolean"},
      {"wg: sel([1], 1, 2);", "fault: cannot coerce list to boolean"},
      {"wg: sum([[1]]);", "fault: cannot coerce list to number"},
      {"wg: len(3);", "fault: expected list value"},
      {"wg: match [1, 2] { 0..=3 => 1, _ => 2 };", "fault: cannot coerce list to number"},
      {"wg: match 1 { 1 if [1] => 1, _ => 2 };", "fault: cannot coerce list to boolean"},
      // A constant operand faults even where evaluation would skip it.
      {"if false { wg: -[1]; }", "fault: cannot coerce list to number"},
      {"let xs = [1]; wg: sel(true, 1, [1][5]);", "fault: list index out of bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(folded_last(c.text), c.expected) << "text: " << c.text;
}

TEST(VellixKFolding, WeightAndConditionConstants) {
  auto p = vellixk_parse("soft(wg, 4, 0.3, true); soft(wg, 4, false, 0); soft(wg, 4, k, 2)");
  ASSERT_TRUE(p.has_value());
  // Constants are held in the type the operand needs: 0.3 as the nearest float, false as weight 0,
  // and 2 as a true condition. k has no value until a context is given, so its weight stays empty.
  EXPECT_EQ(p->statements[0].weight.constant, std::optional<float>(0.3f));
  EXPECT_EQ(p->statements[0].condition.constant, std::optional<bool>(true));
  EXPECT_EQ(p->statements[1].weight.constant, std::optional<float>(0.0f));
  EXPECT_EQ(p->statements[1].condition.constant, std::optional<bool>(false));
  EXPECT_FALSE(p->statements[2].weight.constant.has_value());
  EXPECT_EQ(p->statements[2].condition.constant, std::optional<bool>(true));
}

}  // namespace
}  // namespace qn::kdsl
