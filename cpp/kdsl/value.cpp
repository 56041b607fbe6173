/*
 * Implements the storage of list values and the rules for converting, comparing and combining
 * values. A list is measured once when it is built and is then shared read-only between copies.
 * Operators and builtins bring their operands to a number or boolean through to_number and
 * to_bool, and an operand that cannot be converted ends in fault, which throws detail::Fault. No
 * function here catches that throw, so callers must be ready for it.
 */
#include "kdsl/value.h"

#include <algorithm>
#include <cmath>

#include "kdsl/value_rules.h"

namespace qn::kdsl {

// Depth and node count come from the totals the direct items already store, so nested lists are
// not walked again. For [1, [2, 3]] the nodes are 1 + 1 + 3 = 5 and the depth is max(0, 1) + 1 =
// 2; an empty list has one node and depth 1. The loop must run before items is moved away.
KdslValue KdslValue::list(std::vector<KdslValue> items) {
  auto data = std::make_shared<ListData>();
  std::uint32_t depth = 0;
  std::uint64_t nodes = 1;
  for (const auto& item : items) {
    depth = std::max(depth, item.depth());
    nodes += item.node_count();
  }
  data->depth = depth + 1;
  data->nodes = nodes;
  data->items = std::move(items);
  KdslValue r;
  r.kind_ = Kind::List;
  r.list_ = std::move(data);
  return r;
}

// The span points into the shared list data, so it stays valid while some copy of this value still
// holds that list.
std::span<const KdslValue> KdslValue::items() const {
  if (!list_) return {};
  return list_->items;
}

std::uint32_t KdslValue::depth() const { return list_ ? list_->depth : 0; }
std::uint64_t KdslValue::node_count() const { return list_ ? list_->nodes : 1; }

namespace detail {

void fault(const char* message) { throw Fault{message}; }

// A child list counts each time it appears, even when its storage is shared: [x, x] counts x
// twice. Repeated self-nesting therefore reaches the node limit quickly although it uses little
// memory. Values exactly at a limit pass.
KdslValue make_list(std::vector<KdslValue> items) {
  KdslValue v = KdslValue::list(std::move(items));
  if (v.depth() > kMaxListDepth) fault("list nesting limit exceeded");
  if (v.node_count() > kMaxListNodes) fault("list size limit exceeded");
  return v;
}

double to_number(const KdslValue& v) {
  switch (v.kind()) {
    case KdslValue::Kind::Number: return v.as_number();
    case KdslValue::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case KdslValue::Kind::List: break;
  }
  fault("cannot coerce list to number");
}

bool to_bool(const KdslValue& v) {
  switch (v.kind()) {
    case KdslValue::Kind::Number: return v.as_number() != 0.0;  // NaN is true
    case KdslValue::Kind::Bool: return v.as_bool();
    case KdslValue::Kind::List: break;
  }
  fault("cannot coerce list to boolean");
}

// A list and a scalar are unequal without a fault, while a boolean and a number compare
// numerically, so true equals 1. NaN differs from itself, and so does a list that contains one.
bool values_equal(const KdslValue& a, const KdslValue& b) {
  if (a.is_list() || b.is_list()) {
    if (!a.is_list() || !b.is_list()) return false;
    auto xs = a.items();
    auto ys = b.items();
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!values_equal(xs[i], ys[i])) return false;
    }
    return true;
  }
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
  return to_number(a) == to_number(b);
}

