// In-memory data sets of (input, target) tensor pairs, immutable loaders over
// them (an iteration order plus a batching rule) and the batch iterator.
//
// A loader shares its samples and its order through reference-counted
// immutable lists; every configuration call returns a new loader and copies
// only handles. A batch is the row-wise concatenation (tensor::cat_rows) of the
// inputs and of the targets of consecutive samples in the loader's order.
//
// Thread safety: Dataset is a plain value (not synchronised). Loaders are
// immutable and may be read from several threads; each BatchIter is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tensor/tensor.h"

namespace qn::nn {

// (input, target); nothing requires the two shapes to match.
using Sample = std::pair<tensor::Tensor, tensor::Tensor>;
// (input rows of the batch stacked, target rows stacked).
using Batch = std::pair<tensor::Tensor, tensor::Tensor>;

// Fixed: `limit` samples per batch. Rows: consecutive samples while their input
// rows (a 0-row input counts as 1) stay within `limit`; a batch always holds at
// least one sample. `limit` is at least 1.
struct Batching {
  enum class Kind { Fixed, Rows };
  Kind kind = Kind::Fixed;
  std::uint64_t limit = 1;
  bool operator==(const Batching&) const = default;
};

// The order 0..n-1 permuted by Fisher-Yates from the end (for k = n down to 2:
// j = uniform_index(generator, k), swap positions k - 1 and j) with the
// ChaCha12 generator seeded from `seed`. Position p of the result holds the
// index of the item that goes to p.
std::vector<std::size_t> shuffled_order(std::size_t n, std::uint64_t seed);

class DataLoader;

class Dataset {
 public:
  void push(tensor::Tensor input, tensor::Tensor target);
  std::size_t len() const { return samples_.size(); }
  bool is_empty() const { return samples_.empty(); }
  std::span<const Sample> samples() const { return samples_; }
  // A loader over a copy of the current samples (later pushes do not reach it).
  DataLoader loader() const;

 private:
  std::vector<Sample> samples_;
};

class BatchIter;

class DataLoader {
 public:
  // Identity order, Fixed batching of 1, prefetch depth 0.
  static DataLoader from_samples(std::vector<Sample> samples);

  std::size_t len() const { return samples_->size(); }
  bool is_empty() const { return samples_->empty(); }

  DataLoader batched(std::uint64_t batch_size) const;            // Fixed, max(batch_size, 1)
  DataLoader dynamic_batch_by_rows(std::uint64_t max_rows) const;  // Rows, max(max_rows, 1)
  // A fresh permutation from the seed alone; the current order is not used.
  DataLoader shuffle(std::uint64_t seed) const;
  // Only recorded; batches are always produced synchronously.
  DataLoader prefetch(std::uint64_t depth) const;

  // The Fixed batch size, or the row limit under Rows.
  std::uint64_t batch_size() const { return batching_.limit; }
  std::uint64_t prefetch_depth() const { return prefetch_; }
  const Batching& batching() const { return batching_; }
  std::span<const Sample> samples() const { return *samples_; }
  std::span<const std::size_t> order() const { return *order_; }

  // An iterator over a copy of this loader's handles, cursor at 0.
  BatchIter iter() const;

 private:
  DataLoader(std::shared_ptr<const std::vector<Sample>> samples,
             std::shared_ptr<const std::vector<std::size_t>> order, Batching batching,
             std::uint64_t prefetch)
      : samples_(std::move(samples)), order_(std::move(order)), batching_(batching),
        prefetch_(prefetch) {}

  std::shared_ptr<const std::vector<Sample>> samples_;
  std::shared_ptr<const std::vector<std::size_t>> order_;
  Batching batching_;
  std::uint64_t prefetch_ = 0;
};

class BatchIter {
 public:
  explicit BatchIter(const DataLoader& loader) : loader_(loader) {}

  // The next batch, its concatenation error (the cursor has then already moved
  // past the batch's samples, so the following call goes on with the next
  // batch), or nullopt once the order is exhausted (and on every later call).
  std::optional<tensor::Result<Batch>> next();

 private:
  DataLoader loader_;
  std::size_t cursor_ = 0;
};

}  // namespace qn::nn
