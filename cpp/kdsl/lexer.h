// VellixK tokens and the lexer that turns a whole program text into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kdsl/error.h"

namespace qn::kdsl {

// Codes 0..12 are shared by the lexer, the program tree and evaluation.
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Rem, Lt, Le, Gt, Ge, Eq, Ne, And, Or };

enum class KdslTokenKind : std::uint8_t {
  Ident, Number, True, False, LParen, RParen, LBrace, RBrace, LBracket, RBracket,
  Comma, Semicolon, Colon, Assign, Bang, Soft, Let, Set, Fn, If, Else, While, For,
  In, Match, DotDot, DotDotEq, Break, Continue, FatArrow, Pipe, Op,
};

struct KdslToken {
  KdslTokenKind kind = KdslTokenKind::Ident;
  std::string text;           // Ident only
  double number = 0.0;        // Number only
  BinaryOp op = BinaryOp::Add;  // Op only
  std::size_t pos = 0;        // byte offset of the first byte

  bool is(KdslTokenKind k) const { return kind == k; }
  bool is_op(BinaryOp o) const { return kind == KdslTokenKind::Op && op == o; }
};

// Lexes the whole text. Fails with Parse at the offset of the first byte that
// cannot start a token.
KdslResult<std::vector<KdslToken>> vellixk_tokenize(std::string_view text);

// Converts an unsigned decimal literal ("12", "4.", ".25", "2.50") to the
// nearest double; literals too large become +inf.
double parse_decimal_literal(std::string_view literal);

}  // namespace qn::kdsl
