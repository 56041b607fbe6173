/*
 * Checks a matrix-factorisation recommender from creation through training to ranked lookups, and
 * the parser for the queries that filter its rows. Factors start from a fixed trigonometric
 * pattern, so expected values can be worked out without a seed. train_epoch changes the user and
 * item factors in place; predict, the embeddings, recommend_top_k and recommend_query then read
 * them. Failures come back as values with an exact message, and the tests also fix which check
 * comes first and that a refused epoch leaves the factors as they were.
 */
#include "kits/rec/recommender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::rec::parse_recommendation_query;
using qn::rec::RatingTriple;
using qn::rec::RecError;
using qn::rec::Recommender;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Recommender model(std::uint64_t users, std::uint64_t items, std::uint64_t factors, float lr = 0.05f,
                  float reg = 0.002f) {
  // The curvature is fixed at -1 because only the creation tests vary it. The streamed message is
  // evaluated only when the check fails, so error() is not called on a success.
  auto r = Recommender::create(users, items, factors, lr, reg, -1.0f);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// Copies the data out, so a snapshot taken before training can't change along with the model.
std::vector<float> values(const qn::tensor::Tensor& t) { return {t.data().begin(), t.data().end()}; }

// Several rows break more than one rule, and the expected message shows which check wins:
// dimensions, then learning rate, then regularization, then curvature.
TEST(Recommender, CreateErrorsInCheckOrder) {
  struct Case {
    std::uint64_t users, items, factors;
    float lr, reg, curvature;
    std::string message;
  };
  // When one of the first two counts is 0, the message shows the other two: 0 users gives (5 x 4)
  // and 0 items gives (3 x 4). Zero factors gives users times items, 3 * 5 = 15, by 0. An infinite
  // rate passes the sign check and is caught by a separate finiteness check with its own message.
  const std::vector<Case> cases = {
      {0, 5, 4, 0.05f, 0.002f, -1.0f, "invalid tensor dimensions (5 x 4)"},
      {3, 5, 0, 0.05f, 0.002f, -1.0f, "invalid tensor dimensions (15 x 0)"},
      {3, 0, 4, 0.0f, -1.0f, 1.0f, "invalid tensor dimensions (3 x 4)"},
      {3, 5, 4, 0.0f, -1.0f, 1.0f, "learning rate must be positive, got 0"},
      {3, 5, 4, kNan, 0.002f, -1.0f, "learning rate must be positive, got NaN"},
      {3, 5, 4, 0.05f, -0.5f, 1.0f, "tension must be positive, got -0.5"},
      // Rates that would make every trained factor 0.
      {3, 5, 4, 0.05f, kNan, -1.0f, "tension must be positive, got NaN"},
      {3, 5, 4, kInf, 0.002f, -1.0f, "non-finite value detected for learning_rate; rewrite monad absorbed inf"},
      {3, 5, 4, 0.05f, kInf, -1.0f, "non-finite value detected for regularization; rewrite monad absorbed inf"},
      {3, 5, 4, 0.05f, 0.002f, 0.5f, "hyperbolic operations require negative curvature; received 0.5"},
      {3, 5, 4, 0.05f, 0.002f, 0.0f, "hyperbolic operations require negative curvature; received 0"},
  };
  for (const Case& c : cases) {
    auto r = Recommender::create(c.users, c.items, c.factors, c.lr, c.reg, c.curvature);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), RecError::Kind::TensorFailure);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Zero regularization is allowed, although the message for negative values speaks of a positive
  // one.
  EXPECT_TRUE(Recommender::create(3, 5, 4, 0.05f, 0.0f, -1.0f).has_value());
}

