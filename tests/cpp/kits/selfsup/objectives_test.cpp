/*
 * Checks the contrastive loss info_nce and the masked mean squared error masked_mse. Rows written
 * as nested vectors go through batch() into a RowBatch, then into the loss, and the result is
 * compared with an exact error text or with figures worked out by hand. Both functions report bad
 * input as an error value, and the error tests pin which complaint comes first when several apply.
 * NaN in the data is different: it is not refused but shows up in the loss.
 */
#include "kits/selfsup/objectives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qn::selfsup::info_nce;
using qn::selfsup::masked_mse;
using qn::selfsup::RowBatch;

using Rows = std::vector<std::vector<float>>;
using Masks = std::vector<std::vector<std::uint64_t>>;

// Copies the rows in order and does no shape checks of its own, so uneven and zero-width rows
// reach the loss functions, which are expected to report them.
RowBatch batch(const Rows& rows) {
  RowBatch b;
  for (const auto& r : rows) b.add_row(r);
  return b;
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Several cases break more than one rule on purpose, so the expected message fixes the order:
// temperature, empty batches, batch size, zero width, anchor rows, positive rows. In
// batch_mismatch the anchors also have width 0, yet the 2 against 1 count is reported. In
// zero_dimension the second anchor row differs from the first, yet the zero width wins. Reordering
// the checks changes these messages.
TEST(InfoNce, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    Rows anchors, positives;
    float temperature;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The temperature is checked before the (also bad) batches.
      {"zero_temperature", {}, {{1}}, 0.0f, "invalid argument: temperature must be > 0, got 0"},
      {"negative_temperature", {{1}}, {{1}}, -0.5f, "invalid argument: temperature must be > 0, got -0.5"},
      {"infinite_temperature", {{1}}, {{1}}, kInf, "invalid argument: temperature must be > 0, got inf"},
      {"nan_temperature", {{1}}, {{1}}, kNan, "invalid argument: temperature must be > 0, got NaN"},
      {"empty_anchors", {}, {{1}}, 0.1f, "invalid argument: contrastive batches must be non-empty"},
      {"empty_positives", {{1}}, {}, 0.1f, "invalid argument: contrastive batches must be non-empty"},
      {"batch_mismatch", {{}, {}}, {{1}}, 0.1f, "shape mismatch: batch mismatch (anchors=2, positives=1)"},
      {"zero_dimension", {{}, {1}}, {{1}, {1}}, 0.1f, "invalid argument: feature dimension must be > 0"},
      {"anchor_row", {{1, 2, 3}, {1, 2}}, {{1}, {1}}, 0.1f, "shape mismatch: anchor row 1 has dim 2 (expected 3)"},
      // Every anchor row is checked before the first positive row.
      {"anchors_first", {{1, 2}, {1, 2}, {1}}, {{1}, {1}, {1}}, 0.1f,
       "shape mismatch: anchor row 2 has dim 1 (expected 2)"},
      {"positive_row", {{1, 2}, {1, 2}}, {{1, 2}, {1, 2, 3}}, 0.1f,
       "shape mismatch: positive row 1 has dim 3 (expected 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = info_nce(batch(c.anchors), batch(c.positives), c.temperature, true);
    // A fatal assertion is needed here because the next line reads error(), which requires that
    // the call failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.message);
  }
  // A positive subnormal temperature passes.
  EXPECT_TRUE(info_nce(batch({{1}}), batch({{1}}), std::numeric_limits<float>::denorm_min(), false).has_value());
}

// With a single pair the softmax has one candidate with probability 1, so the loss is exactly 0
// whatever the logit. The dot product is 3*4 + 4*3 = 24 and both norms are 5, so normalising gives
// 24/25 / 0.5 = 1.92, while the raw mode gives 24 / 0.5 = 48.
TEST(InfoNce, OnePairHasZeroLossAndItsScaledSimilarity) {
  auto cosine = info_nce(batch({{3, 4}}), batch({{4, 3}}), 0.5f, true);
  ASSERT_TRUE(cosine.has_value());
  EXPECT_EQ(cosine->loss, 0.0f);
  ASSERT_EQ(cosine->logits.size(), 1u);
  EXPECT_FLOAT_EQ(cosine->logits[0], 24.0f / 25.0f / 0.5f);
  auto dot = info_nce(batch({{3, 4}}), batch({{4, 3}}), 0.5f, false);
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(dot->logits, std::vector<float>{48.0f});
  EXPECT_EQ(dot->labels, std::vector<std::uint64_t>{0});
  EXPECT_EQ(dot->batch, 1u);
}

TEST(InfoNce, IdenticalNormalisedRowsGiveInverseTemperatureOnTheDiagonal) {
  const Rows rows = {{1, 2, 3}, {-4, 0.5f, 2}, {0, 0, 7}};
  auto r = info_nce(batch(rows), batch(rows), 0.07f, true);
  ASSERT_TRUE(r.has_value());
  // Logits are stored row by row, so entry i * 3 + i pairs anchor i with its own positive. A row's
  // cosine with itself is 1, which leaves 1 / 0.07, about 14.286. The tolerance absorbs rounding
  // from the square roots and divisions.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r->logits[i * 3 + i], 1.0f / 0.07f, 1e-4f) << i;
  EXPECT_EQ(r->labels, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(r->batch, 3u);
}

// A zero row has norm 0, so normalising must not turn it into 0/0 = NaN. With all logits 0 every
// candidate is equally likely and the loss is log(n): 0 for n = 1, about 1.609 for n = 5.
TEST(InfoNce, ZeroRowsGiveZeroLogitsAndLogOfTheBatch) {
  for (std::size_t n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    const Rows zeros(n, std::vector<float>(4, 0.0f));
    auto r = info_nce(batch(zeros), batch(zeros), 0.1f, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->logits, std::vector<float>(n * n, 0.0f));
    EXPECT_FLOAT_EQ(r->loss, std::log(static_cast<float>(n)));
  }
}

TEST(InfoNce, LossAndLogitsMatchAPlainComputation) {
  // Deterministic pseudo-random rows; the reference works in f64.
  const std::size_t n = 7, d = 13;
  Rows a(n, std::vector<float>(d)), p(n, std::vector<float>(d));
  unsigned state = 12345;
  // A linear congruential generator whose unsigned arithmetic wraps by definition, so the sequence
  // is repeatable. Dropping the low 8 bits and taking the remainder by 2001 gives 0 to 2000, which
  // maps to -1.0 to 1.0 in steps of 0.001.
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<float>((state >> 8) % 2001) / 1000.0f - 1.0f;
  };
  // Goes through pointers so that the vectors themselves are filled. Both draw from one running
  // state, so the positives continue the sequence instead of repeating the anchors.
  for (auto* rows : {&a, &p}) {
    for (auto& row : *rows) {
      for (auto& v : row) v = next();
    }
  }
  for (bool normalize : {false, true}) {
    SCOPED_TRACE(normalize);
    const double t = 0.3;
    auto r = info_nce(batch(a), batch(p), 0.3f, normalize);
    ASSERT_TRUE(r.has_value());
    double loss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> row(n);
      for (std::size_t j = 0; j < n; ++j) {
        double dot = 0, na = 0, np = 0;
        for (std::size_t k = 0; k < d; ++k) {
          dot += double(a[i][k]) * p[j][k];
          na += double(a[i][k]) * a[i][k];
          np += double(p[j][k]) * p[j][k];
        }
        // Row i holds anchor i against every positive j. Dividing by sqrt(na * np) gives the
        // cosine in one step, without building normalised rows first.
        row[j] = (normalize ? dot / std::sqrt(na * np) : dot) / t;
        // The tolerance grows with the size of the expected value, and the added 1 keeps it usable
        // when that value is near 0.
        EXPECT_NEAR(r->logits[i * n + j], row[j], 1e-4 * (1 + std::abs(row[j])));
      }
      // Plain exponentials are enough in double: 13 products of at most 1 in size, divided by 0.3,
      // stay below about 43.4, far from overflow. The matching positive sits at index i, so the
      // row's loss is log(sum) - row[i].
      double s = 0;
      for (double v : row) s += std::exp(v);
      loss += std::log(s) - row[i];
    }
    EXPECT_NEAR(r->loss, loss / n, 1e-4 * (1 + std::abs(loss / n)));
  }
}

