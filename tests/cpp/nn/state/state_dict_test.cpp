/*
 * Pins down the state-dict digest, the plain compatibility check, copy_overlap and the check
 * driven by key-map rules. Small tensors are built with t and z, passed to one of these functions,
 * and the result is compared with literal rows, counts or values. expect_rows and expect_counts
 * compare the two parts of a report, and mapped unwraps the key-map result before the same helpers
 * see it. The hash fields of a report are compared with state_dict_hash of the dict they cover.
 * The tests share no mutable state, so their order does not matter.
 */
#include "nn/state/state_dict.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/layout_ops.h"

namespace qn::nn {
namespace {

using tensor::Shape;
using tensor::Tensor;

// The values are given row by row, so t(2, 3, {1, 2, 3, 4, 5, 6}) has 4 at the start of its second
// row. value() insists on success, so v has to hold r * c values.
Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }
Tensor z(std::size_t r, std::size_t c) { return *Tensor::zeros(r, c); }
// Copies in storage order, not logical order: a 2x2 tensor of 1, 2, 3, 4 held column-major comes
// out as 1, 3, 2, 4.
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }
// The number is not padded, so the names do not sort by count: k10 comes before k2.
std::string numbered(char prefix, int i) {
  std::string s(1, prefix);
  s += std::to_string(i);
  return s;
}

using OptShape = std::optional<Shape>;
constexpr OptShape kNone = std::nullopt;

// One expected row: every field of an entry.
struct Row {
  // Rows are filled by position, so swapping two strings or two shapes would still compile. Keep
  // the field order in step with the literals in the tests.
  std::string name, status, source_name, transform;
  OptShape expected_shape, source_shape, original_source_shape;
};

void expect_rows(const StateDictCompatReport& report, const std::vector<Row>& rows) {
  // A fatal assertion in a helper leaves only the helper, and the calling test runs on. It still
  // has to be fatal here, because the loop below indexes report.entries by the length of rows.
  ASSERT_EQ(report.entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const StateDictCompatEntry& e = report.entries[i];
    EXPECT_EQ(e.name, rows[i].name);
    EXPECT_EQ(e.status, rows[i].status);
    EXPECT_EQ(e.source_name, rows[i].source_name);
    EXPECT_EQ(e.transform, rows[i].transform);
    EXPECT_EQ(e.expected_shape, rows[i].expected_shape);
    EXPECT_EQ(e.source_shape, rows[i].source_shape);
    EXPECT_EQ(e.original_source_shape, rows[i].original_source_shape);
  }
}

struct Counts {
  // Filled by position as well: {1, 3, 1, 2, false} means one match, three missing, one mismatch,
  // two extra and not compatible.
  std::uint64_t matched, missing, shape_mismatched, extra;
  bool compatible;
};

void expect_counts(const StateDictCompatReport& r, Counts c) {
  EXPECT_EQ(r.matched, c.matched);
  EXPECT_EQ(r.missing, c.missing);
  EXPECT_EQ(r.shape_mismatched, c.shape_mismatched);
  EXPECT_EQ(r.extra, c.extra);
  EXPECT_EQ(r.compatible, c.compatible);
}

// --- hash -------------------------------------------------------------------

