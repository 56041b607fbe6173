// Errors of the VellixK front end and of VellixK evaluation.
//
// `KdslError` is what the lexer, the parser and the metric query parser
// report. An `EvalFault` is a type fault of a running program (or of a
// constant sub-expression folded while parsing); it is kept apart from
// `KdslError` so callers can tell "the text is malformed" from "the program
// stopped".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace qn::kdsl {

struct KdslError {
  enum class Kind : unsigned char { Parse, Token };

  Kind kind = Kind::Token;
  std::size_t pos = 0;  // byte offset; meaningful for Parse only

  static KdslError parse(std::size_t pos) { return {Kind::Parse, pos}; }
  static KdslError token() { return {Kind::Token, 0}; }

  // "parse error at pos N" or "token".
  std::string message() const;

  bool operator==(const KdslError& o) const {
    return kind == o.kind && (kind == Kind::Token || pos == o.pos);
  }
};

struct EvalFault {
  std::string message;
  bool operator==(const EvalFault&) const = default;
};

// Failure of a call that parses and may run a program.
using VellixKError = std::variant<KdslError, EvalFault>;

// The error located in the program text: "unexpected token" for Token; for
// Parse "parse error at line L, col C\n<line text>\n<caret line>", lines and
// columns counted in bytes from 1, an offset past the end taken as the end.
std::string kdsl_source_error_message(std::string_view program, const KdslError& e);

inline bool is_fault(const VellixKError& e) { return std::holds_alternative<EvalFault>(e); }
std::string describe(const VellixKError& e);

template <class T>
using KdslResult = std::expected<T, KdslError>;
template <class T>
using VellixKResult = std::expected<T, VellixKError>;

}  // namespace qn::kdsl