// The NaN sits in anchor row 0, so it spoils that row's logits, and through the mean over rows
// also the loss. With two positives, entries 2 and 3 belong to anchor row 1; they stay finite
// because one row's norm does not enter another's.
TEST(InfoNce, NonFiniteValuesPropagate) {
  auto r = info_nce(batch({{kNan, 1}, {1, 1}}), batch({{1, 0}, {0, 1}}), 1.0f, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::isnan(r->logits[0]));
  EXPECT_TRUE(std::isnan(r->loss));
  // Row 1 holds no NaN: its own entries are finite.
  EXPECT_TRUE(std::isfinite(r->logits[2]) && std::isfinite(r->logits[3]));
}

// Masks list column indices for each sample. Counts are checked before row widths, and an index
// equal to the width is already out of bounds: index 2 fails for width 2, and index 0 fails for
// width 0. Masks that are all empty are an error, since nothing would be averaged.
TEST(MaskedMse, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    Rows predictions, targets;
    Masks masks;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {{1}}, {{0}}, "invalid argument: predictions must be non-empty"},
      {"target_count", {{1}}, {}, {{0}}, "shape mismatch: batch mismatch (pred=1, target=0, mask=1)"},
      {"mask_count", {{1}, {2}}, {{1}, {2}}, {{0}}, "shape mismatch: batch mismatch (pred=2, target=2, mask=1)"},
      // Row by row: prediction row 1 is reported before target row 2, target row 1 before prediction row 2.
      {"prediction_row", {{1, 2}, {1}, {1}}, {{1, 2}, {1, 2}, {1}}, {{0}, {0}, {0}},
       "shape mismatch: prediction row 1 has dim 1 (expected 2)"},
      {"target_row", {{1, 2}, {1, 2}, {1}}, {{1, 2}, {1}, {1}}, {{0}, {0}, {0}},
       "shape mismatch: target row 1 has dim 1 (expected 2)"},
      {"mask_bounds", {{1, 2}, {1, 2}}, {{1, 2}, {1, 2}}, {{1}, {0, 2}},
       "shape mismatch: mask index 2 out of bounds for sample 1"},
      {"zero_width_rows", {{}}, {{}}, {{0}}, "shape mismatch: mask index 0 out of bounds for sample 0"},
      {"all_masks_empty", {{1}, {2}}, {{1}, {2}}, {{}, {}}, "invalid argument: mask selects zero elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = masked_mse(batch(c.predictions), batch(c.targets), c.masks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.message);
  }
}

