// A matrix-factorisation recommender: every user and item has a latent factor
// row, a rating is predicted as the dot product of the two rows, and an epoch
// of online stochastic gradient descent with L2 regularisation trains the rows
// over (user, item, rating) triples. Every updated factor passes through the
// soft saturation of an open Cartesian topos, which keeps it bounded and finite.
//
// The model is deterministic: the initial factors follow a fixed trigonometric
// pattern. It has no internal locking: train_epoch needs exclusive access,
// every other member only reads. All loops run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kdsl/error.h"
#include "kdsl/query.h"
#include "pure/topos.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::rec {

using tensor::Tensor;
using tensor::TensorError;

// The recommender's error: a tensor error passed on unchanged, an index pair
// outside the model, or an empty list of ratings.
class RecError {
 public:
  enum class Kind : std::uint8_t { TensorFailure, OutOfBounds, EmptyRatings };

  static RecError tensor_failure(TensorError e) { return RecError(Kind::TensorFailure, std::move(e), 0, 0); }
  static RecError out_of_bounds(std::uint64_t user, std::uint64_t item) {
    return RecError(Kind::OutOfBounds, std::nullopt, user, item);
  }
  static RecError empty_ratings() { return RecError(Kind::EmptyRatings, std::nullopt, 0, 0); }

  Kind kind() const { return kind_; }
  // Set for TensorFailure only.
  const std::optional<TensorError>& tensor_error() const { return tensor_; }
  std::uint64_t user() const { return user_; }
  std::uint64_t item() const { return item_; }
  // "rating (u, i) falls outside the configured recommender bounds", "at least
  // one rating triple is required to run a training epoch", or the tensor
  // error's own message.
  std::string message() const;

 private:
  RecError(Kind kind, std::optional<TensorError> e, std::uint64_t user, std::uint64_t item)
      : kind_(kind), tensor_(std::move(e)), user_(user), item_(item) {}
  Kind kind_;
  std::optional<TensorError> tensor_;
  std::uint64_t user_;
  std::uint64_t item_;
};

template <class T>
using RecResult = std::expected<T, RecError>;

struct RatingTriple {
  std::uint64_t user = 0;
  std::uint64_t item = 0;
  float rating = 0.0f;
};

struct RecEpochReport {
  std::uint64_t samples = 0;
  float rmse = 0.0f;
  float regularization_penalty = 0.0f;
};

struct ScoredItem {
  std::uint64_t item = 0;
  float score = 0.0f;
};

class Recommender {
 public:
  // Checks, in order: every count non-zero (InvalidDimensions with
  // max(users, 1) x max(items, 1) and factors), learning_rate > 0
  // (NonPositiveLearningRate), regularization >= 0 (NonPositiveTension; NaN
  // fails both), neither rate infinite (NonFiniteValue), then the topos's
  // curvature check (NonHyperbolicCurvature). Factor matrices too
  // large for the address space are a buffer limit (qn::Panic).
  static RecResult<Recommender> create(std::uint64_t users, std::uint64_t items, std::uint64_t factors,
                                       float learning_rate, float regularization, float curvature);

  std::uint64_t users() const { return users_; }
  std::uint64_t items() const { return items_; }
  std::uint64_t factors() const { return factors_; }
  float learning_rate() const { return learning_rate_; }
  float regularization() const { return regularization_; }
  float curvature() const { return topos_.curvature(); }
  const Tensor& user_factors() const { return user_factors_; }
  const Tensor& item_factors() const { return item_factors_; }

  // One epoch over the triples in list order. Fails with EmptyRatings, with
  // OutOfBounds for the first triple outside the model, NonFiniteValue
  // "rating" for the first non-finite rating, or NonFiniteValue
  // "user_factors" / "item_factors" for a non-finite factor afterwards; on any
  // failure the model is unchanged. The report measures each triple's error
  // before its own update.
  RecResult<RecEpochReport> train_epoch(std::span<const RatingTriple> ratings);

  // The dot product of the two factor rows, added in factor order from -0.0.
  RecResult<float> predict(std::uint64_t user, std::uint64_t item) const;

  // Copies of one factor row as 1 x factors tensors; OutOfBounds (user, 0) /
  // (0, item).
  RecResult<Tensor> user_embedding(std::uint64_t user) const;
  RecResult<Tensor> item_embedding(std::uint64_t item) const;

  // The k best items not in `exclude` (indices beyond the model and duplicates
  // are harmless), by descending score under the IEEE total order, ties in
  // ascending item order. k = 0 gives the empty list before any check; then
  // OutOfBounds (user, 0) for a user outside the model.
  RecResult<std::vector<ScoredItem>> recommend_top_k(std::uint64_t user, std::uint64_t k,
                                                     std::span<const std::uint64_t> exclude) const;

  // Every non-excluded item ranked, as rows "item", "rank" (from 1), "score",
  // "score_softmax" and "user", run through the plan. No candidates: the
  // empty list, the plan is not run.
  RecResult<std::vector<kdsl::MetricRow>> recommend_query(std::uint64_t user, const kdsl::QueryPlan& plan,
                                                          std::span<const std::uint64_t> exclude) const;

 private:
  Recommender(Tensor user_factors, Tensor item_factors, std::uint64_t users, std::uint64_t items,
              std::uint64_t factors, pure::OpenCartesianTopos topos, float learning_rate, float regularization)
      : user_factors_(std::move(user_factors)),
        item_factors_(std::move(item_factors)),
        users_(users),
        items_(items),
        factors_(factors),
        topos_(std::move(topos)),
        learning_rate_(learning_rate),
        regularization_(regularization) {}

  Tensor user_factors_;
  Tensor item_factors_;
  std::uint64_t users_;
  std::uint64_t items_;
  std::uint64_t factors_;
  pure::OpenCartesianTopos topos_;
  float learning_rate_;
  float regularization_;
};

// Parses a recommendation query. The text is parsed as given; when that fails
// and the text is not blank, a second form is tried: the trimmed text itself
// when it starts with "select ", "SELECT * " before it when it starts with
// "where ", "order " or "limit ", else "SELECT * WHERE " before it (letters
// compared without case). A plan of a rewritten form selects nothing (every
// column). When both fail the error is the first one.
kdsl::KdslResult<kdsl::QueryPlan> parse_recommendation_query(std::string_view text);

}  // namespace qn::rec