TEST(Recommender, InitialFactorsFollowTheTrigonometricPattern) {
  Recommender m = model(2, 3, 2);
  // User entries are 0.05 * sin((row + 1) * (column + 1)) and item entries use cos instead. The
  // last user entry is 0.05 * sin(4) = -0.03784, and the last item entry is 0.05 * cos(6) =
  // 0.04801.
  const std::vector<float> users = {0.0420735f, 0.0454649f, 0.0454649f, -0.0378401f};
  const std::vector<float> items = {0.0270151f, -0.0208073f, -0.0208073f, -0.0326822f, -0.0494996f, 0.0480085f};
  const auto u = values(m.user_factors());
  const auto i = values(m.item_factors());
  ASSERT_EQ(u.size(), users.size());
  ASSERT_EQ(i.size(), items.size());
  for (std::size_t k = 0; k < u.size(); ++k) EXPECT_NEAR(u[k], users[k], 1e-7f) << k;
  for (std::size_t k = 0; k < i.size(); ++k) EXPECT_NEAR(i[k], items[k], 1e-7f) << k;
  EXPECT_EQ(m.user_factors().rows(), 2u);
  EXPECT_EQ(m.item_factors().rows(), 3u);
}

TEST(Recommender, FirstEpochOfTheSmallestModel) {
  Recommender m = model(1, 1, 1);
  // Taken before training, because the epoch below changes both factors that make up the
  // prediction.
  const float start = *m.predict(0, 0);
  EXPECT_NEAR(start, 0.05f * std::sin(1.0f) * 0.05f * std::cos(1.0f), 1e-9f);
  EXPECT_NEAR(start, 0.0011366f, 1e-7f);
  const RatingTriple t{0, 0, 1.0f};
  auto report = m.train_epoch({&t, 1});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->samples, 1u);
  // The error is measured before the factors move: 1 - 0.0011366 = 0.9988634.
  EXPECT_NEAR(report->rmse, 0.9988634f, 1e-6f);
  // (q^2 + p^2) x reg with p = 0.05 sin 1, q = 0.05 cos 1: 0.002 x 0.05^2.
  EXPECT_NEAR(report->regularization_penalty, 0.000005f, 1e-10f);
  // The rating of 1 lies above the first prediction, so a step in the right direction has to raise
  // it.
  EXPECT_GT(*m.predict(0, 0), start);
}

TEST(Recommender, ZeroRegularizationGivesZeroPenalty) {
  Recommender m = model(2, 2, 3, 0.05f, 0.0f);
  // The ratings have opposite signs and touch different users and items, so the factors do move
  // and the zero can only come from the rate.
  const std::vector<RatingTriple> ts = {{0, 1, 2.0f}, {1, 0, -1.0f}};
  auto report = m.train_epoch(ts);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->regularization_penalty, 0.0f);
}

TEST(Recommender, FailedEpochsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<RatingTriple> triples;
    std::string message;
    RecError::Kind kind;
  };
  // An index equal to the count is already outside, as the range starts at 0. In most of the
  // failing rows a valid rating comes first, so checking each rating just before applying it would
  // leave a partial update behind and fail the comparison of factors.
  const std::vector<Case> cases = {
      {"empty", {}, "at least one rating triple is required to run a training epoch", RecError::Kind::EmptyRatings},
      {"user_at_count", {{0, 0, 1.0f}, {2, 0, 1.0f}}, "rating (2, 0) falls outside the configured recommender bounds",
       RecError::Kind::OutOfBounds},
      {"item_at_count", {{1, 1, 1.0f}, {0, 3, 1.0f}}, "rating (0, 3) falls outside the configured recommender bounds",
       RecError::Kind::OutOfBounds},
      {"nan_rating", {{0, 0, 1.0f}, {1, 2, kNan}}, "non-finite value detected for rating; rewrite monad absorbed NaN",
       RecError::Kind::TensorFailure},
      {"infinite_rating", {{1, 2, -kInf}}, "non-finite value detected for rating; rewrite monad absorbed -inf", RecError::Kind::TensorFailure},
  };
  for (const Case& c : cases) {
    // A fresh model for each case keeps one failure from hiding or causing another.
    Recommender m = model(2, 3, 2);
    const auto users = values(m.user_factors());
    const auto items = values(m.item_factors());
    auto r = m.train_epoch(c.triples);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(values(m.user_factors()), users) << c.name;
    EXPECT_EQ(values(m.item_factors()), items) << c.name;
  }
}