// Each row's error is averaged over its listed positions, and the loss is the plain mean of those
// row figures. In any_order, row 0 gives (9 + 1) / 2 = 5 and row 1 gives 1, so the loss is (5 + 1)
// / 2 = 3. Pooling all three positions would give 11/3 instead.
TEST(MaskedMse, MeansOverListedPositions) {
  struct Case {
    const char* name;
    Rows predictions, targets;
    Masks masks;
    std::vector<float> per_example;
    std::size_t total;
    float loss;
  };
  const std::vector<Case> cases = {
      // The empty second mask still counts in the divisor.
      {"empty_mask", {{1, 2}, {5, 5}}, {{0, 0}, {0, 0}}, {{0}, {}}, {1.0f, 0.0f}, 1, 0.5f},
      // Position 1 listed twice: (4 + 4 + 1) / 3.
      {"duplicates", {{0, 2, 1}}, {{0, 0, 0}}, {{1, 1, 2}}, {3.0f}, 3, 3.0f},
      {"any_order", {{1, 2, 3}, {0, 0, 0}}, {{0, 0, 0}, {1, 1, 1}}, {{2, 0}, {1}}, {5.0f, 1.0f}, 3, 3.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = masked_mse(batch(c.predictions), batch(c.targets), c.masks);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->per_example, c.per_example);
    EXPECT_EQ(r->total_masked, c.total);
    EXPECT_FLOAT_EQ(r->loss, c.loss);
  }
  // A NaN prediction at a masked position is passed through to the loss rather than reported as an
  // error.
  auto nan = masked_mse(batch({{kNan}}), batch({{0}}), {{0}});
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->loss));
}

}  // namespace