KdslValue apply_binary(BinaryOp op, const KdslValue& a, const KdslValue& b) {
  switch (op) {
    case BinaryOp::Add: return KdslValue::number(to_number(a) + to_number(b));
    case BinaryOp::Sub: return KdslValue::number(to_number(a) - to_number(b));
    case BinaryOp::Mul: return KdslValue::number(to_number(a) * to_number(b));
    case BinaryOp::Div: return KdslValue::number(to_number(a) / to_number(b));
    // The remainder takes the sign of the left operand: -7 and 3 give -1. A zero right operand
    // gives NaN, not a fault.
    case BinaryOp::Rem: {
      const double x = to_number(a);
      return KdslValue::number(std::fmod(x, to_number(b)));
    }
    case BinaryOp::Lt: {
      const double x = to_number(a);
      return KdslValue::boolean(x < to_number(b));
    }
    case BinaryOp::Le: {
      const double x = to_number(a);
      return KdslValue::boolean(x <= to_number(b));
    }
    case BinaryOp::Gt: {
      const double x = to_number(a);
      return KdslValue::boolean(x > to_number(b));
    }
    case BinaryOp::Ge: {
      const double x = to_number(a);
      return KdslValue::boolean(x >= to_number(b));
    }
    case BinaryOp::Eq: return KdslValue::boolean(values_equal(a, b));
    case BinaryOp::Ne: return KdslValue::boolean(!values_equal(a, b));
    // The right operand is converted only if the left one does not settle the result, so false and
    // a list gives false, while true and a list faults.
    case BinaryOp::And: return KdslValue::boolean(to_bool(a) && to_bool(b));
    case BinaryOp::Or: return KdslValue::boolean(to_bool(a) || to_bool(b));
  }
  fault("unknown operator");
}

// Both range tests come before the cast because casting an out-of-range double is undefined. The
// upper literal is not representable as a double and becomes 2^63, so >= catches the first value
// that does not fit.
std::int64_t round_to_i64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

// Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1 and
// faults. The reference points into the list's shared storage and must not outlive it.
const KdslValue& list_index(const KdslValue& v, std::int64_t index) {
  if (!v.is_list()) fault("expected list value");
  auto items = v.items();
  const auto len = static_cast<std::int64_t>(items.size());
  if (index < 0) index += len;  // no overflow: len is far below INT64_MAX
  if (index < 0 || index >= len) fault("list index out of bounds");
  return items[static_cast<std::size_t>(index)];
}

double smaller_of(double a, double b) { return std::fmin(a, b); }
double larger_of(double a, double b) { return std::fmax(a, b); }

// Except for Min and Max, which check for an empty list of arguments, the cases index args
// directly, so the caller must supply as many as the builtin takes.
KdslValue fold_builtin(Builtin b, std::span<const KdslValue> args) {
  auto num = [&](std::size_t i) { return to_number(args[i]); };
  switch (b) {
    case Builtin::Log2: return KdslValue::number(std::log2(num(0)));
    case Builtin::Sel: return to_bool(args[0]) ? args[1] : args[2];
    case Builtin::Clamp: {
      // The upper limit is applied last and wins when the limits cross: x 5, lo 8, hi 3 gives 8,
      // then 3. A NaN x is ignored in favour of lo.
      const double x = num(0), lo = num(1), hi = num(2);
      return KdslValue::number(smaller_of(larger_of(x, lo), hi));
    }
    case Builtin::Min:
    case Builtin::Max: {
      if (args.empty()) fault(b == Builtin::Min ? "min requires arguments" : "max requires arguments");
      double acc = num(0);
      for (std::size_t i = 1; i < args.size(); ++i) {
        acc = b == Builtin::Min ? smaller_of(acc, num(i)) : larger_of(acc, num(i));
      }
      return KdslValue::number(acc);
    }
    case Builtin::Abs: return KdslValue::number(std::fabs(num(0)));
    case Builtin::Floor: return KdslValue::number(std::floor(num(0)));
    case Builtin::Ceil: return KdslValue::number(std::ceil(num(0)));
    case Builtin::Round: return KdslValue::number(std::round(num(0)));
    case Builtin::Sqrt: return KdslValue::number(std::sqrt(num(0)));
    case Builtin::Pow: {
      const double x = num(0);
      return KdslValue::number(std::pow(x, num(1)));
    }
    case Builtin::Len:
      if (!args[0].is_list()) fault("expected list value");
      return KdslValue::number(static_cast<double>(args[0].items().size()));
    case Builtin::Sum: {
      if (!args[0].is_list()) fault("expected list value");
      // Negative zero leaves any addend unchanged, including -0.0 itself; starting from 0.0 would
      // turn a sum of negative zeros into positive zero.
      double acc = -0.0;  // folding starts from negative zero
      for (const auto& item : args[0].items()) acc += to_number(item);
      return KdslValue::number(acc);
    }
  }
  fault("unknown builtin");
}

}  // namespace detail
}  // namespace qn::kdsl
