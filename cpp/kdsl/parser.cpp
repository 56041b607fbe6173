// Recursive-descent parser over the token list, one token of look-ahead.
// Failures unwind by exception inside this file and leave it as values.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kdsl/program.h"
#include "kdsl/value_rules.h"
#include "util/stack_room.h"

namespace qn::kdsl {

namespace {

// The order must match HintTarget, because take_target casts the index found here to the enum:
// "algo" at index 4 becomes HintTarget::Algo. hint_target_word indexes the same table the other
// way.
constexpr std::string_view kHintWords[] = {"u2", "wg", "kl", "ch", "algo", "midk",
                                          "bottomk", "ctile", "tile_cols", "radix", "segments"};
// The order must match ContextVar, since parse_name casts the index. A word added here also
// becomes unusable as a variable, parameter or function name.
constexpr std::string_view kContextNames[] = {"r", "c", "k", "sg", "sgc", "kc", "tile_cols", "radix", "segments"};
constexpr std::string_view kBuiltinNames[] = {"log2", "sel", "clamp", "min", "max", "abs", "floor",
                                             "ceil", "round", "sqrt", "pow", "len", "sum"};

// Index 0 is a valid hit, so callers test the sign of the result, not whether it is zero.
template <std::size_t N>
int find_word(const std::string_view (&table)[N], std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == word) return static_cast<int>(i);
  }
  return -1;
}

struct ParseFail {
  KdslError error;
};

using Tok = KdslTokenKind;

// Walks the token list through idx_, which moves forward only. Statements call parse_expr, and
// each precedence level calls the next tighter one. Names are resolved as they are met, so a
// variable or function must be defined before its use. An instance serves one parse: run moves the
// results out, and a thrown failure leaves the state half changed.
class Parser {
 public:
  // Opens the top-level scope, because declare and lookup work on scopes_ and declare needs a back
  // element.
  Parser(std::vector<KdslToken> tokens, std::size_t text_len) : toks_(std::move(tokens)), text_len_(text_len) {
    scopes_.emplace_back();
  }

  // Function definitions are accepted at this level alone; inside a block, "fn" reaches the
  // default case of parse_statement and fails. The semicolon after a statement is optional, but a
  // second one in a row fails as a statement with no target word.
  VellixKProgram run() {
    VellixKProgram prog;
    while (!at_end()) {
      if (cur_is(Tok::Fn)) {
        parse_function();
        continue;
      }
      prog.statements.push_back(parse_statement());
      if (cur_is(Tok::Semicolon)) ++idx_;
    }
    prog.slot_names = std::move(slot_names_);
    // Read from the program's vector, since slot_names_ has just been moved from. The count covers
    // every declaration outside functions, including those in blocks that have closed.
    prog.slot_count = prog.slot_names.size();
    prog.functions = std::move(functions_);
    return prog;
  }

 private:
  // ---- token helpers ------------------------------------------------------
  bool at_end() const { return idx_ >= toks_.size(); }
  const KdslToken* cur() const { return at_end() ? nullptr : &toks_[idx_]; }
  bool cur_is(Tok k) const { return !at_end() && toks_[idx_].kind == k; }
  std::size_t cur_pos() const { return at_end() ? text_len_ : toks_[idx_].pos; }
  // Gives the start of the last taken token, not its end.
  std::size_t prev_pos() const { return idx_ == 0 ? 0 : toks_[idx_ - 1].pos; }

  [[noreturn]] static void fail_token() { throw ParseFail{KdslError::token()}; }
  [[noreturn]] static void fail_at(std::size_t pos) { throw ParseFail{KdslError::parse(pos)}; }

  // The reference points into toks_, which is not changed after construction, so callers may keep
  // it while they read further tokens.
  const KdslToken& take() {
    if (at_end()) fail_token();
    return toks_[idx_++];
  }
  void expect(Tok k) {
    if (take().kind != k) fail_token();
  }

