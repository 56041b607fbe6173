/*
 * Splits program text into a flat token vector in one left-to-right pass, and turns front-end
 * errors into readable messages. The tokenizer's lambdas share the position i: each pushes a token
 * stamped with its starting byte offset and then moves i past it. The first byte that fits no
 * token ends the scan with an error at its offset, from which kdsl_source_error_message works out
 * line, column and caret. No end marker is appended, so a reader of the tokens must check the
 * vector's size.
 */
#include "kdsl/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/fmt_float.h"

namespace qn::kdsl {

std::string KdslError::message() const {
  if (kind == Kind::Token) return "token";
  return "parse error at pos " + std::to_string(pos);
}

std::string describe(const VellixKError& e) {
  if (const auto* k = std::get_if<KdslError>(&e)) return k->message();
  return std::get<EvalFault>(e).message;
}

std::string kdsl_source_error_message(std::string_view program, const KdslError& e) {
  if (e.kind == KdslError::Kind::Token) return "unexpected token";
  const std::size_t n = program.size();
  // Clamping keeps the substr and find calls below in range for an offset past the end.
  const std::size_t m = std::min(e.pos, n);
  const std::string_view before = program.substr(0, m);
  std::size_t line = 1;
  for (char ch : before) line += ch == '\n';
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  // For the text "a;\nb ?" with offset 5, the last newline is at 2, so start is 3, the line is 2
  // and the column is 3; the caret then follows two spaces.
  const std::size_t col = m - start + 1;
  // Searching from m, not m + 1, means an offset that falls on a newline reports the line this
  // newline closes.
  std::size_t end = program.find('\n', m);
  if (end == std::string_view::npos) end = n;
  std::string out = "parse error at line " + std::to_string(line) + ", col " + std::to_string(col) + "\n";
  out.append(program.substr(start, end - start));
  out += '\n';
  out.append(m - start, ' ');
  out += '^';
  return out;
}

namespace {

// Bytes are compared directly instead of through the <cctype> functions, so the result does not
// depend on the locale.
bool is_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0x85 || b == 0xA0; }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_ident_start(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_'; }
bool is_ident_char(unsigned char b) { return is_ident_start(b) || is_digit(b); }

struct Keyword {
  std::string_view text;
  KdslTokenKind kind;
};

constexpr Keyword kKeywords[] = {
    {"true", KdslTokenKind::True},   {"false", KdslTokenKind::False}, {"soft", KdslTokenKind::Soft},
    {"let", KdslTokenKind::Let},     {"set", KdslTokenKind::Set},     {"fn", KdslTokenKind::Fn},
    {"if", KdslTokenKind::If},       {"else", KdslTokenKind::Else},   {"while", KdslTokenKind::While},
    {"for", KdslTokenKind::For},     {"in", KdslTokenKind::In},       {"match", KdslTokenKind::Match},
    {"break", KdslTokenKind::Break}, {"continue", KdslTokenKind::Continue},
};

}  // namespace

double parse_decimal_literal(std::string_view literal) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // The whole literal must be consumed. On a range error from_chars leaves value untouched, so the
  // 0.0 it started with must not be returned.
  if (ec == std::errc() && ptr == literal.data() + literal.size()) return value;
  // Out of range (overflow to +inf or underflow towards zero): strtod in the
  // C locale rounds both correctly.
  return util::read_double_c(literal);
}

