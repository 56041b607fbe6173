// Parse-time folding. Children are folded before their parent, so an operand
// has a constant exactly when it is a literal; `const_eval` therefore only
// reads literals and never walks a non-constant subtree.
#include <utility>

#include "kdsl/value_rules.h"

namespace qn::kdsl::detail {

// An empty result means "not a literal", not an error. A single non-literal item makes a whole
// list non-constant, so [1, R] gives nothing while [1, 2] gives a list value.
std::optional<KdslValue> const_eval(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Number: return KdslValue::number(e.number);
    case Expr::Kind::Bool: return KdslValue::boolean(e.boolean);
    case Expr::Kind::List: {
      std::vector<KdslValue> items;
      items.reserve(e.kids.size());
      for (const auto& kid : e.kids) {
        auto c = const_eval(kid);
        if (!c) return std::nullopt;
        items.push_back(std::move(*c));
      }
      return make_list(std::move(items));
    }
    default: return std::nullopt;
  }
}

// The inverse of const_eval: it turns a folded value back into a node, so that the parent can in
// turn read it as a literal.
Expr literal_of(const KdslValue& v) {
  switch (v.kind()) {
    case KdslValue::Kind::Number: return Expr::make_number(v.as_number());
    case KdslValue::Kind::Bool: return Expr::make_bool(v.as_bool());
    case KdslValue::Kind::List: break;
  }
  Expr e;
  e.kind = Expr::Kind::List;
  e.kids.reserve(v.items().size());
  std::uint32_t h = 0;
  for (const auto& item : v.items()) {
    e.kids.push_back(literal_of(item));
    h = std::max(h, e.kids.back().height);
  }
  // Keeps the height one above the tallest item; an empty list gets 1.
  e.height = h + 1;
  return e;
}

namespace {

// Unknown has to stop the whole fold: the undecided arm might match at run time, and skipping it
// could pick a later arm wrongly.
enum class ArmFold { Taken, NotTaken, Unknown };

// The arm test over a constant scrutinee; on Taken, *result holds the arm's
// constant result, or none when the result is not constant.
ArmFold fold_match_arm_matches(const MatchArm& arm, const KdslValue& v, std::optional<KdslValue>* result) {
  bool accepted = false;
  for (const auto& p : arm.patterns) {
    if (p.kind == Pattern::Kind::Wildcard) {
      accepted = true;
      break;
    }
    if (p.kind == Pattern::Kind::Value) {
      auto pc = const_eval(p.value);
      // Gives up even if a later pattern of this arm would accept, since patterns are tried in
      // order as in eval_match.
      if (!pc) return ArmFold::Unknown;
      if (values_equal(v, *pc)) {
        accepted = true;
        break;
      }
      continue;
    }
    auto lo = const_eval(p.value);
    auto hi = const_eval(p.hi);
    if (!lo || !hi) return ArmFold::Unknown;
    const double l = to_number(*lo);
    const double h = to_number(*hi);
    const double x = to_number(v);
    if (l <= x && (p.inclusive ? x <= h : x < h)) {
      accepted = true;
      break;
    }
  }
  if (!accepted) return ArmFold::NotTaken;
  if (arm.guard) {
    auto g = const_eval(*arm.guard);
    if (!g) return ArmFold::Unknown;
    if (!to_bool(*g)) return ArmFold::NotTaken;
  }
  *result = const_eval(arm.result);
  return ArmFold::Taken;
}

// Gives nothing when the scrutinee is not constant, an arm is undecided, the taken arm's result is
// not constant, or no arm matches. In the last case the node stays, and eval_match raises the
// fault if it is reached.
std::optional<KdslValue> fold_match(const Expr& m) {
  auto v = const_eval(m.kids[0]);
  if (!v) return std::nullopt;
  for (const auto& arm : m.arms) {
    std::optional<KdslValue> result;
    switch (fold_match_arm_matches(arm, *v, &result)) {
      case ArmFold::NotTaken: continue;
      case ArmFold::Unknown: return std::nullopt;
      case ArmFold::Taken: return result;
    }
  }
  return std::nullopt;
}

}  // namespace

Expr fold_expr(Expr n) {
  std::optional<KdslValue> c;
  switch (n.kind) {
    case Expr::Kind::Neg:
      if (auto a = const_eval(n.kids[0])) c = KdslValue::number(-to_number(*a));
      break;
    case Expr::Kind::Not:
      if (auto a = const_eval(n.kids[0])) c = KdslValue::boolean(!to_bool(*a));
      break;
    case Expr::Kind::Binary: {
      auto a = const_eval(n.kids[0]);
      // Both operands must be constant, for && and || too, so false && R is left for the evaluator
      // to short-circuit.
      if (!a) break;
      auto b = const_eval(n.kids[1]);
      if (b) c = apply_binary(n.op, *a, *b);
      break;
    }
    case Expr::Kind::Index: {
      auto base = const_eval(n.kids[0]);
      if (!base) break;
      auto idx = const_eval(n.kids[1]);
      if (idx) c = list_index(*base, round_to_i64(to_number(*idx)));
      break;
    }
    case Expr::Kind::Match: c = fold_match(n); break;
    case Expr::Kind::Call: {
      if (n.callee == Expr::CalleeKind::User) break;
      if (n.builtin == Builtin::Sel) {
        auto cond = const_eval(n.kids[0]);
        if (!cond) break;
        // A constant condition is enough: the chosen branch replaces the call even when it is not
        // constant, so sel(true, R, C) becomes R.
        return to_bool(*cond) ? std::move(n.kids[1]) : std::move(n.kids[2]);
      }
      std::vector<KdslValue> args;
      args.reserve(n.kids.size());
      for (const auto& kid : n.kids) {
        auto a = const_eval(kid);
        // Returns at once because a break would leave only this loop and fold the call with too
        // few arguments.
        if (!a) return n;
        args.push_back(std::move(*a));
      }
      c = fold_builtin(n.builtin, args);
      break;
    }
    default: break;
  }
  if (c) return literal_of(*c);
  return n;
}

}  // namespace qn::kdsl::detail