TEST(StateDictHash, KnownDigests) {
  // Fixed digests catch a change in what is hashed or how it is printed, which a comparison of two
  // hashes from the same run would miss. The last two cases are equal as floats yet differ in
  // digest, so the sign of zero counts.
  struct Case {
    const char* what;
    StateDict state;
    const char* hash;
  };
  const Case cases[] = {
      {"empty", {}, "cbf29ce484222325"},
      {"one entry", {{"w", t(1, 1, {1.0f})}}, "b21e3b948702dcb7"},
      {"two entries", {{"b", t(1, 2, {0.5f, -2.0f})}, {"a", t(2, 1, {1.0f, 0.0f})}}, "889ec348fc390076"},
      {"positive zero", {{"w", t(1, 1, {0.0f})}}, "b06b209485911a56"},
      {"negative zero", {{"w", t(1, 1, {-0.0f})}}, "b06ba0948591f3d6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(state_dict_hash(c.state), c.hash);
  }
}

TEST(StateDictHash, IndependentOfInsertionOrder) {
  StateDict forward, backward;
  forward.emplace("a", t(2, 1, {1.0f, 0.0f}));
  forward.emplace("b", t(1, 2, {0.5f, -2.0f}));
  backward.emplace("b", t(1, 2, {0.5f, -2.0f}));
  backward.emplace("a", t(2, 1, {1.0f, 0.0f}));
  // Many names, so that the buckets of the two maps differ in order too.
  for (int i = 0; i < 40; ++i) forward.emplace(numbered('k', i), t(1, 1, {float(i)}));
  for (int i = 39; i >= 0; --i) backward.emplace(numbered('k', i), t(1, 1, {float(i)}));
  EXPECT_EQ(state_dict_hash(forward), state_dict_hash(backward));
}

TEST(StateDictHash, SeesNamesShapesValuesAndLayout) {
  // Each of the three comparisons below changes one thing against base: the name, then the shape
  // with the same four values, then the last value.
  const std::string base = state_dict_hash({{"w", t(2, 2, {1, 2, 3, 4})}});
  EXPECT_NE(state_dict_hash({{"v", t(2, 2, {1, 2, 3, 4})}}), base);
  EXPECT_NE(state_dict_hash({{"w", t(1, 4, {1, 2, 3, 4})}}), base);
  EXPECT_NE(state_dict_hash({{"w", t(2, 2, {1, 2, 3, 5})}}), base);
  // The same logical values in column-major storage hash alike.
  const Tensor col = *tensor::to_layout(t(2, 2, {1, 2, 3, 4}), tensor::Layout::col_major());
  // Guards the next comparison: if to_layout had left the storage in row order, equal digests
  // would say nothing about layout.
  ASSERT_EQ(values(col), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(state_dict_hash({{"w", col}}), base);
  // A shape that is not square catches a mix-up of rows and columns that 2x2 could hide. The
  // storage here is 1, 4, 2, 5, 3, 6, and the digest still has to match that of 1 to 6 stored by
  // rows.
  const Tensor wide = *tensor::to_layout(t(2, 3, {1, 2, 3, 4, 5, 6}), tensor::Layout::col_major());
  EXPECT_EQ(state_dict_hash({{"w", wide}}), state_dict_hash({{"w", t(2, 3, {1, 2, 3, 4, 5, 6})}}));
}

TEST(StateDictHash, PrefixNameSortsFirst) {
  // "a" < "ab" < "b": moving the value between names that sort differently
  // changes the digest, while the two maps that differ only in build order agree.
  StateDict one{{"ab", t(1, 1, {1})}, {"a", t(1, 1, {2})}};
  StateDict two{{"a", t(1, 1, {2})}, {"ab", t(1, 1, {1})}};
  EXPECT_EQ(state_dict_hash(one), state_dict_hash(two));
  // Swaps the two values under the same names, so only the pairing of name and value differs.
  EXPECT_NE(state_dict_hash(one), state_dict_hash({{"ab", t(1, 1, {2})}, {"a", t(1, 1, {1})}}));
}

// --- plain check -----------------------------------------------------------

TEST(StateDictCompat, ReportsEveryStatusInNameOrder) {
  // Listed as c, a, b so that sorted rows cannot come from the order of listing. y and z occur
  // only in given: they get no row and show up only as extra = 2.
  const StateDict expected{{"c", z(1, 1)}, {"a", z(2, 2)}, {"b", z(2, 2)}};
  const StateDict given{{"a", z(2, 2)}, {"b", z(2, 3)}, {"z", z(1, 1)}, {"y", z(1, 1)}};
  const StateDictCompatReport r = check_state_dict_compat(expected, given);
  expect_rows(r, {
                     {"a", "matched", "a", "identity", Shape{2, 2}, Shape{2, 2}, Shape{2, 2}},
                     {"b", "shape_mismatch", "b", "identity", Shape{2, 2}, Shape{2, 3}, Shape{2, 3}},
                     {"c", "missing_source", "c", "identity", Shape{1, 1}, kNone, kNone},
                 });
  expect_counts(r, {1, 1, 1, 2, false});
  EXPECT_EQ(r.source_hash, state_dict_hash(given));
  // In the plain check this digest covers the whole given dict, here with the mismatched b and the
  // extras y and z, and not just the matched a.
  EXPECT_EQ(r.matched_subset_hash, r.source_hash);
}

TEST(StateDictCompat, Verdicts) {
  struct Case {
    const char* what;
    StateDict expected, given;
    Counts counts;
  };
  // A missing or mismatched entry makes the verdict false, while extra has no say in it. An empty
  // expected side therefore counts as compatible, with or without entries in given.
  const Case cases[] = {
      {"extra entries do not matter", {{"a", z(2, 2)}}, {{"a", z(2, 2)}, {"z", z(1, 1)}}, {1, 0, 0, 1, true}},
      {"shape mismatch", {{"a", z(2, 2)}}, {{"a", z(2, 3)}}, {0, 0, 1, 0, false}},
      {"empty given", {{"a", z(2, 2)}, {"b", z(1, 1)}}, {}, {0, 2, 0, 0, false}},
      {"empty expected", {}, {{"a", z(2, 2)}}, {0, 0, 0, 1, true}},
      {"both empty", {}, {}, {0, 0, 0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StateDictCompatReport r = check_state_dict_compat(c.expected, c.given);
    expect_counts(r, c.counts);
    // There is one row per expected entry, matched or not, so extras must not lengthen the list.
    EXPECT_EQ(r.entries.size(), c.expected.size());
    EXPECT_EQ(r.source_hash, state_dict_hash(c.given));
    EXPECT_EQ(r.matched_subset_hash, state_dict_hash(c.given));
  }
}

TEST(StateDictCompat, EqualInputsGiveEqualReports) {
  StateDict e1, e2;
  for (int i = 0; i < 30; ++i) e1.emplace(numbered('p', i), z(1, 1));
  for (int i = 29; i >= 0; --i) e2.emplace(numbered('p', i), z(1, 1));
  const StateDict given{{"p3", z(1, 1)}};
  const auto r1 = check_state_dict_compat(e1, given);
  const auto r2 = check_state_dict_compat(e2, given);
  ASSERT_EQ(r1.entries.size(), r2.entries.size());
  for (std::size_t i = 0; i < r1.entries.size(); ++i) {
    EXPECT_EQ(r1.entries[i].name, r2.entries[i].name);
    // Strict less-than shows both that the names are sorted and that none is repeated. The first
    // row has no neighbour to compare with.
    if (i > 0) {
      EXPECT_LT(r1.entries[i - 1].name, r1.entries[i].name);
    }
  }
}

// --- copy_overlap ----------------------------------------------------------

TEST(StateDictCopyOverlap, CopiesTheTopLeftBlockIntoZeros) {
  struct Case {
    const char* what;
    Tensor source;
    std::size_t rows, cols;
    std::vector<float> want;
  };
  // In the grow case the value 3 moves from index 2, the start of row 1 at width 2, to index 3,
  // the start of row 1 at width 3, so the block cannot be copied in one run. The column-major
  // source is stored as 1, 4, 2, 5, 3, 6 and must still give 1, 2, 4, 5, so the copy goes by
  // logical position. An empty source or target is valid input, not an error.
  const Case cases[] = {
      {"grow", t(2, 2, {1, 2, 3, 4}), 3, 3, {1, 2, 0, 3, 4, 0, 0, 0, 0}},
      {"shrink", t(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 2, 2, {1, 2, 5, 6}},
      {"wider, shorter", t(3, 1, {1, 2, 3}), 2, 3, {1, 0, 0, 2, 0, 0}},
      {"col-major source", *tensor::to_layout(t(2, 3, {1, 2, 3, 4, 5, 6}), tensor::Layout::col_major()), 2, 2,
       {1, 2, 4, 5}},
      {"empty source", z(0, 0), 1, 2, {0, 0}},
      {"empty target", t(1, 1, {7}), 0, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = copy_overlap(c.source, c.rows, c.cols);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->shape(), (Shape{c.rows, c.cols}));
    EXPECT_TRUE(out->layout().is_row_major());
    EXPECT_EQ(values(*out), c.want);
    // The result has its own storage and never aliases the source, in contrast to the identity
    // rule of the key-map check.
    EXPECT_NE(out->storage_id(), c.source.storage_id());
  }
}

// --- key-map check ---------------------------------------------------------

using Rules = std::vector<KeyMapRule>;

// Reports failure with EXPECT because fatal gtest assertions need a function that returns void.
// After a failure the caller gets an empty mapping and keeps running, so check a size before
// indexing entries.
StateDictMapping mapped(const StateDict& expected, const StateDict& checkpoint, const Rules& rules) {
  auto r = check_state_dict_compat_with_key_map(expected, checkpoint, rules);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : StateDictMapping{};
}

TEST(StateDictKeyMap, EveryStatusWithRuleRowsThenMissingRuleRowsByName) {
  const StateDict expected{{"w", z(2, 3)}, {"b", z(1, 3)}, {"m", z(1, 1)}, {"d", z(2, 2)}, {"c", z(1, 1)}};
  const StateDict checkpoint{{"W", t(3, 2, {1, 2, 3, 4, 5, 6})}, {"B", z(1, 2)}, {"S", z(4, 4)}, {"unused", z(1, 1)}};
  // A rule gives source name, target name and transform. Rows follow the order of the rules, and
  // expected names without a rule come after them in name order, c before d. Bogus causes no error
  // because it is never applied: one rule has an unknown target, the other an absent source.
  const Rules rules{
      {"W", "w", "transpose"},
      {"B", "b", "identity"},
      {"S", "nowhere", "Bogus"},
      {"gone", "m", "Bogus"},
  };
  const StateDictMapping m = mapped(expected, checkpoint, rules);
  expect_rows(m.report, {
                            {"w", "matched", "W", "transpose", Shape{2, 3}, Shape{2, 3}, Shape{3, 2}},
                            {"b", "shape_mismatch", "B", "identity", Shape{1, 3}, Shape{1, 2}, Shape{1, 2}},
                            {"nowhere", "unexpected_target", "S", "Bogus", kNone, Shape{4, 4}, Shape{4, 4}},
                            {"m", "missing_source", "gone", "Bogus", Shape{1, 1}, kNone, kNone},
                            {"c", "missing_rule", "", "identity", Shape{1, 1}, kNone, kNone},
                            {"d", "missing_rule", "", "identity", Shape{2, 2}, kNone, kNone},
                        });
  // extra: "unused" is named by no rule, plus one unexpected target ("S" is not counted again).
  expect_counts(m.report, {1, 3, 1, 2, false});
  // Only w gets here, as the mismatched b is left out. Its source rows 1 2, 3 4, 5 6 become 1 3 5
  // and 2 4 6. The missing count of 3 above is m, whose source is absent, plus c and d, which have
  // no rule.
  ASSERT_EQ(m.mapped.size(), 1u);
  EXPECT_EQ(values(m.mapped.at("w")), (std::vector<float>{1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(m.report.source_hash, state_dict_hash(checkpoint));
  // Unlike in the plain check, this digest covers the transformed tensors under their target
  // names, while source_hash covers the checkpoint as it was given.
  EXPECT_EQ(m.report.matched_subset_hash, state_dict_hash(m.mapped));
}

TEST(StateDictKeyMap, UnexpectedTargetWithoutSourceHasNoShapes) {
  const StateDictMapping m = mapped({{"a", z(1, 1)}}, {{"a", z(1, 1)}}, {{"a", "a", "identity"}, {"x", "y", "identity"}});
  expect_rows(m.report, {
                            {"a", "matched", "a", "identity", Shape{1, 1}, Shape{1, 1}, Shape{1, 1}},
                            {"y", "unexpected_target", "x", "identity", kNone, kNone, kNone},
                        });
  // Unknown targets never block compatibility; they only raise extra.
  expect_counts(m.report, {1, 0, 0, 1, true});
}

TEST(StateDictKeyMap, Transforms) {
  const Tensor s23 = t(2, 3, {1, 2, 3, 4, 5, 6});
  struct Case {
    const char* transform;
    Tensor source;
    Shape target;
    const char* status;
    // The shape after the transform, which is the one compared with the target. The overlap
    // transforms produce the target's own shape, so their cases match whatever the size of the
    // source.
    Shape source_shape;
    std::vector<float> want;  // mapped tensor when matched
  };
  // s23 transposed has the rows 1 4, 2 5 and 3 6. Cut to 2x2 that gives 1, 4, 2, 5; fitted to 4x1
  // it gives 1, 2, 3 and a zero for the fourth row.
  const Case cases[] = {
      {"identity", s23, {2, 3}, "matched", {2, 3}, {1, 2, 3, 4, 5, 6}},
      {"identity", t(3, 2, {1, 2, 3, 4, 5, 6}), {2, 3}, "shape_mismatch", {3, 2}, {}},
      {"transpose", t(3, 2, {1, 2, 3, 4, 5, 6}), {2, 3}, "matched", {2, 3}, {1, 3, 5, 2, 4, 6}},
      {"transpose", s23, {2, 3}, "shape_mismatch", {3, 2}, {}},
      {"copy_overlap", t(2, 2, {1, 2, 3, 4}), {3, 3}, "matched", {3, 3}, {1, 2, 0, 3, 4, 0, 0, 0, 0}},
      {"copy_overlap_zeros", t(2, 2, {1, 2, 3, 4}), {1, 3}, "matched", {1, 3}, {1, 2, 0}},
      {"transpose_copy_overlap", s23, {2, 2}, "matched", {2, 2}, {1, 4, 2, 5}},
      {"transpose_copy_overlap_zeros", s23, {4, 1}, "matched", {4, 1}, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transform) + " " + c.status);
    const StateDictMapping m =
        mapped({{"t", z(c.target.rows, c.target.cols)}}, {{"s", c.source}}, {{"s", "t", c.transform}});
    ASSERT_EQ(m.report.entries.size(), 1u);
    const StateDictCompatEntry& e = m.report.entries[0];
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.source_shape, c.source_shape);
    EXPECT_EQ(e.original_source_shape, c.source.shape());
    EXPECT_EQ(e.expected_shape, c.target);
    const bool matched = std::string(c.status) == "matched";
    EXPECT_EQ(m.report.compatible, matched);
    EXPECT_EQ(m.mapped.contains("t"), matched);
    if (matched) {
      EXPECT_EQ(values(m.mapped.at("t")), c.want);
    }
  }
}

TEST(StateDictKeyMap, IdentitySharesTheCheckpointStorage) {
  const Tensor s = t(1, 2, {1, 2});
  // The rule leaves out its transform, which then defaults to identity. Equal storage ids show
  // that the tensor is passed on without copying its values.
  const StateDictMapping m = mapped({{"t", z(1, 2)}}, {{"s", s}}, {{"s", "t"}});
  EXPECT_EQ(m.mapped.at("t").storage_id(), s.storage_id());
}

TEST(StateDictKeyMap, Verdicts) {
  struct Case {
    const char* what;
    StateDict expected, checkpoint;
    Rules rules;
    Counts counts;
  };
  // extra adds up checkpoint names that no rule mentions and rules with an unknown target. The
  // empty key map leaves a, x and y, so 3; the empty expected side has two unknown targets, so 2,
  // though b is not even in the checkpoint. In the last case a is matched by one rule, yet the
  // mismatch of the other still spoils the verdict.
  const Case cases[] = {
      // Unlike the plain check, no rules means nothing matched.
      {"empty key map", {{"a", z(1, 1)}, {"b", z(1, 1)}}, {{"a", z(1, 1)}, {"x", z(1, 1)}, {"y", z(1, 1)}}, {}, {0, 2, 0, 3, false}},
      // Unlike the plain check, an empty expected side is not compatible.
      {"empty expected", {}, {{"a", z(1, 1)}}, {{"a", "a"}, {"b", "b"}}, {0, 0, 0, 2, false}},
      {"all matched", {{"a", z(1, 1)}}, {{"s", z(1, 1)}}, {{"s", "a"}}, {1, 0, 0, 0, true}},
      {"one target missing its rule", {{"a", z(1, 1)}, {"b", z(1, 1)}}, {{"s", z(1, 1)}}, {{"s", "a"}}, {1, 1, 0, 0, false}},
      {"mismatch next to a match for the same target",
       {{"a", z(1, 2)}},
       {{"s", z(1, 2)}, {"r", z(2, 1)}},
       {{"s", "a"}, {"r", "a"}},
       {1, 0, 1, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_counts(mapped(c.expected, c.checkpoint, c.rules).report, c.counts);
  }
}

TEST(StateDictKeyMap, LaterRuleForOneTargetWinsTheMappedSubset) {
  const Tensor first = t(1, 1, {1}), second = t(1, 1, {2});
  const StateDictMapping m = mapped({{"a", z(1, 1)}}, {{"s", first}, {"r", second}}, {{"s", "a"}, {"r", "a"}});
  // matched counts rules, not targets: it is 2 here for one expected name, while mapped holds a
  // single entry.
  expect_counts(m.report, {2, 0, 0, 0, true});
  ASSERT_EQ(m.mapped.size(), 1u);
  EXPECT_EQ(values(m.mapped.at("a")), (std::vector<float>{2}));
  EXPECT_EQ(m.report.matched_subset_hash, state_dict_hash({{"a", second}}));
}

TEST(StateDictKeyMap, UnknownTransformFailsOnlyWhenApplied) {
  const StateDict expected{{"a", z(1, 1)}};
  const StateDict checkpoint{{"s", z(1, 1)}};
  // Applied: the whole check fails with the name as written.
  for (const char* name : {"Transpose", "identity ", "", "copy-overlap"}) {
    SCOPED_TRACE(name);
    // The first rule already matches a, yet the second makes the whole call fail and no partial
    // report comes back. Transform names must match exactly, so a capital letter, a trailing space
    // or a hyphen for an underscore is enough to fail.
    auto r = check_state_dict_compat_with_key_map(expected, checkpoint, {{"s", "a", "identity"}, {"s", "a", name}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, KeyMapError::Kind::UnsupportedTransform);
    EXPECT_EQ(r.error().message(), "unsupported state_dict transform '" + std::string(name) + "'");
  }
  // Never reached: a missing source or an unknown target keeps the name in its row.
  const StateDictMapping m = mapped(expected, checkpoint, {{"gone", "a", "Transpose"}, {"s", "nowhere", "Transpose"}});
  // a gets no missing_rule row, because a rule names it even though the source of that rule is
  // absent. Two rules therefore give exactly two rows.
  ASSERT_EQ(m.report.entries.size(), 2u);
  EXPECT_EQ(m.report.entries[0].status, "missing_source");
  EXPECT_EQ(m.report.entries[0].transform, "Transpose");
  EXPECT_EQ(m.report.entries[1].status, "unexpected_target");
}

}  // namespace
}  // namespace qn::nn
