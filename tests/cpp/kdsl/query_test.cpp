/*
 * Checks the small query language over metric rows: splitting into tokens, parsing with error
 * offsets, and execution as filter, sort, limit and column choice. Most tests go through one
 * helper that parses a query, runs the plan and prints either the rows or the error message, so
 * both outcomes compare as plain strings. The token test calls the tokenizer directly. The last
 * two tests bring their own rows to pin equality and NaN ordering at their edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kdsl/query.h"
#include "kdsl_test_util.h"

namespace qn::kdsl {
namespace {

// Columns print in the row's own iteration order, which the expected strings show to be
// alphabetical (item, rank, score) whatever order the query or the initializer used. A row without
// columns still prints "{}", so only an empty result gives an empty string.
std::string show_rows(const std::vector<MetricRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += " | ";
    std::string r;
    for (const auto& [k, v] : row) {
      if (!r.empty()) r += ' ';
      r += k + "=" + testing::num(v);
    }
    out += "{" + r + "}";
  }
  return out;
}

std::string run(std::string_view query, const std::vector<MetricRow>& rows) {
  auto plan = QueryPlan::parse(query);
  if (!plan) return plan.error().message();
  return show_rows(plan->execute(rows));
}

// Items 3 and 5 tie on score, and items 1 and 5 tie on rank, so the sort cases also show whether
// ties keep row order. They do in both directions: descending score still lists 3 before 5, so it
// is not a reversed ascending sort.
const std::vector<MetricRow>& items() {
  static const std::vector<MetricRow> rows = {
      {{"item", 1}, {"score", 0.4}, {"rank", 1}},
      {{"item", 2}, {"score", 0.9}, {"rank", 2}},
      {{"item", 3}, {"score", 0.7}, {"rank", 0}},
      {{"item", 4}, {"score", 0.95}, {"rank", 5}},
      {{"item", 5}, {"score", 0.7}, {"rank", 1}},
  };
  return rows;
}

struct QueryCase {
  std::string query;
  std::string expected;
};

// In the first full query, score >= 0.5 and rank < 3 leave items 2, 3 and 5; ORDER BY without a
// direction is descending, giving 0.9, 0.7, 0.7; the limit then keeps 2 and 3. Sorting and
// filtering may use columns that are not selected.
TEST(MetricQuery, Execution) {
  // Clauses have a fixed order, and text after the last one that fits is ignored without an error:
  // "limit 2 order by score" does not sort, and "asc garbage limit 1" returns all five rows. The
  // word and is optional between conditions, and a semicolon counts as a blank. A missing column
  // compares as 0 in a condition but is left out of the output.
  const QueryCase cases[] = {
      {"", show_rows(items())},
      {"select", show_rows(items())},
      {"SELECT score, item WHERE score >= 0.5 AND rank < 3 ORDER BY score LIMIT 2",
       "{item=2 score=0.9} | {item=3 score=0.7}"},
      {"select * where score > 0.9", "{item=4 rank=5 score=0.95}"},
      {"select item, * where score>0.9", "{item=4 rank=5 score=0.95}"},
      {"select item order by score asc", "{item=1} | {item=3} | {item=5} | {item=2} | {item=4}"},
      {"select item order by score", "{item=4} | {item=2} | {item=3} | {item=5} | {item=1}"},
      {"select item order by score desc limit 3", "{item=4} | {item=2} | {item=3}"},
      {"select item where score != 0.7 rank <= 1", "{item=1}"},
      {"select item;where;score=0.7", "{item=3} | {item=5}"},
      {"select item limit 0", ""},
      {"select item limit +2", "{item=1} | {item=2}"},
      {"select item limit 18446744073709551615", "{item=1} | {item=2} | {item=3} | {item=4} | {item=5}"},
      {"select item order by score limit 1 where score > 5", "{item=4}"},
      {"select item order by rank asc order by item", "{item=3} | {item=1} | {item=5} | {item=2} | {item=4}"},
      {"select item limit 2 order by score", "{item=1} | {item=2}"},
      {"select item order by score asc garbage limit 1", "{item=1} | {item=3} | {item=5} | {item=2} | {item=4}"},
      {"select missing", "{} | {} | {} | {} | {}"},
      {"select ITEM where RANK = 0", "{item=3}"},
      {"select item where missing = 0 and missing <= 0", show_rows({{{"item", 1}}, {{"item", 2}}, {{"item", 3}},
                                                                    {{"item", 4}}, {{"item", 5}}})},
      {"select item where score > -inf and score < +Infinity rank != nan", ""},
      {"select item where score < 1e0 and score >= 9E-1", "{item=2} | {item=4}"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.query, items()), c.expected) << "query: " << c.query;
}

// An unsupported operator is reported only after its value has been read: in "select where score
// <> 1" the operator is at 19 and the error at 23, the end of the text. A bad number is reported
// at its own start. The limit must fit 64 bits unsigned, so 18446744073709551616 fails while one
// less is accepted.
TEST(MetricQuery, ParseErrors) {
  const QueryCase cases[] = {
      {"where score > 1", "parse error at pos 0"},
      {"  selec", "parse error at pos 2"},
      {"select where score >", "parse error at pos 20"},
      {"select where score", "parse error at pos 18"},
      {"select where score > high", "parse error at pos 21"},
      {"select where score > 1.5.2", "parse error at pos 21"},
      {"select where score > e5", "parse error at pos 21"},
      {"select where score > 1e", "parse error at pos 21"},
      {"select where score == 1 limit 3", "parse error at pos 24"},
      {"select where score <> 1", "parse error at pos 23"},
      {"select where score ~ 1 and x > 2", "parse error at pos 23"},
      {"select order by", "parse error at pos 15"},
      {"select order", "parse error at pos 12"},
      {"select order score", "parse error at pos 13"},
      {"select limit", "parse error at pos 12"},
      {"select limit -1", "parse error at pos 13"},
      {"select limit 1.5", "parse error at pos 13"},
      {"select limit +", "parse error at pos 13"},
      {"select limit 18446744073709551616", "parse error at pos 13"},
      {"select order by score limit x", "parse error at pos 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.query, items()), c.expected) << "query: " << c.query;
}

TEST(MetricQuery, Tokens) {
  struct TokCase {
    std::string text;
    std::string expected;
  };
  // Words are lowercased, two-character operators win over single ones, and a minus sign sticks to
  // its number. Positions are byte offsets into the source. Bytes above ASCII are widened one at a
  // time, so the two bytes C3 A9 come out as four.
  const TokCase cases[] = {
      {"score>=0.5", "score@0 >=@5 0.5@7"},
      {"a=-1", "a@0 =@1 -1@2"},
      {"a==b<>c,d!=e,=f", "a@0 ==@1 b@3 <>@4 c@6 ,@7 d@8 !=@9 e@11 ,@12 =@13 f@14"},
      {"SeLeCt;X\tY", "select@0 x@7 y@9"},
      {"<", "<@0"},
      {"\xC3\xA9", "\xC3\x83\xC2\xA9@0"},
  };
  for (const auto& c : cases) {
    std::string out;
    for (const auto& t : tokenize_query(c.text)) {
      if (!out.empty()) out += ' ';
      out += t.text + "@" + std::to_string(t.pos);
    }
    EXPECT_EQ(out, c.expected) << "text: " << c.text;
  }
}

// A gap of 2^-52 still counts as equal to 1, a gap of 2^-51 does not. Row 3 spells its column A;
// the query's name is lowercase and row keys are matched exactly, so the column is missing, reads
// as 0 and differs from 1.
TEST(MetricQuery, EqualityUsesAbsoluteEpsilon) {
  const std::vector<MetricRow> rows = {
      {{"a", 1.0000000000000002}, {"id", 1}},
      {{"a", 1.0000000000000004}, {"id", 2}},
      {{"A", 1.0}, {"id", 3}},
  };
  EXPECT_EQ(run("select id where a = 1", rows), "{id=1}");
  EXPECT_EQ(run("select id where a != 1", rows), "{id=2} | {id=3}");
}

// NaN rows come last in both directions and keep their own order, 1 before 3. A bare < on doubles
// would not do, since NaN breaks the strict weak ordering that standard sorts require.
TEST(MetricQuery, NaNOrdersAfterEveryNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<MetricRow> rows = {
      {{"id", 1}, {"s", nan}}, {{"id", 2}, {"s", 2}}, {{"id", 3}, {"s", nan}}, {{"id", 4}, {"s", 1}},
      {{"id", 5}, {"s", 3}},
  };
  EXPECT_EQ(run("select id order by s", rows), "{id=5} | {id=2} | {id=4} | {id=1} | {id=3}");
  EXPECT_EQ(run("select id order by s asc", rows), "{id=4} | {id=2} | {id=5} | {id=1} | {id=3}");
  // NaN fails every comparison, != included.
  EXPECT_EQ(run("select id where s != 2", rows), "{id=4} | {id=5}");
}

}  // namespace
}  // namespace qn::kdsl
