/*
 * Holds a factor model as two row-major float matrices, trains it, ranks items from it and turns
 * short query texts into plans over that ranking. create checks its arguments before it fills the
 * matrices; train_epoch works on copies and installs them only at the end; the remaining methods
 * read the installed matrices. recommend_query takes its order from recommend_top_k and passes the
 * rows on to the plan. Refused arguments and indices come back as RecError, and index checks come
 * before any offset into a matrix is formed.
 */
#include "kits/rec/recommender.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tensor/observe.h"
#include "tensor/op_attrs.h"
#include "util/checked_size.h"
#include "util/panic.h"
#include "util/text_trim.h"

namespace qn::rec {

namespace {

using tensor::saturating_product;
using tensor::attrs::sat_add;

constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kInitScale = 0.05f;
constexpr float kInitClamp = 0.25f;
constexpr float kTolerance = 1e-5f;
constexpr float kSaturation = 64.0f;
// Floor for both limits given to the topos: a model of one user, one item and one factor has depth
// 2 and volume 2, and both are raised to 8.
constexpr std::uint64_t kMinLimit = 8;

// rows x cols values, or std::bad_alloc (MemoryError in Python) when that many
// floats cannot be addressed.
std::size_t matrix_volume(std::uint64_t rows, std::uint64_t cols) { return util::checked_count<float>(rows, cols); }

// value(j, row) = 0.05 x wave((j + 1) x (row + 1)) clamped to [-0.25, 0.25],
// the product and the wave taken in f32.
template <class Wave>
Tensor initial_factors(std::uint64_t rows, std::uint64_t cols, Wave wave) {
  tensor::AlignedVec buffer = tensor::AlignedVec::alloc(matrix_volume(rows, cols));
  float* out = buffer.data();
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Counting from 1 matters for the sine: from 0, the first row and the first column would all
    // start at zero. Numbers above 2^24 round in f32, so neighbours may then share a value.
    const float rf = static_cast<float>(r + 1);
    for (std::uint64_t j = 0; j < cols; ++j) {
      // For the first row and factor the product is 1, so sine gives about 0.0421 and cosine about
      // 0.0270.
      const float v = kInitScale * wave(static_cast<float>(j + 1) * rf);
      *out++ = std::clamp(v, -kInitClamp, kInitClamp);
    }
  }
  auto t = Tensor::from_aligned(rows, cols, std::move(buffer), tensor::Layout::row_major());
  // The buffer was sized from the same rows and cols, and create refuses zero counts first, so a
  // refusal here counts as a broken invariant and not as a caller's error.
  if (!t) panic("recommender factors: " + t.error().message());
  return std::move(*t);
}

// Dot product in factor order from -0.0.
inline float dot(const float* a, const float* b, std::size_t n) {
  // -0.0 is the true neutral element of float addition: -0.0 + -0.0 stays -0.0, while a start from
  // +0.0 would lose the sign. The sign shows in the ranking, where -0.0 sorts below +0.0.
  float sum = -0.0f;
  for (std::size_t j = 0; j < n; ++j) sum += a[j] * b[j];
  return sum;
}

// Scores of every item against one user row, each a dot() of its own. Eight
// items at a time keep eight independent sums in flight; each sum still adds
// its products in factor order.
void score_items(const float* user, const float* items, std::size_t count, std::size_t factors, float* out) {
  constexpr std::size_t kBlock = 8;
  std::size_t i = 0;
  // With 19 items, two blocks cover 0 to 15 and the tail loop scores 16, 17 and 18 through dot().
  for (; i + kBlock <= count; i += kBlock) {
    float acc[kBlock];
    for (std::size_t b = 0; b < kBlock; ++b) acc[b] = -0.0f;
    const float* base = items + i * factors;
    // The factor loop is the outer one, so one user value is multiplied into all eight sums before
    // the next factor is read.
    for (std::size_t j = 0; j < factors; ++j) {
      const float u = user[j];
      for (std::size_t b = 0; b < kBlock; ++b) acc[b] += u * base[b * factors + j];
    }
    for (std::size_t b = 0; b < kBlock; ++b) out[i + b] = acc[b];
  }
  for (; i < count; ++i) out[i] = dot(user, items + i * factors, factors);
}

// A signed key that orders floats as the IEEE 754 total order does.
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  // For a negative float the arithmetic shift gives all ones and the second shift clears the top
  // bit, so the xor flips everything but the sign. Larger magnitudes then sort lower: -0.0 becomes
  // -1, just under +0.0 at 0. Non-negative floats keep their bits, which puts a positive NaN above
  // infinity.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::string RecError::message() const {
  switch (kind_) {
    // Only tensor_failure sets this kind, and it always fills tensor_, so the dereference has a
    // value.
    case Kind::TensorFailure: return tensor_->message();
    case Kind::OutOfBounds:
      return fmt::format("rating ({}, {}) falls outside the configured recommender bounds", user_, item_);
    case Kind::EmptyRatings: return "at least one rating triple is required to run a training epoch";
  }
  return {};
}

