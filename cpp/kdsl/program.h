// The VellixK program tree and the parser that builds it.
//
// Every name is resolved while parsing: context quantities become
// `ContextVar`s, variables local slot numbers, builtins `Builtin` codes and
// user functions indexes into `VellixKProgram::functions`. Each expression
// node is folded as soon as it is built, so a constant operand is always a
// literal node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kdsl/error.h"
#include "kdsl/lexer.h"
#include "kdsl/value.h"

namespace qn::kdsl {

// Bounds that keep hostile input from exhausting the stack or running forever.
// A text nested deeper than kMaxNesting (parentheses, brackets, braces,
// prefix operators, blocks, match expressions, else-if chains) or building an
// expression tree taller than kMaxExprHeight fails with a Parse error at the
// token where the bound is crossed.
inline constexpr std::size_t kMaxNesting = 256;
inline constexpr std::uint32_t kMaxExprHeight = 1024;

enum class ContextVar : std::uint8_t { R, C, K, Sg, Sgc, Kc, TileCols, Radix, Segments };

enum class Builtin : std::uint8_t { Log2, Sel, Clamp, Min, Max, Abs, Floor, Ceil, Round, Sqrt, Pow, Len, Sum };

enum class HintTarget : std::uint8_t { U2, Wg, Kl, Ch, Algo, Midk, Bottomk, Ctile, TileCols, Radix, Segments };

// Program word of a hint target ("u2", "wg", ...).
std::string_view hint_target_word(HintTarget t);
std::string_view builtin_name(Builtin b);
std::string_view context_var_name(ContextVar v);

struct MatchArm;

struct Expr {
  enum class Kind : std::uint8_t { Number, Bool, Context, Local, Neg, Not, Binary, Call, Match, List, Index };
  enum class CalleeKind : std::uint8_t { Builtin, User };

  Kind kind = Kind::Number;
  double number = 0.0;                   // Number
  bool boolean = false;                  // Bool
  ContextVar context = ContextVar::R;    // Context
  std::size_t slot = 0;                  // Local
  BinaryOp op = BinaryOp::Add;           // Binary
  CalleeKind callee = CalleeKind::Builtin;  // Call
  Builtin builtin = Builtin::Log2;       // Call of a builtin
  std::size_t function = 0;              // Call of a user function
  // Neg/Not: [operand]; Binary: [left, right]; Call: arguments; List:
  // elements; Index: [base, index]; Match: [scrutinee].
  std::vector<Expr> kids;
  std::vector<MatchArm> arms;            // Match
  std::uint32_t height = 1;              // height of this tree

  static Expr make_number(double v) {
    Expr e;
    e.number = v;
    return e;
  }
  static Expr make_bool(bool b) {
    Expr e;
    e.kind = Kind::Bool;
    e.boolean = b;
    return e;
  }
};

struct Pattern {
  enum class Kind : std::uint8_t { Wildcard, Value, Range };
  Kind kind = Kind::Wildcard;
  Expr value;  // Value: the compared expression; Range: the low bound
  Expr hi;     // Range: the high bound
  bool inclusive = false;
};

struct MatchArm {
  std::vector<Pattern> patterns;
  std::optional<Expr> guard;
  Expr result;
};

// An expression together with its parse-time constant, when it has one.
struct FoldedExpr {
  Expr expr;
  std::optional<KdslValue> constant;
};
struct FoldedWeight {
  Expr expr;
  std::optional<float> constant;
};
struct FoldedCondition {
  Expr expr;
  std::optional<bool> constant;
};

struct Stmt {
  enum class Kind : std::uint8_t { Hard, Let, Set, Soft, If, While, For, Break, Continue };

  Kind kind = Kind::Break;
  HintTarget target = HintTarget::U2;  // Hard, Soft
  std::size_t slot = 0;                // Let, Set, For
  FoldedExpr value;                    // Hard, Let, Set, Soft; For: start
  FoldedExpr end;                      // For
  FoldedWeight weight;                 // Soft
  FoldedCondition condition;           // Soft, If, While
  bool inclusive = false;              // For
  std::vector<Stmt> body;              // If: then-body; While, For
  std::vector<Stmt> else_body;         // If
};

struct FunctionDef {
  std::size_t arity = 0;
  Expr body;
  std::optional<KdslValue> const_value;
};

struct VellixKProgram {
  std::vector<Stmt> statements;
  std::vector<std::string> slot_names;
  std::vector<FunctionDef> functions;
  std::size_t slot_count = 0;
};

// True exactly for the nine context names and the thirteen builtin names.
bool is_reserved_name(std::string_view name);

// Lexes and parses a program. A fault of a constant sub-expression met while
// folding is returned as an EvalFault.
VellixKResult<VellixKProgram> vellixk_parse(std::string_view text);

}  // namespace qn::kdsl
