// Value rules shared by evaluation and parse-time folding (library-internal).
//
// These functions stop the whole evaluation or parse by throwing
// `detail::Fault`; the entry calls (vellixk_parse, vellixk_eval, ...) catch
// it and return it as an `EvalFault`. Nothing outside qn::kdsl sees the throw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kdsl/program.h"
#include "kdsl/value.h"

namespace qn::kdsl::detail {

// Bounds on the size of list values, so that nothing built by a running
// program can make comparisons, copies or conversions unbounded.
inline constexpr std::uint32_t kMaxListDepth = 256;
inline constexpr std::uint64_t kMaxListNodes = std::uint64_t{1} << 20;

struct Fault {
  std::string message;
};

[[noreturn]] void fault(const char* message);

// Builds a list value, faulting when it would exceed the bounds above.
KdslValue make_list(std::vector<KdslValue> items);

double to_number(const KdslValue& v);
bool to_bool(const KdslValue& v);
bool values_equal(const KdslValue& a, const KdslValue& b);
KdslValue apply_binary(BinaryOp op, const KdslValue& a, const KdslValue& b);

// Round half away from zero, then saturate to i64 (NaN gives 0).
std::int64_t round_to_i64(double x);
const KdslValue& list_index(const KdslValue& v, std::int64_t index);

// NaN-ignoring smaller-of / larger-of (NaN only when both are NaN).
double smaller_of(double a, double b);
double larger_of(double a, double b);

// The value of a builtin over constant arguments (sum of an empty list is -0.0).
KdslValue fold_builtin(Builtin b, std::span<const KdslValue> args);

// Constant value of an already-folded expression (a literal), or none.
std::optional<KdslValue> const_eval(const Expr& e);
// Replaces a freshly built node (whose children are folded) by its folded form.
Expr fold_expr(Expr node);
// Literal expression of a value.
Expr literal_of(const KdslValue& v);

}  // namespace qn::kdsl::detail
