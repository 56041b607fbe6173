/*
 * Parses a small "select ... where ... order by ... limit" query and runs it over metric rows.
 * tokenize_query cuts the text into lower-cased tokens with byte offsets, QueryPlan::parse reads
 * them from left to right into a plan and reports errors at those offsets, and execute applies the
 * plan to copies of the rows. The clauses are accepted in that order only. Keywords and column
 * names are matched in lower case, so a row's column name must be lower-case to be found.
 */
#include "kdsl/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdlib>

#include "util/fmt_float.h"

namespace qn::kdsl {

namespace {

// Bytes are judged as single character codes, as in append_char: 0x85 is the next-line control and
// 0xA0 the no-break space.
bool is_separator(unsigned char b) { return (b >= 9 && b <= 13) || b == 32 || b == 0x85 || b == 0xA0 || b == ';'; }
bool is_operator_char(unsigned char b) { return b == '!' || b == ',' || b == '<' || b == '=' || b == '>'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends byte b as the character whose code is b (UTF-8 encoded), with
// ASCII letters lower-cased.
void append_char(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
  } else {
    // Two bytes cover the codes from 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

// Decimal float: sign? (inf | infinity | nan | digits with optional fraction
// and exponent). Token text is already lower-case.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  // The sign is removed by hand because from_chars does not accept a leading plus; it is applied
  // again at the end.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars stores no value when the number is out of range, as with "1e999", so the text,
  // whose form is already checked, goes to read_double_c instead.
  if (ec != std::errc() || ptr != body.data() + body.size()) {
    value = util::read_double_c(body);
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // The empty test is needed because all_of is true for an empty range, which is what a lone "+"
  // leaves. Signs, fractions and, below, values beyond 64 bits give no count.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<QueryOp> parse_op(std::string_view s) {
  if (s == "=") return QueryOp::Eq;
  if (s == "!=") return QueryOp::Ne;
  if (s == ">") return QueryOp::Gt;
  if (s == "<") return QueryOp::Lt;
  if (s == ">=") return QueryOp::Ge;
  if (s == "<=") return QueryOp::Le;
  return std::nullopt;
}

// An absolute tolerance: 0.1 + 0.2 equals 0.3 here, as they differ by about 5.6e-17. From 2
// upwards neighbouring doubles lie further apart than this, so only identical values match.
constexpr double kEqEpsilon = 2.220446049250313e-16;

bool holds(const QueryCondition& c, double v) {
  const double x = c.value;
  // NaN on either side fails each operator, including "!=".
  if (std::isnan(v) || std::isnan(x)) return false;
  switch (c.op) {
    case QueryOp::Eq: return std::fabs(v - x) <= kEqEpsilon;
    case QueryOp::Ne: return std::fabs(v - x) > kEqEpsilon;
    case QueryOp::Gt: return v > x;
    case QueryOp::Lt: return v < x;
    case QueryOp::Ge: return v >= x;
    case QueryOp::Le: return v <= x;
  }
  return false;
}

// A missing column reads as 0, so "where loss < 1" keeps rows that have no loss.
double value_of(const MetricRow& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? 0.0 : it->second;
}

}  // namespace

std::vector<QueryToken> tokenize_query(std::string_view text) {
  std::vector<QueryToken> out;
  QueryToken current;
  bool open = false;
  auto flush = [&] {
    if (open) out.push_back(std::move(current));
    // Resets the token after the move, so the next word starts with empty text.
    current = QueryToken{};
    open = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (is_separator(b)) {
      flush();
      continue;
    }
    if (is_operator_char(b)) {
      flush();
      QueryToken t;
      t.pos = i;
      t.text.push_back(static_cast<char>(b));
      if (i + 1 < text.size()) {
        const char next = text[i + 1];
        // Joins two-character operators, so "a>=5" gives "a", ">=" and "5" without spaces. A comma
        // stays on its own.
        if ((next == '=' && b != ',') || (b == '<' && next == '>')) {
          t.text.push_back(next);
          ++i;
        }
      }
      out.push_back(std::move(t));
      continue;
    }
    if (!open) {
      open = true;
      // The offset refers to the original text; the token's own text can be longer after
      // re-encoding.
      current.pos = i;
    }
    append_char(current.text, b);
  }
  flush();
  return out;
}

KdslResult<QueryPlan> QueryPlan::parse(std::string_view text) {
  const std::vector<QueryToken> toks = tokenize_query(text);
  const std::size_t n = text.size();
  QueryPlan plan;
  if (toks.empty()) return plan;
  if (toks[0].text != "select") return std::unexpected(KdslError::parse(toks[0].pos));

  std::size_t i = 1;
  auto at = [&](std::string_view word) { return i < toks.size() && toks[i].text == word; };
  auto pos_or_end = [&](std::size_t j) { return j < toks.size() ? toks[j].pos : n; };

  while (i < toks.size() && !at("where") && !at("order") && !at("limit")) {
    // Commas are skipped, not required, so "select a b" means the same as "select a, b". With no
    // names at all, execute returns whole rows.
    if (toks[i].text != ",") plan.columns.push_back(toks[i].text);
    ++i;
  }

  if (at("where")) {
    ++i;
    while (i < toks.size() && !at("order") && !at("limit")) {
      if (at("and")) {
        ++i;
        continue;
      }
      if (i + 2 >= toks.size()) return std::unexpected(KdslError::parse(n));
      // The value is checked before the operator, so if both are bad the error points at the
      // value.
      const auto value = parse_float(toks[i + 2].text);
      if (!value) return std::unexpected(KdslError::parse(toks[i + 2].pos));
      const auto op = parse_op(toks[i + 1].text);
      if (!op) return std::unexpected(KdslError::parse(pos_or_end(i + 3)));
      plan.conditions.push_back(QueryCondition{toks[i].text, *op, *value});
      i += 3;
    }
  }

  auto parse_limit = [&]() -> std::optional<KdslError> {
    ++i;  // "limit"
    if (i >= toks.size()) return KdslError::parse(n);
    const auto count = parse_count(toks[i].text);
    if (!count) return KdslError::parse(toks[i].pos);
    plan.limit = *count;
    ++i;
    return std::nullopt;
  };

  if (at("order")) {
    ++i;
    if (!at("by")) return std::unexpected(KdslError::parse(pos_or_end(i)));
    ++i;
    if (i >= toks.size()) return std::unexpected(KdslError::parse(n));
    // Descending unless "asc" follows.
    QueryOrder order{toks[i].text, true};
    ++i;
    if (at("asc")) {
      order.descending = false;
      ++i;
    } else if (at("desc")) {
      ++i;
    }
    plan.order = std::move(order);
    if (at("limit")) {
      if (auto err = parse_limit()) return std::unexpected(*err);
    }
    return plan;
  }
  if (at("limit")) {
    if (auto err = parse_limit()) return std::unexpected(*err);
  }
  return plan;
}

// The order of steps matters: sorting before the limit keeps the top rows, and projecting last
// lets filters and sorting use columns that are not selected.
std::vector<MetricRow> QueryPlan::execute(std::span<const MetricRow> rows) const {
  std::vector<MetricRow> out;
  for (const auto& row : rows) {
    // All conditions must hold; with none, every row is kept.
    const bool keep = std::all_of(conditions.begin(), conditions.end(),
                                  [&](const QueryCondition& c) { return holds(c, value_of(row, c.column)); });
    if (keep) out.push_back(row);
  }
  if (order) {
    const bool desc = order->descending;
    const std::string& col = order->column;
    std::stable_sort(out.begin(), out.end(), [&](const MetricRow& a, const MetricRow& b) {
      const double x = value_of(a, col);
      const double y = value_of(b, col);
      // Puts NaN last in both directions. Comparing it directly would break the consistent
      // ordering that stable_sort requires.
      if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
      return desc ? x > y : x < y;
    });
  }
  // The cast cannot lose bits, because the limit is already known to be below out.size().
  if (limit && *limit < out.size()) out.resize(static_cast<std::size_t>(*limit));
  const bool whole = columns.empty() || std::find(columns.begin(), columns.end(), "*") != columns.end();
  if (!whole) {
    for (auto& row : out) {
      MetricRow projected;
      for (const auto& col : columns) {
        auto it = row.find(col);
        // Selected columns that a row lacks are left out, not filled with 0, so a projected row
        // may be empty.
        if (it != row.end()) projected.insert(*it);
      }
      row = std::move(projected);
    }
  }
  return out;
}

}  // namespace qn::kdsl
