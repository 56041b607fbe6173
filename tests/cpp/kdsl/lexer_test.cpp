/*
 * Feeds short texts to the tokenizer and compares the tokens, with their payloads and byte
 * positions, as one string. Valid text gives a list of tokens and invalid text only an error with
 * a position, so both tables can share one helper. A last test checks the conversion of number
 * literals on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "kdsl/lexer.h"
#include "kdsl_test_util.h"

namespace qn::kdsl {
namespace {

std::string kind_name(const KdslToken& t) {
  // This table and the one for operators are indexed by enum value, so each must keep the order of
  // its enum.
  static const char* kNames[] = {"Ident", "Number", "True", "False", "LParen", "RParen", "LBrace", "RBrace",
                                 "LBracket", "RBracket", "Comma", "Semicolon", "Colon", "Assign", "Bang",
                                 "Soft", "Let", "Set", "Fn", "If", "Else", "While", "For", "In", "Match",
                                 "DotDot", "DotDotEq", "Break", "Continue", "FatArrow", "Pipe", "Op"};
  static const char* kOps[] = {"Add", "Sub", "Mul", "Div", "Rem", "Lt", "Le",
                               "Gt", "Ge", "Eq", "Ne", "And", "Or"};
  std::string s = kNames[static_cast<int>(t.kind)];
  if (t.kind == KdslTokenKind::Ident) s += "(" + t.text + ")";
  if (t.kind == KdslTokenKind::Number) s += "(" + testing::num(t.number) + ")";
  if (t.kind == KdslTokenKind::Op) s += std::string("(") + kOps[static_cast<int>(t.op)] + ")";
  return s;
}

// Tokens as "Kind(payload)@pos ..." or the error message.
std::string lex(std::string_view text) {
  auto r = vellixk_tokenize(text);
  // An error replaces the whole result, so tokens read before it do not appear.
  if (!r) return r.error().message();
  std::string out;
  for (const auto& t : *r) {
    if (!out.empty()) out += ' ';
    out += kind_name(t) + "@" + std::to_string(t.pos);
  }
  return out;
}

struct LexCase {
  std::string text;
  std::string expected;
};

TEST(VellixKLexer, TokenTable) {
  // The longest operator wins at each position. A number takes one dot unless a second follows it:
  // 7. is just 7, 0..3 holds a range, and 1.2.3 reads as 1.2 and .3. There is no comment syntax,
  // so // is two divisions, and a minus sign is a token of its own. Too many digits for a double
  // give inf and no error. In the last row the bytes 0x85 and 0xA0 act as spaces; its literals are
  // split because the hex escapes would otherwise swallow b and c.
  const LexCase cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a!=b", "Ident(a)@0 Op(Ne)@1 Ident(b)@3"},
      {"a ! = b", "Ident(a)@0 Bang@2 Assign@4 Ident(b)@6"},
      {"x=>y", "Ident(x)@0 FatArrow@1 Ident(y)@3"},
      {"x==y", "Ident(x)@0 Op(Eq)@1 Ident(y)@3"},
      {"a =", "Ident(a)@0 Assign@2"},
      {"a !", "Ident(a)@0 Bang@2"},
      {"a |", "Ident(a)@0 Pipe@2"},
      {"a||b|c", "Ident(a)@0 Op(Or)@1 Ident(b)@3 Pipe@4 Ident(c)@5"},
      {"a&&b", "Ident(a)@0 Op(And)@1 Ident(b)@3"},
      {"<<=>>=", "Op(Lt)@0 Op(Le)@1 Op(Gt)@3 Op(Ge)@4"},
      {"+-*/%", "Op(Add)@0 Op(Sub)@1 Op(Mul)@2 Op(Div)@3 Op(Rem)@4"},
      {"(){}[],;:", "LParen@0 RParen@1 LBrace@2 RBrace@3 LBracket@4 RBracket@5 Comma@6 Semicolon@7 Colon@8"},
      {"0..=3", "Number(0)@0 DotDotEq@1 Number(3)@4"},
      {"0..3", "Number(0)@0 DotDot@1 Number(3)@3"},
      {"...5", "DotDot@0 Number(0.5)@2"},
      {"7.", "Number(7)@0"},
      {"7.x", "Number(7)@0 Ident(x)@2"},
      {"2.50", "Number(2.5)@0"},
      {".25", "Number(0.25)@0"},
      {"1.2.3", "Number(1.2)@0 Number(0.3)@3"},
      {"-3", "Op(Sub)@0 Number(3)@1"},
      {"1 // 2", "Number(1)@0 Op(Div)@2 Op(Div)@3 Number(2)@5"},
      {"True IF soft_x _", "Ident(True)@0 Ident(IF)@5 Ident(soft_x)@8 Ident(_)@15"},
      {"3_000", "Number(3)@0 Ident(_000)@1"},
      {"2x", "Number(2)@0 Ident(x)@1"},
      {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999",
       "Number(inf)@0"},
      {"0.1", "Number(0.1)@0"},
      {"true false soft let set fn if else while for in match break continue",
       "True@0 False@5 Soft@11 Let@16 Set@20 Fn@24 If@27 Else@30 While@35 For@41 In@45 Match@48 Break@54 "
       "Continue@60"},
      {"a\x85" "b\xA0" "c", "Ident(a)@0 Ident(b)@2 Ident(c)@4"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "text: " << c.text;
}

TEST(VellixKLexer, ErrorPositions) {
  // The position is the zero-based byte at which no token can start. In the text of three dots the
  // first two form a range and the third, at 2, fails. A lone & is an error although a lone | is a
  // token, and a two-byte character is reported at its first byte.
  const LexCase cases[] = {
      {"a&b", "parse error at pos 1"},
      {"a &", "parse error at pos 2"},
      {"...", "parse error at pos 2"},
      {"x.y", "parse error at pos 1"},
      {".", "parse error at pos 0"},
      {"# note", "parse error at pos 0"},
      {"x \xC3\xA9", "parse error at pos 2"},
      {"wg: 1 $", "parse error at pos 6"},
      {"\"s\"", "parse error at pos 0"},
      {"a ^ b", "parse error at pos 2"},
      {"a\x01", "parse error at pos 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "text: " << c.text;
}

TEST(VellixKLexer, LiteralsRoundCorrectly) {
  // The literal text converts with correct rounding, including values that
  // need more digits than a double holds.
  EXPECT_EQ(parse_decimal_literal("0.30000000000000004"), 0.30000000000000004);
  // This is 2^53 + 1, halfway between two doubles; the tie goes to the even one, 2^53.
  EXPECT_EQ(parse_decimal_literal("9007199254740993"), 9007199254740992.0);
  EXPECT_EQ(parse_decimal_literal("4."), 4.0);
}

}  // namespace
}  // namespace qn::kdsl