TEST(Recommender, SaturationKeepsFactorsBoundedAndFinite) {
  // A huge learning rate throws the factors far past the window of 64: they
  // come back with their sign and a magnitude in [60.8, 64].
  auto r = Recommender::create(1, 1, 2, 1e6f, 0.0f, -1.0f);
  ASSERT_TRUE(r.has_value());
  const RatingTriple t{0, 0, 1000.0f};
  ASSERT_TRUE(r->train_epoch({&t, 1}).has_value());
  for (float v : values(r->user_factors())) {
    EXPECT_GE(std::fabs(v), 60.8f);
    EXPECT_LE(std::fabs(v), 64.0f);
  }
  // Updates that overflow to infinity come back as 0, never as inf or NaN.
  auto big = Recommender::create(1, 1, 2, 3e38f, 0.0f, -1.0f);
  ASSERT_TRUE(big.has_value());
  const RatingTriple huge{0, 0, 3e38f};
  // Later epochs start from factors that the first one has already saturated, so the finite result
  // must hold for that input too.
  for (int epoch = 0; epoch < 3; ++epoch) {
    auto rep = big->train_epoch({&huge, 1});
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    for (float v : values(big->user_factors())) EXPECT_TRUE(std::isfinite(v));
    for (float v : values(big->item_factors())) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(Recommender, LookupsOutOfBounds) {
  Recommender m = model(3, 2, 2);
  struct Case {
    const char* name;
    RecError error;
  };
  // An error shows a user and item pair even when the call takes one index; the index that was not
  // given is shown as 0. So user_embedding(5) reports (5, 0) and item_embedding(2) reports (0, 2).
  const std::vector<Case> cases = {
      {"predict_user", m.predict(3, 0).error()},
      {"predict_item", m.predict(0, 2).error()},
      {"user_embedding", m.user_embedding(5).error()},
      {"item_embedding", m.item_embedding(2).error()},
      {"top_k", m.recommend_top_k(99, 1, {}).error()},
      {"query", m.recommend_query(3, qn::kdsl::QueryPlan{}, {}).error()},
  };
  const char* expected[] = {"(3, 0)", "(0, 2)", "(5, 0)", "(0, 2)", "(99, 0)", "(3, 0)"};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(cases[k].error.message(),
              std::string("rating ") + expected[k] + " falls outside the configured recommender bounds")
        << cases[k].name;
  }
  // A request for 0 items succeeds with an empty list even for an unknown user, so the count is
  // looked at before the user index.
  EXPECT_TRUE(m.recommend_top_k(99, 0, {})->empty());
}

TEST(Recommender, EmbeddingsCopyOneRow) {
  Recommender m = model(2, 3, 2);
  auto u = m.user_embedding(1);
  auto i = m.item_embedding(2);
  ASSERT_TRUE(u && i);
  EXPECT_EQ(u->rows(), 1u);
  EXPECT_EQ(u->cols(), 2u);
  // With two factors per row, row 1 of the users is entries 2 and 3 of the flat data, and row 2 of
  // the items is entries 4 and 5.
  EXPECT_EQ(values(*u), (std::vector<float>{values(m.user_factors())[2], values(m.user_factors())[3]}));
  EXPECT_EQ(values(*i), (std::vector<float>{values(m.item_factors())[4], values(m.item_factors())[5]}));
  // The embedding owns its storage, so it does not alias the model's factors.
  EXPECT_NE(u->storage_token(), m.user_factors().storage_token());
}

// The ranking must match a stable full sort by descending score for every k.
TEST(Recommender, TopKMatchesTheStableFullSort) {
  // Trained factors give a mixed ordering.
  Recommender m = model(2, 37, 3);
  std::vector<RatingTriple> ts;
  // Even items are rated by user 0 and odd ones by user 1. The ratings cycle through 0, 2, 4, 1,
  // 3, so scores don't simply follow the item number.
  for (std::uint64_t i = 0; i < 37; ++i) ts.push_back({i % 2, i, static_cast<float>((i * 7) % 5)});
  ASSERT_TRUE(m.train_epoch(ts).has_value());
  std::vector<std::pair<std::uint64_t, float>> all;
  for (std::uint64_t i = 0; i < 37; ++i) {
    // Leaves out 1, 5, 9 and so on up to 33, nine items in all, so 28 of the 37 remain as
    // candidates.
    if (i % 4 != 1) all.push_back({i, *m.predict(0, i)});
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The same nine items, plus one that does not exist and a repeated 5; neither may fail the call
  // or change the number of results.
  const std::vector<std::uint64_t> exclude = {1, 5, 9, 13, 17, 21, 25, 29, 33, 1000, 5};
  // The counts 27, 28 and 100 lie just below, at and far above the 28 candidates, where a partial
  // selection turns into a full sort.
  for (std::uint64_t k : {1u, 2u, 10u, 27u, 28u, 100u}) {
    auto top = m.recommend_top_k(0, k, exclude);
    ASSERT_TRUE(top.has_value());
    ASSERT_EQ(top->size(), std::min<std::size_t>(k, all.size())) << k;
    for (std::size_t r = 0; r < top->size(); ++r) {
      EXPECT_EQ((*top)[r].item, all[r].first) << "k " << k << " rank " << r;
      EXPECT_EQ((*top)[r].score, all[r].second);
    }
  }
  // With all items excluded the result is an empty list, not an error.
  std::vector<std::uint64_t> every(37);
  for (std::uint64_t i = 0; i < 37; ++i) every[i] = i;
  EXPECT_TRUE(m.recommend_top_k(0, 5, every)->empty());
}

TEST(Recommender, TotalOrderAndTiesInTopK) {
  // An update that overflows is saturated to 0: the user row becomes exactly
  // zero, so every score is a signed zero, +0.0 for the items with a positive
  // factor (0.05 cos(i + 1)) and item 0 (itself zeroed), -0.0 for the others.
  auto m = Recommender::create(1, 8, 1, 3e38f, 0.0f, -1.0f);
  ASSERT_TRUE(m.has_value());
  const RatingTriple t{0, 0, 3e38f};
  ASSERT_TRUE(m->train_epoch({&t, 1}).has_value());
  ASSERT_EQ(values(m->user_factors()), std::vector<float>{0.0f});
  auto top = m->recommend_top_k(0, 8, {});
  ASSERT_TRUE(top.has_value());
  std::vector<std::uint64_t> order;
  for (const auto& s : *top) order.push_back(s.item);
  // An ordinary comparison treats +0.0 and -0.0 as equal and would leave the items in the order 0
  // to 7. The ranking must put +0.0 first, and within equal scores the lower item number comes
  // first.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 4, 5, 6, 1, 2, 3, 7}));
  EXPECT_FALSE(std::signbit((*top)[0].score));
  EXPECT_TRUE(std::signbit((*top)[7].score));
  // The partial ranking agrees with the full one.
  auto three = m->recommend_top_k(0, 5, {});
  // The cut after five falls inside the group of -0.0 scores, so the selection must apply the same
  // tie rule as the full ranking to pick item 1 over 2, 3 and 7.
  ASSERT_EQ(three->size(), 5u);
  for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ((*three)[r].item, order[r]);
}

TEST(Recommender, QueryRowsRanksAndSoftmax) {
  Recommender m = model(2, 5, 3);
  // A default plan has no columns, conditions or limit, so all items come back with all of their
  // columns.
  auto rows = m.recommend_query(1, qn::kdsl::QueryPlan{}, {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 5u);
  auto top = m.recommend_top_k(1, 5, {});
  double total = 0.0;
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const auto& row = (*rows)[r];
    std::vector<std::string> keys;
    for (const auto& [k, v] : row) keys.push_back(k);
    // Iterating over a row gives the column names in alphabetical order.
    EXPECT_EQ(keys, (std::vector<std::string>{"item", "rank", "score", "score_softmax", "user"}));
    // Ranks start at 1, and all cells, including item and user numbers, are doubles.
    EXPECT_EQ(row.at("rank"), static_cast<double>(r + 1));
    EXPECT_EQ(row.at("item"), static_cast<double>((*top)[r].item));
    EXPECT_EQ(row.at("score"), static_cast<double>((*top)[r].score));
    EXPECT_EQ(row.at("user"), 1.0);
    total += row.at("score_softmax");
  }
  // The softmax runs over the returned rows and keeps their order, so the first share is at least
  // as large as the last.
  EXPECT_NEAR(total, 1.0, 1e-6);
  EXPECT_GE((*rows)[0].at("score_softmax"), (*rows)[4].at("score_softmax"));

  // The condition uses rank although only item is selected, so filtering has to happen before the
  // other columns are dropped.
  auto plan = parse_recommendation_query("SELECT item WHERE rank <= 2");
  ASSERT_TRUE(plan.has_value());
  auto two = m.recommend_query(1, *plan, {});
  ASSERT_EQ(two->size(), 2u);
  for (const auto& row : *two) EXPECT_EQ(row.size(), 1u);
  EXPECT_EQ((*two)[0].at("item"), static_cast<double>((*top)[0].item));

  std::vector<std::uint64_t> every = {0, 1, 2, 3, 4};
  EXPECT_TRUE(m.recommend_query(1, *plan, every)->empty());
}

TEST(RecommendationQuery, FallbackForms) {
  struct Case {
    const char* text;
    std::vector<std::string> columns;
    std::size_t conditions;
    bool ordered;
    std::optional<std::uint64_t> limit;
  };
  // Text without SELECT is accepted as a bare condition or as a clause that starts with WHERE,
  // ORDER BY or LIMIT, in either case. Such plans have an empty column list, while an explicit *
  // is kept as a column. Blank text gives a plan that restricts nothing.
  const std::vector<Case> cases = {
      {"SELECT item, score WHERE score > 0.1 ORDER BY score DESC LIMIT 5", {"item", "score"}, 1, true, 5},
      {"score > 0.1", {}, 1, false, std::nullopt},
      {"  score > 0.1 and rank < 4 ", {}, 2, false, std::nullopt},
      {"ORDER BY score DESC LIMIT 3", {}, 0, true, 3},
      {"limit 3", {}, 0, false, 3},
      {"where rank <= 2", {}, 1, false, std::nullopt},
      {"", {}, 0, false, std::nullopt},
      {"   ", {}, 0, false, std::nullopt},
      {"SELECT * WHERE score > 0.5", {"*"}, 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto plan = parse_recommendation_query(c.text);
    ASSERT_TRUE(plan.has_value()) << c.text;
    EXPECT_EQ(plan->columns, c.columns) << c.text;
    EXPECT_EQ(plan->conditions.size(), c.conditions) << c.text;
    EXPECT_EQ(plan->order.has_value(), c.ordered) << c.text;
    EXPECT_EQ(plan->limit, c.limit) << c.text;
  }
}

TEST(RecommendationQuery, BothFormsFailingReportTheFirstError) {
  for (const char* text : {"score >", "  limit x", "select item where score > abc", "order score"}) {
    // The plain parser must refuse the text first; otherwise the comparison of the two messages
    // would prove nothing about the fallback.
    const auto first = qn::kdsl::QueryPlan::parse(text);
    ASSERT_FALSE(first.has_value()) << text;
    const auto plan = parse_recommendation_query(text);
    ASSERT_FALSE(plan.has_value()) << text;
    EXPECT_EQ(plan.error().message(), first.error().message()) << text;
  }
  // The rewritten text fails at another position than the text as given.
  const auto err = parse_recommendation_query("score > x");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "parse error at pos 0");
}

}  // namespace