RecResult<Recommender> Recommender::create(std::uint64_t users, std::uint64_t items, std::uint64_t factors,
                                           float learning_rate, float regularization, float curvature) {
  if (users == 0 || items == 0 || factors == 0) {
    return std::unexpected(RecError::tensor_failure(
        TensorError::invalid_dimensions(saturating_product(std::max<std::uint64_t>(users, 1),
                                                           std::max<std::uint64_t>(items, 1)),
                                        factors)));
  }
  // Written as a negated comparison because NaN compares false with everything; a plain <= 0 test
  // would let it through.
  if (!(learning_rate > 0.0f)) {
    return std::unexpected(RecError::tensor_failure(TensorError::non_positive_learning_rate(learning_rate)));
  }
  if (!(regularization >= 0.0f)) {
    return std::unexpected(RecError::tensor_failure(TensorError::non_positive_tension(regularization)));
  }
  // A NaN regularization (refused above) or an infinite rate turns every
  // update of a rated row into inf or NaN, which the saturation maps to 0:
  // each epoch would wipe the rows it trains and still report success.
  if (std::isinf(learning_rate)) {
    return std::unexpected(RecError::tensor_failure(TensorError::non_finite_value("learning_rate", learning_rate)));
  }
  if (std::isinf(regularization)) {
    return std::unexpected(
        RecError::tensor_failure(TensorError::non_finite_value("regularization", regularization)));
  }
  // The topos is checked before the factors are allocated: only its curvature
  // can fail, and no allocation is wasted on a refused model.
  const std::uint64_t depth = std::max(sat_add(users, items), kMinLimit);
  // The volume counts the factors of both matrices: 100 users, 50 items and 8 factors give 800 +
  // 400 = 1200, with a depth of 150.
  const std::uint64_t volume =
      std::max(sat_add(saturating_product(users, factors), saturating_product(items, factors)), kMinLimit);
  auto topos = pure::OpenCartesianTopos::create(curvature, kTolerance, kSaturation, depth, volume);
  if (!topos) return std::unexpected(RecError::tensor_failure(topos.error()));
  // Different waves keep the two sides apart: with one wave for both, user i and item i would
  // start with identical rows.
  Tensor user_factors = initial_factors(users, factors, [](float x) { return std::sin(x); });
  Tensor item_factors = initial_factors(items, factors, [](float x) { return std::cos(x); });
  return Recommender(std::move(user_factors), std::move(item_factors), users, items, factors, std::move(*topos),
                     learning_rate, regularization);
}

