/*
 * Runs a parsed program by direct recursion over its tree and collects the hints it sets. The
 * entry points parse the text, then run_program makes the slot vector and one Evaluator, whose
 * exec walks statements and calls eval for their expressions. Statements write to the shared
 * HintSet and, when tracing, append events to the shared trace. Step, depth and trace-size
 * counters live in the Evaluator, so their bounds cover the run as a whole, function calls
 * included. A fault leaves the recursion as an exception, which run_program turns into an
 * EvalFault.
 */
#include "kdsl/eval.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kdsl/value_rules.h"
#include "util/stack_room.h"

namespace qn::kdsl {

using detail::fault;
using detail::to_bool;
using detail::to_number;

namespace {

// Indexed by the numeric value of HintTarget in hint_field_name, so the order must follow the
// enum; an entry out of place would give a target the name of another.
constexpr std::string_view kFieldNames[] = {"use_2ce", "workgroup", "lanes", "channel_stride",
                                            "algo", "midk_mode", "bottomk_mode", "compaction_tile",
                                            "tile_cols", "radix", "segments"};

// These three targets are held as uint8_t in HintSet, so convert_hint has to clamp them to 255
// before store_hard narrows them.
bool is_u8_target(HintTarget t) {
  return t == HintTarget::Algo || t == HintTarget::Midk || t == HintTarget::Bottomk;
}

// Hint conversion: u2 takes a truth value, every other target a number
// rounded half away from zero and clamped to its range (NaN gives 0).
std::uint32_t convert_hint(HintTarget t, const KdslValue& v) {
  if (t == HintTarget::U2) {
    if (v.is_bool()) return v.as_bool() ? 1u : 0u;
    if (v.is_number()) return v.as_number() != 0.0 ? 1u : 0u;
    fault("cannot coerce list to boolean");
  }
  const double r = std::round(to_number(v));
  const double hi = is_u8_target(t) ? 255.0 : 4294967295.0;
  // Casting a NaN, a negative or a too large double to an unsigned integer is undefined, so those
  // cases are settled before the cast. For example 2.5 gives 3, -7 gives 0, and 300 gives 255 for
  // algo but stays 300 for radix.
  if (std::isnan(r) || r <= 0.0) return 0;
  if (r >= hi) return static_cast<std::uint32_t>(hi);
  return static_cast<std::uint32_t>(r);
}

// A later hard assignment to the same target replaces the earlier one. The narrowing casts lose
// nothing as long as v comes from convert_hint with the same target.
void store_hard(HintSet& h, HintTarget t, std::uint32_t v) {
  switch (t) {
    case HintTarget::U2: h.use_2ce = v != 0; break;
    case HintTarget::Wg: h.workgroup = v; break;
    case HintTarget::Kl: h.lanes = v; break;
    case HintTarget::Ch: h.channel_stride = v; break;
    case HintTarget::Algo: h.algo = static_cast<std::uint8_t>(v); break;
    case HintTarget::Midk: h.midk_mode = static_cast<std::uint8_t>(v); break;
    case HintTarget::Bottomk: h.bottomk_mode = static_cast<std::uint8_t>(v); break;
    case HintTarget::Ctile: h.compaction_tile = v; break;
    case HintTarget::TileCols: h.tile_cols = v; break;
    case HintTarget::Radix: h.radix = v; break;
    case HintTarget::Segments: h.segments = v; break;
  }
}

// Tells how a statement list ended. Break and Continue pass up through enclosing if statements
// until the nearest loop consumes them.
enum class Flow { Normal, Break, Continue };

// Holds references, so the program, context and hint set must outlive it. Slots are passed as a
// parameter instead of being a member because a user function evaluates its body against a frame
// of its own.
class Evaluator {
 public:
  Evaluator(const VellixKProgram& prog, const VellixKContext& ctx, HintSet& hints, KdslTrace* trace)
      : prog_(prog), ctx_(ctx), hints_(hints), trace_(trace) {}

