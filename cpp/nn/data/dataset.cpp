/*
 * Serves samples as batches, in a chosen order. A loader holds shared, constant samples and a
 * shared index order, and each configuring call returns a new loader instead of changing the old
 * one. The iterator moves a cursor through that order, picks the samples of one batch and
 * concatenates their inputs and targets by rows.
 */
#include "nn/data/dataset.h"

#include <algorithm>
#include <numeric>

#include "tensor/layout_ops.h"
#include "util/rng.h"

namespace qn::nn {

namespace {

std::shared_ptr<const std::vector<std::size_t>> identity_order(std::size_t n) {
  auto order = std::make_shared<std::vector<std::size_t>>(n);
  std::iota(order->begin(), order->end(), std::size_t{0});
  return order;
}

// Rows batching counts a sample by its input rows, a 0-row input as 1.
std::uint64_t row_weight(const Sample& sample) {
  return std::max<std::uint64_t>(sample.first.rows(), 1);
}

}  // namespace

std::vector<std::size_t> shuffled_order(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  util::ChaCha12Rng generator = util::ChaCha12Rng::from_u64(seed);
  // Shuffles from the back: slot k - 1 swaps with a slot drawn from the first k, and is then
  // final. The order follows from n and the seed alone, and fewer than two samples draw nothing.
  for (std::size_t k = n; k >= 2; --k) {
    const auto j = static_cast<std::size_t>(util::uniform_index(generator, k));
    std::swap(order[k - 1], order[j]);
  }
  return order;
}

void Dataset::push(tensor::Tensor input, tensor::Tensor target) {
  samples_.emplace_back(std::move(input), std::move(target));
}

// The loader gets its own copy of the sample list, so later pushes do not reach it.
DataLoader Dataset::loader() const { return DataLoader::from_samples(samples_); }

DataLoader DataLoader::from_samples(std::vector<Sample> samples) {
  const std::size_t n = samples.size();
  return DataLoader(std::make_shared<const std::vector<Sample>>(std::move(samples)),
                    identity_order(n), Batching{}, 0);
}

// A limit of at least 1 makes sure that every batch moves the cursor forward.
DataLoader DataLoader::batched(std::uint64_t batch_size) const {
  return DataLoader(samples_, order_, Batching{Batching::Kind::Fixed, std::max<std::uint64_t>(batch_size, 1)},
                    prefetch_);
}

DataLoader DataLoader::dynamic_batch_by_rows(std::uint64_t max_rows) const {
  return DataLoader(samples_, order_, Batching{Batching::Kind::Rows, std::max<std::uint64_t>(max_rows, 1)},
                    prefetch_);
}

// Permutes the plain index order and not the current one, so a second shuffle replaces the first.
DataLoader DataLoader::shuffle(std::uint64_t seed) const {
  auto order = std::make_shared<const std::vector<std::size_t>>(shuffled_order(len(), seed));
  return DataLoader(samples_, std::move(order), batching_, prefetch_);
}

DataLoader DataLoader::prefetch(std::uint64_t depth) const {
  return DataLoader(samples_, order_, batching_, depth);
}

BatchIter DataLoader::iter() const { return BatchIter(*this); }

// The cursor moves before the tensors are joined, so after an error the next call continues with
// the following batch.
std::optional<tensor::Result<Batch>> BatchIter::next() {
  const std::span<const std::size_t> order = loader_.order();
  const std::span<const Sample> samples = loader_.samples();
  const std::size_t m = order.size();
  if (cursor_ >= m) return std::nullopt;

  const Batching& batching = loader_.batching();
  const std::size_t begin = cursor_;
  if (batching.kind == Batching::Kind::Fixed) {
    // The last batch may be short: 10 samples with a limit of 4 give 4, 4 and 2.
    cursor_ += static_cast<std::size_t>(std::min<std::uint64_t>(batching.limit, m - cursor_));
  } else {
    // The first sample is taken whatever its size, so one above the limit forms its own batch.
    // With limit 10 and rows 4, 5, 3 the batch closes at 9.
    std::uint64_t total = row_weight(samples[order[cursor_++]]);
    while (total < batching.limit && cursor_ < m) {
      const std::uint64_t w = row_weight(samples[order[cursor_]]);
      // w <= limit - total is total + w <= limit without overflow (total < limit here).
      if (w > batching.limit - total) break;
      total += w;
      ++cursor_;
    }
  }

  // Handles only: the tensors share the samples' storage until cat_rows copies.
  std::vector<tensor::Tensor> parts;
  parts.reserve(cursor_ - begin);
  for (std::size_t p = begin; p < cursor_; ++p) parts.push_back(samples[order[p]].first);
  tensor::Result<tensor::Tensor> inputs = tensor::cat_rows(parts);
  if (!inputs) return tensor::Result<Batch>(std::unexpected(std::move(inputs.error())));
  parts.clear();
  // Uses the same range and order as the inputs, which keeps each target with its input.
  for (std::size_t p = begin; p < cursor_; ++p) parts.push_back(samples[order[p]].second);
  tensor::Result<tensor::Tensor> targets = tensor::cat_rows(parts);
  if (!targets) return tensor::Result<Batch>(std::unexpected(std::move(targets.error())));
  return tensor::Result<Batch>(Batch{std::move(*inputs), std::move(*targets)});
}

}  // namespace qn::nn