RecResult<RecEpochReport> Recommender::train_epoch(std::span<const RatingTriple> ratings) {
  if (ratings.empty()) return std::unexpected(RecError::empty_ratings());
  const std::size_t f = static_cast<std::size_t>(factors_);
  // The epoch updates copies (the factors stay as they were when it fails),
  // made in the buffers of the tensors that replace them.
  tensor::AlignedVec users = tensor::AlignedVec::from_span(user_factors_.data());
  tensor::AlignedVec items = tensor::AlignedVec::from_span(item_factors_.data());
  const float lr = learning_rate_;
  const float reg = regularization_;
  float sse = 0.0f;
  float penalty = 0.0f;
  // Triples are applied one after another, so a later triple sees the rows as earlier ones left
  // them. Reordering the list can change the result, and a repeated triple trains its rows again.
  for (const RatingTriple& t : ratings) {
    if (t.user >= users_ || t.item >= items_) return std::unexpected(RecError::out_of_bounds(t.user, t.item));
    // A NaN rating would turn every update of the row into NaN, which the
    // saturation then maps to 0: the epoch would wipe both rows and still
    // report success.
    if (!std::isfinite(t.rating)) {
      return std::unexpected(RecError::tensor_failure(TensorError::non_finite_value("rating", t.rating)));
    }
    float* p_row = users.data() + t.user * f;
    float* q_row = items.data() + t.item * f;
    const float err = dot(p_row, q_row, f) - t.rating;
    for (std::size_t j = 0; j < f; ++j) {
      // Both old values are read before either is written, since each update needs the other
      // side's value from before this step.
      const float p = p_row[j];
      const float q = q_row[j];
      // With p = 0.5, q = 0.2, err = -1 and both rates 0.1, the gradient for p is 0.05 - 0.2 =
      // -0.15, so p moves to 0.515; q moves from 0.2 to 0.248. Both figures are before saturation.
      p_row[j] = topos_.saturate(p - (p * reg + err * q) * lr);
      q_row[j] = topos_.saturate(q - (reg * q + err * p) * lr);
      // Uses the values from before the update and adds them per triple, so a row rated five times
      // contributes five times.
      penalty += (q * q + p * p) * reg;
    }
    sse += err * err;
  }
  for (float v : users.span()) {
    if (!std::isfinite(v)) {
      return std::unexpected(RecError::tensor_failure(TensorError::non_finite_value("user_factors", v)));
    }
  }
  for (float v : items.span()) {
    if (!std::isfinite(v)) {
      return std::unexpected(RecError::tensor_failure(TensorError::non_finite_value("item_factors", v)));
    }
  }
  auto new_users = Tensor::from_aligned(users_, f, std::move(users), tensor::Layout::row_major());
  if (!new_users) return std::unexpected(RecError::tensor_failure(new_users.error()));
  auto new_items = Tensor::from_aligned(items_, f, std::move(items), tensor::Layout::row_major());
  if (!new_items) return std::unexpected(RecError::tensor_failure(new_items.error()));
  // Both tensors exist by now, so no failure return can leave new user factors beside old item
  // factors.
  user_factors_ = std::move(*new_users);
  item_factors_ = std::move(*new_items);
  // The empty list was refused at the top, so n is not zero. Errors of 3 and 4 over two triples
  // give sqrt(25 / 2), about 3.54.
  const float n = static_cast<float>(ratings.size());
  return RecEpochReport{ratings.size(), std::sqrt(sse / n), penalty / n};
}

RecResult<float> Recommender::predict(std::uint64_t user, std::uint64_t item) const {
  if (user >= users_ || item >= items_) return std::unexpected(RecError::out_of_bounds(user, item));
  const std::size_t f = static_cast<std::size_t>(factors_);
  return dot(user_factors_.data().data() + user * f, item_factors_.data().data() + item * f, f);
}

RecResult<Tensor> Recommender::user_embedding(std::uint64_t user) const {
  if (user >= users_) return std::unexpected(RecError::out_of_bounds(user, 0));
  const std::size_t f = static_cast<std::size_t>(factors_);
  auto t = Tensor::from_span(1, f, user_factors_.data().subspan(user * f, f));
  if (!t) return std::unexpected(RecError::tensor_failure(t.error()));
  return std::move(*t);
}

RecResult<Tensor> Recommender::item_embedding(std::uint64_t item) const {
  if (item >= items_) return std::unexpected(RecError::out_of_bounds(0, item));
  const std::size_t f = static_cast<std::size_t>(factors_);
  auto t = Tensor::from_span(1, f, item_factors_.data().subspan(item * f, f));
  if (!t) return std::unexpected(RecError::tensor_failure(t.error()));
  return std::move(*t);
}

