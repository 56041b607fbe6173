/*
 * Checks what the parser makes of program text: which texts it accepts, which error and offset a
 * rejected text yields, and what the parsed program holds. A table test sends each text through
 * one helper that turns success or failure into a string, so a row is only a text and its answer.
 * The other tests open the returned program and look at slot numbers, folded constants and
 * function records, and one checks the reserved names. Nothing is evaluated here, so every
 * constant seen was already folded during parsing.
 */
#include <gtest/gtest.h>

#include <string>

#include "kdsl/program.h"
#include "kdsl_test_util.h"

namespace qn::kdsl {
namespace {

using testing::show;

std::string parse_outcome(std::string_view text) {
  auto r = vellixk_parse(text);
  if (!r) return show(r.error());
  return "ok";
}

struct ParseCase {
  std::string text;
  std::string expected;  // "ok" or the rendered error
};

// Errors come in two forms: a token error without an offset, and a parse error whose offset is
// often past the culprit. In "let x = 1; let x = 2;" the repeated name starts at 15 but the answer
// is 20, the semicolon after the new value. A wrong argument count shows up after the closing
// parenthesis: "wg: min(1);" gives 10, and the same call followed by two blanks gives 12, the end
// of the text.
TEST(VellixKParser, AcceptsAndRejects) {
  // Some rules the rows pin: a while condition that folds to true is rejected, one that folds to
  // false is not. A loop body shares its variable's scope, so "let i" inside "for i" is a
  // duplicate, while an if block may shadow an outer name. A function must be declared before its
  // first caller, may call itself, and cannot read top-level lets. A match must end in an arm with
  // _, even a guarded one. In "wg: ) #" the # at 6 is reported, not the earlier stray parenthesis.
  const ParseCase cases[] = {
      {"", "ok"},
      {"wg: 4 kl: 2", "ok"},
      {"wg: 4;; kl: 2", "error: token"},
      {";", "error: token"},
      {"let x = 1; let x = 2;", "error: parse error at pos 20"},
      {"let x = 1; if true { let x = 2; }", "ok"},
      {"let x = x;", "error: token"},
      {"let r = 1;", "error: parse error at pos 9"},
      {"let wg = 1; wg: wg;", "ok"},
      {"set y = 1;", "error: parse error at pos 4"},
      {"set r = 1;", "error: parse error at pos 4"},
      {"let y = 0; if true { set y = 1; }", "ok"},
      {"if true { let y = 0; } set y = 1;", "error: parse error at pos 27"},
      {"while true { }", "error: parse error at pos 6"},
      {"while 1 > 0 { }", "error: parse error at pos 10"},
      {"while false { break; }", "ok"},
      {"break;", "error: parse error at pos 0"},
      {"if true { continue; }", "error: parse error at pos 10"},
      {"for i in 0..3 { if i > 1 { break; } }", "ok"},
      {"for i in 0..3 { let i = 5; }", "error: parse error at pos 25"},
      {"for r in 0..3 { wg: 1; }", "error: parse error at pos 16"},
      {"for i in 0 3 { }", "error: token"},
      {"for i in 0..=3 { continue; }", "ok"},
      {"fn f(a, b) => a + b; wg: f(1, 2);", "ok"},
      {"fn f(a, b) => a + b; wg: f(1);", "error: parse error at pos 29"},
      {"wg: f(1); fn f(a) => a;", "error: token"},
      {"fn f() => 1", "error: token"},
      {"let t = 2; fn g() => t; ", "error: token"},
      {"fn min(a) => a;", "error: parse error at pos 3"},
      {"fn f(a, a) => a;", "error: parse error at pos 8"},
      {"fn f(k) => k;", "error: parse error at pos 5"},
      {"fn f() => 1; fn f() => 2;", "error: parse error at pos 16"},
      {"fn f(a,) => a;", "error: token"},
      {"fn f() => 1; wg: f;", "error: parse error at pos 17"},
      {"fn f(n) => sel(n < 1, 0, f(n - 1)); wg: f(3);", "ok"},
      {"if true { fn f() => 1; }", "error: token"},
      {"wg: min(1);", "error: parse error at pos 10"},
      {"wg: min(1)  ", "error: parse error at pos 12"},
      {"wg: min(1, 2, 3);", "ok"},
      {"wg: sel(c > 4, 1, 2);", "ok"},
      {"wg: pow(2);", "error: parse error at pos 10"},
      {"wg: clamp(1, 2, 3, 4);", "error: parse error at pos 21"},
      {"wg: len();", "error: parse error at pos 9"},
      {"wg: log2;", "error: token"},
      {"wg: min(1, 2,);", "error: token"},
      {"wg: ) #", "error: parse error at pos 6"},
      {"wg: match k { 1 | 2 => 8, 3..=5 => 16, _ => 32 };", "ok"},
      {"wg: match k { 1 | 2 => 8, 3..=5 => 16 };", "error: parse error at pos 38"},
      {"wg: match k { _ => 1, 2 => 3 };", "error: parse error at pos 22"},
      {"wg: match k { };", "error: parse error at pos 14"},
      {"wg: match k { _ => 1", "error: parse error at pos 20"},
      {"wg: match k { 1 => 2", "error: token"},
      {"wg: match k { 1 if k > 2 => 1 _ => 2 };", "ok"},
      {"wg: match k { 0..4 | _ if k > 9 => 1 };", "ok"},
      {"wg: (k < 2) < 3;", "ok"},
      {"wg: k < 2 < 3;", "error: token"},
      {"wg: (k < 2 < 3);", "error: token"},
      {"wg: k == 2 && c != 3 || !sg;", "ok"},
      {"wg: --k;", "ok"},
      {"wg: !-k;", "ok"},
      {"wg: [1, 2][-1];", "ok"},
      {"wg: [1, 2,];", "error: token"},
      {"wg: [[1, 2], [3]][0][1];", "ok"},
      {"wg: {k + 1} * 2;", "ok"},
      {"wg: 1 +;", "error: token"},
      {"foo: 1;", "error: token"},
      {"wg 1;", "error: token"},
      {"wg: unknown;", "error: token"},
      {"else { }", "error: token"},
      {"if k > 1 { wg: 1 } else if k > 0 { wg: 2 } else { wg: 3 }", "ok"},
      {"if k > 1 wg: 1;", "error: token"},
      {"if k > 1 { wg: 1 } else wg: 2;", "error: token"},
      {"if k > 1 { wg: 1", "error: token"},
      {"soft(wg, 8, 0.5, c > 64)", "ok"},
      {"soft(foo, 8, 0.5, true)", "error: token"},
      {"soft(wg, 8, 0.5)", "error: token"},
      {"u2: true; kl: 1; ch: 1; algo: 1; midk: 1; bottomk: 1; ctile: 1; tile_cols: 1; radix: 1; segments: 1",
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << "text: " << c.text;
}

// Slots are handed out in declaration order and are not reused when a block ends: outer x is 0,
// inner x 1, y 2, the loop's i 3 and z 4. Shadowing is therefore settled by slot number, and
// slot_names may hold the same name twice.
TEST(VellixKParser, SlotsAndScopes) {
  auto p = vellixk_parse("let x = 1; if true { let x = 2; let y = x; } for i in 0..2 { } let z = x;");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->slot_names, (std::vector<std::string>{"x", "x", "y", "i", "z"}));
  EXPECT_EQ(p->slot_count, 5u);
  // Must be fatal, because the checks below index statements up to 3.
  ASSERT_EQ(p->statements.size(), 4u);
  // "let y = x" inside the block reads the inner x (slot 1); "let z = x"
  // after it reads the outer one (slot 0).
  const Stmt& inner_y = p->statements[1].body[1];
  EXPECT_EQ(inner_y.value.expr.kind, Expr::Kind::Local);
  EXPECT_EQ(inner_y.value.expr.slot, 1u);
  EXPECT_EQ(p->statements[3].value.expr.slot, 0u);
  // A for statement keeps the slot of its loop variable in its own slot field.
  EXPECT_EQ(p->statements[2].slot, 3u);
}

TEST(VellixKParser, EmptyProgram) {
  auto p = vellixk_parse(" \n\t");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->statements.empty());
  EXPECT_TRUE(p->functions.empty());
  EXPECT_EQ(p->slot_count, 0u);
}

// A body that folds completely is kept as const_value, here 2 + 2 as 4. The body of h stays
// unfolded because k is only known at evaluation, and that of f because it reads its parameters.
TEST(VellixKParser, FunctionsGetOwnSlotsAndIndexes) {
  auto p = vellixk_parse("let a = 1; fn f(x, y) => x + y; fn g() => 2 + 2; fn h() => k; wg: g() + f(1, a);");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->functions.size(), 3u);
  EXPECT_EQ(p->functions[0].arity, 2u);
  EXPECT_FALSE(p->functions[0].const_value.has_value());
  ASSERT_TRUE(p->functions[1].const_value.has_value());
  EXPECT_EQ(show(*p->functions[1].const_value), "4");
  EXPECT_FALSE(p->functions[2].const_value.has_value());
  // Function parameters do not take top-level slots.
  EXPECT_EQ(p->slot_names, (std::vector<std::string>{"a"}));
  // Parameter slots start again at 0 for each function, so x is slot 0 here although the top-level
  // a holds slot 0 too. A slot number means nothing without knowing whose frame it belongs to.
  const Expr& body = p->functions[0].body;
  ASSERT_EQ(body.kind, Expr::Kind::Binary);
  EXPECT_EQ(body.kids[0].slot, 0u);
  EXPECT_EQ(body.kids[1].slot, 1u);
}

// A name can be a hint target and still be free for variables: wg, u2, algo and ctile are, while
// tile_cols, radix and segments are reserved. The test is case-sensitive (r but not R), and it
// answers false for the keyword if, so it cannot serve as a keyword check.
TEST(VellixKParser, ReservedNames) {
  for (const char* name : {"r", "c", "k", "sg", "sgc", "kc", "tile_cols", "radix", "segments", "log2", "sel",
                           "clamp", "min", "max", "abs", "floor", "ceil", "round", "sqrt", "pow", "len", "sum"}) {
    EXPECT_TRUE(is_reserved_name(name)) << name;
  }
  for (const char* name : {"wg", "u2", "algo", "ctile", "x", "_", "R", "if"}) EXPECT_FALSE(is_reserved_name(name)) << name;
}

// Fields that fold carry their value in constant; fields that depend on the context leave it
// empty. The literals 0.3 and 1 > 0 style conditions need no evaluation, whereas c > 64 and the
// bound r do.
TEST(VellixKParser, ParsedStatementFields) {
  auto p = vellixk_parse("soft(algo, 4, 0.3, true); soft(wg, 8, 0.5, c > 64); for j in 3..=r { }");
  ASSERT_TRUE(p.has_value());
  const Stmt& s0 = p->statements[0];
  EXPECT_EQ(s0.kind, Stmt::Kind::Soft);
  EXPECT_EQ(s0.target, HintTarget::Algo);
  // Comparing with a filled optional checks presence and value in one step. The match is exact, so
  // the weight must have been narrowed to float: the double 0.3 differs from 0.3f.
  EXPECT_EQ(s0.weight.constant, std::optional<float>(0.3f));
  EXPECT_EQ(s0.condition.constant, std::optional<bool>(true));
  const Stmt& s1 = p->statements[1];
  EXPECT_EQ(s1.weight.constant, std::optional<float>(0.5f));
  EXPECT_FALSE(s1.condition.constant.has_value());
  const Stmt& s2 = p->statements[2];
  EXPECT_EQ(s2.kind, Stmt::Kind::For);
  EXPECT_TRUE(s2.inclusive);
  // For a loop, value holds the start bound and end the other one. This check is fatal because the
  // next line dereferences the constant.
  ASSERT_TRUE(s2.value.constant.has_value());
  EXPECT_EQ(show(*s2.value.constant), "3");
  EXPECT_FALSE(s2.end.constant.has_value());
}

}  // namespace
}  // namespace qn::kdsl