  Flow exec(const std::vector<Stmt>& stmts, std::vector<KdslValue>& slots) {
    for (const Stmt& s : stmts) {
      const Flow f = exec_one(s, slots);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

 private:
  // The test follows the addition, so a run may use exactly kMaxEvalSteps and faults on the step
  // after that.
  void step(std::uint64_t n = 1) {
    steps_ += n;
    if (steps_ > kMaxEvalSteps) fault("evaluation step limit exceeded");
  }

  // Needs a non-null trace_; callers test it first, which also spares building the event. Once the
  // trace is full, events are only counted, add nothing to the node total, and the counter stops
  // at its maximum instead of wrapping to 0.
  void record(KdslTraceEvent ev) {
    if (trace_->events.size() < trace_->max_events) {
      trace_list_nodes_ += list_nodes(ev);
      if (trace_list_nodes_ > kMaxTraceListNodes) fault("trace size limit exceeded");
      trace_->events.push_back(std::move(ev));
    } else if (trace_->dropped_events != std::numeric_limits<std::uint64_t>::max()) {
      ++trace_->dropped_events;
    }
  }

  // Nodes of the list values an event holds (0 for scalars).
  static std::uint64_t list_nodes(const KdslTraceEvent& ev) {
    // A list recorded by two events counts twice, matching the two copies a conversion would make.
    auto nodes = [](const KdslValue& v) -> std::uint64_t { return v.is_list() ? v.node_count() : 0; };
    if (const auto* e = std::get_if<TraceAssign>(&ev)) return nodes(e->value);
    if (const auto* e = std::get_if<TraceLet>(&ev)) return nodes(e->value);
    if (const auto* e = std::get_if<TraceSet>(&ev)) return nodes(e->value);
    if (const auto* e = std::get_if<TraceSoft>(&ev)) return e->value ? nodes(*e->value) : 0;
    return 0;
  }

  const std::string& slot_name(std::size_t slot) const {
    // Static because the function returns a reference, which has to stay valid after the call.
    static const std::string kLocal = "<local>";
    return slot < prog_.slot_names.size() ? prog_.slot_names[slot] : kLocal;
  }

  // A folded constant is returned without entering eval, so it costs no steps and no depth.
  KdslValue operand(const FoldedExpr& f, std::vector<KdslValue>& slots) {
    return f.constant ? *f.constant : eval(f.expr, slots);
  }
  bool condition(const FoldedCondition& f, std::vector<KdslValue>& slots) {
    return f.constant ? *f.constant : to_bool(eval(f.expr, slots));
  }

  Flow exec_one(const Stmt& s, std::vector<KdslValue>& slots) {
    step();
    switch (s.kind) {
      case Stmt::Kind::Hard: {
        KdslValue v = operand(s.value, slots);
        // Conversion comes before the move of v into the event, and the event keeps the
        // unconverted value: with 300 for algo the trace shows 300 while the hint holds 255.
        store_hard(hints_, s.target, convert_hint(s.target, v));
        if (trace_) record(TraceAssign{std::string(hint_target_word(s.target)), std::move(v)});
        return Flow::Normal;
      }
      case Stmt::Kind::Let:
      case Stmt::Kind::Set: {
        // Let and Set do the same work at run time and differ only in the event they record. The
        // event is built from the slot because the value now lives there.
        slots[s.slot] = operand(s.value, slots);
        if (trace_) {
          if (s.kind == Stmt::Kind::Let) record(TraceLet{slot_name(s.slot), slots[s.slot]});
          else record(TraceSet{slot_name(s.slot), slots[s.slot]});
        }
        return Flow::Normal;
      }
      case Stmt::Kind::Soft: {
        // When the condition is false, neither the value nor the weight is evaluated, so a fault
        // in either cannot end the run.
        if (!condition(s.condition, slots)) {
          if (trace_) record(TraceSoft{std::string(hint_target_word(s.target)), false, std::nullopt, std::nullopt});
          return Flow::Normal;
        }
        KdslValue v = operand(s.value, slots);
        const float w = s.weight.constant ? *s.weight.constant
                                          : static_cast<float>(to_number(eval(s.weight.expr, slots)));
        // Recorded before convert_hint, so a value that fails to convert still appears in the
        // trace. The event takes a copy of v because the conversion below reads it.
        if (trace_) record(TraceSoft{std::string(hint_target_word(s.target)), true, v, w});
        hints_.soft.push_back(SoftHint{s.target, convert_hint(s.target, v), w});
        return Flow::Normal;
      }
      case Stmt::Kind::If: {
        const bool c = condition(s.condition, slots);
        if (trace_) record(TraceIf{c});
        // Both branches run on the same slots, so assignments inside them stay visible afterwards.
        // The Flow is handed on unchanged for an enclosing loop to act on.
        return exec(c ? s.body : s.else_body, slots);
      }
      case Stmt::Kind::While: {
        std::uint64_t iterations = 0;
        // An empty optional compares unequal to false, so only a condition folded to false skips
        // the loop. One folded to true still has its expression evaluated on each pass.
        if (s.condition.constant != false) {
          while (true) {
            // Charged per pass on top of the condition and body, and also for the last test that
            // ends the loop.
            step();
            if (!to_bool(eval(s.condition.expr, slots))) break;
            const Flow f = exec(s.body, slots);
            ++iterations;
            // Continue needs no case: exec has already left the body early, and the pass counts as
            // an iteration like any other. Reaching the limit ends the loop without a fault.
            if (f == Flow::Break || iterations >= kMaxLoopIterations) break;
          }
        }
        if (trace_) record(TraceWhile{iterations});
        return Flow::Normal;
      }
      case Stmt::Kind::For: {
        // Both bounds are evaluated once, before the first pass, so changes the body makes to
        // variables they read do not move the range.
        const KdslValue start_value = operand(s.value, slots);
        const KdslValue end_value = operand(s.end, slots);
        const std::int64_t start = detail::round_to_i64(to_number(start_value));
        const std::int64_t end = detail::round_to_i64(to_number(end_value));
        // The direction follows from the bounds: 3..0 visits 3, 2, 1 and 3..=0 also visits 0.
        // Equal bounds count as up, so 2..2 runs no pass and 2..=2 runs one.
        const bool up = start <= end;
        std::uint64_t iterations = 0;
        std::int64_t v = start;
        while (up ? (s.inclusive ? v <= end : v < end) : (s.inclusive ? v >= end : v > end)) {
          step();
          // The slot is a copy of the counter v, rewritten on each pass, so a body that assigns to
          // the loop variable does not change how many passes follow.
          slots[s.slot] = KdslValue::number(static_cast<double>(v));
          const Flow f = exec(s.body, slots);
          ++iterations;
          // Leaving at v == end keeps an inclusive range that ends at the largest or smallest
          // int64 from overflowing in the step below.
          if (f == Flow::Break || iterations >= kMaxLoopIterations || v == end) break;
          v += up ? 1 : -1;
        }
        // Recorded after the loop, since the iteration count is known only then; events from the
        // body therefore come before it.
        if (trace_) record(TraceFor{slot_name(s.slot), start, end, s.inclusive, iterations});
        return Flow::Normal;
      }
      case Stmt::Kind::Break:
        if (trace_) record(TraceBreak{});
        return Flow::Break;
      case Stmt::Kind::Continue:
        if (trace_) record(TraceContinue{});
        return Flow::Continue;
    }
    return Flow::Normal;
  }

  // Counts one level of eval nesting for as long as the object lives, so normal returns and
  // exceptions both take it back. Copying is deleted because a copy would lower the count a second
  // time.
  struct Depth {
    explicit Depth(Evaluator& e) : e_(e) {
      // The thread's stack may end before the depth bound does.
      if (++e_.depth_ > kMaxEvalDepth || util::stack_room() < util::kStackReserve) fault("call depth limit exceeded");
    }
    ~Depth() { --e_.depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    Evaluator& e_;
  };

  bool equal(const KdslValue& a, const KdslValue& b) {
    // Comparing lists can visit many nodes within one expression, so the work is charged before it
    // starts. Two scalars add nothing beyond the steps eval took for them.
    if (a.is_list() || b.is_list()) step(a.node_count() + b.node_count());
    return detail::values_equal(a, b);
  }

  // The subgroup flag is the one boolean here; the other fields are 32-bit integers, which a
  // double holds exactly.
  KdslValue context_value(ContextVar v) const {
    switch (v) {
      case ContextVar::R: return KdslValue::number(ctx_.rows);
      case ContextVar::C: return KdslValue::number(ctx_.cols);
      case ContextVar::K: return KdslValue::number(ctx_.k);
      case ContextVar::Sg: return KdslValue::boolean(ctx_.subgroup);
      case ContextVar::Sgc: return KdslValue::number(ctx_.subgroup_capacity);
      case ContextVar::Kc: return KdslValue::number(ctx_.kernel_capacity);
      case ContextVar::TileCols: return KdslValue::number(ctx_.tile_cols);
      case ContextVar::Radix: return KdslValue::number(ctx_.radix);
      case ContextVar::Segments: return KdslValue::number(ctx_.segments);
    }
    return KdslValue::number(0.0);
  }

  // Each node costs one step, and one depth level while its operands are evaluated. For -(1 + R)
  // that makes four steps and a greatest depth of three.
  KdslValue eval(const Expr& e, std::vector<KdslValue>& slots) {
    step();
    Depth depth(*this);
    switch (e.kind) {
      case Expr::Kind::Number: return KdslValue::number(e.number);
      case Expr::Kind::Bool: return KdslValue::boolean(e.boolean);
      case Expr::Kind::Context: return context_value(e.context);
      case Expr::Kind::Local: return slots[e.slot];
      case Expr::Kind::Neg: return KdslValue::number(-to_number(eval(e.kids[0], slots)));
      case Expr::Kind::Not: return KdslValue::boolean(!to_bool(eval(e.kids[0], slots)));
      case Expr::Kind::Binary: return eval_binary(e, slots);
      case Expr::Kind::Call:
        if (e.callee == Expr::CalleeKind::User) return call_user(e, slots);
        return call_builtin(e, slots);
      case Expr::Kind::Match: return eval_match(e, slots);
      case Expr::Kind::List: return eval_list(e, slots);
      case Expr::Kind::Index: return eval_index(e, slots);
    }
    return KdslValue::number(0.0);
  }

  // The cases below live in functions of their own (kept out of line) so
  // that the frame of `eval`, which every level of recursion passes
  // through, stays small.
  [[gnu::noinline]] KdslValue eval_binary(const Expr& e, std::vector<KdslValue>& slots) {
    // The right operand is evaluated only if the left does not decide, so a fault in it can stay
    // unraised. The result is a boolean, not the operand itself.
    if (e.op == BinaryOp::And) {
      if (!to_bool(eval(e.kids[0], slots))) return KdslValue::boolean(false);
      return KdslValue::boolean(to_bool(eval(e.kids[1], slots)));
    }
    if (e.op == BinaryOp::Or) {
      if (to_bool(eval(e.kids[0], slots))) return KdslValue::boolean(true);
      return KdslValue::boolean(to_bool(eval(e.kids[1], slots)));
    }
    // Separate statements fix the order as left to right, which function arguments would not
    // guarantee; if both sides would fault, the left one is reported.
    KdslValue a = eval(e.kids[0], slots);
    KdslValue b = eval(e.kids[1], slots);
    // Equality goes through equal() so that list comparisons are charged; the remaining operators
    // use the same apply_binary as the parse-time folder.
    if (e.op == BinaryOp::Eq) return KdslValue::boolean(equal(a, b));
    if (e.op == BinaryOp::Ne) return KdslValue::boolean(!equal(a, b));
    return detail::apply_binary(e.op, a, b);
  }

  [[gnu::noinline]] KdslValue eval_list(const Expr& e, std::vector<KdslValue>& slots) {
    std::vector<KdslValue> items;
    items.reserve(e.kids.size());
    for (const auto& kid : e.kids) items.push_back(eval(kid, slots));
    return detail::make_list(std::move(items));
  }

  [[gnu::noinline]] KdslValue eval_index(const Expr& e, std::vector<KdslValue>& slots) {
    KdslValue base = eval(e.kids[0], slots);
    const double i = to_number(eval(e.kids[1], slots));
    // Uses the same rounding and lookup helpers as fold_expr, so a folded index and one evaluated
    // here agree.
    return detail::list_index(base, detail::round_to_i64(i));
  }

  [[gnu::noinline]] KdslValue call_user(const Expr& e, std::vector<KdslValue>& slots) {
    const FunctionDef& def = prog_.functions[e.function];
    // A function without parameters whose value is already known skips its body, and with it the
    // body's steps and depth.
    if (def.arity == 0 && def.const_value) return *def.const_value;
    std::vector<KdslValue> frame;
    frame.reserve(e.kids.size());
    // Arguments are evaluated in the caller's slots, and argument i becomes slot i of the new
    // frame. The body sees only that frame, not the caller's locals.
    for (const auto& arg : e.kids) frame.push_back(eval(arg, slots));
    return eval(def.body, frame);
  }

  [[gnu::noinline]] KdslValue call_builtin(const Expr& e, std::vector<KdslValue>& slots) {
    // Only the chosen branch is evaluated, which lets a recursive function use it to stop.
    if (e.builtin == Builtin::Sel) {
      const bool c = to_bool(eval(e.kids[0], slots));
      return eval(e.kids[c ? 1 : 2], slots);
    }
    if (e.builtin == Builtin::Sum) {
      KdslValue xs = eval(e.kids[0], slots);
      if (!xs.is_list()) fault("expected list value");
      // One step per element is charged before the additions, on top of what evaluating the list
      // cost. An empty list sums to 0.
      step(xs.items().size());
      double acc = 0.0;
      for (const auto& item : xs.items()) acc += to_number(item);
      return KdslValue::number(acc);
    }
    // Every other builtin reads all its arguments, left to right.
    KdslValue args[3];
    // Up to three arguments sit in the local array and need no vector storage; longer calls use
    // the vector. Both are declared outside the branches because view points into one of them
    // until fold_builtin returns.
    std::vector<KdslValue> many;
    std::span<const KdslValue> view;
    if (e.kids.size() <= 3) {
      for (std::size_t i = 0; i < e.kids.size(); ++i) args[i] = eval(e.kids[i], slots);
      view = std::span<const KdslValue>(args, e.kids.size());
    } else {
      many.reserve(e.kids.size());
      for (const auto& kid : e.kids) many.push_back(eval(kid, slots));
      view = many;
    }
    return detail::fold_builtin(e.builtin, view);
  }

  [[gnu::noinline]] KdslValue eval_match(const Expr& e, std::vector<KdslValue>& slots) {
    // The scrutinee is evaluated once, while patterns are evaluated only as they are reached, so
    // those after the accepted one cost nothing.
    const KdslValue v = eval(e.kids[0], slots);
    for (const MatchArm& arm : e.arms) {
      bool matched = false;
      for (const Pattern& p : arm.patterns) {
        if (p.kind == Pattern::Kind::Wildcard) {
          matched = true;
        } else if (p.kind == Pattern::Kind::Value) {
          matched = equal(eval(p.value, slots), v);
        } else {
          const double lo = to_number(eval(p.value, slots));
          const double hi = to_number(eval(p.hi, slots));
          const double x = to_number(v);
          // 1..3 accepts 1 and 2.9 but not 3, which 1..=3 does accept. A NaN, or a range whose low
          // end exceeds its high end, accepts nothing; unlike a for loop, a range here does not
          // run downwards.
          matched = lo <= x && (p.inclusive ? x <= hi : x < hi);
        }
        if (matched) break;
      }
      if (!matched) continue;
      // A false guard moves on to the next arm instead of ending the match.
      if (arm.guard && !to_bool(eval(*arm.guard, slots))) continue;
      return eval(arm.result, slots);
    }
    fault("non-exhaustive match expression");
  }

  const VellixKProgram& prog_;
  const VellixKContext& ctx_;
  HintSet& hints_;
  KdslTrace* trace_;
  std::uint64_t steps_ = 0;
  std::uint64_t trace_list_nodes_ = 0;
  std::uint32_t depth_ = 0;
};

}  // namespace

std::string_view hint_field_name(HintTarget t) { return kFieldNames[static_cast<std::size_t>(t)]; }

// An empty result means the target was not set, which differs from a stored 0. The generic lambda
// widens the bool, 8-bit and 32-bit fields alike, so use_2ce = true reads as 1.
std::optional<std::uint32_t> HintSet::hard(HintTarget t) const {
  auto widen = [](const auto& o) -> std::optional<std::uint32_t> {
    if (!o) return std::nullopt;
    return static_cast<std::uint32_t>(*o);
  };
  switch (t) {
    case HintTarget::U2: return widen(use_2ce);
    case HintTarget::Wg: return widen(workgroup);
    case HintTarget::Kl: return widen(lanes);
    case HintTarget::Ch: return widen(channel_stride);
    case HintTarget::Algo: return widen(algo);
    case HintTarget::Midk: return widen(midk_mode);
    case HintTarget::Bottomk: return widen(bottomk_mode);
    case HintTarget::Ctile: return widen(compaction_tile);
    case HintTarget::TileCols: return widen(tile_cols);
    case HintTarget::Radix: return widen(radix);
    case HintTarget::Segments: return widen(segments);
  }
  return std::nullopt;
}

std::expected<HintSet, EvalFault> run_program(const VellixKProgram& program, const VellixKContext& ctx,
                                              KdslTrace* trace) {
  HintSet hints;
  try {
    std::vector<KdslValue> slots(program.slot_count);
    Evaluator ev(program, ctx, hints, trace);
    // The returned Flow is dropped: a Break or Continue that got this far would simply end the
    // program's statement list.
    ev.exec(program.statements, slots);
  } catch (const detail::Fault& f) {
    // Hints gathered before the fault are discarded, but the caller's trace keeps the events
    // recorded up to that point.
    return std::unexpected(EvalFault{f.message});
  }
  return hints;
}

VellixKResult<HintSet> vellixk_eval(std::string_view program, const VellixKContext& ctx) {
  auto prog = vellixk_parse(program);
  if (!prog) return std::unexpected(std::move(prog.error()));
  auto hints = run_program(*prog, ctx, nullptr);
  // A run fails with a bare EvalFault, so it is wrapped in the variant that parse failures share;
  // is_fault can then tell the two apart.
  if (!hints) return std::unexpected(VellixKError{std::move(hints.error())});
  return std::move(*hints);
}

VellixKResult<TracedHints> vellixk_eval_with_trace(std::string_view program, const VellixKContext& ctx,
                                                   std::size_t max_events) {
  auto prog = vellixk_parse(program);
  if (!prog) return std::unexpected(std::move(prog.error()));
  TracedHints out;
  out.trace.max_events = max_events == 0 ? 1 : max_events;
  auto hints = run_program(*prog, ctx, &out.trace);
  // The trace is a member of out, so a faulting run returns the fault alone, without its events.
  if (!hints) return std::unexpected(VellixKError{std::move(hints.error())});
  out.hints = std::move(*hints);
  return out;
}

}  // namespace qn::kdsl
