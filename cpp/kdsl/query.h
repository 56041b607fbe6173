// The metric query language:
//   select [column {, column}] [where condition {[and] condition}]
//          [order by column [asc | desc]] [limit count]
// parsed into a QueryPlan and run over rows of named metric values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kdsl/error.h"

namespace qn::kdsl {

struct QueryToken {
  std::string text;  // lower-cased
  std::size_t pos = 0;
};

enum class QueryOp : std::uint8_t { Eq, Ne, Gt, Lt, Ge, Le };

struct QueryCondition {
  std::string column;
  QueryOp op = QueryOp::Eq;
  double value = 0.0;
};

struct QueryOrder {
  std::string column;
  bool descending = true;
};

// Column name to value, in ascending byte order of the names.
using MetricRow = std::map<std::string, double>;

// Splits a query text into lower-cased tokens with their byte positions.
std::vector<QueryToken> tokenize_query(std::string_view text);

struct QueryPlan {
  std::optional<std::uint64_t> limit;
  std::vector<std::string> columns;  // empty: every column
  std::vector<QueryCondition> conditions;
  std::optional<QueryOrder> order;

  // Always fails with the Parse variant.
  static KdslResult<QueryPlan> parse(std::string_view text);

  // Filter, order (stable; NaN order values go after every number in either
  // direction), limit, then project.
  std::vector<MetricRow> execute(std::span<const MetricRow> rows) const;
};

}  // namespace qn::kdsl