KdslResult<std::vector<KdslToken>> vellixk_tokenize(std::string_view text) {
  std::vector<KdslToken> out;
  const std::size_t n = text.size();
  out.reserve(n / 3 + 1);  // typical programs have a token every three bytes or so
  // Gives -1 past the end, which equals no byte because bytes are widened as unsigned to 0..255.
  // Lookahead can therefore go without bounds checks.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(text[i]) : -1; };
  std::size_t i = 0;
  // Records i before advancing it, as the two lambdas below also do. Afterwards b and next
  // describe bytes already consumed, so callers go straight back to the top of the loop.
  auto simple = [&](KdslTokenKind kind, std::size_t len) {
    KdslToken t;
    t.kind = kind;
    t.pos = i;
    out.push_back(std::move(t));
    i += len;
  };
  auto op = [&](BinaryOp o, std::size_t len) {
    KdslToken t;
    t.kind = KdslTokenKind::Op;
    t.op = o;
    t.pos = i;
    out.push_back(std::move(t));
    i += len;
  };
  // Here end is the offset just past the literal, not a length as in the other two lambdas.
  auto number = [&](std::size_t end) {
    KdslToken t;
    t.kind = KdslTokenKind::Number;
    t.pos = i;
    t.number = parse_decimal_literal(text.substr(i, end - i));
    out.push_back(std::move(t));
    i = end;
  };

  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (is_space(b)) {
      ++i;
      continue;
    }
    const int next = at(i + 1);
    switch (b) {
      case '(': simple(KdslTokenKind::LParen, 1); continue;
      case ')': simple(KdslTokenKind::RParen, 1); continue;
      case '{': simple(KdslTokenKind::LBrace, 1); continue;
      case '}': simple(KdslTokenKind::RBrace, 1); continue;
      case '[': simple(KdslTokenKind::LBracket, 1); continue;
      case ']': simple(KdslTokenKind::RBracket, 1); continue;
      case ',': simple(KdslTokenKind::Comma, 1); continue;
      case ';': simple(KdslTokenKind::Semicolon, 1); continue;
      case ':': simple(KdslTokenKind::Colon, 1); continue;
      case '!':
        // The two-byte form is tried first; otherwise != would come out as a bang followed by an
        // assignment.
        if (next == '=') op(BinaryOp::Ne, 2);
        else simple(KdslTokenKind::Bang, 1);
        continue;
      case '=':
        if (next == '=') op(BinaryOp::Eq, 2);
        else if (next == '>') simple(KdslTokenKind::FatArrow, 2);
        else simple(KdslTokenKind::Assign, 1);
        continue;
      case '|':
        if (next == '|') op(BinaryOp::Or, 2);
        else simple(KdslTokenKind::Pipe, 1);
        continue;
      case '&':
        if (next == '&') {
          op(BinaryOp::And, 2);
          continue;
        }
        // A single & has no token of its own, unlike a single |, which becomes Pipe.
        return std::unexpected(KdslError::parse(i));
      case '<':
        if (next == '=') op(BinaryOp::Le, 2);
        else op(BinaryOp::Lt, 1);
        continue;
      case '>':
        if (next == '=') op(BinaryOp::Ge, 2);
        else op(BinaryOp::Gt, 1);
        continue;
      case '+': op(BinaryOp::Add, 1); continue;
      case '-': op(BinaryOp::Sub, 1); continue;
      case '*': op(BinaryOp::Mul, 1); continue;
      case '/': op(BinaryOp::Div, 1); continue;
      case '%': op(BinaryOp::Rem, 1); continue;
      case '.':
        // Ranges are tested before numbers, and the third byte separates ..= from the plain
        // two-dot form.
        if (next == '.') {
          if (at(i + 2) == '=') simple(KdslTokenKind::DotDotEq, 3);
          else simple(KdslTokenKind::DotDot, 2);
          continue;
        }
        // A leading dot starts a number only before a digit, as in .5; on its own it is an error.
        if (next >= 0 && is_digit(static_cast<unsigned char>(next))) {
          std::size_t j = i + 1;
          while (j < n && is_digit(static_cast<unsigned char>(text[j]))) ++j;
          number(j);
          continue;
        }
        return std::unexpected(KdslError::parse(i));
      default: break;
    }
    // Exponents are not part of a number: 1e5 gives the number 1 and then the identifier e5.
    if (is_digit(b)) {
      std::size_t j = i;
      while (j < n && is_digit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < n && text[j] == '.') {
        const int after = at(j + 1);
        if (after >= 0 && is_digit(static_cast<unsigned char>(after))) {
          ++j;
          while (j < n && is_digit(static_cast<unsigned char>(text[j]))) ++j;
        } else if (after != '.') {
          ++j;  // "4." and "4.x": the dot belongs to the number
        }
      }
      number(j);
      continue;
    }
    if (is_ident_start(b)) {
      std::size_t j = i + 1;
      while (j < n && is_ident_char(static_cast<unsigned char>(text[j]))) ++j;
      const std::string_view word = text.substr(i, j - i);
      KdslToken t;
      t.pos = i;
      t.kind = KdslTokenKind::Ident;
      for (const auto& kw : kKeywords) {
        // The complete word is compared, so "format" remains an identifier although it begins with
        // "for".
        if (kw.text == word) {
          t.kind = kw.kind;
          break;
        }
      }
      // Only plain identifiers store their text; for a keyword the kind already says which one it
      // is.
      if (t.kind == KdslTokenKind::Ident) t.text = std::string(word);
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    // Reached by a byte that starts no token, such as ? or a quote. Tokens gathered so far are
    // dropped, and the caller gets only the offset.
    return std::unexpected(KdslError::parse(i));
  }
  return out;
}

}  // namespace qn::kdsl