RecResult<std::vector<ScoredItem>> Recommender::recommend_top_k(std::uint64_t user, std::uint64_t k,
                                                                std::span<const std::uint64_t> exclude) const {
  if (k == 0) return std::vector<ScoredItem>{};
  if (user >= users_) return std::unexpected(RecError::out_of_bounds(user, 0));
  const std::size_t n = static_cast<std::size_t>(items_);
  const std::size_t f = static_cast<std::size_t>(factors_);
  // Indexed by item and filled for excluded items too; exclusion applies only when the ranking
  // list is built.
  std::vector<float> scores(n);
  score_items(user_factors_.data().data() + user * f, item_factors_.data().data(), n, f, scores.data());

  // Stays empty when nothing is excluded, and the loop below reads that as no filter. The model
  // has at least one item, so an assigned vector is never empty.
  std::vector<char> excluded;
  if (!exclude.empty()) {
    excluded.assign(n, 0);
    for (std::uint64_t i : exclude) {
      if (i < items_) excluded[static_cast<std::size_t>(i)] = 1;
    }
  }
  // Integer keys give the sort a consistent order even when scores are NaN, which a plain float
  // comparison would not.
  struct Keyed {
    std::int32_t key;
    std::uint64_t item;
  };
  std::vector<Keyed> ranked;
  ranked.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (excluded.empty() || !excluded[i]) ranked.push_back({total_order_key(scores[i]), i});
  }
  // Items are distinct, so this order is total and any sort gives what a
  // stable sort by score alone gives.
  const auto before = [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key > b.key : a.item < b.item;
  };
  // Compared in 64 bits before the cast, so a huge k cannot be truncated. With k = 10 and 4 items
  // left, 4 are kept.
  const std::size_t keep = k < ranked.size() ? static_cast<std::size_t>(k) : ranked.size();
  if (keep < ranked.size()) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
  } else {
    std::sort(ranked.begin(), ranked.end(), before);
  }
  std::vector<ScoredItem> out;
  out.reserve(keep);
  for (std::size_t r = 0; r < keep; ++r) out.push_back({ranked[r].item, scores[ranked[r].item]});
  return out;
}

RecResult<std::vector<kdsl::MetricRow>> Recommender::recommend_query(std::uint64_t user,
                                                                     const kdsl::QueryPlan& plan,
                                                                     std::span<const std::uint64_t> exclude) const {
  // Asking for as many items as the model has ranks every candidate, and the user index is checked
  // in that call.
  auto ranked = recommend_top_k(user, items_, exclude);
  if (!ranked) return std::unexpected(ranked.error());
  const std::vector<ScoredItem>& candidates = *ranked;
  if (candidates.empty()) return std::vector<kdsl::MetricRow>{};
  // Subtracting the largest score keeps the exponentials from overflowing. Scores 2 and 1 give
  // weights 1 and 0.368, hence shares of about 0.731 and 0.269.
  float m = -std::numeric_limits<float>::infinity();
  for (const ScoredItem& c : candidates) {
    if (!std::isnan(c.score)) m = std::max(m, c.score);
  }
  std::vector<float> weights;
  weights.reserve(candidates.size());
  float z = -0.0f;
  for (const ScoredItem& c : candidates) {
    weights.push_back(std::exp(c.score - m));
    z += weights.back();
  }
  // A finite maximum contributes a weight of 1. A NaN or +infinity score, or scores that are all
  // -infinity, make the sum NaN; every share is then 0, but the rows are still passed on.
  const bool usable = std::isfinite(z) && z > kEpsilon;
  std::vector<kdsl::MetricRow> rows;
  rows.reserve(candidates.size());
  for (std::size_t r = 0; r < candidates.size(); ++r) {
    const float softmax = usable ? weights[r] / z : 0.0f;
    rows.push_back(kdsl::MetricRow{{"item", static_cast<double>(candidates[r].item)},
                                   {"rank", static_cast<double>(r + 1)},
                                   {"score", static_cast<double>(candidates[r].score)},
                                   {"score_softmax", static_cast<double>(softmax)},
                                   {"user", static_cast<double>(user)}});
  }
  return plan.execute(rows);
}

kdsl::KdslResult<kdsl::QueryPlan> parse_recommendation_query(std::string_view text) {
  auto first = kdsl::QueryPlan::parse(text);
  if (first) return first;
  const std::string_view trimmed = util::trim_unicode_whitespace(text);
  if (trimmed.empty()) return first;
  // The lowered copy serves only the prefix tests; the parser gets the text in its own case.
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto starts = [&](std::string_view word) { return lower.starts_with(word); };
  std::string second;
  bool rewritten = true;
  // The trailing space is part of the match, so a name such as "selected" falls through to the
  // WHERE form.
  if (starts("select ")) {
    second = trimmed;
    rewritten = false;
  } else if (starts("where ") || starts("order ") || starts("limit ")) {
    second = "SELECT * " + std::string(trimmed);
  } else {
    // A bare condition such as "score > 1" becomes "SELECT * WHERE score > 1".
    second = "SELECT * WHERE " + std::string(trimmed);
  }
  auto plan = kdsl::QueryPlan::parse(second);
  // The first error refers to the text the caller wrote, not to the rewritten form.
  if (!plan) return first;
  if (rewritten) plan->columns.clear();
  return plan;
}

}  // namespace qn::rec