  // Guards recursion into a nested construct: past the nesting bound, or
  // where the thread's stack has no room for another level.
  struct Nest {
    // Counts first, then checks, so level 256 passes and level 257 fails. For example, "let x =
    // ((1))" reaches level 3, one for each parse_expr call. When this throws, the destructor does
    // not run and the count stays raised, which has no effect because the failure ends the parse.
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > kMaxNesting || util::stack_room() < util::kStackReserve) fail_at(p_.cur_pos());
    }
    ~Nest() { --p_.nesting_; }
    // A copy would lower the count a second time on destruction.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& p_;
  };

  // ---- names and scopes ---------------------------------------------------
  using Scope = std::unordered_map<std::string, std::size_t>;

  // The slot is the name's index in slot_names_, which keeps names after their scope closes, so
  // slots are not reused. Shadowing an outer variable is allowed and takes a new slot: "a" at top
  // level and "a" in a block get slots 0 and 1. A duplicate in the same scope fails at the token
  // after the text read so far.
  std::size_t declare(const std::string& name) {
    if (is_reserved_name(name) || scopes_.back().contains(name)) fail_at(cur_pos());
    const std::size_t slot = slot_names_.size();
    slot_names_.push_back(name);
    scopes_.back().emplace(name, slot);
    return slot;
  }

  // Searches from the innermost scope outwards, so a shadowing variable wins.
  std::optional<std::size_t> lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return std::nullopt;
  }

  HintTarget take_target() {
    const KdslToken& t = take();
    if (t.kind != Tok::Ident) fail_token();
    const int code = find_word(kHintWords, t.text);
    if (code < 0) fail_token();
    return static_cast<HintTarget>(code);
  }

  // ---- folded operands ----------------------------------------------------
  FoldedExpr folded() {
    FoldedExpr f;
    f.expr = parse_expr();
    // Stays empty when the expression has no parse-time value; a Fault thrown while folding or
    // evaluating passes up to vellixk_parse.
    f.constant = detail::const_eval(f.expr);
    return f;
  }
  FoldedWeight folded_weight() {
    FoldedWeight f;
    f.expr = parse_expr();
    if (auto c = detail::const_eval(f.expr)) f.constant = static_cast<float>(detail::to_number(*c));
    return f;
  }
  FoldedCondition folded_condition() {
    FoldedCondition f;
    f.expr = parse_expr();
    if (auto c = detail::const_eval(f.expr)) f.constant = detail::to_bool(*c);
    return f;
  }

  // ---- statements ---------------------------------------------------------
  Stmt parse_statement() {
    const KdslToken* t = cur();
    if (t == nullptr) fail_token();
    Stmt s;
    switch (t->kind) {
      case Tok::Soft: {
        ++idx_;
        s.kind = Stmt::Kind::Soft;
        expect(Tok::LParen);
        s.target = take_target();
        expect(Tok::Comma);
        s.value = folded();
        expect(Tok::Comma);
        s.weight = folded_weight();
        expect(Tok::Comma);
        s.condition = folded_condition();
        expect(Tok::RParen);
        return s;
      }
      case Tok::Let: {
        ++idx_;
        s.kind = Stmt::Kind::Let;
        const KdslToken& name = take();
        if (name.kind != Tok::Ident) fail_token();
        expect(Tok::Assign);
        // The value is parsed before the name is declared, so "let x = x + 1" in a block reads the
        // outer x, and fails if there is none.
        s.value = folded();
        s.slot = declare(name.text);
        return s;
      }
      case Tok::Set: {
        ++idx_;
        s.kind = Stmt::Kind::Set;
        const KdslToken& name = take();
        if (name.kind != Tok::Ident) fail_token();
        auto slot = lookup(name.text);
        // Assignment needs an existing variable and writes to the slot of the nearest one, which
        // may belong to an enclosing block.
        if (!slot) fail_at(name.pos);
        s.slot = *slot;
        expect(Tok::Assign);
        s.value = folded();
        return s;
      }
      case Tok::If: return parse_if();
      case Tok::While: {
        ++idx_;
        s.kind = Stmt::Kind::While;
        s.condition = folded_condition();
        // A condition known to be true is refused even if the body has a break. An empty constant
        // does not compare equal to true, so conditions that depend on run-time values pass.
        if (s.condition.constant == true) fail_at(prev_pos());
        // Raised around the body so that break and continue are accepted there, also inside nested
        // if blocks.
        ++loop_depth_;
        s.body = parse_block(nullptr);
        --loop_depth_;
        return s;
      }
      case Tok::For: {
        ++idx_;
        s.kind = Stmt::Kind::For;
        const KdslToken& var = take();
        if (var.kind != Tok::Ident) fail_token();
        expect(Tok::In);
        // Both bounds are parsed before the loop variable exists, so "for i in i..3" reads an
        // outer i.
        s.value = folded();
        const KdslToken& range = take();
        if (range.kind == Tok::DotDotEq) s.inclusive = true;
        else if (range.kind != Tok::DotDot) fail_token();
        s.end = folded();
        ++loop_depth_;
        // The variable is declared in the body's own scope. It ends with the loop, and a "let" of
        // the same name directly in the body fails as a duplicate.
        s.body = parse_block(&var.text, &s.slot);
        --loop_depth_;
        return s;
      }
      case Tok::Break:
      case Tok::Continue:
        if (loop_depth_ == 0) fail_at(t->pos);
        ++idx_;
        s.kind = t->kind == Tok::Break ? Stmt::Kind::Break : Stmt::Kind::Continue;
        return s;
      default: {
        // Whatever does not start with a statement keyword must be a hint of the form "wg: value";
        // an unknown first word fails in take_target.
        s.kind = Stmt::Kind::Hard;
        s.target = take_target();
        expect(Tok::Colon);
        s.value = folded();
        return s;
      }
    }
  }

  Stmt parse_if() {
    Nest nest(*this);  // else-if chains nest
    ++idx_;            // "if"
    Stmt s;
    s.kind = Stmt::Kind::If;
    s.condition = folded_condition();
    s.body = parse_block(nullptr);
    if (cur_is(Tok::Else)) {
      ++idx_;
      // An else-if becomes a single If statement in else_body and opens no scope of its own; its
      // branches open theirs.
      if (cur_is(Tok::If)) s.else_body.push_back(parse_if());
      else s.else_body = parse_block(nullptr);
    }
    return s;
  }

  // A braced block in a new scope; `loop_var` (with its slot written to
  // `loop_slot`) is declared first when given.
  std::vector<Stmt> parse_block(const std::string* loop_var, std::size_t* loop_slot = nullptr) {
    Nest nest(*this);
    expect(Tok::LBrace);
    scopes_.emplace_back();
    if (loop_var != nullptr) *loop_slot = declare(*loop_var);
    std::vector<Stmt> body;
    while (!cur_is(Tok::RBrace)) {
      if (at_end()) fail_token();
      body.push_back(parse_statement());
      if (cur_is(Tok::Semicolon)) ++idx_;
    }
    ++idx_;  // "}"
    // Ends the visibility of the block's names, while their slots remain in slot_names_.
    scopes_.pop_back();
    return body;
  }

  // ---- function definitions -----------------------------------------------
  void parse_function() {
    ++idx_;  // "fn"
    const KdslToken& name = take();
    if (name.kind != Tok::Ident) fail_token();
    // Functions and variables live in separate maps, so a function may share its name with a
    // variable but not with another function.
    if (is_reserved_name(name.text) || function_map_.contains(name.text)) fail_at(name.pos);
    expect(Tok::LParen);
    std::vector<std::string> params;
    std::unordered_set<std::string_view> seen;  // views into the token list, which outlives the loop
    if (cur_is(Tok::RParen)) {
      ++idx_;
    } else {
      while (true) {
        const KdslToken& p = take();
        if (p.kind != Tok::Ident) fail_token();
        if (is_reserved_name(p.text) || !seen.insert(p.text).second) fail_at(p.pos);
        params.push_back(p.text);
        // After a comma the loop demands another name, so "fn f(a,)" fails.
        if (cur_is(Tok::Comma)) {
          ++idx_;
          continue;
        }
        expect(Tok::RParen);
        break;
      }
    }
    expect(Tok::FatArrow);

    const std::size_t index = functions_.size();
    // The function is registered with its arity before its body is parsed, so a recursive call
    // such as "fn f(n) => f(n - 1);" finds the index and can have its argument count checked.
    function_map_.emplace(name.text, index);
    FunctionDef placeholder;
    placeholder.arity = params.size();
    functions_.push_back(std::move(placeholder));

    // The body sees its parameters, context names, builtins and functions
    // defined so far, but none of the top-level variables.
    auto saved_scopes = std::exchange(scopes_, std::vector<Scope>(1));
    // Starting from an empty name list gives the parameters slots 0, 1, 2 and so on in order, so a
    // Local slot in a body is the parameter's position.
    auto saved_names = std::exchange(slot_names_, {});
    auto saved_depth = std::exchange(loop_depth_, 0);
    // Cannot fail here, because reserved and repeated names were refused while the list was read.
    for (const auto& p : params) declare(p);
    Expr body = parse_expr();
    scopes_ = std::move(saved_scopes);
    slot_names_ = std::move(saved_names);
    loop_depth_ = saved_depth;

    FunctionDef& def = functions_[index];
    // Must come before the body is moved into the definition. With no parameters, the body may
    // have one fixed value, which is kept beside it.
    if (def.arity == 0) def.const_value = detail::const_eval(body);
    def.body = std::move(body);
    // Unlike after a statement, this semicolon is required.
    expect(Tok::Semicolon);
  }

  // ---- expressions --------------------------------------------------------
  Expr build(Expr node) {
    std::uint32_t h = 0;
    for (const auto& kid : node.kids) h = std::max(h, kid.height);
    for (const auto& arm : node.arms) {
      for (const auto& p : arm.patterns) h = std::max({h, p.value.height, p.hi.height});
      if (arm.guard) h = std::max(h, arm.guard->height);
      h = std::max(h, arm.result.height);
    }
    node.height = h + 1;
    // Catches long chains such as "r + c + r + ...", which are parsed in a loop and so do not
    // raise the nesting count, yet gain a level with each operator.
    if (node.height > kMaxExprHeight) fail_at(prev_pos());
    return detail::fold_expr(std::move(node));
  }

  Expr binary(BinaryOp op, Expr a, Expr b) {
    Expr e;
    e.kind = Expr::Kind::Binary;
    e.op = op;
    e.kids.reserve(2);
    e.kids.push_back(std::move(a));
    e.kids.push_back(std::move(b));
    return build(std::move(e));
  }

  // Writes through found only on a match, so callers may read their uninitialised op only after a
  // true result.
  bool cur_is_op(std::initializer_list<BinaryOp> ops, BinaryOp* found) const {
    if (at_end() || toks_[idx_].kind != Tok::Op) return false;
    for (auto o : ops) {
      if (toks_[idx_].op == o) {
        *found = o;
        return true;
      }
    }
    return false;
  }

  // Lowest precedence level. Parentheses, braces, lists, arguments and indexes all come back
  // through here, so this one guard bounds their nesting.
  Expr parse_expr() {
    Nest nest(*this);
    Expr left = parse_and();
    BinaryOp op;
    while (cur_is_op({BinaryOp::Or}, &op)) {
      ++idx_;
      left = binary(op, std::move(left), parse_and());
    }
    return left;
  }

  Expr parse_and() {
    Expr left = parse_cmp();
    BinaryOp op;
    while (cur_is_op({BinaryOp::And}, &op)) {
      ++idx_;
      left = binary(op, std::move(left), parse_cmp());
    }
    return left;
  }

  Expr parse_cmp() {
    Expr left = parse_add();
    BinaryOp op;
    // An if rather than a loop: comparisons do not chain. In "a < b < c" the second operator is
    // left unread and the caller fails on it.
    if (cur_is_op({BinaryOp::Lt, BinaryOp::Le, BinaryOp::Gt, BinaryOp::Ge, BinaryOp::Eq, BinaryOp::Ne}, &op)) {
      ++idx_;
      left = binary(op, std::move(left), parse_add());
    }
    return left;
  }

  // The loop makes operators of equal rank group to the left: "10 - 4 - 3" is (10 - 4) - 3, which
  // is 3.
  Expr parse_add() {
    Expr left = parse_mul();
    BinaryOp op;
    while (cur_is_op({BinaryOp::Add, BinaryOp::Sub}, &op)) {
      ++idx_;
      left = binary(op, std::move(left), parse_mul());
    }
    return left;
  }

  Expr parse_mul() {
    Expr left = parse_unary();
    BinaryOp op;
    while (cur_is_op({BinaryOp::Mul, BinaryOp::Div, BinaryOp::Rem}, &op)) {
      ++idx_;
      left = binary(op, std::move(left), parse_unary());
    }
    return left;
  }

  // A prefix applies to the operand with its indexes, so "-a[0]" negates the element. It binds
  // tighter than the binary operators, and prefixes may be stacked.
  Expr parse_unary() {
    const bool bang = cur_is(Tok::Bang);
    BinaryOp op;
    if (bang || cur_is_op({BinaryOp::Sub}, &op)) {
      // Stacked prefixes recurse without passing through parse_expr, so they need their own guard.
      Nest nest(*this);
      ++idx_;
      Expr e;
      e.kind = bang ? Expr::Kind::Not : Expr::Kind::Neg;
      e.kids.push_back(parse_unary());
      return build(std::move(e));
    }
    Expr base = parse_primary();
    // Each further index wraps the previous node, so "a[1][0]" takes element 0 of a[1].
    while (cur_is(Tok::LBracket)) {
      ++idx_;
      Expr index = parse_expr();
      expect(Tok::RBracket);
      Expr e;
      e.kind = Expr::Kind::Index;
      e.kids.reserve(2);
      e.kids.push_back(std::move(base));
      e.kids.push_back(std::move(index));
      base = build(std::move(e));
    }
    return base;
  }

  // An empty list is allowed, but a trailing comma fails because parse_expr then meets the closing
  // parenthesis.
  std::vector<Expr> parse_args() {
    expect(Tok::LParen);
    std::vector<Expr> args;
    if (cur_is(Tok::RParen)) {
      ++idx_;
      return args;
    }
    while (true) {
      args.push_back(parse_expr());
      if (cur_is(Tok::Comma)) {
        ++idx_;
        continue;
      }
      expect(Tok::RParen);
      return args;
    }
  }

  Expr parse_primary() {
    const KdslToken& t = take();
    switch (t.kind) {
      case Tok::Number: return Expr::make_number(t.number);
      case Tok::True: return Expr::make_bool(true);
      case Tok::False: return Expr::make_bool(false);
      case Tok::LParen: {
        Expr e = parse_expr();
        expect(Tok::RParen);
        return e;
      }
      // Braces around an expression group it just as parentheses do; they hold one expression and
      // no statements.
      case Tok::LBrace: {
        Expr e = parse_expr();
        expect(Tok::RBrace);
        return e;
      }
      case Tok::LBracket: {
        Expr e;
        e.kind = Expr::Kind::List;
        if (cur_is(Tok::RBracket)) {
          ++idx_;
          return build(std::move(e));
        }
        while (true) {
          e.kids.push_back(parse_expr());
          if (cur_is(Tok::Comma)) {
            ++idx_;
            continue;
          }
          expect(Tok::RBracket);
          return build(std::move(e));
        }
      }
      case Tok::Match: return parse_match();
      case Tok::Ident: return parse_name(t);
      default: fail_token();
    }
  }

  // Tries context names, builtins, functions followed by "(", then variables. The first two cannot
  // hide a variable, because declare refuses reserved names.
  Expr parse_name(const KdslToken& t) {
    const int ctx = find_word(kContextNames, t.text);
    if (ctx >= 0) {
      Expr e;
      e.kind = Expr::Kind::Context;
      e.context = static_cast<ContextVar>(ctx);
      return e;
    }
    const int builtin = find_word(kBuiltinNames, t.text);
    if (builtin >= 0) {
      Expr e;
      e.kind = Expr::Kind::Call;
      e.callee = Expr::CalleeKind::Builtin;
      e.builtin = static_cast<Builtin>(builtin);
      e.kids = parse_args();
      const std::size_t n = e.kids.size();
      // Checks argument counts at parse time: "min(a)" fails and "min(a, b)" passes. A new builtin
      // falls into the one-argument default unless it is given a case.
      const bool ok = [&] {
        switch (e.builtin) {
          case Builtin::Sel:
          case Builtin::Clamp: return n == 3;
          case Builtin::Min:
          case Builtin::Max: return n >= 2;
          case Builtin::Pow: return n == 2;
          default: return n == 1;
        }
      }();
      if (!ok) fail_at(cur_pos());
      return build(std::move(e));
    }
    auto fn = function_map_.find(t.text);
    // The parenthesis decides when a function and a variable share a name: "f(1)" calls, while a
    // bare "f" reads the variable.
    if (fn != function_map_.end() && cur_is(Tok::LParen)) {
      Expr e;
      e.kind = Expr::Kind::Call;
      e.callee = Expr::CalleeKind::User;
      e.function = fn->second;
      e.kids = parse_args();
      if (e.kids.size() != functions_[fn->second].arity) fail_at(cur_pos());
      return build(std::move(e));
    }
    if (auto slot = lookup(t.text)) {
      Expr e;
      e.kind = Expr::Kind::Local;
      e.slot = *slot;
      return e;
    }
    // A known function used without a call fails with a position, an unknown name with a plain
    // token failure.
    if (fn != function_map_.end()) fail_at(prev_pos());
    fail_token();
  }

  Pattern parse_pattern() {
    Pattern p;
    // The underscore arrives as an identifier, so it has to be tested before parse_expr would try
    // to resolve it as a name.
    if (!at_end() && toks_[idx_].kind == Tok::Ident && toks_[idx_].text == "_") {
      ++idx_;
      return p;  // Wildcard
    }
    p.value = parse_expr();
    if (cur_is(Tok::DotDot) || cur_is(Tok::DotDotEq)) {
      p.inclusive = cur_is(Tok::DotDotEq);
      ++idx_;
      p.kind = Pattern::Kind::Range;
      p.hi = parse_expr();
    } else {
      p.kind = Pattern::Kind::Value;
    }
    return p;
  }

  // The arms must end with one that contains a wildcard: a closing brace before it fails, and so
  // does another arm after it. The comma between arms is optional.
  Expr parse_match() {
    Nest nest(*this);
    Expr e;
    e.kind = Expr::Kind::Match;
    e.kids.push_back(parse_expr());
    expect(Tok::LBrace);
    bool wildcard_seen = false;
    while (true) {
      if (cur_is(Tok::RBrace)) {
        ++idx_;
        if (!wildcard_seen) fail_at(prev_pos());
        break;
      }
      if (wildcard_seen) fail_at(cur_pos());
      MatchArm arm;
      while (true) {
        arm.patterns.push_back(parse_pattern());
        // A wildcard among alternatives counts too, as in "1 | _".
        if (arm.patterns.back().kind == Pattern::Kind::Wildcard) wildcard_seen = true;
        if (!cur_is(Tok::Pipe)) break;
        ++idx_;
      }
      if (cur_is(Tok::If)) {
        ++idx_;
        arm.guard = parse_expr();
      }
      expect(Tok::FatArrow);
      arm.result = parse_expr();
      e.arms.push_back(std::move(arm));
      if (cur_is(Tok::Comma)) ++idx_;
    }
    return build(std::move(e));
  }

  std::vector<KdslToken> toks_;
  std::size_t idx_ = 0;
  std::size_t text_len_ = 0;
  std::vector<std::string> slot_names_;
  // Innermost scope last; parse_function swaps in a fresh stack while it parses a body.
  std::vector<Scope> scopes_;
  std::vector<FunctionDef> functions_;
  // Maps a name to its index in functions_, which is also what call nodes store.
  std::unordered_map<std::string, std::size_t> function_map_;
  std::size_t loop_depth_ = 0;
  std::size_t nesting_ = 0;
};

}  // namespace

std::string_view hint_target_word(HintTarget t) { return kHintWords[static_cast<std::size_t>(t)]; }
std::string_view builtin_name(Builtin b) { return kBuiltinNames[static_cast<std::size_t>(b)]; }
std::string_view context_var_name(ContextVar v) { return kContextNames[static_cast<std::size_t>(v)]; }

bool is_reserved_name(std::string_view name) {
  return find_word(kContextNames, name) >= 0 || find_word(kBuiltinNames, name) >= 0;
}

// Brings three kinds of failure into one result: lexer errors, ParseFail from the parser, and
// Fault from evaluating constants during the parse. The text length serves as the position for
// failures at the end of input.
VellixKResult<VellixKProgram> vellixk_parse(std::string_view text) {
  auto tokens = vellixk_tokenize(text);
  if (!tokens) return std::unexpected(VellixKError{tokens.error()});
  try {
    Parser parser(std::move(*tokens), text.size());
    return parser.run();
  } catch (const ParseFail& f) {
    return std::unexpected(VellixKError{f.error});
  } catch (const detail::Fault& f) {
    return std::unexpected(VellixKError{EvalFault{f.message}});
  }
}

}  // namespace qn::kdsl
